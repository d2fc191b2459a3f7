// Test support for shared-texture surfaces: a known picture, a shared texture that this
// process publishes, and child processes (the writer, the viewer, Xvfb) with pipes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/d3d11/d3d11.h"

namespace ui::surface_testing {

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
};

// The known picture: four coloured quadrants with a white disc in the middle (its radius a
// sixth of the height), so that position, orientation and scaling all show.
inline constexpr Rgb kTopLeft{220, 40, 40};
inline constexpr Rgb kTopRight{40, 190, 70};
inline constexpr Rgb kBottomLeft{40, 80, 220};
inline constexpr Rgb kBottomRight{240, 210, 40};
inline constexpr Rgb kDisc{255, 255, 255};
Rgb picture_colour(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
// BGRA (blue in the low byte), opaque.
uint32_t bgra_of(Rgb c);
std::vector<uint32_t> picture_pixels(uint32_t width, uint32_t height);

// Largest difference of the three channels.
int colour_distance(Rgb a, Rgb b);
std::string describe(Rgb c);

// A B8G8R8A8 texture shared through a named handle, with a keyed mutex unless `keyed` is
// false, filled with `pixel(x, y)`. Fails the current test when it cannot be made.
class PublishedTexture {
 public:
  PublishedTexture(const char16_t* name, uint32_t width, uint32_t height,
                   const std::function<uint32_t(uint32_t x, uint32_t y)>& pixel, bool keyed = true);
  ~PublishedTexture();
  PublishedTexture(const PublishedTexture&) = delete;
  PublishedTexture& operator=(const PublishedTexture&) = delete;

  bool ok() const { return handle_ != nullptr; }
  d3d11::IDXGIKeyedMutex* mutex() const { return mutex_.Get(); }
  // Removes the name; readers that opened the texture keep it.
  void close();

 private:
  d3d11::ComPtr<d3d11::ID3D11Device> device_;
  d3d11::ComPtr<d3d11::ID3D11Texture2D> texture_;
  d3d11::ComPtr<d3d11::IDXGIKeyedMutex> mutex_;
  d3d11::HANDLE handle_ = nullptr;
};

// Another thread of this process that acquires `mutex` (key 0) and holds it until
// `let_go()`. Construction returns once the thread holds the mutex (or failed to acquire it
// within 10 s); dropping it lets go too, so a failed assertion cannot leave the thread
// waiting.
class MutexHoldingThread {
 public:
  explicit MutexHoldingThread(d3d11::IDXGIKeyedMutex* mutex);
  ~MutexHoldingThread();
  MutexHoldingThread(const MutexHoldingThread&) = delete;
  MutexHoldingThread& operator=(const MutexHoldingThread&) = delete;

  bool holding() const { return holding_; }
  // Releases the mutex and joins the thread.
  void let_go();

 private:
  std::promise<void> let_go_;
  bool holding_ = false;
  std::thread thread_;
};

// A child process whose standard input and output are pipes to this one and whose standard
// error goes to a file. Dropping it kills and reaps a child that is still running.
class ChildProcess {
 public:
  // `argv[0]` is the program, looked up in PATH when it has no slash.
  static base::Result<ChildProcess> spawn(const std::vector<std::string>& argv, const std::string& stderr_path);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The next line of the child's output (without the newline), or none when it ended its
  // output or `timeout` passed first.
  std::optional<std::string> read_line(base::Duration timeout);
  // Everything the child writes until it closes its output; none when `timeout` passed
  // first.
  std::optional<std::string> read_all(base::Duration timeout);
  // Closes the child's input (asking it to finish), waits up to `grace` for it to exit,
  // then ends it with SIGTERM and, if need be, SIGKILL. The exit code, or -1 when it did
  // not exit by itself.
  int finish(base::Duration grace);
  // SIGTERM, then SIGKILL after `grace`; for programs that do not read their input.
  void terminate(base::Duration grace);

 private:
  ChildProcess() = default;
  // Reads what is there within `deadline` into `buffered_`; false at the deadline.
  bool fill(base::TimePoint deadline);
  std::optional<int> wait_for_exit(base::Duration timeout);
  void close_input();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
};

// What the standard error file of a child holds, for failure messages.
std::string read_log(const std::string& path);

}  // namespace ui::surface_testing
