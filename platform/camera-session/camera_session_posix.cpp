// The camera session's system side on Linux: the plug-in checked as an ELF file and loaded with
// `dlopen`, the process's mappings read from /proc, and the classes and cameras found in the
// registry files.
#include "platform/camera-session/camera_session.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "base/unique_fd.h"
#include "platform/mf/camera_registry.h"
#include "platform/win32/companion.h"
#include "vcam/src/source/activate/camera_activate.h"

namespace camera_session {
namespace {

// Wraps an HRESULT as a platform error that carries the media layer's words for it. `what` becomes
// the outer context, so the chain names the action before the system's message.
base::Error hresult_error(std::string what, com::HRESULT hr) {
  return base::Error::from_platform(hr, mf::error_message(hr)).context(std::move(what));
}

}  // namespace

base::Result<void> check_plugin_file(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return base::fail(fmt::format("stat {}: {}", path.string(), std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return base::fail(fmt::format("{} is not a file", path.string()));
  // Every bound below is this size, as fstat saw it when the check started.
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  auto damaged = [&](const std::string& why) {
    return base::fail(fmt::format("the camera's plug-in {} is damaged ({}); install Tovra again", path.string(), why));
  };
  // Refuses any read whose end passes `size` before it touches the file, and counts a short pread
  // as a failure. Each header read therefore either fills its whole struct or fails.
  auto read_at = [&](void* into, size_t length, uint64_t offset) {
    return offset + length <= size && ::pread(fd.get(), into, length, static_cast<off_t>(offset)) ==
                                          static_cast<ssize_t>(length);
  };
  Elf64_Ehdr header{};
  // A file shorter than the 64-byte ELF header fails here with its size, such as a 4-byte file
  // that holds only the magic.
  if (!read_at(&header, sizeof header, 0)) return damaged(fmt::format("{} bytes, too short for a library", size));
  // The program header entry size must equal Elf64_Phdr because the loop below reads each entry as
  // that struct. An executable (ET_EXEC) is refused like any other non-library.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_type != ET_DYN || header.e_phentsize != sizeof(Elf64_Phdr)) {
    return damaged("not a 64-bit shared library");
  }
  // Every byte the loader maps and the section table must be inside the file: past its end a
  // mapping faults on first touch and takes the whole service down.
  uint64_t needed = header.e_phoff + uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  // The section table counts only when the header names one, sized by the header's own entry size.
  // For example, 30 entries of 64 bytes at offset 1,000,000 need 1,001,920 bytes.
  if (header.e_shoff != 0) needed = std::max(needed, header.e_shoff + uint64_t{header.e_shnum} * header.e_shentsize);
  // The loop stops once `needed` passes the size, since the answer is then already a refusal. The
  // program header table is counted above, so these reads stay inside the file.
  for (uint16_t i = 0; i < header.e_phnum && needed <= size; ++i) {
    Elf64_Phdr segment{};
    if (!read_at(&segment, sizeof segment, header.e_phoff + uint64_t{i} * sizeof segment)) break;
    // Only these segments come from the file, and only their file size counts: memory past
    // p_filesz is zero-filled, not read.
    if (segment.p_type == PT_LOAD || segment.p_type == PT_DYNAMIC) {
      needed = std::max(needed, segment.p_offset + segment.p_filesz);
    }
  }
  // Gives the file's size first and the end it needs second. A copy cut to 102400 bytes reads "it
  // ends at byte 102400 of" the full end.
  if (needed > size) return damaged(fmt::format("it ends at byte {} of {}", size, needed));
  return {};
}

// The check runs first, so a damaged file never reaches dlopen. RTLD_NOW resolves every symbol at
// load, so a missing dependency fails here instead of at the first call.
base::Result<std::unique_ptr<Plugin>> Plugin::load(const std::filesystem::path& path) {
  TRY(check_plugin_file(path));
  std::unique_ptr<Plugin> plugin(new Plugin());
  plugin->path_ = path;
  plugin->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // handle_ is still null here, so dropping the object unloads nothing.
  if (plugin->handle_ == nullptr) return base::fail(fmt::format("load {}: {}", path.string(), dlerror()));
  plugin->get_class_object_ = reinterpret_cast<GetClassObject>(dlsym(plugin->handle_, "DllGetClassObject"));
  plugin->can_unload_now_ = reinterpret_cast<CanUnloadNow>(dlsym(plugin->handle_, "DllCanUnloadNow"));
  // Returning drops the object, and its destructor dlcloses the library again.
  if (plugin->get_class_object_ == nullptr || plugin->can_unload_now_ == nullptr) {
    return base::fail(fmt::format("{} lacks DllGetClassObject or DllCanUnloadNow", path.string()));
  }
  return plugin;
}

Plugin::~Plugin() {
  if (handle_ != nullptr) dlclose(handle_);
}

bool same_plugin_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Purely lexical and case-sensitive: "dir/./x.so" matches "dir/x.so", but a symbolic link and
  // its target do not.
  return a.lexically_normal() == b.lexically_normal();
}

bool is_mapped(const std::filesystem::path& path) {
  std::error_code ec;
  // The maps file shows resolved paths, so links are resolved first. When that fails, for instance
  // because the file is missing, the path as given is searched for instead.
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // Any line that contains the path as a substring counts.
    if (line.find(ec ? path.string() : canonical.string()) != std::string::npos) return true;
  }
  return false;
}

