/*
 * Provides what the surface tests build on: a picture whose colour at each pixel follows from its
 * position, a D3D11 texture filled from a callback and published under a name, a thread that holds
 * that texture's keyed mutex, and child processes with piped standard streams. ChildProcess::spawn
 * wires the child's standard input and output to pipes and its standard error to a file. read_line
 * and read_all both consume the text that fill appends to buffered_, so text left by one is seen
 * by the other. finish closes the input, waits, and falls back to terminate, which the destructor
 * also calls after closing both pipes.
 */
#include "ui-surface/testing/surface_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"

extern char** environ;

namespace ui::surface_testing {

using namespace std::chrono_literals;

// Colours are sampled at pixel centres (+0.5). For 192 x 108 the centre is (96, 54) and the disc
// radius is 18, so pixel (96, 54) is kDisc, while (0, 0), about 109.5 away, falls in the top-left
// quadrant.
Rgb picture_colour(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  const double dx = (static_cast<double>(x) + 0.5) - width / 2.0;
  const double dy = (static_cast<double>(y) + 0.5) - height / 2.0;
  const double r = height / 6.0;
  if (dx * dx + dy * dy <= r * r) return kDisc;
  const bool right = x >= width / 2;
  const bool bottom = y >= height / 2;
  if (bottom) return right ? kBottomRight : kBottomLeft;
  return right ? kTopRight : kTopLeft;
}

// Blue fills the low byte, green and red the next two, and alpha is forced to 0xFF: kTopLeft (220,
// 40, 40) becomes 0xFFDC2828.
uint32_t bgra_of(Rgb c) { return c.b | c.g << 8 | static_cast<uint32_t>(c.r) << 16 | 0xFF000000u; }

std::vector<uint32_t> picture_pixels(uint32_t width, uint32_t height) {
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      pixels[static_cast<size_t>(y) * width + x] = bgra_of(picture_colour(x, y, width, height));
    }
  }
  return pixels;
}

int colour_distance(Rgb a, Rgb b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

std::string describe(Rgb c) { return fmt::format("rgb({}, {}, {})", c.r, c.g, c.b); }

// ---- PublishedTexture

PublishedTexture::PublishedTexture(const char16_t* name, uint32_t width, uint32_t height,
                                   const std::function<uint32_t(uint32_t, uint32_t)>& pixel, bool keyed) {
  using namespace d3d11;
  // Each failure below adds a non-fatal test failure and returns with handle_ still null, so ok()
  // reports false.
  if (failed(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                               0, D3D11_SDK_VERSION, device_.GetAddressOf(), nullptr, nullptr))) {
    ADD_FAILURE() << "no device";
    return;
  }
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = pixel(x, y);
  }
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.SampleDesc.Count = 1;
  // One mip, one slice and no multisampling, in the B8G8R8A8 layout that bgra_of produces. The
  // flags ask for an NT handle plus either a keyed mutex or plain sharing.
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_NTHANDLE |
                   (keyed ? D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX : D3D11_RESOURCE_MISC_SHARED);
  D3D11_SUBRESOURCE_DATA initial{pixels.data(), width * 4, 0};
  if (HRESULT hr = device_->CreateTexture2D(&desc, &initial, texture_.GetAddressOf()); failed(hr)) {
    ADD_FAILURE() << fmt::format("CreateTexture2D {:#x}", hr);
    return;
  }
  // Unkeyed, mutex_ stays null and mutex() returns null.
  if (keyed && failed(texture_.As(&mutex_))) {
    ADD_FAILURE() << "no keyed mutex";
    return;
  }
  ComPtr<IDXGIResource1> resource;
  if (failed(texture_.As(&resource))) {
    ADD_FAILURE() << "no IDXGIResource1";
    return;
  }
  HANDLE handle = nullptr;
  if (HRESULT hr = resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, name,
                                                &handle);
      failed(hr)) {
    ADD_FAILURE() << fmt::format("CreateSharedHandle {:#x}", hr);
    return;
  }
  // This is set only after every step succeeded, which is what ok() tests.
  handle_ = handle;
}

PublishedTexture::~PublishedTexture() { close(); }

void PublishedTexture::close() {
  if (handle_) d3d11::CloseHandle(handle_);
  handle_ = nullptr;
}

