// The camera service's side of a media source plug-in, shared by the camera service and the
// camera host: it finds the plug-in registered for the camera's class (in the registry files on
// Linux, in the user's class registration on Windows), loads it (`dlopen`, `LoadLibraryExW`),
// activates the media source through `DllGetClassObject`, negotiates a format, pulls samples and
// unloads the plug-in once `DllCanUnloadNow` allows it.
//
// Threads: one thread drives a session; the plug-in's own pump thread answers requests.
// Every object that came out of the plug-in (events, samples, textures) is released before
// the plug-in goes: on Linux the platform objects live inside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/com/server.h"
#include "platform/mf/media_source.h"

namespace camera_session {

using com::ComPtr;

// Whether `path` is a whole 64-bit shared library: its headers, its mapped segments and its
// section table (on Windows: a 64-bit DLL, its sections and symbol table) lie within the file.
// A cut-off copy is refused here, before the loader maps it; what happens to the file after the
// check is beyond it.
[[nodiscard]] base::Result<void> check_plugin_file(const std::filesystem::path& path);

// A plug-in loaded (`dlopen`, `LoadLibraryExW`) once `check_plugin_file` passed, unloaded when
// dropped.
class Plugin {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Plugin>> load(const std::filesystem::path& path);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  com::HRESULT get_class_object(const com::CLSID& clsid, const com::IID& iid, void** out) const;
  com::HRESULT can_unload_now() const;
  const std::filesystem::path& path() const { return path_; }

  // Calls `DllCanUnloadNow` until it answers S_OK; false when it never does within `timeout`.
  bool wait_until_unloadable(std::chrono::milliseconds timeout) const;

 private:
  Plugin() = default;
  using GetClassObject = com::HRESULT (*)(const com::CLSID*, const com::IID*, void**);
  using CanUnloadNow = com::HRESULT (*)();
  std::filesystem::path path_;
  void* handle_ = nullptr;
  GetClassObject get_class_object_ = nullptr;
  CanUnloadNow can_unload_now_ = nullptr;
};

// Whether a file of that path is mapped into this process (on Windows: loaded as a module).
bool is_mapped(const std::filesystem::path& path);
// How many mappings of shared memory objects (the frame texture, on Linux; views of sections
// backed by no file, on Windows) this process has.
size_t shared_memory_mappings();
// Bytes of anonymous memory this process holds in memory, once the allocator has given back
// what it keeps free (on Windows: its private bytes).
size_t anonymous_memory();

// The plug-in and class id registered for the session camera `name`.
struct CameraClass {
  com::CLSID clsid;
  std::filesystem::path plugin;
};
#if !defined(_WIN32)
// Windows keeps its session cameras to itself: there the camera service is the system's, and a
// host of the plug-in starts from the class.
[[nodiscard]] base::Result<CameraClass> find_camera(const std::string& name);
#endif
// The plug-in registered for the class `clsid`.
[[nodiscard]] base::Result<CameraClass> find_class(const com::CLSID& clsid);

#if defined(_WIN32)
// The class registration of a COM server for the user, as a DLL's own registration writes it:
// the default value of HKEY_CURRENT_USER\Software\Classes\CLSID\{clsid}\InprocServer32 names the
// DLL. (`find_class` also reads the machine's registration, HKEY_LOCAL_MACHINE, after the user's.)
std::string class_registration_key(const com::CLSID& clsid);
// The DLL the user's registration names; none without one.
[[nodiscard]] base::Result<std::optional<std::filesystem::path>> read_class_registration(const com::CLSID& clsid);
// Registers `plugin` (made absolute) for the user, its objects callable from any apartment.
[[nodiscard]] base::Result<void> write_class_registration(const com::CLSID& clsid, const std::filesystem::path& plugin);
// Removes the user's registration of the class (its CLSID key); none is nothing to do.
[[nodiscard]] base::Result<void> remove_class_registration(const com::CLSID& clsid);
#endif

// Whether two absolute paths name the same plug-in as the system compares file names: after
// lexical normalisation, case-insensitively on Windows.
bool same_plugin_path(const std::filesystem::path& a, const std::filesystem::path& b);

struct Format {
  uint32_t width;
  uint32_t height;
  uint32_t numerator;
  uint32_t denominator;
};

// One sample as the application receives it: BGRA rows top-down, packed.
struct Frame {
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t time = 0;      // 100-nanosecond units
  int64_t duration = 0;  // 100-nanosecond units
  std::vector<uint8_t> bgra;
};

// The camera as an application holds it: the activation object, the source and, once
// started, its stream.
class Session {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Session>> open(const Plugin& plugin, const com::CLSID& clsid);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Gives the source the camera service's device and, when the source asks for one, a sample
  // allocator, as the platform's camera service does before it starts a source. Whether the
  // source took the allocator.
  [[nodiscard]] base::Result<bool> provide(mf::IMFDXGIDeviceManager* manager, mf::IMFVideoSampleAllocatorEx* allocator);
  [[nodiscard]] base::Result<std::vector<Format>> formats();
  // Selects format `index` and starts (or restarts) the source.
  [[nodiscard]] base::Result<void> start(size_t index);
  [[nodiscard]] base::Result<void> stop();
  // Requests one sample and waits for it; an MEError event fails with its status.
  [[nodiscard]] base::Result<Frame> next_frame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The same, the sample as the source delivered it. Without a time-out the wait blocks until
  // the sample, an error or the source's shut-down.
  [[nodiscard]] base::Result<ComPtr<mf::IMFSample>> next_sample(std::optional<std::chrono::milliseconds> timeout);
  // Shuts the source down and lets go of every object of the plug-in.
  [[nodiscard]] base::Result<void> shutdown();

