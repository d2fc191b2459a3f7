// The expanded island's top row: the buddy, the title, the status pill, the record controls
// the body's toolbar does not carry, and the window buttons. It keeps no state: everything
// follows from the frame values of the current render.
#include "app/src/view/buddy.h"
#include "app/src/view/main_view.h"

#include <cmath>

namespace view {

namespace {

constexpr ui::Rgba kTitle = ui::rgb(0xFFE76B);
constexpr const char* kTitleText = "tovra";
// The header's left inset of 10 plus its right inset of 8.
constexpr float kInsets = 10 + 8;
constexpr float kGap = 5;
constexpr float kBuddy = 34;
constexpr float kButton = 32;
constexpr float kPillGap = 6;
constexpr float kPillTextSize = 11;

// The one place the pill's status comes from, so the drawn text and the measured text agree.
StatusLine pill_line(const FrameValues& frame) {
  return status_line(frame.recording, frame.clip_started, frame.recording_paused, frame.recorded_time, frame.paused,
                     frame.live, frame.has_source);
}

// Must match the pill's font size and weight below; otherwise the measured width would differ from
// the drawn width.
ui::TextStyleRefinement pill_text_style() {
  ui::TextStyleRefinement t;
  t.font_family = "Segoe UI Variable";
  t.font_size = ui::px(kPillTextSize);
  t.font_weight = ui::FontWeight::medium();
  return t;
}

// Must match the title's size and weight below, for the same reason.
ui::TextStyleRefinement title_style() {
  ui::TextStyleRefinement t;
  t.font_family = "Segoe UI Variable";
  t.font_size = ui::px(15);
  t.font_weight = ui::FontWeight::semibold();
  return t;
}

}  // namespace

ui::Div render_status_pill(const FrameValues& frame) {
  const StatusLine line = pill_line(frame);
  const ui::Rgba colour = ui::rgb(line.color);
  ui::Div indicator = ui::div().flex_shrink_0();
  // While starting, a 20 px moving buddy stands in for the dot; otherwise a 6 px round dot in the
  // status colour is shown.
  if (frame.starting) {
    indicator = std::move(indicator).w(20).h(20).child(buddy_canvas(moving_buddy(frame, BuddyVariant::lively)));
  } else {
    indicator = std::move(indicator).w(6).h(6).rounded(9999).bg(colour);
  }
  // The left and right padding of half a rem each make up the one rem the width estimate adds.
  return ui::div()
      .accessible({.role = ui::AccessibleRole::Status})
      .flex_shrink_0()
      .whitespace_nowrap()
      .pl(ui::rems(0.5f))
      .pr(ui::rems(0.5f))
      .h(26)
      .rounded(9999)
      .bg(ui::rgba(line.background))
      .flex()
      .flex_row()
      .items_center()
      .gap(kPillGap)
      .text_size(kPillTextSize)
      .font_weight(ui::FontWeight::medium())
      .text_color(colour)
      .child(std::move(indicator))
      .child(line.text);
}

ui::AnyElement render_island_header(const FrameValues& frame, const ButtonAction& action, ui::Window& window) {
  const ButtonFlags flags = button_flags(frame);
  // A fixed buddy: clock 0, the still variant, no motion.
  BuddyState still{0, static_cast<uint8_t>(BuddyVariant::still), 0};
  const bool pill = header_shows_status(frame.pairing_card, frame.has_source, frame.expansion);
  const bool record = header_shows_record(frame.has_source, frame.has_picture, frame.pairing_card, frame.expansion);

  // While the island grows or shrinks the row can be narrower than its content: the title
  // goes first, then the buddy, so that the status and the buttons never overlap.
  float controls = 3 * kButton + 2 * kGap;
  if (pill) {
    // Pill width: its padding (one rem), the 20 or 6 px indicator, the gap before the text, the
    // measured text rounded up, and the gap before the next item.
    const float indicator = frame.starting ? 20 : 6;
    controls += window.rem_size() + indicator + kPillGap +
                std::ceil(window.measure_text(pill_line(frame).text, pill_text_style())) + kGap;
  }
  // A recording shows pause and stop with a 1 px gap between them (65 px); otherwise one record
  // button (32 px). A gap follows either.
  if (record) controls += (frame.recording ? 2 * kButton + 1 : kButton) + kGap;
  // E.g. width 300 gives room 300 - 18 - 5 = 277.
  const float room = frame.width - kInsets - kGap;  // the spacer's gap
  const float title = std::ceil(window.measure_text(kTitleText, title_style())) + kGap;
  // With only the window buttons, 106 + 34 + 5 = 145 fits in 277, so the buddy shows. With a 40 px
  // title, 145 + 45 = 190 also fits, so the title shows. At width 200 (room 177) with a record
  // button, 143 + 39 = 182 does not fit, and both are dropped.
  const bool show_buddy = controls + kBuddy + kGap <= room;
  // The title needs room beyond the buddy's, so it is the first to go and never shows without the
  // buddy.
  const bool show_title = show_buddy && controls + kBuddy + kGap + title <= room;

  ui::Div header = ui::div()
                       .id("header")
                       .absolute()
                       .top(0)
                       .right(8)
                       .left(10)
                       .h(48)
                       .flex()
                       .flex_row()
                       .items_center()
                       .gap(kGap);
  if (show_buddy) header = std::move(header).child(ui::div().w(kBuddy).h(kBuddy).flex_shrink_0().child(buddy_canvas(still)));
  if (show_title) {
    header = std::move(header).child(ui::div()
                                         .flex_shrink_0()
                                         .whitespace_nowrap()
                                         .text_size(15)
                                         .font_weight(ui::FontWeight::semibold())
                                         .text_color(kTitle)
                                         .child(kTitleText));
  }
  // The growing spacer pushes the pill and buttons to the right end; its gap is the extra kGap
  // taken off room.
  header = std::move(header).child(ui::div().flex_1());
  if (pill) header = std::move(header).child(render_status_pill(frame));
  if (record) {
    // Its 1 px gap is the + 1 counted in the width estimate.
    ui::Div group = ui::div().id("compact-record").flex().flex_shrink_0().gap(1);
    if (frame.recording) {
      group = std::move(group)
                  .child(icon_button("record-pause", "", flags, action))
                  .child(icon_button("record-stop", "", flags, action));
    } else {
      group = std::move(group).child(icon_button("record", "", flags, action));
    }
    header = std::move(header).child(std::move(group));
  }
  // "back" replaces "settings" while settings are open. Both are 32 px, so the estimate holds
  // either way.
  return ui::into_element(std::move(header)
                              .child(icon_button(frame.settings_open ? "back" : "settings", "", flags, action))
                              .child(icon_button("hide", "", flags, action))
                              .child(icon_button("dismiss", "", flags, action)));
}

}  // namespace view
