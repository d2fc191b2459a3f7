/*
 * Finds and salvages MP4 clips that an earlier run left half written. mark_open_clip leaves a mark
 * file, named after the clip, in an open-clips folder under the local application data folder;
 * unmark_open_clip removes it. Marks still present at start-up name clips that were cut off.
 * check_clip walks a file's top-level boxes to find the longest run of whole boxes and whether
 * that run can play, and repair_clip truncates the file to it. recover_cut_clips repairs or
 * renames each listed clip and drops its mark, and start_clip_recovery runs that on a thread held
 * in finishing_recordings, so shutdown_capture waits for it.
 */
#include "app/src/capture/clip_recovery.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "base/diag.h"
#include "base/file.h"
#include "platform/win32/known_folders.h"

namespace capture {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecoveredNotice = "recording cut off last time \xC2\xB7 saved to Videos / Tovra";
constexpr std::string_view kClipExtension = ".mp4";

// Reads `count` bytes as an unsigned big-endian number, as box headers store sizes. For example,
// 00 00 00 18 gives 24. Callers pass 4 or 8, so the value fits.
uint64_t big_endian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Gives the mark the clip's file name, which lets open_clips check a mark against the path it
// holds.
fs::path mark_of(const fs::path& folder, const fs::path& clip) { return folder / clip.filename(); }

}  // namespace

base::Result<ClipCheck> check_clip(const fs::path& path) {
  std::error_code error;
  const uint64_t size = fs::file_size(path, error);
  if (error) return base::fail(fmt::format("read {}: {}", path.string(), error.message()));
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(fmt::format("read {}: {}", path.string(), std::strerror(errno)));

  // whole_size starts at 0, so a file whose first box is already broken is cut to nothing if it is
  // ever found playable.
  ClipCheck check{.whole_size = 0, .file_size = size, .playable = false};
  bool header = false;
  bool fragmented = false;
  bool plain_samples = false;
  bool fragment_open = false;  // a `moof` waits for its `mdat`
  uint64_t fragments = 0;
  uint64_t at = 0;
  // Each pass reads one box header at `at`. Fewer than 8 bytes left cannot hold a header, so a
  // trailing stub stays outside whole_size.
  while (size - at >= 8) {
    std::array<uint8_t, 16> head{};
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(head.data()), 8)) {
      return base::fail(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
    }
    uint64_t box = big_endian(head.data(), 4);
    const std::string_view type(reinterpret_cast<const char*>(head.data() + 4), 4);
    uint64_t header_size = 8;
    // Size 1 means a 64-bit size in the next 8 bytes; a file that ends inside them stops the walk
    // there.
    if (box == 1) {
      // A 64-bit size follows the type.
      if (size - at < 16 || !in.read(reinterpret_cast<char*>(head.data() + 8), 8)) break;
      box = big_endian(head.data() + 8, 8);
      header_size = 16;
    } else if (box == 0) {
      box = size - at;  // up to the end of the file
    }
    // A box that claims less than its own header, or more than the file holds, is where the
    // file broke off.
    if (box < header_size || box > size - at) break;
    const uint64_t end = at + box;
    if (type == "moov") {
      header = true;
    } else if (type == "moof") {
      fragmented = true;
      fragment_open = true;
    } else if (type == "mdat") {
      if (fragment_open) {
        ++fragments;
        fragment_open = false;
      } else if (!fragmented) {
        plain_samples = true;
      }
    }
    // whole_size moves only while no moof waits for its mdat, so a cut between a fragment's two
    // boxes falls back to before its moof. Example: ftyp 24 + moov 800 + moof 100 + mdat 5000 +
    // moof 100 gives a file of 6024 bytes, and whole_size stops at 5924.
    if (!fragment_open) check.whole_size = end;
    at = end;
  }
  // Box order is not checked: an mdat counts as plain samples only if no moof came before it, and
  // the moov may come anywhere.
  check.playable = header && (fragments > 0 || (plain_samples && !fragmented));
  return check;
}

base::Result<bool> repair_clip(const fs::path& path) {
  const ClipCheck check = TRY(check_clip(path));
  // Only playable clips are truncated; an unplayable one is left as it is for recover_cut_clips to
  // rename.
  if (check.playable && check.whole_size < check.file_size) {
    std::error_code error;
    fs::resize_file(path, check.whole_size, error);
    if (error) return base::fail(fmt::format("cut {} to its whole part: {}", path.string(), error.message()));
  }
  return check.playable;
}

