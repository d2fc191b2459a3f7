// The two text builders: size, line height (1.38 x size in single precision) and an opaque
// colour, and nothing else set.
#include "app/src/view/text_styles.h"

#include <gtest/gtest.h>

namespace view {
namespace {

// Pairs a builder taking only the colour with the size and line height it must set.
struct TextCase {
  const char* name;
  ui::Div (*build)(uint32_t colour);
  float size;
  float line_height;
};
// Names a case in gtest's failure output.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextStyleTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextStyleTest, SetsSizeLineHeightAndOpaqueColourOnly) {
  const TextCase& c = GetParam();
  // The same colour tried with three different upper bytes: each must give the same opaque colour.
  for (uint32_t colour : {0x00F3F1EAu, 0xFFF3F1EAu, 0x12F3F1EAu}) {
    ui::Div d = c.build(colour);
    const ui::TextStyleRefinement& t = d.style().text;
    ASSERT_TRUE(t.font_size.has_value());
    EXPECT_EQ(*t.font_size, ui::px(c.size));
    ASSERT_TRUE(t.line_height.has_value());
    EXPECT_EQ(t.line_height->kind, ui::Length::Kind::Px);
    EXPECT_NEAR(t.line_height->value, c.line_height, 1e-4);
    // The upper byte never makes the text translucent.
    EXPECT_EQ(t.color, ui::rgb(0xF3F1EA));
    // No other text property may be set, so family and weight stay with the containers.
    EXPECT_FALSE(t.font_family || t.font_weight || t.white_space || t.text_overflow || t.text_align);
    // Nor may the builders set layout or background on the box.
    EXPECT_FALSE(d.style().display || d.style().width || d.style().background);
  }
}

// The expected line heights are size × 1.38: 13.5 gives 18.63, 22 gives 30.36 and 11.5 gives
// 15.87. The two 12 px cases check that `ui_small_text` matches `ui_text` at 12.
INSTANTIATE_TEST_SUITE_P(
    Builders, TextStyleTest,
    ::testing::Values(
        TextCase{"small", [](uint32_t c) { return ui_small_text("12 px", c); }, 12, 16.56f},
        TextCase{"text_12", [](uint32_t c) { return ui_text("same as small", 12, c); }, 12, 16.56f},
        TextCase{"text_13_5", [](uint32_t c) { return ui_text("row label", 13.5f, c); }, 13.5f, 18.63f},
        TextCase{"text_22", [](uint32_t c) { return ui_text("heading", 22, c); }, 22, 30.36f},
        TextCase{"text_11_5", [](uint32_t c) { return ui_text("caption", 11.5f, c); }, 11.5f, 15.87f}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace view
