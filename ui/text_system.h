// Text shaping and the vector icons that stand in for the "Segoe Fluent Icons" font.
// Internal to the UI layer: the interface is Qt-free, the implementation uses Qt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ui/scene.h"
#include "ui/style.h"

namespace ui::detail {

struct TextLine {
  float width = 0;
  float ascent = 0;
  float descent = 0;
  std::shared_ptr<const SpriteSource> glyphs;  // none when the line holds only icons
  struct Icon {
    uint32_t code_point = 0;
    float x = 0;     // from the line's start
    float size = 0;  // the em square's side
  };
  std::vector<Icon> icons;
};

struct TextLayout {
  std::vector<TextLine> lines;
  float width = 0;  // of the widest line
};

class TextSystem {
 public:
  virtual ~TextSystem() = default;
  // Lays the text out in the style's font, wrapping at `wrap_width` when given (0 puts
  // every word on a line of its own, which measures the longest word).
  virtual std::shared_ptr<const TextLayout> layout(std::string_view text, const TextStyle& style,
                                                   std::optional<float> wrap_width) = 0;
  // One line, cut to `max_width` with "…" at its end when it does not fit.
  virtual std::shared_ptr<const TextLayout> layout_truncated(std::string_view text, const TextStyle& style,
                                                             float max_width) = 0;
  // Drops layouts that the last two frames did not use.
  virtual void end_frame() = 0;

  static std::unique_ptr<TextSystem> create();
};

// The font families the program asks for, mapped onto the fonts this system has.
std::string_view resolve_font_family(std::string_view family);

// Whether a code point is one of the icon glyphs drawn as vectors.
bool is_fluent_icon(uint32_t code_point);
// The icon's paths inside `box` (its em square).
std::vector<PathBuilder::Path> fluent_icon_paths(uint32_t code_point, Bounds box);

}  // namespace ui::detail
