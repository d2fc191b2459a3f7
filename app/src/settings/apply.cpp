/*
 * Carries out the settings panel's commands. `Settings::apply` borrows the shared model once,
 * hands the command's variant to one handler per alternative, and notifies the view afterwards.
 * Preference commands edit the model's preferences and then go through `save_preferences`, which
 * records the outcome in the model's error text. Action ids either open something outside the
 * program (a capture folder, a settings page, a notice document, the updater) or, when the id is
 * none of those, are queued on the model in arrival order. Outside starts are detached; only a
 * failed capture folder lookup, microphone settings open or updater start sets the error text.
 */
#include "app/src/settings/apply.h"

#include <algorithm>
#include <utility>

#include "app/src/settings/notices.h"
#include "app/src/settings/settings.h"
#include "base/env.h"
#include "base/file.h"
#include "platform/win32/process.h"
#include "platform/win32/temp_path.h"
#include "platform/win32/window.h"

namespace settings {

namespace {

// Merges several lambdas into one visitor whose call operator is overloaded on each lambda's
// parameter, so `std::visit` picks the handler by the variant's current alternative.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide: lets `Overloaded{...}` take its base types from the lambdas passed in.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Used for every explorer and notepad start in this file; the caller never learns the outcome.
void start_ignoring_failure(const std::filesystem::path& program, std::optional<std::string_view> argument) {
  if (win32::start_detached(program, argument)) return;
  // Opening a folder, a page or a document is a convenience: a failed start shows nothing.
}

// A failed lookup puts the error's own text in the panel and starts nothing; on success the folder
// path goes to explorer as its only argument.
void open_capture_folder(SettingsModel& model, capture::CaptureKind kind) {
  base::Result<std::filesystem::path> folder = capture::capture_folder(kind);
  if (!folder) {
    model.error_text = folder.error().text();
    return;
  }
  open_with_explorer(*folder);
}

// Unknown ids are not rejected: anything that matches no branch, a misspelled id included, falls
// to the last branch and joins the pending queue.
void carry_out(SettingsModel& model, const std::string& id) {
  if (id == "photos") {
    open_capture_folder(model, capture::CaptureKind::Photo);
  } else if (id == "videos") {
    open_capture_folder(model, capture::CaptureKind::Video);
  } else if (id == "access") {
    // The prefix tells the panel what failed. A success leaves any earlier error text as it was.
    if (base::Result<void> opened = win32::open_microphone_settings(); !opened) {
      model.error_text = "Couldn’t open the microphone settings · " + opened.error().text();
    }
  } else if (id == "webcam-access") {
    open_with_explorer(std::string_view("ms-settings:privacy-webcam"));
  } else if (id == "policy") {
    open_notice("PRIVACY.txt", privacy_text());
  } else if (id == "license") {
    open_notice("LICENSE.txt", license_text());
  } else if (id == "notices") {
    open_notice("THIRD_PARTY_NOTICES.txt", third_party_notices_text());
  } else if (id == "support") {
    open_with_explorer(kSupportAddress);
  } else if (id == "updates") {
    // None means either a start or an unknown executable path, so only a failed start sets the
    // error text.
    if (std::optional<std::string> failure = start_updater()) model.error_text = std::move(*failure);
  } else {
    // "pairing" and the ids of the root state wait for the overlay tick.
    model.pending_actions.push_back(id);
  }
}

}  // namespace

// Withheld saves come first: the change stays in memory, the file is not touched, and the reason
// is shown again at every attempted save.
void save_preferences(SettingsModel& model) {
  if (model.saves_withheld) {
    model.error_text = "Couldn’t save settings · " + *model.saves_withheld;
    return;
  }
  // Saving a copy lets the held-off overlay be written as on while the model keeps it off in
  // memory.
  Preferences to_save = model.preferences;
  if (model.overlay_held_off) to_save.overlay = true;
  base::Result<void> saved = to_save.save();
  // A success clears any error text, even one left by an unrelated earlier failure, so a failed
  // save stays shown until the next successful one.
  if (saved)
    model.error_text.reset();
  else
    model.error_text = "Couldn’t save settings · " + saved.error().text();
}

void Settings::apply(const SettingsCommand& command, ui::Context<Settings>& cx) {
  {
    // The borrow lives only in the inner block, so it has ended before `cx.notify()` runs.
    auto borrowed = model.borrow();
    SettingsModel& m = *borrowed;
    Preferences& prefs = m.preferences;
    std::visit(Overloaded{
                   [&](const command::Page& c) {
                     // Page changes are view state only: nothing is saved for them.
                     page = c.page;
                     // A new page always starts scrolled to the top.
                     scroll_handle.set_offset({0, 0});
                   },
                   [&](const command::Layout& c) {
                     prefs.placement.layout = c.layout;
                     save_preferences(m);
                   },
                   [&](const command::Ratio& c) {
                     prefs.placement.ratio = c.ratio;
                     save_preferences(m);
                   },
                   [&](const command::SizeStep& c) {
                     prefs.placement.size += c.delta;
                     // Clamping covers the whole placement, so a size step can also pull the
                     // position and ratio back into range. The tests show a step of +0.02 from
                     // 0.47 stopping at 0.48.
                     clamp_placement(prefs.placement);
                     save_preferences(m);
                   },
                   [&](const command::ToggleOverlay&) {
                     // The user's own choice ends an off that a failed open imposed.
                     m.overlay_held_off = false;
                     // Toggles from whatever is in memory, so from a held-off overlay the first
                     // toggle turns it on.
                     prefs.overlay = !prefs.overlay;
                     save_preferences(m);
                   },
                   [&](const command::ToggleMicrophone&) {
                     prefs.microphone = !prefs.microphone;
                     save_preferences(m);
                   },
                   [&](const command::TogglePlayback&) {
                     prefs.playback = !prefs.playback;
                     save_preferences(m);
                   },
                   [&](const command::ToggleMotion&) {
                     prefs.motion = !prefs.motion;
                     save_preferences(m);
                   },
                   [&](const command::Action& c) { carry_out(m, c.id); },
               },
               command.value);
  }
  // Runs after every command, including page changes and queued ids, so the panel redraws with the
  // new state or error text.
  cx.notify();
}

void open_with_explorer(const std::filesystem::path& folder) { start_ignoring_failure("explorer.exe", folder.string()); }

void open_with_explorer(std::string_view address) { start_ignoring_failure("explorer.exe", address); }

// Writes the document again on every call, so a copy the user edited is replaced before it is
// shown again.
void open_notice(std::string_view name, std::string_view contents) {
  std::filesystem::path base;
  if (std::optional<std::string> local = base::env_var("LOCALAPPDATA")) {
    base = *local;
  } else {
    base::Result<std::filesystem::path> temp = win32::temp_path();
    // Without either base folder, nothing is written or opened.
    if (!temp) return;
    base = *temp;
  }
  std::filesystem::path folder = base / "Tovra/notices";
  // A plain file in the folder's place makes this fail, and nothing opens.
  if (!base::create_folders(folder)) return;
  std::filesystem::path file = folder / name;
  // Notepad is started only after the whole contents were written.
  if (!base::replace_file_atomically(file, contents)) return;
  start_ignoring_failure("notepad.exe", file.string());
}

std::optional<std::string> start_updater() {
  base::Result<std::filesystem::path> executable = win32::module_file_name();
  // With an unknown executable path there is nothing to start, and no message is returned.
  if (!executable) return std::nullopt;
  std::filesystem::path updater = executable->parent_path() / "tovra-update.exe";
  base::Result<void> started = win32::start_detached(updater, std::nullopt);
  if (started) return std::nullopt;
  return started.error().text();
}

std::optional<std::string> capture_folder_label(capture::CaptureKind kind) {
  base::Result<std::filesystem::path> folder = capture::capture_folder(kind);
  if (!folder) return std::nullopt;
  // The parent's name as the user sees it; undecodable bytes become U+FFFD.
  std::string parent = win32::from_wide(win32::to_wide(folder->parent_path().filename().string()));
  // The label names the parent folder only, followed by the fixed capture subfolder name.
  return parent + " / Tovra";
}

}  // namespace settings
