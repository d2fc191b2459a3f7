#include "ui/text_system.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QRawFont>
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

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

namespace {

// Qt rounds a font's size to whole pixels, so text is shaped at this size and its positions
// scaled down to the asked size (12.5 px stays 12.5 px, as in a browser). The glyphs are
// drawn from the same font at the asked size.
constexpr double kShapingSize = 256;

// A paint device of 72 dots per inch, on which a font's point size equals its pixel size.
QPaintDevice* points_are_pixels() {
  static QImage* device = [] {
    auto* image = new QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
    image->setDotsPerMeterX(2835);
    image->setDotsPerMeterY(2835);
    return image;
  }();
  return device;
}

QFont shaping_font(const TextStyle& style) {
  std::string_view family = resolve_font_family(style.font_family);
  QFont font(QString::fromUtf8(family.data(), static_cast<qsizetype>(family.size())));
  font.setPixelSize(static_cast<int>(kShapingSize));
  font.setWeight(static_cast<QFont::Weight>(std::clamp<int>(style.font_weight.value, 1, 1000)));
  font.setHintingPreference(QFont::PreferNoHinting);
  font.setStyleStrategy(QFont::PreferAntialias);
  font.setKerning(true);
  return font;
}

bool is_icon_code(char32_t c) { return c >= 0xE700 && c <= 0xEBFF; }

// One style's font, shaped at kShapingSize, and how its lines sit in the line box.
struct Shaper {
  QFont font;
  double scale = 1;  // from the shaping size to the asked size
  float ascent = 0;  // at the asked size, rounded to device pixels as a browser's line box does
  float descent = 0;
  float baseline = 0;

  Shaper(const TextStyle& style, float scale_factor) : font(shaping_font(style)) {
    scale = std::max(0.0f, style.font_size) / kShapingSize;
    const double device = scale_factor > 0 ? scale_factor : 1;
    QFontMetricsF metrics(font, points_are_pixels());
    double a = std::floor(metrics.ascent() * scale * device + 0.5);
    double d = std::floor(metrics.descent() * scale * device + 0.5);
    // Above one device pixel per logical one, glyphs are placed at fractions of a pixel and
    // a descent rounded down is given a pixel from the ascent, so no descender is cut.
    if (device > 1 && d < metrics.descent() * scale * device && a >= 1) {
      a -= 1;
      d += 1;
    }
    // The half-leading above the text is cut to whole device pixels, so the baseline sits on one.
    const double b = std::floor((style.line_height * device - (a + d)) / 2) + a;
    ascent = static_cast<float>(a / device);
    descent = static_cast<float>(d / device);
    baseline = static_cast<float>(b / device);
  }
};

class QtTextSystem final : public TextSystem {
 public:
  std::shared_ptr<const TextLayout> layout(std::string_view text, const TextStyle& style,
                                           std::optional<float> wrap_width, float scale_factor) override {
    return cached(text, style, wrap_width ? *wrap_width : -1.0f, false, scale_factor);
  }

  std::shared_ptr<const TextLayout> layout_truncated(std::string_view text, const TextStyle& style,
                                                     float max_width, float scale_factor) override {
    return cached(text, style, std::max(0.0f, max_width), true, scale_factor);
  }

  void end_frame() override {
    previous_ = std::move(current_);
    current_.clear();
  }

 private:
  template <typename T>
  static void append_bytes(std::string& key, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    key.append(bytes, sizeof(T));
  }

  std::shared_ptr<const TextLayout> cached(std::string_view text, const TextStyle& style, float width,
                                           bool truncate, float scale_factor) {
    // Every input that changes the result: the line height and the scale factor place the
    // glyphs in the line box.
    std::string key;
    key.reserve(text.size() + style.font_family.size() + 24);
    key.append(text);
    key.push_back('\0');
    key.append(style.font_family);
    key.push_back('\0');
    append_bytes(key, style.font_size);
    append_bytes(key, style.font_weight.value);
    append_bytes(key, style.line_height);
    append_bytes(key, width);
    append_bytes(key, scale_factor);
    key.push_back(truncate ? 't' : 'w');
    if (auto it = current_.find(key); it != current_.end()) return it->second;
    if (auto it = previous_.find(key); it != previous_.end()) {
      auto layout = it->second;
      current_.emplace(std::move(key), layout);
      return layout;
    }
    auto layout = build(text, style, width, truncate, scale_factor);
    current_.emplace(std::move(key), layout);
    return layout;
  }

  std::shared_ptr<const TextLayout> build(std::string_view text, const TextStyle& style, float width,
                                          bool truncate, float scale_factor) {
    auto out = std::make_shared<TextLayout>();
    out->text = collapse_white_space(text);
    if (out->text.empty()) return out;
    Shaper shaper(style, scale_factor);
    QString q = QString::fromStdString(out->text);
    bool has_icons = false;
    for (char32_t c : q.toStdU32String()) has_icons = has_icons || is_icon_code(c);
    if (has_icons) {
      out->lines.push_back(icon_line(q, shaper, style));
      out->lines.back().length = static_cast<uint32_t>(out->text.size());
    } else if (truncate) {
      truncated_line(q, shaper, width, *out);
    } else {
      shape(q, shaper, width, *out);
    }
    for (const TextLine& l : out->lines) out->width = std::max(out->width, l.width);
    return out;
  }

