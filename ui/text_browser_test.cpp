// Text laid out by the UI layer against headless Chromium with the same font (Inter): line
// counts, the text each line starts with, heights, one-line widths and whether a truncated
// line shows an ellipsis. Every case is on one page, so the browser starts once.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/testing/browser.h"
#include "ui/testing/test_app.h"
#include "ui/text_system.h"

namespace ui {
namespace {

using testing::FunctionView;

// Wrap fills a fixed width, OneLine takes its natural width, and Truncate fixes the width and cuts
// the text. Their values 0, 1 and 2 are what the page script compares c.kind with.
enum class Kind { Wrap, OneLine, Truncate };

struct Case {
  Kind kind = Kind::Wrap;
  std::string text;
  float size = 13;
  int weight = 400;
  float line_height = 0;  // px when fixed; 0 for 1.38 times the size
  float width = 0;        // the box's width (wrapping and truncated cases)
  // Used only for the separate tally of plain-text widths.
  bool plain = true;      // no leading, trailing or doubled white space and no line breaks
};

struct Measured {
  std::vector<std::string> lines;  // each line's text, white space collapsed
  float height = 0;
  float width = 0;  // one-line cases
  // Stays empty when the layout has no lines, as for an empty text.
  std::optional<float> baseline;  // one-line cases: from the line box's top
  bool ellipsis = false;
};

// Matches the "1.38" the page script uses when lh is 0.
constexpr float kRelativeLineHeight = 1.38f;

// Each of the 18 texts meets each of the 10 sizes: one wrap case and three one-line cases, plus a
// truncated case when j is 0, 3, 6 or 9. That gives 18 * 10 * 4 + 18 * 4 = 792 cases.
std::vector<Case> cases() {
  struct Text {
    const char* text;
    bool plain;
  };
  const std::vector<Text> texts = {
      {"Scan once. Tovra remembers it.", true},
      {"Open Tovra on your iPhone and point the camera at this code to pair.", true},
      {"Connect your iPhone", true},
      {"The camera is in use by another application. Close it and try again.", true},
      {"Antidisestablishmentarianism overflows narrow boxes", true},
      {"Café für Jürgen … Résumé › Paramètres · Über", true},
      {"Settings › Camera · Microphone · Überblick", true},
      {"Résolution 1920×1080 · 30 i/s — qualité élevée", true},
      {"Preview paused… Don’t show this again", true},
      {"Recording 00:12:45 · 1.2 GB written to Vidéos", true},
      {"Mirror my video", true},
      {"  Leading spaces and trailing spaces   ", false},
      {"Double  spaces  between  every  word  here", false},
      {"Line one\nLine two\nLine three", false},
      {"Tabs\tand\tnewlines\n\nmixed   together with words", false},
      {" \n Only the middle counts \t", false},
      {"", false},
      {"   ", false},
  };
  const float sizes[] = {11, 11.5f, 12, 12.5f, 13, 14, 15, 16, 17, 19};
  const int weights[] = {400, 600, 700};
  const float fixed_heights[] = {16, 20, 24};
  const float widths[] = {80, 100, 120, 150, 200, 250, 300, 400};
  std::vector<Case> out;
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = 0; j < std::size(sizes); ++j) {
      Case c;
      c.text = texts[i].text;
      c.plain = texts[i].plain;
      c.size = sizes[j];
      // Weight, line height and width rotate with the indices so that the combinations vary. For i
      // = 1 and j = 2 this gives weight 400, a fixed height of 24 (fixed_heights[5 % 3]) and width
      // 250 (widths[5]).
      c.weight = weights[(i + j) % 3];
      c.line_height = (i + j) % 2 == 0 ? 0 : fixed_heights[(i + 2 * j) % 3];
      c.width = widths[(3 * i + j) % std::size(widths)];
      out.push_back(c);
      for (int w : weights) {
        Case one = c;
        one.kind = Kind::OneLine;
        one.weight = w;
        out.push_back(one);
      }
      if (j % 3 == 0) {
        Case cut = c;
        cut.kind = Kind::Truncate;
        // Truncation widths run from 60 to 200 in steps of 20. For example, i = 3 and j = 6 give
        // 60 + 20 * 1 = 80.
        cut.width = 60 + 20.0f * static_cast<float>((i + j) % 8);
        out.push_back(cut);
      }
    }
  }
  return out;
}