// ---- MutexHoldingThread

MutexHoldingThread::MutexHoldingThread(d3d11::IDXGIKeyedMutex* mutex) {
  // The promise carries whether the thread got the mutex. The constructor blocks on it, so
  // holding() is settled once construction returns.
  std::promise<bool> acquired;
  std::future<bool> outcome = acquired.get_future();
  thread_ = std::thread([mutex, acquired = std::move(acquired), release = let_go_.get_future()]() mutable {
    const bool ok = mutex->AcquireSync(0, 10000) == d3d11::S_OK;
    acquired.set_value(ok);
    release.wait();
    if (ok) mutex->ReleaseSync(0);
  });
  holding_ = outcome.get();
}

MutexHoldingThread::~MutexHoldingThread() { let_go(); }

void MutexHoldingThread::let_go() {
  // The joinable check lets the destructor follow an explicit let_go(), since setting the promise
  // a second time would throw.
  if (!thread_.joinable()) return;
  let_go_.set_value();
  thread_.join();
}

// ---- ChildProcess

namespace {

// A normal exit gives its code; death by a signal maps to -1, the same value callers use for a
// child that did not exit by itself.
int wait_status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

base::Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& args, const std::string& stderr_path) {
  if (args.empty()) return base::fail("no program");
  int in[2];
  int out[2];
  // O_CLOEXEC keeps these ends out of other programs this process starts. dup2 onto 0 and 1 gives
  // the child copies without the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return base::fail(fmt::format("pipe: {}", std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return base::fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // Whether or not the spawn worked, the parent closes the child's pipe ends, so its reads see end
  // of file once the child closes its output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return base::fail(fmt::format("start {}: {}", args[0], std::strerror(rc)));
  }
  ChildProcess child;
  child.pid_ = pid;
  child.input_ = in[1];
  child.output_ = out[0];
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), input_(other.input_), output_(other.output_), buffered_(std::move(other.buffered_)) {
  // The moved-from object is left with -1 everywhere, so its destructor closes and signals
  // nothing.
  other.pid_ = -1;
  other.input_ = -1;
  other.output_ = -1;
}

// Closing the input first lets a child that reads it end by itself within terminate's 5 s grace.
ChildProcess::~ChildProcess() {
  close_input();
  if (output_ >= 0) ::close(output_);
  // SIGTERM first, so that an X server removes its socket.
  terminate(5s);
}

void ChildProcess::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

bool ChildProcess::fill(base::TimePoint deadline) {
  while (output_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::steady_clock().now());
    if (left.count() <= 0) return false;
    pollfd p{output_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error closes the output yet returns true; callers then see output_
    // below zero and stop.
    if (n <= 0) {
      ::close(output_);
      output_ = -1;
      return true;
    }
    buffered_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  return true;
}

std::optional<std::string> ChildProcess::read_line(base::Duration timeout) {
  const base::TimePoint deadline = base::steady_clock().now() + timeout;
  while (true) {
    // Buffered lines are handed out before any further read, even after the output closed.
    // Trailing text without a newline is never returned here.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (output_ < 0 || !fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> ChildProcess::read_all(base::Duration timeout) {
  const base::TimePoint deadline = base::steady_clock().now() + timeout;
  while (output_ >= 0) {
    if (!fill(deadline)) return std::nullopt;
  }
  return std::exchange(buffered_, std::string());
}

std::optional<int> ChildProcess::wait_for_exit(base::Duration timeout) {
  if (pid_ <= 0) return std::nullopt;
  const base::TimePoint deadline = base::steady_clock().now() + timeout;
  while (true) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, so the loop polls every 10 ms until the deadline.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return wait_status_code(status);
    }
    if (done < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (base::steady_clock().now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

int ChildProcess::finish(base::Duration grace) {
  close_input();
  // A child still running after grace gets terminate, which waits up to another grace after
  // SIGTERM; -1 is returned even if it then exits cleanly.
  if (auto code = wait_for_exit(grace)) return *code;
  terminate(grace);
  return -1;
}

void ChildProcess::terminate(base::Duration grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (wait_for_exit(grace)) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string read_log(const std::string& path) {
  auto text = base::read_text_file(path);
  return text ? *text : std::string("(no log at ") + path + ")";
}

}  // namespace ui::surface_testing
