// The body's card when no picture is shown: the QR card for pairing, or the connected card
// with its "Start camera" button. A pure function of the root state, the frame values and the
// scale factor; the QR module bytes are copied afresh into each render's paint state.
#include "app/src/view/buddy.h"
#include "app/src/view/hint.h"
#include "app/src/view/main_view.h"
#include "app/src/view/qr_paint.h"

namespace view {

namespace {

// The button's yellow fill and the step numbers' text colour. `step_row` uses the same yellow with
// alpha 0x24 for the number's circle.
constexpr ui::Rgba kAccent = ui::rgb(0xFFE76B);
constexpr ui::Rgba kSubtle = ui::rgb(0xB4BDC7);
// This is the least space between the heading block, the steps and the status row.
// `justify_between` spreads them further apart when the column is taller than their sum.
constexpr float kTextApart = 6;

// With no status text from the shell, the row shows a moving buddy and the waiting line. With a
// status text, it shows an icon glyph and the text, cut to one line and given the Status role.
ui::Div status_row(const shell::Tovra& tovra, const FrameValues& frame) {
  if (!tovra.status.status_text) {
    return ui::div()
        .flex()
        .flex_row()
        .items_center()
        .gap(8)
        .child(ui::div().w(18).h(18).child(buddy_canvas(moving_buddy(frame, BuddyVariant::lively))))
        .child(ui::div().text_size(12).text_color(kSubtle).child("Waiting for your iPhone…"));
  }
  return ui::div()
      .flex()
      .flex_row()
      .items_center()
      .gap(7)
      .child(ui::div().font_family("Segoe Fluent Icons").text_size(12).text_color(ui::rgb(0xFFC48A)).child("\uE7BA"))
      .child(cut_text("status-text", *tovra.status.status_text)
                 .accessible({.role = ui::AccessibleRole::Status})
                 .text_size(11.5f)
                 .text_color(ui::rgb(0xFFD9B0))
                 .flex_1());
}

// Builds the frame side and the module size from the same module count `n` and the scale, so the
// painted code fits the white frame. The column beside the frame is at least `side` tall, with the
// heading block, the steps and the status row spread from top to bottom.
ui::AnyElement qr_card(const shell::Tovra& tovra, const FrameValues& frame) {
  const size_t n = tovra.pairing_qr.size;
  const float module_px = qr_module_px(n, frame.scale);
  const float side = qr_side(n, frame.scale);
  // The aggregate order is modules, modules per side, then module size. These are the same three
  // values `encode_qr` fills in the test kit.
  QrPaintState paint_state{tovra.pairing_qr.modules, n, module_px};
  std::vector<ui::BoxShadow> shadows{{ui::rgba(0x0000001A), {0, 10}, 15, -3}, {ui::rgba(0x0000001A), {0, 4}, 6, -4}};
  ui::Canvas code = qr_canvas(std::move(paint_state));
  return ui::into_element(ui::div()
                              .size_full()
                              .flex()
                              .flex_row()
                              .items_center()
                              .gap(20)
                              .child(ui::div()
                                         .id("pairing-qr")
                                         .w(side)
                                         .h(side)
                                         .flex_shrink_0()
                                         .rounded(18)
                                         .bg(ui::white())
                                         .shadow(std::move(shadows))
                                         .child(std::move(code).size_full()))
                              .child(ui::div()
                                         .flex_1()
                                         .min_w(0)
                                         .min_h(side)
                                         .pt(4)
                                         .pb(4)
                                         .flex()
                                         .flex_col()
                                         .justify_between()
                                         // Beside a small frame the column outgrows it rather
                                         // than let the heading, steps and status touch.
                                         .gap(kTextApart)
                                         .child(ui::div()
                                                    .child(ui::div()
                                                               .text_size(19)
                                                               .line_height(24)
                                                               .font_weight(ui::FontWeight::semibold())
                                                               .child("Connect your iPhone"))
                                                    .child(ui::div().text_size(12).text_color(kSubtle).child(
                                                        "Scan once. Tovra remembers it.")))
                                         .child(ui::div()
                                                    .flex()
                                                    .flex_col()
                                                    .gap(8)
                                                    .child(step_row("1", "Open Tovra on your iPhone"))
                                                    .child(step_row("2", "Point the camera at this code"))
                                                    .child(step_row("3", "Stay on the same Wi-Fi")))
                                         .child(status_row(tovra, frame))));
}

// Shows the buddy, a heading, a line whose wording follows the overlay preference, and a pill
// button. A click on the button goes through `on_card_click`. Enter or Space goes through the key
// listener below. Both dispatch "start-camera".
ui::AnyElement connected_card(const FrameValues& frame, ui::Context<shell::Tovra>& cx) {
  return ui::into_element(
      ui::div()
          .size_full()
          .flex()
          .flex_col()
          .items_center()
          .justify_center()
          .gap(6)
          .child(ui::div().w(96).h(96).mb(8).child(buddy_canvas(moving_buddy(frame, BuddyVariant::lively))))
          .child(ui::div().text_size(18).font_weight(ui::FontWeight::semibold()).child("Your iPhone is connected"))
          .child(ui::div().text_size(12.5f).text_color(kSubtle).child(
              frame.overlay ? "Go live and your camera appears on the desktop."
                            : "Go live and your camera appears right here."))
          .child(ui::div().mt(10).child(
              ui::div()
                  .id("start-camera")
                  .h(32)
                  .p_x(13)  // and the ring's 1 px border
                  .rounded(9999)
                  .flex()
                  .flex_row()
                  .items_center()
                  .gap(7)
                  .cursor_pointer()
                  .bg(kAccent)
                  .hover([](ui::StyleBuilder& s) { s.bg(ui::rgb(0xFFF09A)); })
                  .text_color(ui::rgb(0x1E1C0B))
                  .border(1)
                  .border_color(ui::transparent_black())
                  .focusable()
                  .accessible({})
                  .focus([](ui::StyleBuilder& s) { s.border_color(ui::rgb(0xFFE76B)); })
                  .on_click(cx.listener(&on_card_click))
                  .on_key_event(cx.listener([](shell::Tovra& tovra, const ui::KeyDownEvent& event,
                                               ui::DispatchPhase phase, ui::Window&, ui::Context<shell::Tovra>& c) {
                    // `activates` decides whether this key and phase count as pressing the button.
                    // Any other key leaves the event untouched for other listeners.
                    if (!activates(event, phase)) return;
                    tovra.dispatch("start-camera");
                    // Stops the key at the button, so it does not also reach listeners further up,
                    // such as the root's key listener.
                    c.stop_propagation();
                    // Re-renders so the card reflects what the dispatch changed.
                    c.notify();
                  }))
                  .child(ui::div().font_family("Segoe Fluent Icons").text_size(12).child("\uE768"))
                  .child(ui::div().text_size(12.5f).font_weight(ui::FontWeight::semibold()).child("Start camera")))));
}

}  // namespace

// Builds a numbered circle of 20 px that never shrinks, then the step's text. The three pairing
// steps in `qr_card` are built with it.
ui::Div step_row(const char* number, const char* text) {
  return ui::div()
      .flex()
      .flex_row()
      .items_center()
      .gap(10)
      .child(ui::div()
                 .w(20)
                 .h(20)
                 .flex_shrink_0()
                 .rounded(9999)
                 .bg(ui::rgba(0xFFE76B24))
                 .flex()
                 .items_center()
                 .justify_center()
                 .text_size(11)
                 .font_weight(ui::FontWeight::semibold())
                 .text_color(kAccent)
                 .child(number))
      .child(ui::div().text_size(13).text_color(ui::rgb(0xE3E6E9)).child(text));
}

// Chooses only by `pairing_card`: set gives the QR card, otherwise the connected card.
// `Tovra::render` reaches this only when `body_kind` picks `BodyKind::Card`.
ui::AnyElement render_main_card(const shell::Tovra& tovra, const FrameValues& frame, ui::Context<shell::Tovra>& cx) {
  if (tovra.pairing_card) return qr_card(tovra, frame);
  return connected_card(frame, cx);
}

}  // namespace view
