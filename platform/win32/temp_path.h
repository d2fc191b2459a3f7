// The user's temporary folder (GetTempPathW).
//
// Windows gives every user a temporary folder of their own. On Linux the shared /tmp is not
// that, so the stand-in answers a folder only this user can enter: $XDG_RUNTIME_DIR when it is
// such a folder, else "tovra-{uid}" under $TMPDIR (or /tmp), created with mode 0700 and checked
// to be a real folder of this user that nobody else can enter. Any thread may call it.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace win32 {

[[nodiscard]] base::Result<std::filesystem::path> temp_path();

}  // namespace win32
