// The settings state that the root state `Tovra` and the settings panel share, and the cell
// through which the overlay view hands a finished placement to the overlay tick.
//
// UI thread only. The model is one value shared by reference counting; one holder at a time
// borrows it, for reading or writing, and keeps the borrow short (one command, one step of
// the overlay tick, one save). A second borrow while one is held is a programming error that
// would corrupt the state, so it ends the program.
//
//   SharedSettingsModel model = make_settings_model(SettingsModel{.preferences = loaded});
//   {
//     auto m = model.borrow();
//     m->preferences.motion = false;
//   }
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/src/settings/preferences.h"

namespace settings {

namespace detail {
// Ends the program with a line naming the conflict.
[[noreturn]] void conflicting_borrow();
}  // namespace detail

// A value shared by reference counting and borrowed by one holder at a time; copies of the
// cell share the value.
template <typename T>
class SharedCell {
  // Declared before the guard that names it: clang looks names of a nested class up in order.
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    T value;
    bool borrowed = false;
  };

 public:
  explicit SharedCell(T value) : state_(std::make_shared<State>(std::move(value))) {}

  // The value, borrowed until the guard goes.
  class Borrow {
   public:
    explicit Borrow(std::shared_ptr<typename SharedCell::State> state) : state_(std::move(state)) {
      if (state_->borrowed) detail::conflicting_borrow();
      state_->borrowed = true;
    }
    ~Borrow() { state_->borrowed = false; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }

   private:
    std::shared_ptr<typename SharedCell::State> state_;
  };

  [[nodiscard]] Borrow borrow() const { return Borrow(state_); }
  // Whether a holder has it borrowed now.
  bool borrowed() const { return state_->borrowed; }
  // Holders of the value, this one included.
  long holders() const { return state_.use_count(); }
  bool operator==(const SharedCell& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<State> state_;
};

// A rectangle of the screen in physical pixels, as the monitor information gives it.
struct WorkArea {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 1280;
  int32_t bottom = 720;
  bool operator==(const WorkArea&) const = default;
};

// Used when the monitor cannot be queried.
inline constexpr WorkArea kFallbackWorkArea{0, 0, 1280, 720};

struct SettingsModel {
  // Action ids that the settings panel asks the overlay tick to carry out, oldest first.
  std::deque<std::string> pending_actions;
  // What the settings panel shows as its error banner; none clears it.
  std::optional<std::string> error_text;
  // The single in-memory copy of the preferences.
  Preferences preferences;
  // Why no save may touch the preferences file this run (`LoadedPreferences::saves_withheld`);
  // none: saves go ahead.
  std::optional<std::string> saves_withheld;
  // The overlay tick's change cache, which the settings panel also shows.
  uint32_t cached_quality = 0;
  WorkArea cached_work_area = kFallbackWorkArea;
  // The camera is live and not paused.
  bool cached_running = false;
  // A phone is connected.
  bool cached_phone = false;
  bool cached_recording = false;
  bool cached_mirror = false;
  // The overlay failed to open and `preferences.overlay` is off in memory only: saves keep the
  // user's choice (on) in the file until the user toggles the overlay.
  bool overlay_held_off = false;
};

using SharedSettingsModel = SharedCell<SettingsModel>;

inline SharedSettingsModel make_settings_model(SettingsModel model) { return SharedSettingsModel(std::move(model)); }

// Holds an optional placement between the overlay view, which puts a finished one in, and the
// overlay tick, which takes it out and saves it. Shared on the UI thread only.
using PlacementCell = std::shared_ptr<std::optional<Placement>>;

inline PlacementCell make_placement_cell() { return std::make_shared<std::optional<Placement>>(); }

}  // namespace settings
