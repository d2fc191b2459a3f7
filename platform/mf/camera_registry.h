// The stand-in's registry of virtual cameras and in-process classes, as two kinds of small
// text files under the user's local application data folder ("tovra-platform/registry"):
//
//   classes/{CLSID}.txt   the class registration, written by the install step:
//                           path=<absolute path of the plug-in that serves the class>
//   cameras/{SOURCE}.txt  one session camera, written by the virtual-camera registrar while
//                         the camera is started:
//                           name=<friendly name>
//                           source={CLSID of the media source}
//                           pid=<process that owns the session>
//
// GUIDs are written "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case; every line is
// "key=value" in UTF-8, unknown keys are ignored. Files are replaced atomically (mode 0600),
// so a reader sees a whole file or none. A session camera whose process is gone is stale
// and not listed (the platform drops a session camera with its process).
//
// Only the registrar (`MFCreateVirtualCamera`), the install step and the test camera service
// use these; system code goes through the platform calls.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/com/com.h"

namespace mf::camera_registry {

// "<local application data>/tovra-platform/registry"; none when the user has no such folder.
std::optional<std::filesystem::path> registry_folder();

std::filesystem::path class_registration_path(const std::filesystem::path& registry, const com::CLSID& clsid);
std::filesystem::path session_camera_path(const std::filesystem::path& registry, const com::CLSID& source);

// "{...}" (braces required, either case) as a GUID.
std::optional<com::GUID> parse_guid(std::string_view text);

// The plug-in registered for `clsid`: none when there is no registration file or it names no
// plug-in (missing or empty `path`).
[[nodiscard]] base::Result<std::optional<std::filesystem::path>> read_class_registration(
    const std::filesystem::path& registry, const com::CLSID& clsid);
// The install step: registers `plugin` (made absolute) as the server of `clsid`.
[[nodiscard]] base::Result<void> write_class_registration(const std::filesystem::path& registry,
                                                          const com::CLSID& clsid, const std::filesystem::path& plugin);
[[nodiscard]] base::Result<void> remove_class_registration(const std::filesystem::path& registry,
                                                           const com::CLSID& clsid);

struct SessionCamera {
  std::string name;
  com::CLSID source{};
  pid_t pid = 0;
  bool operator==(const SessionCamera&) const = default;
};

[[nodiscard]] base::Result<void> write_session_camera(const std::filesystem::path& registry,
                                                      const SessionCamera& camera);
// Removes the camera's file when it belongs to `pid`; a file of another process stays.
[[nodiscard]] base::Result<void> remove_session_camera(const std::filesystem::path& registry,
                                                       const com::CLSID& source, pid_t pid);
// The session cameras whose process still runs, in file name order. Unreadable or malformed
// files are skipped.
std::vector<SessionCamera> list_session_cameras(const std::filesystem::path& registry);
// The first listed camera called `name`.
std::optional<SessionCamera> find_session_camera(const std::filesystem::path& registry, std::string_view name);

}  // namespace mf::camera_registry
