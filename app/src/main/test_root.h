// Test support: a root state built without start-up, on the test's own clock, with the phone's
// end of the command channel kept by the test. No worker runs; the flags and records are the
// worker's shares, so a test reads what the dispatcher or a tick left there.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "app/src/main/tovra.h"
#include "base/clock.h"
#include "ui/app.h"

namespace shell::testing {

struct TestRoot {
  // `app` creates the settings view's entity.
  explicit TestRoot(ui::App& app);

  // The messages sent to the phone since the last call, in order.
  std::vector<net::Control> sent();
  // Drops the phone's end: every later send fails, as with the link gone.
  void drop_link() { phone.reset(); }
  // Moves the root state into an entity, for the operations that take its context; `root` is
  // empty afterwards.
  ui::Entity<Tovra> into_entity(ui::App& app);

  base::ManualClock clock;
  std::optional<base::Receiver<net::Control>> phone;
  std::unique_ptr<Tovra> root;
};

}  // namespace shell::testing
