/*
 * Keeps the registry as small text files: a path is the registry folder plus a GUID's text plus
 * ".txt". Reads scan "key=value" lines, and writes build the text and replace the file atomically
 * with mode 0600. Session camera files record their owner's pid. Listing parses each file, drops
 * it when any field is missing or malformed, and then drops it when that process no longer exists.
 * Removal deletes a file only when its recorded pid matches the caller's.
 */
#include "platform/mf/camera_registry.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/file.h"
#include "platform/win32/known_folders.h"

namespace mf::camera_registry {
namespace {

namespace fs = std::filesystem;

std::string file_name(const com::GUID& guid) { return std::string(com::guid_text(guid).text) + ".txt"; }

// The value of the last "key=value" line for `key`.
std::optional<std::string> value_of(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With no newline left, the rest is the last line and the loop ends, so a file without a
    // trailing newline still has its last line read.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Lines ending in CRLF are accepted by trimming the carriage return.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The line must be longer than the key and continue with '=': for key "path", "path=" matches
    // with an empty value, while "path" alone and "pathx=1" do not.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      found = std::string(line.substr(key.size() + 1));
    }
  }
  return found;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Signal 0 only checks that the pid exists. EPERM means it exists but belongs to another user.
// Zero and negative pids are refused because kill would treat them as process groups.
bool process_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

base::Result<void> remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  // std::filesystem::remove reports a missing file as false, not as an error, so removing an
  // absent file succeeds.
  if (ec) return base::fail(fmt::format("remove {}: {}", path.string(), ec.message()));
  return {};
}

base::Result<void> write_file(const fs::path& path, const std::string& text) {
  // The "classes" or "cameras" folder may not exist yet on the first write.
  TRY(base::create_folders(path.parent_path()));
  return base::replace_file_atomically(path, text, 0600);
}

}  // namespace

std::optional<fs::path> registry_folder() {
  std::optional<fs::path> local = win32::local_app_data();
  if (!local) return std::nullopt;
  return *local / "tovra-platform" / "registry";
}

fs::path class_registration_path(const fs::path& registry, const com::CLSID& clsid) {
  return registry / "classes" / file_name(clsid);
}

fs::path session_camera_path(const fs::path& registry, const com::CLSID& source) {
  return registry / "cameras" / file_name(source);
}

std::optional<com::GUID> parse_guid(std::string_view text) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
  uint8_t bytes[16] = {};
  size_t at = 1;
  for (int i = 0; i < 16; ++i) {
    // In the 38-character form the dashes sit at indexes 9, 14, 19 and 24; each is skipped before
    // the next hex pair.
    if (at == 9 || at == 14 || at == 19 || at == 24) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
    const int high = hex_value(text[at]);
    const int low = hex_value(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
    at += 2;
  }
  // After 16 pairs and 4 dashes the index must be 37, the closing brace.
  if (at != 37) return std::nullopt;
  com::GUID guid{};
  // Data1 to Data3 are read most significant byte first, in the order the text shows them; Data4
  // keeps the text's byte order.
  guid.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  guid.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::copy(bytes + 8, bytes + 16, guid.Data4);
  return guid;
}

base::Result<std::optional<fs::path>> read_class_registration(const fs::path& registry, const com::CLSID& clsid) {
  const fs::path path = class_registration_path(registry, clsid);
  std::error_code ec;
  // A file that is absent, or whose existence cannot be checked, means no registration rather than
  // an error.
  if (!fs::exists(path, ec)) return std::optional<fs::path>{};
  std::string text = TRY(base::read_text_file(path));
  std::optional<std::string> plugin = value_of(text, "path");
  if (!plugin || plugin->empty()) return std::optional<fs::path>{};
  return std::optional<fs::path>(fs::path(*plugin));
}

base::Result<void> write_class_registration(const fs::path& registry, const com::CLSID& clsid,
                                            const fs::path& plugin) {
  std::error_code ec;
  // An absolute path keeps the registration valid for readers running in another current
  // directory.
  fs::path absolute = fs::absolute(plugin, ec);
  if (ec) return base::fail(fmt::format("plug-in path {}: {}", plugin.string(), ec.message()));
  return write_file(class_registration_path(registry, clsid), "path=" + absolute.string() + "\n");
}

base::Result<void> remove_class_registration(const fs::path& registry, const com::CLSID& clsid) {
  return remove_file(class_registration_path(registry, clsid));
}

base::Result<void> write_session_camera(const fs::path& registry, const SessionCamera& camera) {
  // A line break in the name would start a new "key=value" line in the file.
  if (camera.name.find_first_of("\r\n") != std::string::npos) return base::fail("camera name holds a line break");
  return write_file(session_camera_path(registry, camera.source),
                    fmt::format("name={}\nsource={}\npid={}\n", camera.name, com::guid_text(camera.source).text,
                                camera.pid));
}

base::Result<void> remove_session_camera(const fs::path& registry, const com::CLSID& source, pid_t pid) {
  const fs::path path = session_camera_path(registry, source);
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  // Another process may have started the same camera since; its file stays.
  if (auto text = base::read_text_file(path)) {
    std::optional<std::string> owner = value_of(*text, "pid");
    if (owner && *owner != std::to_string(pid)) return {};
  }
  return remove_file(path);
}

std::vector<SessionCamera> list_session_cameras(const fs::path& registry) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing or unreadable "cameras" folder gives an empty list; iteration also stops at the
  // first error.
  for (fs::directory_iterator it(registry / "cameras", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".txt") files.push_back(it->path());
  }
  // Sorting by path makes the order, and so which camera find_session_camera returns first,
  // independent of directory order.
  std::sort(files.begin(), files.end());
  std::vector<SessionCamera> cameras;
  for (const fs::path& file : files) {
    auto text = base::read_text_file(file);
    if (!text) continue;
    std::optional<std::string> name = value_of(*text, "name");
    std::optional<std::string> source = value_of(*text, "source");
    std::optional<std::string> pid = value_of(*text, "pid");
    if (!name || !source || !pid) continue;
    std::optional<com::GUID> guid = parse_guid(*source);
    if (!guid) continue;
    pid_t owner = 0;
    try {
      size_t used = 0;
      const long value = std::stol(*pid, &used);
      // All characters must be used, so "12x" is refused; the value must lie between 1 and
      // 0x7FFFFFFF to fit a positive pid_t.
      if (used != pid->size() || value <= 0 || value > 0x7FFFFFFF) continue;
      owner = static_cast<pid_t>(value);
    } catch (const std::exception&) {
      continue;
    }
    if (!process_alive(owner)) continue;
    cameras.push_back({*name, *guid, owner});
  }
  return cameras;
}

std::optional<SessionCamera> find_session_camera(const fs::path& registry, std::string_view name) {
  for (SessionCamera& camera : list_session_cameras(registry)) {
    // The listed vector is a temporary, so its element can be moved out.
    if (camera.name == name) return std::move(camera);
  }
  return std::nullopt;
}

}  // namespace mf::camera_registry
