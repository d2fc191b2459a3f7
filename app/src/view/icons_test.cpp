// The stored icons, the asset source and the glyph-to-icon table.
#include "app/src/view/icons.h"

#include <numeric>
#include <string>

#include <gtest/gtest.h>

#include "ui/testing/test_app.h"

namespace view {
namespace {

TEST(IconTexts, AreTheTwentyStoredTextsBackToBack) {
  const auto& icons = icon_texts();
  size_t total = 0;
  for (size_t i = 0; i < kIconCount; ++i) {
    const IconText& icon = icons[i];
    SCOPED_TRACE(std::string(icon.name));
    total += icon.svg.size();
    // One block: each text starts where the one before it ends.
    if (i > 0) {
      // Each text must begin where the one before it ends, which is how build_table slices them.
      EXPECT_EQ(icon.svg.data(), icons[i - 1].svg.data() + icons[i - 1].svg.size());
    }
    // Every stored text must open with the same header and stroke attributes, drawn in the current
    // colour.
    EXPECT_TRUE(icon.svg.starts_with("<svg\n  xmlns=\"http://www.w3.org/2000/svg\"\n  width=\"24\"\n  height=\"24\"\n"
                                     "  viewBox=\"0 0 24 24\"\n  fill=\"none\"\n  stroke=\"currentColor\"\n"
                                     "  stroke-width=\"2\"\n  stroke-linecap=\"round\"\n  stroke-linejoin=\"round\"\n>\n"));
    EXPECT_TRUE(icon.svg.ends_with("</svg>\n"));
    // No class attributes or comments may remain in a stored text.
    EXPECT_EQ(icon.svg.find("class="), std::string_view::npos);
    EXPECT_EQ(icon.svg.find("<!--"), std::string_view::npos);
  }
  // The sum of all twenty sizes, in bytes.
  EXPECT_EQ(total, 7522u);
}

TEST(AppAssets, LoadsEachIconByItsBareNameWithoutCopying) {
  AppAssets assets;
  for (const IconText& icon : icon_texts()) {
    auto loaded = assets.load(icon.name);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded->has_value()) << icon.name;
    // The same address as the table's text shows the asset's bytes were not copied.
    EXPECT_EQ((*loaded)->bytes.data(), icon.svg.data());
    EXPECT_EQ((*loaded)->bytes.size(), icon.svg.size());
  }
  auto video = assets.load("video");
  ASSERT_TRUE(video && *video);
  // The stored size of "video", in bytes.
  EXPECT_EQ((*video)->bytes.size(), 350u);
}

TEST(AppAssets, AnyOtherPathHasNoAssetAndNothingIsListed) {
  AppAssets assets;
  // Near misses of real names: other case, extension, folder, padding, prefix, suffix and trailing
  // slash. Each must succeed with no asset.
  for (std::string_view path : {"Video", "video.svg", "icons/video", "", " video", "video ", "vide", "videos",
                                "file-text/", "FILE-TEXT", "sliders-horizontal2"}) {
    auto loaded = assets.load(path);
    ASSERT_TRUE(loaded.has_value()) << path;
    EXPECT_FALSE(loaded->has_value()) << path;
  }
  // A six-byte view with a trailing NUL differs from the five-byte "video" in length, so it must
  // not match.
  EXPECT_FALSE(assets.load(std::string_view("video\0", 6))->has_value());
  // list ignores its path and is always empty.
  for (std::string_view path : {"", "icons", "/", "video"}) {
    auto listed = assets.list(path);
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty()) << path;
  }
}

struct GlyphCase {
  const char* glyph;
  const char* icon;
};

TEST(FluentIconName, MatchesOnlyTheThreeByteFormOfATableCharacter) {
  // All 19 glyph entries of the table map to their names. The remaining cases all fall back to
  // file-text, including "\xEE\x9C", which is only two bytes long.
  const GlyphCase cases[] = {
      {"\uE714", "video"},           {"\uEA18", "sparkles"},       {"\uE995", "refresh-cw"},
      {"\uE946", "info"},            {"\uE91B", "scan-qr-code"},   {"\uE8EA", "smartphone"},
      {"\uE8B7", "folder"},          {"\uE8AB", "flip-horizontal-2"}, {"\uE8A7", "external-link"},
      {"\uE7BA", "triangle-alert"},  {"\uE7AD", "switch-camera"},  {"\uE76E", "chevron-down"},
      {"\uE76C", "chevron-right"},   {"\uE767", "volume-2"},       {"\uE74F", "circle-check"},
      {"\uE740", "sliders-horizontal"}, {"\uE72E", "shield-check"}, {"\uE722", "camera"},
      {"\uE720", "mic"},
      // Not in the table, empty, ASCII, two characters, a truncated or padded form.
      {"\uE8BB", "file-text"},       {"", "file-text"},            {"a", "file-text"},
      {"\uE714\uE714", "file-text"}, {"\xEE\x9C", "file-text"},    {"\uE714 ", "file-text"},
      {"abc", "file-text"},
  };
  for (const GlyphCase& c : cases) EXPECT_EQ(fluent_icon_name(c.glyph), c.icon) << c.icon;
}

TEST(FluentIcon, IsAFixedSquareHoldingTheNamedIconInTheOpaqueColour) {
  // With and without an upper byte, the colour must come out the same.
  for (uint32_t colour : {0xB4BAC4u, 0xFFB4BAC4u}) {
    ui::Div box = fluent_icon("\uE8A7", 12, colour);
    const ui::StyleRefinement& s = box.style();
    EXPECT_EQ(s.width, ui::px(12));
    EXPECT_EQ(s.height, ui::px(12));
    // A shrink of 0 keeps the box at 12 px when the row runs out of room.
    EXPECT_EQ(s.shrink, 0.0f);
    EXPECT_EQ(s.text.color, ui::rgb(0xB4BAC4));
  }
}

// In a window: the icon keeps 12 px in a row with no room, and is drawn from the asset source
// in the text colour.
TEST(FluentIcon, DrawsTheStoredIconInACrowdedRow) {
  // Without the asset source, the svg's path would find no bytes to draw.
  ui::testing::app().set_asset_source(std::make_shared<AppAssets>());
  // The row holds the 12 px icon and then a 100 px box that cannot shrink, so the row overflows
  // the 40 px window.
  auto tw = ui::testing::open_test_window({40, 12}, 2, [](ui::Window&, auto&) {
    return ui::into_element(ui::div()
                                .size_full()
                                .flex()
                                .flex_row()
                                .bg(ui::rgb(0x000000))
                                .child(fluent_icon("\uE714", 12, 0xFFFF0000u))
                                .child(ui::div().w(100).h(12).flex_shrink_0()));
  });
  ASSERT_TRUE(tw.window().draw());
  ui::ImageData image = tw.window().snapshot();
  int red = 0;
  int red_outside = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
      // A pixel is red when its red channel is over 128 and the others under 64. Red pixels at x
      // below 24 count for the icon; any further right fail the test.
      if (p[0] > 128 && p[1] < 64 && p[2] < 64) (x < 24 ? red : red_outside)++;
    }
  }
  // The icon must draw more than 30 red pixels and leave none outside its box.
  EXPECT_GT(red, 30);
  EXPECT_EQ(red_outside, 0);
  // Closing and running until idle end the window before the next test.
  tw.close();
  ui::testing::app().run_until_idle();
}

}  // namespace
}  // namespace view