size_t shared_memory_mappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  size_t count = 0;
  while (std::getline(maps, line)) {
    // Each mapping is one line, so one object mapped twice counts twice.
    if (line.find(" /dev/shm/") != std::string::npos) ++count;
  }
  return count;
}

size_t anonymous_memory() {
  // Hands the heap's free memory back first, so memory already freed does not count.
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // RssAnon is given in kB, and stoull skips the spaces after the label. With no such line the
    // result is 0.
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
  }
  return 0;
}

// Picks one of three messages. If the class is registered and its plug-in exists, the program is
// not running. If it is registered but the file is gone, the component is missing. Otherwise it is
// not installed, and a failed registry read also lands here.
std::string why_no_camera(const std::filesystem::path& registry) {
  // The desktop program registers its camera while it runs, and only when the class of its
  // media source is installed.
  auto plugin = mf::camera_registry::read_class_registration(registry, vcam::kCameraSourceClsid);
  std::error_code error;
  // The error code keeps a failed stat from throwing; it counts as no file.
  if (plugin && *plugin && std::filesystem::is_regular_file(**plugin, error)) {
    return fmt::format(
        "tovra is not running with this data folder ({}); start it and try again (the camera component is "
        "installed: {})",
        registry.string(), (*plugin)->string());
  }
  // The plug-in that ships with this program, for the registration command to run.
  const std::optional<std::filesystem::path> shipped =
      win32::find_companion("tovra_source.so", win32::CompanionKind::Library);
  // Without a shipped plug-in, the command carries a placeholder path.
  const std::string command =
      fmt::format("camera-host --install-class {}", shipped ? shipped->string() : "PATH/tovra_source.so");
  if (plugin && *plugin) {
    return fmt::format(
        "the camera component is missing: its registered plug-in {} is gone, so tovra cannot register its camera; "
        "run \"{}\" (or install Tovra again), then start tovra",
        (*plugin)->string(), command);
  }
  return fmt::format(
      "the camera component is not installed, so tovra cannot register its camera; run \"{}\" (or install Tovra), "
      "then start tovra",
      command);
}

// Resolves the name to a camera, then the camera's source class to a plug-in. A failed registry
// read propagates; an absent class registration fails as REGDB_E_CLASSNOTREG, naming the class and
// the camera.
base::Result<CameraClass> find_camera(const std::string& name) {
  const std::optional<std::filesystem::path> registry = mf::camera_registry::registry_folder();
  if (!registry) return base::fail("no local application data folder for the registry");
  std::optional<mf::camera_registry::SessionCamera> camera = mf::camera_registry::find_session_camera(*registry, name);
  if (!camera) return base::fail(fmt::format("no camera called \"{}\" is registered: {}", name, why_no_camera(*registry)));
  auto plugin = TRY(mf::camera_registry::read_class_registration(*registry, camera->source));
  if (!plugin) {
    return base::fail(
        hresult_error(fmt::format("class {} of \"{}\"", com::guid_text(camera->source).text, name),
                      com::REGDB_E_CLASSNOTREG));
  }
  return CameraClass{camera->source, *plugin};
}

// The same lookup as find_camera from the class onward, with no camera name in the error.
base::Result<CameraClass> find_class(const com::CLSID& clsid) {
  const std::optional<std::filesystem::path> registry = mf::camera_registry::registry_folder();
  if (!registry) return base::fail("no local application data folder for the registry");
  auto plugin = TRY(mf::camera_registry::read_class_registration(*registry, clsid));
  if (!plugin) return base::fail(hresult_error(fmt::format("class {}", com::guid_text(clsid).text), com::REGDB_E_CLASSNOTREG));
  return CameraClass{clsid, *plugin};
}

}  // namespace camera_session
