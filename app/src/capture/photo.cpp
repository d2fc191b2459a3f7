#include "app/src/capture/photo.h"

#include <utility>

#include "app/src/capture/capture_files.h"
#include "app/src/capture/png_writer.h"

namespace capture {

namespace {

using namespace d3d11;

constexpr DWORD kGrabWaitMs = 5;

void fail_grab(CaptureState& capture, const base::Error& error) {
  capture.photo_busy.store(false);
  set_notice(capture, fmt::format(fmt::runtime(kPhotoGrabFailedFormat), error.text()));
}

// The frame texture's picture as packed RGBA.
struct GrabbedPicture {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

base::Result<GrabbedPicture> read_frame_texture(const decode::GpuDevice& gpu, ID3D11Texture2D* frame_texture) {
  D3D11_TEXTURE2D_DESC desc{};
  frame_texture->GetDesc(&desc);

  D3D11_TEXTURE2D_DESC staging_desc = desc;
  staging_desc.Usage = D3D11_USAGE_STAGING;
  staging_desc.BindFlags = 0;
  staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  staging_desc.MiscFlags = 0;
  ComPtr<ID3D11Texture2D> staging;
  HRESULT hr = gpu.device->CreateTexture2D(&staging_desc, nullptr, staging.GetAddressOf());
  if (failed(hr)) return base::fail(decode::d3d_error(hr));
  if (!staging) return base::fail(decode::d3d_error(E_POINTER));

  ComPtr<IDXGIKeyedMutex> keyed_mutex;
  hr = frame_texture->QueryInterface(keyed_mutex.GetAddressOf());
  if (failed(hr)) return base::fail(decode::d3d_error(hr));
  if (!keyed_mutex) return base::fail(decode::d3d_error(E_POINTER));

  // The other readers and the writer are held off for this one copy only.
  if (keyed_mutex->AcquireSync(0, kGrabWaitMs) != S_OK) return base::fail(std::string(kCameraBusyText));
  gpu.context->CopyResource(staging.Get(), frame_texture);
  gpu.context->Flush();
  hr = keyed_mutex->ReleaseSync(0);
  if (failed(hr)) return base::fail(decode::d3d_error(hr));

  D3D11_MAPPED_SUBRESOURCE mapped{};
  hr = gpu.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped);
  if (failed(hr)) return base::fail(decode::d3d_error(hr));
  // A mapping too small for the rows it claims is refused rather than read past its end.
  if (mapped.pData == nullptr || mapped.RowPitch < static_cast<uint64_t>(desc.Width) * 4) {
    gpu.context->Unmap(staging.Get(), 0);
    return base::fail(decode::d3d_error(mapped.pData == nullptr ? E_POINTER : E_FAIL));
  }
  GrabbedPicture picture{
      bgra_rows_to_rgba(static_cast<const uint8_t*>(mapped.pData), mapped.RowPitch, desc.Width, desc.Height),
      desc.Width, desc.Height};
  gpu.context->Unmap(staging.Get(), 0);
  return picture;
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

void grab_photo(const decode::GpuDevice& gpu, ID3D11Texture2D* frame_texture, const std::shared_ptr<CaptureState>& capture,
                const PhotoSaving& saving) {
  auto picture = read_frame_texture(gpu, frame_texture);
  if (!picture) return fail_grab(*capture, picture.error());
  start_photo_save(capture, std::move(picture->pixels), picture->width, picture->height, saving);
}

void handle_photo_request(const base::Guarded<PipelineStatus>& status, const std::shared_ptr<CaptureState>& capture,
                          bool paused, const decode::GpuDevice& gpu, ID3D11Texture2D* frame_texture,
                          const PhotoSaving& saving) {
  if (!capture->photo_requested.exchange(false)) return;
  if (!accept_photo_request(status, *capture, paused)) return;
  grab_photo(gpu, frame_texture, capture, saving);
}

}  // namespace capture