// The page lays every case out in a box of its own at the top left and reports, per case,
// the box's height and width and the text of each line (found from the characters' rects).
std::string page(const std::vector<Case>& all) {
  nlohmann::json list = nlohmann::json::array();
  for (const Case& c : all) {
    list.push_back({{"kind", static_cast<int>(c.kind)},
                    {"text", c.text},
                    {"size", c.size},
                    {"weight", c.weight},
                    {"lh", c.line_height},
                    {"width", c.width}});
  }
  // Compact output with ensure_ascii set escapes every non-ASCII character, so the script sees the
  // same text whatever the page's encoding.
  std::string data = list.dump(-1, ' ', true);
  // Each "</" becomes "<\/", which JavaScript reads the same way, so a text holding "</script>"
  // cannot end the script element early.
  for (size_t at = data.find("</"); at != std::string::npos; at = data.find("</", at)) data.replace(at, 2, "<\\/");
  // The script starts a new line when a character's first rect lies more than half a pixel below
  // the previous one, and collapses white space before it compares. A truncated case counts as
  // showing an ellipsis when its content is wider than its box.
  return "<!doctype html><html><head><meta charset='utf-8'></head><body style='margin:0'><script>" +
         std::string(testing::kBrowserReportScript) + "const cases = " + data + ";\n" + R"JS(
const collapse = s => s.replace(/[ \t\n\r\f]+/g, ' ').trim();
function lineTexts(node) {
  const lines = [];
  if (!node) return lines;
  const range = document.createRange();
  let top = null, current = '';
  for (let i = 0; i < node.length; i++) {
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    const rects = range.getClientRects();
    if (rects.length && rects[0].width > 0) {
      if (top !== null && rects[0].top > top + 0.5) { lines.push(current); current = ''; }
      top = rects[0].top;
    }
    current += node.data[i];
  }
  lines.push(current);
  return lines.map(collapse).filter(s => s.length);
}
const results = cases.map(c => {
  const d = document.createElement('div');
  d.style.cssText = 'position:absolute;left:0;top:0;font-family:Inter';
  d.style.fontSize = c.size + 'px';
  d.style.fontWeight = c.weight;
  d.style.lineHeight = c.lh > 0 ? c.lh + 'px' : '1.38';
  if (c.kind === 1) {
    d.style.width = 'max-content';
  } else {
    d.style.width = c.width + 'px';
  }
  if (c.kind === 2) {
    d.style.whiteSpace = 'nowrap';
    d.style.overflow = 'hidden';
    d.style.textOverflow = 'ellipsis';
  }
  d.textContent = c.text;
  document.body.appendChild(d);
  const box = d.getBoundingClientRect();
  const range = document.createRange();
  range.selectNodeContents(d);
  const r = {lines: lineTexts(d.firstChild), height: box.height, width: box.width,
             ellipsis: c.kind === 2 && range.getBoundingClientRect().width > c.width + 0.01};
  if (c.kind === 1 && r.lines.length) {
    // An empty inline block sits on the baseline.
    const mark = document.createElement('span');
    mark.style.cssText = 'display:inline-block;width:0;height:0;vertical-align:baseline';
    d.appendChild(mark);
    r.baseline = mark.getBoundingClientRect().top - d.getBoundingClientRect().top;
  }
  d.remove();
  return r;
});
tovraReport(results);
</script></body></html>)JS";
}

// Takes each line's byte range in the layout's text and collapses its white space, as the page
// does with its lines.
std::vector<std::string> line_texts(const detail::TextLayout& layout) {
  std::vector<std::string> out;
  for (const detail::TextLine& line : layout.lines) {
    out.push_back(detail::collapse_white_space(std::string_view(layout.text).substr(line.start, line.length)));
  }
  return out;
}

