// Photos: the picture in the shared frame texture saved as a PNG.
//
// The video worker takes a request in its cycle (handle_photo_request), copies the texture
// to memory (grab_photo) and hands the pixels to a short-lived unnamed thread
// (save_photo_thread) that writes the file and reports the outcome as a notice. The save
// thread touches only the notice and `photo_busy`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "app/src/capture/capture_state.h"
#include "base/error.h"
#include "base/thread.h"
#include "decode/src/gpu/gpu.h"
#include "platform/d3d11/d3d11.h"

namespace capture {

inline constexpr std::string_view kPhotoWaitNotice = "wait for a live frame before taking a photo";
inline constexpr std::string_view kPhotoSavedNotice = "photo saved \xC2\xB7 Pictures / Tovra";
inline constexpr std::string_view kPhotoWriteFailedNotice =
    "couldn't save the photo. check disk space and folder permissions";
// The grab's failures: "photo couldn't save: {}" with the failure's outermost text.
inline constexpr std::string_view kPhotoGrabFailedFormat = "photo couldn't save: {}";
inline constexpr std::string_view kCameraBusyText = "camera is busy. try taking the photo again";

// One photo, handed from the worker to its save thread, which owns it.
struct PhotoJob {
  std::filesystem::path path;
  // width × height × 4 bytes of RGBA, rows top to bottom, packed, alpha 255.
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<CaptureState> capture;
};

// The body of the save thread: writes the PNG, sets the notice, then clears `photo_busy`.
void save_photo_thread(PhotoJob job);

// Mapped BGRA rows, `row_pitch` bytes apart, as packed RGBA with an opaque alpha; the
// texture's own alpha is discarded and the rows keep their order.
std::vector<uint8_t> bgra_rows_to_rgba(const uint8_t* rows, uint32_t row_pitch, uint32_t width, uint32_t height);

// How a grab names its file and starts its save thread; tests put fakes here.
struct PhotoSaving {
  std::function<base::Result<std::filesystem::path>()> file_path;
  std::function<base::Result<base::Thread>(std::function<void()> body)> start_thread;
};
// The real ones: capture_file_path for a photo, and an unnamed thread.
PhotoSaving default_photo_saving();

// The request check of the worker's cycle, after `photo_requested` was taken. True when the
// grab may run, with `photo_busy` now set; otherwise the notice asks to wait and the request
// is gone. `paused` is the cycle's value.
bool accept_photo_request(const base::Guarded<PipelineStatus>& status, CaptureState& capture, bool paused);

// The grab's end: names the file and starts the save thread with the pixels, keeping its
// handle in `photo_thread`. A failure clears `photo_busy` and sets the grab's failure notice.
void start_photo_save(const std::shared_ptr<CaptureState>& capture, std::vector<uint8_t> pixels, uint32_t width,
                      uint32_t height, const PhotoSaving& saving);

// Copies the frame texture into memory through a staging copy on the worker's device and
// starts its save thread. Runs on the worker's thread with `photo_busy` set by the request
// check. The texture's keyed mutex is held for the copy only (5 ms wait). Any failure
// clears `photo_busy` and sets "photo couldn't save: {}" with the failure's outermost text.
void grab_photo(const decode::GpuDevice& gpu, d3d11::ID3D11Texture2D* frame_texture,
                const std::shared_ptr<CaptureState>& capture, const PhotoSaving& saving = default_photo_saving());

// Once per worker cycle: takes a pending request (exchanging `photo_requested` with
// false), checks it and grabs. `paused` is the cycle's value.
void handle_photo_request(const base::Guarded<PipelineStatus>& status, const std::shared_ptr<CaptureState>& capture,
                          bool paused, const decode::GpuDevice& gpu, d3d11::ID3D11Texture2D* frame_texture,
                          const PhotoSaving& saving = default_photo_saving());

}  // namespace capture
