// The user's temporary folder (GetTempPathW).
//
// Windows gives every user a temporary folder of their own. On Linux the shared /tmp is not
// that, so the stand-in answers a folder only this user can enter: $XDG_RUNTIME_DIR when it is
// such a folder, else "tovra-{uid}" under $TMPDIR (or /tmp), created with mode 0700 and checked
// to be a real folder of this user that nobody else can enter. Any thread may call it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace win32 {

[[nodiscard]] base::Result<std::filesystem::path> temp_path();

// Offers `use` this user's private temporary folders in the order temp_path prefers them, each
// made only when it is reached, until `use` takes one (returns true): for a caller that must
// fall back when one cannot be written, such as a runtime folder mounted read-only.
// $XDG_RUNTIME_DIR when it is private, then "tovra-{uid}" under $TMPDIR, /tmp and /dev/shm.
// False when none was taken; `passed_over` then has a reason for each folder that could not be
// made (`use` adds its own).
bool offer_private_temp_folders(const std::function<bool(const std::filesystem::path&)>& use,
                                std::vector<std::string>& passed_over);

}  // namespace win32
