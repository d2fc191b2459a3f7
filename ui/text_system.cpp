#include "ui/text_system.h"

#include <cmath>
#include <string>
#include <unordered_map>

#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QString>
#include <QTextLayout>

#include "ui/qt_renderer.h"

namespace ui::detail {

std::string_view resolve_font_family(std::string_view family) {
  if (family == "Segoe UI Variable" || family == "Segoe UI" || family == "Segoe Fluent Icons" ||
      family == "Segoe MDL2 Assets" || family.empty()) {
    return "Inter";
  }
  if (family == "Consolas") return "DejaVu Sans Mono";
  return family;
}

namespace {

// A paint device of 72 dots per inch, on which a font's point size equals its pixel size,
// so that fractional pixel sizes (12.5 px) shape exactly.
QPaintDevice* points_are_pixels() {
  static QImage* device = [] {
    auto* image = new QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
    image->setDotsPerMeterX(2835);
    image->setDotsPerMeterY(2835);
    return image;
  }();
  return device;
}

QFont font_for(const TextStyle& style) {
  QFont font(QString::fromUtf8(resolve_font_family(style.font_family).data(),
                               static_cast<qsizetype>(resolve_font_family(style.font_family).size())));
  font.setPointSizeF(std::max(0.1f, style.font_size) * 72.0 / (2835 * 0.0254));
  font.setWeight(static_cast<QFont::Weight>(std::clamp<int>(style.font_weight.value, 1, 1000)));
  font.setHintingPreference(QFont::PreferNoHinting);
  font.setStyleStrategy(QFont::PreferAntialias);
  font.setKerning(true);
  return font;
}

bool is_icon_code(char32_t c) { return c >= 0xE700 && c <= 0xEBFF; }

class QtTextSystem final : public TextSystem {
 public:
  std::shared_ptr<const TextLayout> layout(std::string_view text, const TextStyle& style,
                                           std::optional<float> wrap_width) override {
    return cached(text, style, wrap_width ? *wrap_width : -1.0f, false);
  }

  std::shared_ptr<const TextLayout> layout_truncated(std::string_view text, const TextStyle& style,
                                                     float max_width) override {
    return cached(text, style, std::max(0.0f, max_width), true);
  }

  void end_frame() override {
    previous_ = std::move(current_);
    current_.clear();
  }

 private:
  std::shared_ptr<const TextLayout> cached(std::string_view text, const TextStyle& style, float width,
                                           bool truncate) {
    std::string key;
    key.reserve(text.size() + style.font_family.size() + 32);
    key.append(text);
    key.push_back('\0');
    key.append(style.font_family);
    key.push_back('\0');
    key.append(std::to_string(style.font_size));
    key.push_back('/');
    key.append(std::to_string(style.font_weight.value));
    key.push_back('/');
    key.append(std::to_string(width));
    key.push_back(truncate ? 't' : 'w');
    if (auto it = current_.find(key); it != current_.end()) return it->second;
    if (auto it = previous_.find(key); it != previous_.end()) {
      auto layout = it->second;
      current_.emplace(std::move(key), layout);
      return layout;
    }
    auto layout = build(text, style, width, truncate);
    current_.emplace(std::move(key), layout);
    return layout;
  }

  std::shared_ptr<const TextLayout> build(std::string_view text, const TextStyle& style, float width,
                                          bool truncate) {
    QFont font = font_for(style);
    QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    auto out = std::make_shared<TextLayout>();
    QFontMetricsF metrics(font, points_are_pixels());
    if (truncate) {
      q = metrics.elidedText(q, Qt::ElideRight, width);
      width = -1;
    }
    bool has_icons = false;
    for (char32_t c : q.toStdU32String()) has_icons = has_icons || is_icon_code(c);
    if (has_icons) {
      out->lines.push_back(icon_line(q, font, style));
    } else {
      shape(q, font, style, width, *out);
    }
    for (const TextLine& l : out->lines) out->width = std::max(out->width, l.width);
    return out;
  }

  static void shape(const QString& text, const QFont& font, const TextStyle& style, float width, TextLayout& out) {
    QTextLayout layout(text, font, points_are_pixels());
    QTextOption option;
    option.setWrapMode(width >= 0 ? QTextOption::WordWrap : QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width >= 0 ? width : 1e7);
      line.setPosition(QPointF(0, 0));
    }
    layout.endLayout();
    for (int i = 0; i < layout.lineCount(); ++i) {
      QTextLine line = layout.lineAt(i);
      TextLine tl;
      tl.width = static_cast<float>(line.naturalTextWidth());
      tl.ascent = static_cast<float>(line.ascent());
      tl.descent = static_cast<float>(line.descent());
      auto sprite = std::make_shared<GlyphLineSprite>();
      for (const QGlyphRun& g : line.glyphRuns()) sprite->runs.push_back(g);
      sprite->top_offset = (style.line_height - (tl.ascent + tl.descent)) / 2;
      if (!sprite->runs.empty()) tl.glyphs = std::move(sprite);
      out.lines.push_back(std::move(tl));
    }
    if (out.lines.empty()) out.lines.emplace_back();
  }

  // A line with icon glyphs: text between them is shaped in runs, each icon takes an em.
  static TextLine icon_line(const QString& text, const QFont& font, const TextStyle& style) {
    TextLine line;
    auto sprite = std::make_shared<GlyphLineSprite>();
    QFontMetricsF metrics(font, points_are_pixels());
    line.ascent = static_cast<float>(metrics.ascent());
    line.descent = static_cast<float>(metrics.descent());
    sprite->top_offset = (style.line_height - (line.ascent + line.descent)) / 2;
    float x = 0;
    QString run;
    auto flush = [&] {
      if (run.isEmpty()) return;
      QTextLayout layout(run, font, points_are_pixels());
      layout.beginLayout();
      QTextLine l = layout.createLine();
      l.setLineWidth(1e7);
      l.setPosition(QPointF(x, 0));
      layout.endLayout();
      for (const QGlyphRun& g : l.glyphRuns()) sprite->runs.push_back(g);
      x += static_cast<float>(l.naturalTextWidth());
      run.clear();
    };
    for (char32_t c : text.toStdU32String()) {
      if (is_icon_code(c)) {
        flush();
        line.icons.push_back({static_cast<uint32_t>(c), x, style.font_size});
        x += style.font_size;
      } else {
        run += QString::fromUcs4(&c, 1);
      }
    }
    flush();
    line.width = x;
    if (!sprite->runs.empty()) line.glyphs = std::move(sprite);
    return line;
  }

  std::unordered_map<std::string, std::shared_ptr<const TextLayout>> current_;
  std::unordered_map<std::string, std::shared_ptr<const TextLayout>> previous_;
};

}  // namespace

std::unique_ptr<TextSystem> TextSystem::create() { return std::make_unique<QtTextSystem>(); }

}  // namespace ui::detail
