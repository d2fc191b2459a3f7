// Clips cut off before their end stay clips: a recording that the program could not finish
// (it was killed, it crashed, the computer lost power, the disk filled) keeps its file under
// its own name, as far as its last whole fragment.
//
// The recorder writes fragmented MP4: a header without samples, then fragments (a `moof`
// box with the samples' table and an `mdat` box with their bytes) of under a second each, so
// that every whole fragment on the disk plays. What can be left broken is the tail: a
// fragment written in part. `repair_clip` cuts it off.
//
// While a clip is written, a mark in the data folder ("Tovra/open-clips", one small file per
// clip, holding its path) says so; the recording removes it once the clip is finished or dealt
// with. Marks left behind name the clips that a run did not finish: the next start repairs
// them and says so once (`start_clip_recovery`).
//
// Threads: any thread may call these; the recovery runs on a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/src/capture/capture_state.h"
#include "base/error.h"

namespace capture {

// What a clip's file holds, read from its top-level boxes.
struct ClipCheck {
  // The file's length up to the end of its last whole part: the header and every complete
  // fragment (the whole file when nothing is missing).
  uint64_t whole_size = 0;
  uint64_t file_size = 0;
  // It has a picture to play: a header and at least one complete fragment, or a finished file
  // of the plain layout (a header with its samples in one `mdat`).
  bool playable = false;
};

// Reads the top-level boxes of the MP4 file at `path`; fails when it cannot be read.
[[nodiscard]] base::Result<ClipCheck> check_clip(const std::filesystem::path& path);

// Cuts a broken tail off the clip at `path`; whether it is playable.
[[nodiscard]] base::Result<bool> repair_clip(const std::filesystem::path& path);

// The folder of the marks: "Tovra/open-clips" in the local application data folder; none when
// there is no such folder.
std::optional<std::filesystem::path> open_clip_folder();

// Marks the clip at `path` as being written; a mark that cannot be made is reported on stderr
// (the clip is still written, only its recovery after a crash is lost).
void mark_open_clip(const std::filesystem::path& path);
// Removes the clip's mark: it is finished, or dealt with.
void unmark_open_clip(const std::filesystem::path& path);

// The marks' clips that an earlier run left unfinished; the marks stay until recovered.
std::vector<std::filesystem::path> open_clips();

// Repairs each of `clips` and removes its mark: a playable one keeps its name, one without a
// picture gets the extension "mp4.incomplete". Each is reported on stderr; when any was kept,
// the notice says so once. Whether any was kept.
bool recover_cut_clips(const std::vector<std::filesystem::path>& clips, CaptureState& capture);

// Takes the marks an earlier run left, now, before any recording of this run can make its
// own, and recovers their clips on the thread "tovra-recover", which `capture`'s
// `finishing_recordings` owns (so shutting the capture down joins it).
void start_clip_recovery(const std::shared_ptr<CaptureState>& capture);

}  // namespace capture
