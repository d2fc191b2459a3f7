// The program's stored icons: 20 stroke icons of Lucide Icons 0.468.0 (ISC License, see
// icons/LICENSE), embedded by the build from icons/*.svg; the asset source that serves them
// to the UI layer by bare name; and `fluent_icon`, which shows a "Segoe Fluent Icons"
// character as one of them.
//
//   fluent_icon("\uE8A7", 12, 0xB4BAC4)  // the `external-link` icon, 12 x 12 px
//
// Nothing here allocates on a look-up or holds state; `AppAssets` answers from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/app.h"
#include "ui/elements.h"

namespace view {

inline constexpr size_t kIconCount = 20;

struct IconText {
  std::string_view name;
  std::string_view glyph;  // the UTF-8 bytes of its "Segoe Fluent Icons" character; empty for `file-text`
  std::string_view svg;
};

// The icons in their stored order, texts pointing into one static block.
const std::array<IconText, kIconCount>& icon_texts();

// The icon name `fluent_icon` shows for a glyph text: matched only as the 3-byte UTF-8 form of
// a character of the table, anything else is `file-text`.
std::string_view fluent_icon_name(std::string_view glyph);

// A box exactly size x size px that does not shrink, holding the icon's SVG filling it, drawn
// in `colour` (0xRRGGBB, opaque; upper byte ignored).
ui::Div fluent_icon(std::string_view glyph, float size, uint32_t colour);

// The application's asset source: an icon by its bare name, byte for byte ("video", not
// "video.svg" or "icons/video"); every other path has no asset. Lists nothing.
class AppAssets final : public ui::AssetSource {
 public:
  base::Result<std::optional<ui::AssetBytes>> load(std::string_view path) const override;
  base::Result<std::vector<std::string>> list(std::string_view path) const override;
};

}  // namespace view
