/*
 * Holds the embedded SVG icons and serves them. They are cut once from one static block into a
 * table of names, glyphs and texts. AppAssets serves them by bare name, and fluent_icon looks them
 * up by a 3-byte glyph, emitting an svg element whose path is the icon name, so the same asset
 * source answers it. The block and size array must follow kNames' order; otherwise names would be
 * paired with the wrong texts.
 */
#include "app/src/view/icons.h"

namespace view {

namespace detail {
// Written by embed_icons.cmake from icons/*.svg, in the order of kNames below.
extern const unsigned char kIconBlock[];
extern const size_t kIconSizes[];
}  // namespace detail

namespace {

struct NameAndGlyph {
  std::string_view name;
  std::string_view glyph;
};

// The order of the stored block (CMakeLists.txt lists the files in the same order).
constexpr NameAndGlyph kNames[kIconCount] = {
    {"file-text", ""},
    {"sparkles", "\xEE\xA8\x98"},            // U+EA18
    {"refresh-cw", "\xEE\xA6\x95"},          // U+E995
    {"info", "\xEE\xA5\x86"},                // U+E946
    {"scan-qr-code", "\xEE\xA4\x9B"},        // U+E91B
    {"smartphone", "\xEE\xA3\xAA"},          // U+E8EA
    {"folder", "\xEE\xA2\xB7"},              // U+E8B7
    {"flip-horizontal-2", "\xEE\xA2\xAB"},   // U+E8AB
    {"external-link", "\xEE\xA2\xA7"},       // U+E8A7
    {"triangle-alert", "\xEE\x9E\xBA"},      // U+E7BA
    {"switch-camera", "\xEE\x9E\xAD"},       // U+E7AD
    {"chevron-down", "\xEE\x9D\xAE"},        // U+E76E
    {"chevron-right", "\xEE\x9D\xAC"},       // U+E76C
    {"volume-2", "\xEE\x9D\xA7"},            // U+E767
    {"circle-check", "\xEE\x9D\x8F"},        // U+E74F
    {"sliders-horizontal", "\xEE\x9D\x80"},  // U+E740
    {"shield-check", "\xEE\x9C\xAE"},        // U+E72E
    {"camera", "\xEE\x9C\xA2"},              // U+E722
    {"mic", "\xEE\x9C\xA0"},                 // U+E720
    {"video", "\xEE\x9C\x94"},               // U+E714
};

// Slices the block in order: icon i starts at the sum of the sizes before it, e.g. sizes 300 and
// 350 give the second icon bytes 300 to 649.
std::array<IconText, kIconCount> build_table() {
  std::array<IconText, kIconCount> table;
  const char* at = reinterpret_cast<const char*>(detail::kIconBlock);
  for (size_t i = 0; i < kIconCount; ++i) {
    table[i] = IconText{kNames[i].name, kNames[i].glyph, std::string_view(at, detail::kIconSizes[i])};
    at += detail::kIconSizes[i];
  }
  return table;
}

}  // namespace

const std::array<IconText, kIconCount>& icon_texts() {
  // Built on the first call only. A function-local static is initialised once, even with
  // concurrent callers.
  static const std::array<IconText, kIconCount> table = build_table();
  return table;
}

std::string_view fluent_icon_name(std::string_view glyph) {
  // Only exact 3-byte texts are compared. So the empty glyph of file-text never matches, and any
  // other length falls through to it.
  if (glyph.size() == 3) {
    for (const NameAndGlyph& entry : kNames) {
      if (entry.glyph == glyph) return entry.name;
    }
  }
  // The first entry, file-text, is the fallback for any glyph not in the table.
  return kNames[0].name;
}

ui::Div fluent_icon(std::string_view glyph, float size, uint32_t colour) {
  // The mask drops the upper byte, so 0xFFB4BAC4 and 0xB4BAC4 give the same colour.
  const ui::Rgba opaque = ui::rgb(colour & 0xFFFFFFu);
  return ui::div().size(size).flex_shrink_0().text_color(opaque).child(
      ui::svg().path(std::string(fluent_icon_name(glyph))).size_full().text_color(opaque));
}

base::Result<std::optional<ui::AssetBytes>> AppAssets::load(std::string_view path) const {
  for (const IconText& icon : icon_texts()) {
    // Matching is exact and case-sensitive. The bytes point into the static block rather than
    // copying it.
    if (icon.name == path) return std::optional<ui::AssetBytes>(ui::AssetBytes{icon.svg, nullptr});
  }
  // For every unknown path this is a successful empty result, not an error.
  return std::optional<ui::AssetBytes>();
}

base::Result<std::vector<std::string>> AppAssets::list(std::string_view) const {
  return std::vector<std::string>();
}

}  // namespace view
