// Helpers for tests that draw with a device: make NV12 and BGRA pictures and read textures
// back, on either platform; with the CPU stand-in also its fault cases, a process that holds a
// keyed mutex, and shared texture names of parallel test processes kept apart.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "platform/d3d11/d3d11.h"
#ifndef _WIN32
#include "platform/d3d11/faults.h"
#endif

namespace d3d11::testing {

struct Yuv {
  uint8_t y;
  uint8_t u;
  uint8_t v;
};

// A BGRA picture read back from a texture: one 32-bit value per pixel (B in the low byte).
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(uint32_t x, uint32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// BGRA value of 8-bit red, green, blue (alpha 255).
constexpr uint32_t bgra(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) { return b | g << 8 | r << 16 | a << 24; }
inline uint32_t red_of(uint32_t p) { return (p >> 16) & 0xFF; }
inline uint32_t green_of(uint32_t p) { return (p >> 8) & 0xFF; }
inline uint32_t blue_of(uint32_t p) { return p & 0xFF; }
inline uint32_t alpha_of(uint32_t p) { return p >> 24; }
// Largest difference of the four channels.
uint32_t channel_distance(uint32_t a, uint32_t b);

// A device with its immediate context; aborts the test on failure (tests only).
struct Device {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
};
Device make_device();

// An NV12 texture (default usage, decoder and shader-resource binding) of `slices` array
// slices, each pixel's luma and the chroma of each 2 x 2 block given by `pixel(slice, x, y)`
// (chroma taken at the block's top-left pixel).
ComPtr<ID3D11Texture2D> make_nv12(ID3D11Device* device, uint32_t width, uint32_t height, uint32_t slices,
                                  const std::function<Yuv(uint32_t slice, uint32_t x, uint32_t y)>& pixel);

// A BGRA texture (shader resource and render target) whose subresource `s` is filled by
// `pixel(s, x, y)`.
ComPtr<ID3D11Texture2D> make_bgra(ID3D11Device* device, uint32_t width, uint32_t height, uint32_t mips,
                                  uint32_t slices,
                                  const std::function<uint32_t(uint32_t subresource, uint32_t x, uint32_t y)>& pixel);

// Copies subresource 0 of a BGRA texture into a staging texture and reads it, row by row
// with the mapped row pitch.
Image read_bgra(const Device& gpu, ID3D11Texture2D* texture);

#ifndef _WIN32
// What follows reaches into the CPU stand-in (its forced results, its shared-memory names) or
// forks: Linux's (stand_in_test_support.cpp).

// One way to make the stand-in fail and the result the code under test must report, for
// tables of failure cases.
struct FaultCase {
  std::string what;
  std::function<void(stand_in::ScopedFaults&)> arrange;
  HRESULT want;
};
// `call` forced to answer `result`, reported as `want`.
FaultCase forced(std::string what, stand_in::Call call, HRESULT result, HRESULT want);
inline FaultCase forced(std::string what, stand_in::Call call, HRESULT result) {
  return forced(std::move(what), call, result, result);
}
// A query for `iid` refused: reported as E_NOINTERFACE.
FaultCase refused(std::string what, REFIID iid);
// A query for `iid` answered S_OK with a null pointer, as a broken driver does: reported as
// E_POINTER.
FaultCase empty(std::string what, REFIID iid);

// A forked child that opens the shared texture `name` for reading, acquires its keyed mutex
// (key 0) and holds it until told to let go, or is killed holding it. The destructor kills
// and reaps a child that is still there.
class MutexHolder {
 public:
  explicit MutexHolder(const char16_t* name);
  ~MutexHolder();
  MutexHolder(const MutexHolder&) = delete;
  MutexHolder& operator=(const MutexHolder&) = delete;

  // Waits (up to 10 s) until the child holds the mutex; false when it never did.
  bool wait_until_holding();
  // Tells the child to release and exit; its exit code (0 when it released cleanly).
  int let_go();
  // Kills the child while it holds the mutex and reaps it.
  void kill_holding();

 private:
  int reap();
  int pid_ = -1;
  int ready_ = -1;
  int release_ = -1;
};

// Gives this process (and the processes it starts) a shared-texture namespace of its own,
// nested in the test's (base/testing/shared_namespace.h); what is left in it goes with it.
class ScopedSharedNamespace {
 public:
  ScopedSharedNamespace();
  ~ScopedSharedNamespace();
  ScopedSharedNamespace(const ScopedSharedNamespace&) = delete;
  ScopedSharedNamespace& operator=(const ScopedSharedNamespace&) = delete;
  const std::string& value() const { return value_; }

 private:
  std::string value_;
  base::ScopedEnvVar var_;
};
#else
// On Windows shared names are the system's, in one namespace: the test programs that meet there
// hold a resource lock of CTest instead.
class ScopedSharedNamespace {
 public:
  ScopedSharedNamespace() {}
  ~ScopedSharedNamespace() {}
};
#endif

}  // namespace d3d11::testing
