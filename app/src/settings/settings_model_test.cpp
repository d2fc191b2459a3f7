/*
 * Tests the shared cells. Copies of a settings model share one value and one borrow flag, and a
 * fresh model starts empty with the fallback work area. A nested borrow kills the process, and a
 * placement cell hands one value between its holders.
 */
#include "app/src/settings/settings_model.h"

#include <gtest/gtest.h>

namespace settings {
namespace {

TEST(SettingsModel, CopiesOfTheCellShareOneValue) {
  SharedSettingsModel model = make_settings_model(SettingsModel{});
  // Copying the cell adds a holder to the same state, so the count is 2.
  SharedSettingsModel other = model;
  EXPECT_EQ(model.holders(), 2);
  {
    auto m = model.borrow();
    m->preferences.motion = false;
    m->pending_actions.push_back("mirror");
    // The borrow flag lives in the shared state, so the other copy sees it set.
    EXPECT_TRUE(other.borrowed());
  }
  // The guard's destructor cleared the flag at the closing brace, so the borrow below does not
  // abort.
  EXPECT_FALSE(other.borrowed());
  auto m = other.borrow();
  EXPECT_FALSE(m->preferences.motion);
  EXPECT_EQ(m->pending_actions.front(), "mirror");
}

TEST(SettingsModel, StartsEmptyWithTheFallbackWorkArea) {
  SharedSettingsModel model = make_settings_model(SettingsModel{});
  auto m = model.borrow();
  EXPECT_TRUE(m->pending_actions.empty());
  EXPECT_FALSE(m->error_text.has_value());
  EXPECT_EQ(m->preferences, Preferences{});
  EXPECT_EQ(m->cached_work_area, (WorkArea{0, 0, 1280, 720}));
  EXPECT_FALSE(m->cached_running || m->cached_phone || m->cached_recording || m->cached_mirror);
  EXPECT_EQ(m->cached_quality, 0u);
}

// A second holder borrowing while the first still does would see or make a half-done change.
TEST(SettingsModelDeathTest, ASecondBorrowEndsTheProgram) {
  SharedSettingsModel model = make_settings_model(SettingsModel{});
  SharedSettingsModel other = model;
  EXPECT_DEATH(
      {
        auto first = model.borrow();
        auto second = other.borrow();
      },
      "settings model: borrowed twice at once");
}

TEST(PlacementCell, HoldsOnePlacementUntilTaken) {
  PlacementCell cell = make_placement_cell();
  PlacementCell view_side = cell;
  EXPECT_FALSE(cell->has_value());
  *view_side = Placement{Layout::Left, 0.3f, 0.0f, 0.5f, 1};
  // std::exchange takes the placement out and leaves none, which the view's copy of the pointer
  // then sees.
  const std::optional<Placement> taken = std::exchange(*cell, std::nullopt);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->layout, Layout::Left);
  EXPECT_FALSE(view_side->has_value());
}

}  // namespace
}  // namespace settings
