// Test support for the main window's view: a root state `Tovra` built field by field (no
// start-up, tick loop, worker or phone), on a manual clock, whose dispatcher's messages to the
// phone land in a channel the test reads; and a hidden offscreen window showing it.
//
//   view::testing::RootState root(app);
//   root.update([](shell::Tovra& t) { t.status.source_label = "iPhone"; });
//   ui::Window& window = root.open_window({424, 350}, 1.5f);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/src/main/test_root.h"
#include "app/src/main/tovra.h"
#include "base/channel.h"
#include "base/clock.h"
#include "net/src/secure/control.h"
#include "ui/ui.h"

namespace view::testing {

// A pairing address of the longest and the shortest form the shell writes (a 64-hex token and
// pin; 57 and 53 modules a side).
extern const char* const kLongestPairingAddress;
extern const char* const kShortestPairingAddress;

class RootState {
 public:
  // At rest, no phone, camera running, QR card up, the island expanded to `size`.
  explicit RootState(ui::App& app, ui::Size size = {424, 350});
  ~RootState();
  RootState(const RootState&) = delete;
  RootState& operator=(const RootState&) = delete;

  ui::App& app() const { return app_; }
  base::ManualClock& clock() { return base_.clock; }
  const ui::Entity<shell::Tovra>& entity() const { return *entity_; }
  capture::CaptureShares& shares() { return shares_; }

  // Changes the root state outside any listener.
  void update(const std::function<void(shell::Tovra&)>& change);
  // Reads it (a copy of what `f` answers).
  template <typename F>
  auto read(F&& f) const {
    return f(entity_->read(app_));
  }

  // The island at a size and expansion, as the shell's animation leaves it; resizes the
  // window when one is open.
  void set_island(ui::Size size, float expansion);

  // Opens (or reopens) the hidden window of the island's current size showing the root
  // state; `light` puts the system appearance to light; a transparent window lets the
  // island's translucency show in the snapshot's alpha.
  ui::Window& open_window(float scale = 1, bool light = false, bool transparent = false);
  ui::Window& window() const;
  void close_window();

  // Every message the dispatcher sent to the phone so far.
  std::vector<net::Control> sent();

 private:
  ui::App& app_;
  shell::testing::TestRoot base_;
  capture::CaptureShares shares_;
  std::optional<ui::Entity<shell::Tovra>> entity_;
  std::optional<ui::WindowHandle> window_;
};

}  // namespace view::testing
