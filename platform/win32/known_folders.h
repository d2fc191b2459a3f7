// The user's known folders (the shell's SHGetKnownFolderPath).
//
// On Windows the shell's Pictures and Videos folders, and LOCALAPPDATA, else the shell's local
// application data folder.
//
// On Linux the Pictures and Videos folders are the XDG user folders: XDG_PICTURES_DIR and
// XDG_VIDEOS_DIR in $XDG_CONFIG_HOME/user-dirs.dirs (~/.config when unset), else ~/Pictures
// and ~/Videos. Any thread may call these.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace win32 {

enum class KnownFolder { Pictures, Videos };

// The folder's path; the folder itself may not exist yet. Fails only when the user has no
// home folder.
[[nodiscard]] base::Result<std::filesystem::path> known_folder_path(KnownFolder folder);

// The local application data folder (LOCALAPPDATA): the LOCALAPPDATA environment variable
// when set, else the XDG data folder ($XDG_DATA_HOME when absolute, else ~/.local/share).
// None when neither gives a folder. The folder itself may not exist yet.
std::optional<std::filesystem::path> local_app_data();

#ifndef _WIN32
// The folder that `key` (such as "XDG_PICTURES_DIR") names in the text of a user-dirs.dirs
// file, with "$HOME" replaced by `home`. The file is shell syntax, but it is never run: only
// a double-quoted "$HOME", "$HOME/..." or absolute path is taken, with backslash escapes.
// The last line for the key decides; none when it is missing or in any other form.
std::optional<std::filesystem::path> parse_user_dir(std::string_view text, std::string_view key,
                                                    const std::filesystem::path& home);
#endif

}  // namespace win32
