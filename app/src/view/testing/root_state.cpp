/*
 * Assembles a test `Tovra` from `TestRoot`, gives it the pairing QR of the longest address, and
 * sets the island expanded and pinned at the requested size before moving the root into an entity.
 * All later reads and changes go through that entity. `open_window` shows the entity in a hidden
 * window, and the destructor closes that window and drains the app.
 */
#include "app/src/view/testing/root_state.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>

#include "app/src/main/pairing.h"
#include "app/src/settings/settings.h"

namespace view::testing {

const char* const kLongestPairingAddress =
    "tovra://pair?v=1&host=255.255.255.255&port=65535&"
    "token=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef&"
    "pin=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char* const kShortestPairingAddress =
    "tovra://pair?v=1&host=1.1.1.1&port=1&token=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef&"
    "pin=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

namespace {

// Aborts, because no view test can run without the card's code.
shell::PairingQr pairing_qr() {
  auto qr = shell::encode_pairing_qr(kLongestPairingAddress);
  if (!qr) {
    std::cerr << "pairing QR: " << qr.error().chain() << "\n";
    std::abort();
  }
  return std::move(*qr);
}

}  // namespace

RootState::RootState(ui::App& app, ui::Size size) : app_(app), base_(app) {
  shell::Tovra& root = *base_.root;
  shares_ = capture::CaptureShares{root.capture->status, root.capture->capture, root.capture->paused,
                                   root.capture->mirror, root.capture->stop};
  root.pairing_qr = pairing_qr();
  island::IslandState& island = root.island;
  island.expanded = true;
  island.pinned = true;
  island.stay_collapsed = false;
  // The current, expanded and start sizes are all equal and expansion is 1, so no resize animation
  // is pending.
  island.current_size = {size.width, size.height};
  island.expanded_size = island.current_size;
  island.from_size = island.current_size;
  island.expansion = 1;
  // Moves the root out of `base_`; from here on the state lives in the entity.
  entity_.emplace(app.new_entity<shell::Tovra>([&](ui::Context<shell::Tovra>&) { return std::move(root); }));
}

RootState::~RootState() {
  // Closes the window first, so its close is processed by the `run_until_idle` below while the app
  // and the entity still exist.
  close_window();
  app_.run_until_idle();
}

void RootState::update(const std::function<void(shell::Tovra&)>& change) {
  entity_->update(app_, [&](shell::Tovra& tovra, ui::Context<shell::Tovra>& cx) {
    change(tovra);
    // The notify makes views that observe the entity render again.
    cx.notify();
  });
}

void RootState::set_island(ui::Size size, float expansion) {
  update([&](shell::Tovra& tovra) {
    tovra.island.current_size = {size.width, size.height};
    tovra.island.expansion = expansion;
  });
  // The window keeps its origin and takes the new size.
  if (window_) {
    ui::Window& w = window();
    w.set_bounds({w.bounds().origin, size});
  }
}

ui::Window& RootState::open_window(float scale, bool light, bool transparent) {
  // Reopening first closes any open window, so at most one exists at a time.
  close_window();
  const island::SizeF size = read([](const shell::Tovra& t) { return t.island.current_size; });
  ui::WindowOptions options;
  options.bounds = ui::Bounds{{0, 0}, {size.width, size.height}};
  options.show = false;
  options.focus = false;
  options.scale_factor = scale;
  options.appearance = light ? ui::Appearance::Light : ui::Appearance::Dark;
  options.transparent = transparent;
  auto handle = app_.open_window(options, [&](ui::Window&, ui::App&) { return ui::AnyView(*entity_); });
  // Aborts on failure, printing the error chain.
  if (!handle) {
    std::cerr << "open the island: " << handle.error().chain() << "\n";
    std::abort();
  }
  window_ = *handle;
  return window();
}

// Requires an open window, because it dereferences `window_` unchecked.
ui::Window& RootState::window() const { return *app_.window(*window_); }

void RootState::close_window() {
  // Calling it with no window open does nothing.
  if (!window_) return;
  app_.close_window(*window_);
  window_.reset();
}

std::vector<net::Control> RootState::sent() { return base_.sent(); }

}  // namespace view::testing
