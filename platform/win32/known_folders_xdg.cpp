/*
 * Finds the user's folders on Linux without running any shell. parse_user_dir keeps the value of
 * the last line that starts with the key and '='; parse_quoted accepts it only as a double-quoted
 * absolute path or one that starts with $HOME. known_folder_path reads that file under the config
 * folder and falls back to a home subfolder.
 */
#include "platform/win32/known_folders.h"

#include "base/env.h"
#include "base/file.h"

namespace win32 {

namespace fs = std::filesystem;

namespace {

// The value between the double quotes, unescaped; none when the quoting is broken or the
// value asks for any shell expansion other than a leading $HOME.
std::optional<fs::path> parse_quoted(std::string_view value, const fs::path& home) {
  // Needs both quotes; a lone '"' has size 1 and is refused.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);

  std::string out;
  bool from_home = false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\') {
      // A backslash takes the next character as text, so \$HOME/x becomes "$HOME/x", which then
      // fails the absolute check; a final backslash has nothing to escape.
      if (++i == value.size()) return std::nullopt;
      out += value[i];
    } else if (c == '$') {
      constexpr std::string_view kHome = "$HOME";
      // Only at offset 0 and followed by the end or '/': "$HOMER" and "${HOME}" fail here.
      bool leading_home = i == 0 && value.substr(0, kHome.size()) == kHome &&
                          (value.size() == kHome.size() || value[kHome.size()] == '/');
      if (!leading_home) return std::nullopt;
      from_home = true;
      // Steps to the last character of "$HOME"; the loop's ++i moves past it.
      i += kHome.size() - 1;
    } else if (c == '"' || c == '`' || c == '\0') {
      return std::nullopt;
    } else {
      out += c;
    }
  }

  if (from_home) {
    std::string_view rest(out);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest.empty() ? home : home / rest;
  }
  if (out.empty() || out.front() != '/') return std::nullopt;
  return fs::path(out);
}

}  // namespace

std::optional<fs::path> parse_user_dir(std::string_view text, std::string_view key, const fs::path& home) {
  std::optional<std::string_view> last;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without '\n' is still read.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // The '=' right after the key keeps "XDG_PICTURES_DIRS" and "KEY =" out.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      // A later match replaces an earlier one, even when it cannot be parsed.
      last = line.substr(key.size() + 1);
    }
  }
  if (!last) return std::nullopt;
  return parse_quoted(*last, home);
}

namespace {

constexpr uint32_t kEFail = 0x80004005;

}  // namespace

base::Result<fs::path> known_folder_path(KnownFolder folder) {
  auto home_text = base::env_var("HOME");
  // A relative HOME counts as none.
  if (!home_text || home_text->front() != '/') {
    return base::fail(base::Error::from_platform(kEFail, "the user has no home folder"));
  }
  fs::path home(*home_text);

  fs::path config = home / ".config";
  // A relative XDG_CONFIG_HOME is ignored.
  if (auto xdg = base::env_var("XDG_CONFIG_HOME"); xdg && xdg->front() == '/') config = *xdg;

  std::string_view key = folder == KnownFolder::Pictures ? "XDG_PICTURES_DIR" : "XDG_VIDEOS_DIR";
  // A missing or unreadable file leaves the usual defaults.
  if (auto text = base::read_text_file(config / "user-dirs.dirs")) {
    if (auto path = parse_user_dir(*text, key, home)) return *path;
  }
  return home / (folder == KnownFolder::Pictures ? "Pictures" : "Videos");
}

std::optional<fs::path> local_app_data() {
  // LOCALAPPDATA is taken as it stands, relative or not.
  if (auto local = base::env_var("LOCALAPPDATA")) return fs::path(*local);
  if (auto xdg = base::env_var("XDG_DATA_HOME"); xdg && xdg->front() == '/') return fs::path(*xdg);
  if (auto home = base::env_var("HOME"); home && home->front() == '/') return fs::path(*home) / ".local" / "share";
  return std::nullopt;
}

}  // namespace win32