 private:
  Session() = default;
  // A new presentation descriptor and the type handler of its stream 0.
  struct Presentation {
    ComPtr<mf::IMFPresentationDescriptor> descriptor;
    ComPtr<mf::IMFMediaTypeHandler> handler;
  };
  [[nodiscard]] base::Result<Presentation> presentation();
  base::Result<ComPtr<mf::IMFMediaEvent>> wait_event(mf::IMFMediaEventGenerator* generator,
                                                     mf::MediaEventType expected,
                                                     std::optional<std::chrono::milliseconds> timeout);

  ComPtr<mf::IMFActivate> activate_;
  ComPtr<mf::IMFMediaSource> source_;
  ComPtr<mf::IMFMediaStream> stream_;
  ComPtr<mf::IMFAttributes> token_;
  bool streaming_ = false;
};

// A sample's picture, locked for reading: BGRA rows top-down, packed.
class LockedPicture {
 public:
  [[nodiscard]] static base::Result<LockedPicture> lock(mf::IMFSample* sample);
  ~LockedPicture();
  LockedPicture(LockedPicture&& other) noexcept;
  LockedPicture& operator=(LockedPicture&&) = delete;
  LockedPicture(const LockedPicture&) = delete;

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_t{width_} * height_ * 4; }

 private:
  LockedPicture() = default;
  ComPtr<mf::IMFMediaBuffer> buffer_;
  const uint8_t* data_ = nullptr;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

// Copies samples' pictures into the caller's memory through one staging texture, kept from one
// sample to the next: a read back and one copy of each row, without the per-lock copy and
// allocations of `IMFMediaBuffer::Lock`.
class PictureReader {
 public:
  // Copies the BGRA picture of `sample`, which must be `width` x `height`, into `out` as rows
  // of `stride` bytes.
  [[nodiscard]] base::Result<void> read(mf::IMFSample* sample, uint32_t width, uint32_t height, uint8_t* out,
                                        size_t stride);
  // Lets go of the staging texture: before the plug-in that made its device goes.
  void reset();

 private:
  ComPtr<d3d11::ID3D11Device> device_;
  ComPtr<d3d11::ID3D11DeviceContext> context_;
  ComPtr<d3d11::ID3D11Texture2D> staging_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

}  // namespace camera_session