std::optional<fs::path> open_clip_folder() {
  auto data = win32::local_app_data();
  if (!data) return std::nullopt;
  return *data / "Tovra" / "open-clips";
}

void mark_open_clip(const fs::path& path) {
  auto folder = open_clip_folder();
  if (!folder) return;
  auto marked = base::create_folders(*folder).and_then([&] {
    // Durable before the clip exists, so that no clip is ever unmarked while it is written.
    const std::u8string text = path.u8string();
    return base::replace_file_atomically(mark_of(*folder, path),
                                         std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                                         0600);
  });
  // Failures are only logged; the function returns nothing, so a caller cannot tell whether the
  // clip was marked.
  if (!marked) base::diagf("recording: cannot mark {} as being written: {:#}", path.string(), marked.error());
}

void unmark_open_clip(const fs::path& path) {
  auto folder = open_clip_folder();
  if (!folder) return;
  std::error_code error;
  fs::remove(mark_of(*folder, path), error);
  if (error) base::diagf("recording: cannot remove the mark of {}: {}", path.string(), error.message());
}

std::vector<fs::path> open_clips() {
  std::vector<fs::path> clips;
  auto folder = open_clip_folder();
  if (!folder) return clips;
  std::error_code error;
  // With an error code, a missing marks folder ends the loop at once instead of throwing, so it
  // yields an empty list.
  for (const auto& entry : fs::directory_iterator(*folder, error)) {
    const fs::path& mark = entry.path();
    // The atomic write's temporary files are not marks.
    if (!entry.is_regular_file(error) || mark.extension() != kClipExtension || mark.filename().string()[0] == '.') {
      continue;
    }
    auto text = base::read_text_file(mark);
    if (!text) {
      base::diagf("recording: cannot read the mark {}: {:#}", mark.string(), text.error());
      continue;
    }
    // The mark's text is the clip's full path in UTF-8, as mark_open_clip wrote it.
    const fs::path clip(std::u8string(text->begin(), text->end()));
    // A mark names its own clip; one that does not is no mark of ours.
    if (clip.filename() != mark.filename()) continue;
    clips.push_back(clip);
  }
  return clips;
}

bool recover_cut_clips(const std::vector<fs::path>& clips, CaptureState& capture) {
  bool kept = false;
  for (const fs::path& clip : clips) {
    std::error_code error;
    // A marked clip that no longer exists only has its mark removed.
    if (fs::exists(clip, error)) {
      auto playable = repair_clip(clip);
      if (!playable) {
        base::diagf("recording: {} was cut off at the last run and cannot be read: {:#}", clip.string(),
                    playable.error());
      } else if (*playable) {
        kept = true;
        base::diagf("recording: {} was cut off at the last run; it is kept as far as it was written",
                    clip.string());
      } else {
        // A clip with no playable part is renamed, not deleted; when the rename fails, the log
        // line leaves out the new name.
        fs::path incomplete = clip;
        incomplete.replace_extension(".mp4.incomplete");
        fs::rename(clip, incomplete, error);
        base::diagf("recording: {} was cut off at the last run before its first picture{}", clip.string(),
                    error ? "" : fmt::format("; it is kept as {}", incomplete.string()));
      }
    }
    // The mark is removed in every case, even after a failed read, so the same clip is not tried
    // again at every start.
    unmark_open_clip(clip);
  }
  // One notice is set, however many clips were kept.
  if (kept) set_notice(capture, kRecoveredNotice);
  return kept;
}

void start_clip_recovery(const std::shared_ptr<CaptureState>& capture) {
  std::vector<fs::path> clips = open_clips();
  if (clips.empty()) return;
  // Held in finishing_recordings, so shutdown_capture's join_all waits for a recovery still
  // running; the lambda's shared_ptr keeps the record alive meanwhile.
  auto spawned = capture->finishing_recordings.spawn(
      "tovra-recover", [clips = std::move(clips), capture] { recover_cut_clips(clips, *capture); });
  // When the thread cannot start, no mark is removed, so the next start finds the same clips
  // again.
  if (!spawned) base::diagf("recording: the clips cut off at the last run are not recovered: {:#}", spawned.error());
}

}  // namespace capture
