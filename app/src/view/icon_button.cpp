/*
 * Decides a toolbar button's glyph, tooltip and colours from its id and the current flags, and
 * builds the focusable 32 px square that shows them. `icon_look` is a pure table over the id.
 * `icon_button` turns its result into colours, swaps the glyph for a buddy drawing while a photo
 * is being taken, and wires clicks and activating keys to the caller's action, passing the id.
 * `activates` holds the key rule the button uses. Nothing is kept between renders; each call
 * rebuilds the element from its arguments.
 */
#include "app/src/view/icon_button.h"

#include "app/src/view/hint.h"

namespace view {

namespace {

constexpr ui::Rgba kGlyph = ui::rgb(0xD8DDE4);
constexpr ui::Rgba kToggled = ui::rgb(0xFFE76B);
constexpr ui::Rgba kRecordingGlyph = ui::rgb(0xFF7777);
constexpr ui::Rgba kRecordingBackground = ui::rgba(0xFF666612);
constexpr ui::Rgba kRestingBackground = ui::rgba(0xFFFFFF00);
constexpr ui::Rgba kFocusBorder = ui::rgb(0xFFE76B);
constexpr ui::Rgba kHoverBackground = ui::rgba(0xFFFFFF14);
constexpr ui::Rgba kPressedBackground = ui::rgba(0xFFFFFF22);

// Used by both "pause" and "record-pause": each shows kPlay while its own pause flag is on, and
// kPause otherwise.
constexpr const char* kPlay = "\uE768";
constexpr const char* kPause = "\uE769";

}  // namespace

IconLook icon_look(std::string_view id, const char* label, const ButtonFlags& flags) {
  IconLook look;
  // "record" is red in any state, while the other "record-" ids are red only while a recording is
  // on; "record-stop" with no recording gets plain colours. The check runs before the table, so it
  // covers any id starting with "record-".
  look.recording_colours = id == "record" || (id.starts_with("record-") && flags.recording);
  // An id not listed keeps the defaults: empty glyph and tooltip, size 17, not toggled.
  if (id == "photo") {
    look.glyph = "\uE722";
    look.tooltip = "Take photo";
  } else if (id == "record") {
    look.glyph = "\uE7C8";
    look.tooltip = "Record video";
  } else if (id == "record-pause") {
    // With recording and recording_paused both set this gives kPlay and "Resume recording"; with
    // recording alone it gives kPause and "Pause recording".
    look.glyph = flags.recording_paused ? kPlay : kPause;
    look.tooltip = flags.recording_paused ? "Resume recording" : "Pause recording";
  } else if (id == "record-stop") {
    look.glyph = "\uE71A";
    look.tooltip = "Finish recording";
  } else if (id == "mirror") {
    look.glyph = "\uE8AB";
    look.tooltip = "Mirror image";
    look.toggled = flags.mirror;
  } else if (id == "flip") {
    look.glyph = "\uE7AD";
    look.tooltip = "Switch lens";
  } else if (id == "resolution") {
    look.glyph = "\uE740";
    // Only "resolution" and "pause" take the caller's label. The pointer is stored, not copied, so
    // the label must outlive the look.
    look.tooltip = label;
  } else if (id == "pause") {
    look.glyph = flags.paused ? kPlay : kPause;
    look.tooltip = label;
    look.toggled = flags.paused;
  } else if (id == "settings") {
    look.glyph = "\uE713";
    look.tooltip = "Settings";
  } else if (id == "back") {
    look.glyph = "\uE72B";
    look.tooltip = "Back to camera";
  } else if (id == "hide") {
    look.glyph = "\uE70D";
    look.tooltip = "Minimize to island · hover to reopen";
  } else if (id == "dismiss") {
    look.glyph = "\uE8BB";
    look.tooltip = "Quit Tovra";
    // The only id drawn at 18 instead of the default 17.
    look.glyph_size = 18;
  }
  return look;
}

bool activates(const ui::KeyDownEvent& event, ui::DispatchPhase phase) {
  // The capture phase and auto-repeats are refused, so one press acts once. Modifiers are never
  // read, so Shift+Enter acts as well.
  if (phase != ui::DispatchPhase::Bubble || event.is_held) return false;
  return event.keystroke.key == "enter" || event.keystroke.key == "space";
}

ui::Div icon_button(const char* id, const char* label, const ButtonFlags& flags, const ButtonAction& action) {
  const IconLook look = icon_look(id, label, flags);
  // Recording colours win over toggled, and toggled wins over the plain glyph colour. Only
  // "mirror" and "pause" ever set toggled.
  const ui::Rgba glyph_colour = look.recording_colours ? kRecordingGlyph : look.toggled ? kToggled : kGlyph;
  const ui::Rgba background = look.recording_colours ? kRecordingBackground : kRestingBackground;

  // Its id is also the element id. The accessible name is the tooltip text, and only "mirror"
  // reports a checked state; every other id reports none.
  ui::Div button = ui::div()
                       .id(id)
                       .w(32)
                       .h(32)
                       .rounded(10)
                       .flex()
                       .items_center()
                       .justify_center()
                       .flex_shrink_0()
                       .font_family("Segoe Fluent Icons")
                       .text_size(look.glyph_size)
                       .text_color(glyph_colour)
                       .bg(background)
                       .cursor_pointer()
                       .focusable()
                       .focus([](ui::StyleBuilder& s) { s.border(1).border_color(kFocusBorder); })
                       // The recording buttons keep their red under the pointer.
                       .hover([recording = look.recording_colours, glyph_colour](ui::StyleBuilder& s) {
                         // Hover replaces the background. It turns the glyph white except on
                         // recording buttons, which are given back their own glyph colour.
                         s.text_color(recording ? glyph_colour : ui::white()).bg(kHoverBackground);
                       })
                       .active([](ui::StyleBuilder& s) { s.bg(kPressedBackground); })
                       .tooltip(show_hint(look.tooltip))
                       .accessible({.name = look.tooltip,
                                    .checked = std::string_view(id) == "mirror" ? std::optional<bool>(look.toggled)
                                                                                 : std::nullopt});

  // While a photo is in progress, "photo" shows a 22 px buddy drawing instead of its glyph. The
  // buddy runs on since_start and moves only when animations is set.
  if (std::string_view(id) == "photo" && flags.photo_busy) {
    BuddyState buddy{flags.since_start, static_cast<uint8_t>(BuddyVariant::lively), flags.animations ? uint8_t{1} : uint8_t{0}};
    button = std::move(button).child(ui::div().w(22).h(22).child(buddy_canvas(buddy)));
  } else {
    button = std::move(button).child(look.glyph);
  }

  // Both listeners capture the id pointer and a copy of the action, so both must stay valid after
  // this render returns.
  return std::move(button)
      .on_key_event([id, action](const ui::KeyDownEvent& event, ui::DispatchPhase phase, ui::Window& window,
                                 ui::App& app) {
        if (!activates(event, phase)) return;
        action(id, window, app);
        // Stopping here keeps an acting key from also reaching enclosing elements, such as a row
        // listening for key-downs.
        app.stop_propagation();
      })
      .on_click([id, action](const ui::ClickEvent&, ui::Window& window, ui::App& app) {
        // The press focused the button (no ring: that is for the keyboard), so Space repeats it.
        action(id, window, app);
      });
}

}  // namespace view