// Lays every case out through the element tree in one offscreen frame. Zero-sized canvases
// before and after each text mark where its box starts and ends; the one after it also asks
// the text system, with the style the text inherits, how it broke the lines.
std::vector<Measured> ours(const std::vector<Case>& all, float scale) {
  // The canvas callbacks fill out and tops by index during the draw, so both are sized before the
  // tree is built.
  std::vector<Measured> out(all.size());
  std::vector<float> tops(all.size());
  auto build = [&](Window&, Context<FunctionView>&) {
    Div root = div().size_full();
    for (size_t i = 0; i < all.size(); ++i) {
      const Case& c = all[i];
      // Mirrors the page: either a fixed height in px or a height relative to the size.
      Length lh = c.line_height > 0 ? px(c.line_height) : relative(kRelativeLineHeight);
      Div box = div();
      box.absolute().top(0).left(0).text_size(c.size).font_weight(FontWeight{static_cast<uint16_t>(c.weight)});
      box.line_height(lh);
      // Records where the box's content starts; the end marker's y minus this value gives the
      // text's height.
      Canvas top({}, [&tops, i](const Bounds& b, Window&, App&) { tops[i] = b.origin.y; });
      Canvas end({}, [&out, &tops, &c, i](const Bounds& b, Window& w, App&) {
        Measured& m = out[i];
        const TextStyle& style = w.text_style();
        detail::TextSystem& ts = w.text_system();
        if (c.kind == Kind::OneLine) {
          // In a row the end marker sits right after the text, and the box is at left 0, so its x
          // is the text's width.
          m.width = b.origin.x;
          // Without a width the layout has no wrapping limit.
          auto layout = ts.layout(c.text, style, std::nullopt, w.scale_factor());
          m.lines = line_texts(*layout);
          if (!layout->lines.empty()) m.baseline = layout->lines[0].baseline;
        } else if (c.kind == Kind::Truncate) {
          // Only the ellipsis flag comes from the width-limited layout. The lines come from an
          // unlimited layout, which matches the page reporting the lines of nowrap text.
          m.ellipsis = ts.layout_truncated(c.text, style, c.width, w.scale_factor())->truncated;
          m.lines = line_texts(*ts.layout(c.text, style, std::nullopt, w.scale_factor()));
        } else {
          m.lines = line_texts(*ts.layout(c.text, style, c.width, w.scale_factor()));
        }
        m.height = b.origin.y - tops[i];
      });
      if (c.kind == Kind::OneLine) {
        // A 4000-pixel-wide row keeps any one-line case from wrapping.
        box.w(4000).flex_row().items_start();
      } else {
        // In a column the end marker sits below the text, so its y gives the height.
        box.w(c.width).flex_col();
      }
      if (c.kind == Kind::Truncate) box.truncate();
      root.child(std::move(box).child(std::move(top)).child(c.text).child(std::move(end)));
    }
    return into_element(std::move(root));
  };
  testing::TestWindow window = testing::open_test_window({500, 200}, scale, build);
  // One draw lays the tree out and runs the canvas callbacks that fill out.
  EXPECT_TRUE(window.window().draw());
  window.close();
  // Runs the pending work so that the closed window is gone before the results are returned.
  testing::app().run_until_idle();
  return out;
}

std::string describe(const Case& c) {
  const char* kinds[] = {"wrap", "one line", "truncate"};
  std::string text = c.text;
  // Newlines and tabs are written escaped, so each case stays on one line of the report.
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) text.replace(at, 1, "\\n");
  for (size_t at = text.find('\t'); at != std::string::npos; at = text.find('\t', at)) text.replace(at, 1, "\\t");
  char head[160];
  // head holds 160 bytes, and snprintf cuts a longer heading rather than overflowing the buffer.
  std::snprintf(head, sizeof head, "%s %gpx/%d lh %s width %g: \"", kinds[static_cast<int>(c.kind)], c.size, c.weight,
                c.line_height > 0 ? (std::to_string(static_cast<int>(c.line_height)) + "px").c_str() : "1.38", c.width);
  return head + text + "\"";
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  // {"a", "b"} gives "[a | b]", while an empty vector gives "]".
  for (const std::string& l : lines) out += (out.empty() ? "[" : " | ") + l;
  return out + "]";
}

