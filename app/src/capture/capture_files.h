// Where photos and recordings go: the user's Pictures or Videos folder plus "Tovra", and a
// new file name in it for each capture. Any thread may call these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace capture {

enum class CaptureKind { Photo, Video };

// The Pictures (photo) or Videos (video) folder plus "Tovra", created when missing.
[[nodiscard]] base::Result<std::filesystem::path> capture_folder(CaptureKind kind);

// "Tovra-{nanoseconds since 1970}.png" (or ".mp4") for a system time given as a file time
// (100-nanosecond units since 1601). A time before 1970 is an error.
[[nodiscard]] base::Result<std::string> capture_file_name(CaptureKind kind, uint64_t file_time);

// A new file path in the capture folder, named after the current system time.
[[nodiscard]] base::Result<std::filesystem::path> capture_file_path(CaptureKind kind);

}  // namespace capture
