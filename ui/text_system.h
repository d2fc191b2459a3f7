// Text shaping and the vector icons that stand in for the "Segoe Fluent Icons" font.
// Internal to the UI layer: the interface is Qt-free, the implementation uses Qt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/scene.h"
#include "ui/style.h"

namespace ui::detail {

struct TextLine {
  float width = 0;     // without the spaces at its end
  float ascent = 0;    // of the primary font, rounded to device pixels as the line box uses them
  float descent = 0;
  float baseline = 0;  // from the line box's top, on a whole device pixel
  // The line's part of the laid-out text (TextLayout::text), in bytes.
  uint32_t start = 0;
  uint32_t length = 0;
  std::shared_ptr<const SpriteSource> glyphs;  // none when the line holds only icons
  struct Icon {
    uint32_t code_point = 0;
    float x = 0;     // from the line's start
    float size = 0;  // the em square's side
  };
  std::vector<Icon> icons;
};

struct TextLayout {
  std::string text;  // the text with its white space collapsed, as it is shown
  std::vector<TextLine> lines;  // none for empty or white-space-only text
  float width = 0;  // of the widest line
  bool truncated = false;  // cut with "…" at its end
};

class TextSystem {
 public:
  virtual ~TextSystem() = default;
  // Lays the text out in the style's font, wrapping at `wrap_width` when given (0 puts
  // every word on a line of its own, which measures the longest word). White space is
  // handled as CSS `white-space: normal` does: runs of spaces, tabs and newlines show as one
  // space, and none at the start or end of a line. `scale_factor` is the window's: the
  // baseline sits on a whole device pixel, as in a browser.
  virtual std::shared_ptr<const TextLayout> layout(std::string_view text, const TextStyle& style,
                                                   std::optional<float> wrap_width, float scale_factor) = 0;
  // One line, cut to `max_width` with "…" at its end when it does not fit (spaces at its
  // end never count).
  virtual std::shared_ptr<const TextLayout> layout_truncated(std::string_view text, const TextStyle& style,
                                                             float max_width, float scale_factor) = 0;
  // Drops layouts that the last two frames did not use.
  virtual void end_frame() = 0;

  static std::unique_ptr<TextSystem> create();
};

// `text` with CSS `white-space: normal` applied: each run of spaces, tabs and line breaks
// becomes one space, and none is left at the start or the end.
std::string collapse_white_space(std::string_view text);

// The font families the program asks for, mapped onto the fonts this system has.
std::string_view resolve_font_family(std::string_view family);

// Whether a code point is one of the icon glyphs drawn as vectors.
bool is_fluent_icon(uint32_t code_point);
// The icon's paths inside `box` (its em square).
std::vector<PathBuilder::Path> fluent_icon_paths(uint32_t code_point, Bounds box);

}  // namespace ui::detail