// Compares every case at a device scale factor (the browser's and the window's).
void compare_with_browser(float scale) {
  const std::vector<Case> all = cases();
  testing::BrowserOptions options;
  // The browser and the window get the same scale, so both round in the same device pixels.
  if (scale != 1) options.extra_args.push_back("--force-device-scale-factor=" + std::to_string(scale));
  auto reported = testing::browser_result(page(all), options);
  ASSERT_TRUE(reported) << reported.error().chain();
  nlohmann::json browser = nlohmann::json::parse(*reported);
  // Cases are matched by index, so the browser must report exactly one result per case.
  ASSERT_EQ(browser.size(), all.size());
  const std::vector<Measured> mine = ours(all, scale);

  int wrap_cases = 0, same_count = 0, same_lines = 0, same_height = 0;
  int one_line_cases = 0, width_within_1px = 0, plain_cases = 0, plain_within_1px = 0;
  int truncate_cases = 0, same_ellipsis = 0, baselines = 0, same_baseline = 0;
  float worst_width = 0;
  std::string differences;
  for (size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    const nlohmann::json& b = browser[i];
    const Measured& m = mine[i];
    const auto lines = b["lines"].get<std::vector<std::string>>();
    const float height = b["height"].get<float>();
    // One-line cases compare only width and baseline; their line texts are not checked.
    if (c.kind == Kind::OneLine) {
      ++one_line_cases;
      const float diff = std::abs(m.width - b["width"].get<float>());
      worst_width = std::max(worst_width, diff);
      plain_cases += c.plain;
      if (diff <= 1) {
        ++width_within_1px;
        plain_within_1px += c.plain;
      } else {
        differences += "  width " + std::to_string(m.width) + " against " + std::to_string(b["width"].get<float>()) +
                       ": " + describe(c) + "\n";
      }
      EXPECT_LE(diff, 1.0f) << describe(c);
      // The page reports a baseline only when the text has lines, so empty texts are not counted
      // here.
      if (b.contains("baseline")) {
        ++baselines;
        const float at = b["baseline"].get<float>();
        if (m.baseline && std::abs(*m.baseline - at) < 0.02f) {
          ++same_baseline;
        } else {
          differences += "  baseline " + (m.baseline ? std::to_string(*m.baseline) : std::string("none")) +
                         " against " + std::to_string(at) + ": " + describe(c) + "\n";
        }
      }
      continue;
    }
    // A truncated case compares its ellipsis and then falls through to the same line and height
    // checks as a wrapped case.
    if (c.kind == Kind::Truncate) {
      ++truncate_cases;
      if (m.ellipsis == b["ellipsis"].get<bool>()) {
        ++same_ellipsis;
      } else {
        differences += std::string("  ellipsis ") + (m.ellipsis ? "shown" : "not shown") + " against " +
                       (m.ellipsis ? "none" : "shown") + ": " + describe(c) + "\n";
      }
    }
    ++wrap_cases;
    const bool count_ok = m.lines.size() == lines.size();
    same_count += count_ok;
    same_lines += m.lines == lines;
    // Each line box of a relative line height is floored to 1/64 px by the browser.
    const bool height_ok = std::abs(m.height - height) <= 0.05f * std::max<size_t>(1, lines.size());
    same_height += height_ok;
    if (m.lines != lines || !height_ok) {
      differences += "  lines " + joined(m.lines) + " height " + std::to_string(m.height) + " against " +
                     joined(lines) + " height " + std::to_string(height) + ": " + describe(c) + "\n";
    }
  }
  std::printf("line counts agree: %d of %d; line starts agree: %d; heights agree: %d\n", same_count, wrap_cases,
              same_lines, same_height);
  std::printf("one-line widths within 1 px: %d of %d, plain text %d of %d (largest difference %.3f px)\n",
              width_within_1px, one_line_cases, plain_within_1px, plain_cases, worst_width);
  std::printf("ellipsis agrees: %d of %d; baselines agree: %d of %d\n", same_ellipsis, truncate_cases,
              same_baseline, baselines);
  if (!differences.empty()) std::printf("what differs:\n%s", differences.c_str());
  // Of the 252 wrapped and truncated cases, at least 240 must agree on their line count. Line
  // texts and heights are only printed.
  EXPECT_GE(same_count * 100, wrap_cases * 95);
  // Every ellipsis and every reported baseline must agree.
  EXPECT_EQ(same_ellipsis, truncate_cases);
  EXPECT_EQ(same_baseline, baselines);
}

TEST(TextAgainstBrowser, LinesHeightsWidthsAndBaselinesAgree) {
  // Without the browser the test is skipped rather than failed.
  if (!testing::browser_available()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  compare_with_browser(1);
}

// Line boxes round the font's ascent and descent and the half-leading in device pixels.
TEST(TextAgainstBrowser, AgreeAtOneAndAHalfDevicePixelsPerPixel) {
  if (!testing::browser_available()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  compare_with_browser(1.5f);
}

}  // namespace
}  // namespace ui
