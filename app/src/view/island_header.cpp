// The expanded island's top row: the buddy, the title, the status pill, the record controls
// the body's toolbar does not carry, and the window buttons. It keeps no state: everything
// follows from the frame values of the current render.
#include "app/src/view/buddy.h"
#include "app/src/view/main_view.h"

namespace view {

namespace {

constexpr ui::Rgba kTitle = ui::rgb(0xFFE76B);

}  // namespace

ui::Div render_status_pill(const FrameValues& frame) {
  const StatusLine line = status_line(frame.recording, frame.clip_started, frame.recording_paused, frame.recorded_time,
                                      frame.paused, frame.live, frame.has_source);
  const ui::Rgba colour = ui::rgb(line.color);
  ui::Div indicator = ui::div();
  if (frame.starting) {
    indicator = std::move(indicator).w(20).h(20).child(buddy_canvas(moving_buddy(frame, BuddyVariant::lively)));
  } else {
    indicator = std::move(indicator).w(6).h(6).rounded(9999).bg(colour);
  }
  return ui::div()
      .pl(ui::rems(0.5f))
      .pr(ui::rems(0.5f))
      .h(26)
      .rounded(9999)
      .bg(ui::rgba(line.background))
      .flex()
      .flex_row()
      .items_center()
      .gap(6)
      .text_size(11)
      .font_weight(ui::FontWeight::medium())
      .text_color(colour)
      .child(std::move(indicator))
      .child(line.text);
}

ui::AnyElement render_island_header(const FrameValues& frame, const ButtonAction& action) {
  const ButtonFlags flags = button_flags(frame);
  BuddyState still{0, static_cast<uint8_t>(BuddyVariant::still), 0};
  ui::Div header =
      ui::div()
          .id("header")
          .absolute()
          .top(0)
          .right(8)
          .left(10)
          .h(48)
          .flex()
          .flex_row()
          .items_center()
          .gap(5)
          .child(ui::div().w(34).h(34).child(buddy_canvas(still)))
          .child(ui::div().text_size(15).font_weight(ui::FontWeight::semibold()).text_color(kTitle).child("tovra"))
          .child(ui::div().flex_1());
  if (header_shows_status(frame.pairing_card, frame.has_source, frame.expansion)) {
    header = std::move(header).child(render_status_pill(frame));
  }
  if (header_shows_record(frame.has_source, frame.has_picture, frame.pairing_card, frame.expansion)) {
    ui::Div group = ui::div().id("compact-record").flex().gap(1);
    if (frame.recording) {
      group = std::move(group)
                  .child(icon_button("record-pause", "", flags, action))
                  .child(icon_button("record-stop", "", flags, action));
    } else {
      group = std::move(group).child(icon_button("record", "", flags, action));
    }
    header = std::move(header).child(std::move(group));
  }
  return ui::into_element(std::move(header)
                              .child(icon_button(frame.settings_open ? "back" : "settings", "", flags, action))
                              .child(icon_button("hide", "", flags, action))
                              .child(icon_button("dismiss", "", flags, action)));
}

}  // namespace view
