#include "app/src/capture/photo.h"

#include <utility>

#include "app/src/capture/capture_files.h"
#include "app/src/capture/png_writer.h"

namespace capture {

namespace {

void fail_grab(CaptureState& capture, const base::Error& error) {
  capture.photo_busy.store(false);
  set_notice(capture, fmt::format(fmt::runtime(kPhotoGrabFailedFormat), error.text()));
}

}  // namespace

void save_photo_thread(PhotoJob job) {
  auto written = write_png_rgba(job.path, job.pixels, job.width, job.height);
  set_notice(*job.capture, written ? kPhotoSavedNotice : kPhotoWriteFailedNotice);
  job.capture->photo_busy.store(false);
}

std::vector<uint8_t> bgra_rows_to_rgba(const uint8_t* rows, uint32_t row_pitch, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* in = rows + static_cast<size_t>(y) * row_pitch;
    uint8_t* dst = out.data() + static_cast<size_t>(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x, in += 4, dst += 4) {
      dst[0] = in[2];
      dst[1] = in[1];
      dst[2] = in[0];
      dst[3] = 255;
    }
  }
  return out;
}

PhotoSaving default_photo_saving() {
  return PhotoSaving{
      .file_path = [] { return capture_file_path(CaptureKind::Photo); },
      .start_thread = [](std::function<void()> body) { return base::Thread::spawn("", std::move(body)); },
  };
}

bool accept_photo_request(const base::Guarded<PipelineStatus>& status, CaptureState& capture, bool paused) {
  bool live = status.with([](const PipelineStatus& s) { return s.live; });
  // photo_busy is taken only when the first two conditions pass, so a refused request
  // leaves it as it was.
  if (!live || paused || capture.photo_busy.exchange(true)) {
    set_notice(capture, kPhotoWaitNotice);
    return false;
  }
  return true;
}

void start_photo_save(const std::shared_ptr<CaptureState>& capture, std::vector<uint8_t> pixels, uint32_t width,
                      uint32_t height, const PhotoSaving& saving) {
  auto path = saving.file_path();
  if (!path) return fail_grab(*capture, path.error());

  PhotoJob job{std::move(*path), std::move(pixels), width, height, capture};
  auto thread = saving.start_thread([job = std::move(job)]() mutable { save_photo_thread(std::move(job)); });
  // Without a save thread nobody would ever clear photo_busy, and every later request would
  // be refused until the program restarts.
  if (!thread) return fail_grab(*capture, thread.error());

  // The earlier save thread has already cleared photo_busy (this grab could not have started
  // otherwise), so it is only releasing its job; it is joined outside the slot's lock.
  std::optional<base::Thread> earlier = capture->photo_thread.exchange(std::move(*thread));
}

}  // namespace capture