  // The run's font at `pixel_size`, kept so that its glyph cache lasts.
  QRawFont sized(const QRawFont& shaped, double pixel_size) {
    QString key = shaped.familyName() + QChar(0) + shaped.styleName() + QChar(0) +
                  QString::number(shaped.weight()) + QChar(0) + QString::number(pixel_size, 'g', 9);
    auto it = raw_fonts_.find(key);
    if (it != raw_fonts_.end()) return it->second;
    QRawFont font = shaped;
    font.setPixelSize(pixel_size);
    raw_fonts_.emplace(key, font);
    return font;
  }

  // The glyph runs of a line shaped at kShapingSize, scaled to the asked size with their
  // baseline at y = 0 and their start moved right by `x` (logical pixels).
  void add_runs(const QTextLine& line, const Shaper& shaper, float x, GlyphLineSprite& sprite) {
    const double s = shaper.scale;
    for (QGlyphRun run : line.glyphRuns()) {
      QList<QPointF> positions = run.positions();
      for (QPointF& p : positions) p = QPointF(x + p.x() * s, (p.y() - line.ascent()) * s);
      run.setPositions(positions);
      run.setRawFont(sized(run.rawFont(), run.rawFont().pixelSize() * s));
      sprite.runs.push_back(std::move(run));
    }
  }

  // The width of the line's text without the spaces at its end (a no-break space counts).
  static double ink_width(const QTextLine& line, const QString& text) {
    int end = line.textStart() + line.textLength();
    while (end > line.textStart() && text.at(end - 1) == QChar(u' ')) --end;
    return line.cursorToX(end) - line.cursorToX(line.textStart());
  }

  static uint32_t utf8_length(const QString& text, int from, int count) {
    return static_cast<uint32_t>(QStringView(text).mid(from, count).toUtf8().size());
  }

  TextLine make_line(const QTextLine& line, const QString& text, const Shaper& shaper) {
    TextLine tl;
    tl.width = static_cast<float>(ink_width(line, text) * shaper.scale);
    tl.ascent = shaper.ascent;
    tl.descent = shaper.descent;
    tl.baseline = shaper.baseline;
    tl.start = utf8_length(text, 0, line.textStart());
    tl.length = utf8_length(text, line.textStart(), line.textLength());
    auto sprite = std::make_shared<GlyphLineSprite>();
    sprite->baseline = shaper.baseline;
    add_runs(line, shaper, 0, *sprite);
    if (!sprite->runs.empty()) tl.glyphs = std::move(sprite);
    return tl;
  }

  // Breaks the layout's text into lines `width` wide (in shaping pixels), or none: one line.
  static void break_lines(QTextLayout& layout, std::optional<double> width) {
    QTextOption option;
    option.setWrapMode(width ? QTextOption::WordWrap : QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width.value_or(1e7));
      line.setPosition(QPointF(0, 0));
    }
    layout.endLayout();
  }

  void shape(const QString& text, const Shaper& shaper, float width, TextLayout& out) {
    QTextLayout layout(text, shaper.font, points_are_pixels());
    // A box measured as wide as its text gets that width back through float arithmetic: a
    // slack far below a browser's 1/64 px keeps such text on its line.
    std::optional<double> shaped_width;
    if (width >= 0) shaped_width = shaper.scale > 0 ? (width + 0.002) / shaper.scale : 1e7;
    break_lines(layout, shaped_width);
    for (int i = 0; i < layout.lineCount(); ++i) out.lines.push_back(make_line(layout.lineAt(i), text, shaper));
  }

  // One line; when it is wider than `max_width`, the most of it that fits before an "…".
  void truncated_line(const QString& text, const Shaper& shaper, float max_width, TextLayout& out) {
    QTextLayout layout(text, shaper.font, points_are_pixels());
    break_lines(layout, std::nullopt);
    QTextLine line = layout.lineAt(0);
    const double limit = max_width / std::max(shaper.scale, 1e-9);
    if (ink_width(line, text) <= limit + 0.01 / std::max(shaper.scale, 1e-9)) {
      out.lines.push_back(make_line(line, text, shaper));
      return;
    }
    const QString ellipsis(QChar(0x2026));
    const double ellipsis_width = QFontMetricsF(shaper.font, points_are_pixels()).horizontalAdvance(ellipsis);
    int cut = 0;
    for (int i = 1; i <= text.size(); ++i) {
      if (!layout.isValidCursorPosition(i)) continue;
      if (line.cursorToX(i) + ellipsis_width > limit) break;
      cut = i;
    }
    QString shown = text.left(cut) + ellipsis;
    out.text = shown.toStdString();
    out.truncated = true;
    QTextLayout cut_layout(shown, shaper.font, points_are_pixels());
    break_lines(cut_layout, std::nullopt);
    out.lines.push_back(make_line(cut_layout.lineAt(0), shown, shaper));
  }

  // A line with icon glyphs: text between them is shaped in runs, each icon takes an em.
  TextLine icon_line(const QString& text, const Shaper& shaper, const TextStyle& style) {
    TextLine line;
    line.ascent = shaper.ascent;
    line.descent = shaper.descent;
    line.baseline = shaper.baseline;
    auto sprite = std::make_shared<GlyphLineSprite>();
    sprite->baseline = shaper.baseline;
    float x = 0;
    QString run;
    auto flush = [&] {
      if (run.isEmpty()) return;
      QTextLayout layout(run, shaper.font, points_are_pixels());
      break_lines(layout, std::nullopt);
      QTextLine l = layout.lineAt(0);
      add_runs(l, shaper, x, *sprite);
      x += static_cast<float>(l.naturalTextWidth() * shaper.scale);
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
  std::unordered_map<QString, QRawFont> raw_fonts_;
};

}  // namespace

std::unique_ptr<TextSystem> TextSystem::create() { return std::make_unique<QtTextSystem>(); }

}  // namespace ui::detail
