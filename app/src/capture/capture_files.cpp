#include "app/src/capture/capture_files.h"

#include <chrono>

#include "base/file.h"
#include "platform/win32/known_folders.h"

namespace capture {

namespace {

// 100-nanosecond units from 1601 to 1970.
constexpr uint64_t kUnixEpochAsFileTime = 116'444'736'000'000'000ull;
constexpr uint64_t kUnitsPerSecond = 10'000'000;

// The system time as a file time, with the system clock's precision cut to 100 ns.
uint64_t system_time_as_file_time() {
  using Units = std::chrono::duration<int64_t, std::ratio<1, kUnitsPerSecond>>;
  int64_t since_1970 = std::chrono::duration_cast<Units>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t since_1601 = since_1970 + static_cast<int64_t>(kUnixEpochAsFileTime);
  return since_1601 < 0 ? 0 : static_cast<uint64_t>(since_1601);
}

}  // namespace

base::Result<std::filesystem::path> capture_folder(CaptureKind kind) {
  auto known = kind == CaptureKind::Photo ? win32::KnownFolder::Pictures : win32::KnownFolder::Videos;
  std::filesystem::path folder = TRY(win32::known_folder_path(known)) / "Tovra";
  TRY(base::create_folders(folder));
  return folder;
}

base::Result<std::string> capture_file_name(CaptureKind kind, uint64_t file_time) {
  if (file_time < kUnixEpochAsFileTime) return base::fail("system time is before 1970");
  // Whole seconds times 10^9 plus the remaining units times 100 is the 100-nanosecond count
  // times 100: its digits followed by "00". Written out so, a time past what 64 bits of
  // nanoseconds hold needs no wider arithmetic.
  const uint64_t units = file_time - kUnixEpochAsFileTime;
  const std::string nanoseconds = units == 0 ? std::string("0") : fmt::format("{}00", units);
  return fmt::format("Tovra-{}.{}", nanoseconds, kind == CaptureKind::Photo ? "png" : "mp4");
}

base::Result<std::filesystem::path> capture_file_path(CaptureKind kind) {
  uint64_t now = system_time_as_file_time();
  // The name is checked first so that a clock before 1970 creates no folder.
  std::string name = TRY(capture_file_name(kind, now));
  return TRY(capture_folder(kind)) / name;
}

}  // namespace capture
