// The five page bodies of the settings panel: Camera, Desktop overlay, Audio, Library, About.
// Stateless: each render reads the model and `Settings` and builds the rows afresh.
#include <array>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "app/src/settings/handlers.h"
#include "app/src/settings/kit.h"
#include "app/src/settings/kit_geometry.h"
#include "app/src/settings/panel.h"
#include "app/src/view/buddy.h"
#include "app/src/view/icons.h"
#include "app/src/view/text_styles.h"
#include "platform/host_words.h"

namespace settings {

using ui::rgb;
using ui::rgba;
using ui::StyleBuilder;

namespace {

// flex_1 with min_w(0) lets the column shrink below its text's natural width, so long text wraps
// instead of pushing the trailing control out of the row.
ui::Div text_column() { return ui::div().flex_1().min_w(0).flex_col(); }

// ---- Camera

struct QualitySegment {
  const char* label;
  // Matched against the model's cached quality to mark the selected segment. It is also the index
  // used in the segment's element id "format:<quality>".
  uint32_t quality;
  // The action string the segment sends when chosen.
  const char* action;
};

// Shown in this order; the ids and actions follow the quality index, not the position.
constexpr std::array<QualitySegment, 3> kQualities{{
    {"720p", 2, "format-2"},
    {"1080p", 0, "format-0"},
    {"1080p · 60", 1, "format-1"},
}};

// Below this column width the quality choice goes under its label, full width, where the row
// would leave the label no room.
constexpr float kQualityBesideLabel = 360;
// Below this column width the shapes take two rows of two.
constexpr float kShapesInOneRow = 230;

// When stacked, the label sits above a full-width choice row. Otherwise the label takes the space
// left over (flex_1, min_w 0) and the segments keep their content widths on the right.
ui::Div quality_row(std::vector<ChoiceItem> segments, bool stacked, ui::Context<Settings>& cx) {
  ui::Div label = ui::div()
                      .flex_row()
                      .items_start()
                      .gap(10)
                      .child(icon_glyph("\uE740", false))
                      .child(text_column()
                                 .child(view::ui_text("Quality", 13.5f, palette::kLabel)
                                            .font_weight(ui::FontWeight::semibold()))
                                 .child(view::ui_text("Higher frame rates use more Wi-Fi", 12, palette::kSecondary)));
  ui::Div row = ui::div().min_h(48).p_y(10).p_x(15);
  if (stacked) {
    return std::move(row).flex_col().gap(10).child(std::move(label)).child(
        choice_row(std::move(segments), FullWidth::Yes, cx));
  }
  return std::move(row)
      .flex_row()
      .items_start()
      .gap(10)
      .child(std::move(label).flex_1().min_w(0))
      .child(choice_row(std::move(segments), FullWidth::No, cx));
}

// `column` is the page's column width. Below 360 px the quality row stacks. Each segment's label
// is drawn in the label colour when selected and in the secondary colour otherwise.
ui::Div camera_controls(uint32_t quality, bool mirror, float column, ui::Context<Settings>& cx) {
  const bool stacked = column < kQualityBesideLabel;
  std::vector<ChoiceItem> segments;
  for (const QualitySegment& q : kQualities) {
    // If the cached quality is not 0, 1 or 2, no segment is marked selected.
    const bool selected = q.quality == quality;
    segments.push_back(ChoiceItem{
        ui::ElementId("format", q.quality), SettingsCommand{command::Action{q.action}}, selected,
        ui::into_element(
            view::ui_text(q.label, 12.5f, selected ? palette::kLabel : palette::kSecondary).whitespace_nowrap())});
  }
  return card(kRowCardPadding)
      .flex_col()
      .child(setting_row("\uE8AB", "Mirror image", "Flip your video left to right",
                         SettingsCommand{command::Action{"mirror"}}, ui::into_element(toggle_switch(mirror)), cx))
      .child(divider())
      .child(setting_row("\uE7AD", "Switch lens", "Toggle between front and back cameras",
                         SettingsCommand{command::Action{"flip"}}, ui::into_element(chevron()), cx))
      .child(divider())
      .child(quality_row(std::move(segments), stacked, cx));
}

// Below this column width the pairing button goes under the prompt's text.
constexpr float kPairBesideText = 290;

// Below 290 px of column, the text takes the full width and the button goes under it,
// left-aligned. Otherwise the text flexes and the button sits on the right, vertically centred.
ui::Div pairing_prompt(float column, ui::Context<Settings>& cx) {
  const bool stacked = column < kPairBesideText;
  ui::Div text = ui::div()
                     .min_w(0)
                     .flex_row()
                     .items_center()
                     .gap(10)
                     .child(icon_glyph("\uE8EA", true))
                     .child(text_column()
                                .child(view::ui_text("Connect your iPhone", 13.5f, palette::kLabel)
                                           .font_weight(ui::FontWeight::semibold()))
                                .child(view::ui_text("Mirror, lens and quality controls appear once it’s paired.", 12,
                                                     palette::kSecondary)));
  text = stacked ? std::move(text).w_full() : std::move(text).flex_1();
  ui::Div prompt = card(12).gap(10).child(std::move(text));
  prompt = stacked ? std::move(prompt).flex_col().items_start() : std::move(prompt).flex_row().items_center();
  // flex_shrink_0 keeps the button from narrowing, so its no-wrap label always fits on one line.
  // Pressing it sends the "pairing" action.
  return std::move(prompt).child(hover_box("pair", SettingsCommand{command::Action{"pairing"}}, cx)
                 .accessible({})
                 .h(32)
                 .p_x(14)
                 .flex_shrink_0()
                 .rounded(10)
                 .bg(rgb(0xFFE76B))
                 .hover([](StyleBuilder& s) { s.bg(rgb(0xFFF09A)); })
                 .active([](StyleBuilder& s) { s.bg(rgb(0xF2D84F)); })
                 .flex_row()
                 .items_center()
                 .child(view::ui_text("Pair iPhone", 13, 0x1E1C0B)
                            .font_weight(ui::FontWeight::semibold())
                            .whitespace_nowrap()));
}

// ---- Desktop overlay

struct PositionSegment {
  // Which layout this segment selects, and its element id.
  Layout layout;
  const char* id;
  // The marker rectangle drawn inside the 24 × 17 screen: its offset, size and corner radius.
  float left, top, width, height, radius;
};

constexpr std::array<PositionSegment, 5> kPositions{{
    {Layout::Bubble, "Free", 4, 6, 7, 6, 3},
    {Layout::Left, "Left", 2, 3, 6, 9, 1.5f},
    {Layout::Right, "Right", 14, 3, 6, 9, 1.5f},
    {Layout::Top, "Top", 7, 2, 8, 5, 1.5f},
    {Layout::Bottom, "Bottom", 7, 8, 8, 5, 1.5f},
}};

struct ShapeSegment {
  // The aspect-ratio text shown beside the little frame.
  const char* label;
  // The size in px of the outlined frame that previews the shape.
  float width, height;
};

// The position in this array is the ratio value. It is compared with placement.ratio and sent in
// the Ratio command. When the shapes are split, the first two go on the top row.
constexpr std::array<ShapeSegment, 4> kShapes{{
    {"1:1", 10, 10},
    {"4:3", 12, 9},
    {"16:9", 14, 8},
    {"9:16", 8, 13},
}};

// A small screen with a marker where the overlay sits.
ui::Div position_drawing(const PositionSegment& p, bool selected) {
  // Both the screen's border and the marker change colour with the selection. The marker is placed
  // absolutely inside the relative screen.
  return ui::div()
      .w(24)
      .h(17)
      .relative()
      .border(1.5f)
      .border_color(rgb(selected ? 0x8F8A6A : 0x4D534E))
      .rounded(4)
      .child(ui::div().absolute().left(p.left).top(p.top).w(p.width).h(p.height).rounded(p.radius).bg(
          rgb(selected ? palette::kAccent : palette::kSecondary)));
}

// An outlined frame of the shape's proportions next to its label. The outline and the text are
// highlighted when selected.
ui::Div shape_drawing(const ShapeSegment& s, bool selected) {
  return ui::div()
      .flex_row()
      .items_center()
      .gap(5)
      .child(ui::div().w(s.width).h(s.height).rounded(2.5f).border(1.5f).border_color(
          rgb(selected ? palette::kAccent : palette::kCaption)))
      .child(view::ui_text(s.label, 12, selected ? palette::kLabel : palette::kSecondary).whitespace_nowrap());
}

// `f` is the fill fraction, 0 to 1. The canvas's first callback writes its bounds into `track`, a
// cell kept on Settings (settings.slider_track), so the track's position is still known after this
// render. The canvas's second callback draws nothing.
ui::Div size_slider(float size, const BoundsCell& track, ui::Context<Settings>& cx) {
  const float f = slider_fraction(size);
  // The transparent 1 px border gives the focus colour a place to show without shifting the
  // layout.
  return ui::div()
      .id("size-slider")
      .accessible({.role = ui::AccessibleRole::Slider, .name = "Size", .value = size, .minimum = kSizeMin, .maximum = kSizeMax})
      .h(26)
      .p_x(9)
      .rounded(8)
      .cursor_pointer()
      .border(1)
      .border_color(ui::transparent_black())
      .focusable()
      .focus([](StyleBuilder& s) { s.border_color(rgba(palette::kFocusBorder)); })
      .on_mouse_down(ui::MouseButton::Left, cx.listener(&on_size_slider_drag))
      .on_key_down(cx.listener(&on_settings_arrow))
      .child(
          ui::div()
              .relative()
              .size_full()
              .child(ui::canvas([track](const ui::Bounds& b, ui::Window&, ui::App&) { *track = b; },
                                [](const ui::Bounds&, ui::Window&, ui::App&) {})
                         .size_full())
              .child(ui::div().absolute().left(0).right(0).top(10).h(4).rounded(9999).bg(rgb(0x2E332F)))
              .child(
                  ui::div().absolute().left(0).top(10).h(4).w(ui::relative(f)).rounded(9999).bg(rgb(palette::kAccent)))
              .child(ui::div()
                         .absolute()
                         .left(ui::relative(f))
                         .ml(-9)
                         .top(3)
                         .size(18)
                         .rounded(9999)
                         .bg(rgb(0xFBFAF5))
                         .border(4)
                         .border_color(rgb(palette::kAccent))
                         .shadow({{ui::black().with_alpha(0.1f), {0, 4}, 6, -1},
                                  {ui::black().with_alpha(0.1f), {0, 2}, 4, -2}})));
}

}  // namespace

// Bubble breaks out of the switch, so Bubble and any value not listed both read "Floating".
const char* layout_label(Layout layout) {
  switch (layout) {
    case Layout::Left:
      return "Left edge";
    case Layout::Right:
      return "Right edge";
    case Layout::Top:
      return "Top edge";
    case Layout::Bottom:
      return "Bottom edge";
    case Layout::Bubble:
      break;
  }
  return "Floating";
}

// Covers all four on/off combinations of the two sources. With both off, the text says that only
// video is recorded.
const char* audio_summary(bool microphone, bool playback) {
  if (microphone && playback) return "Your voice and your computer’s sound";
  if (microphone) return "Your voice from the microphone";
  if (playback) return "Sound playing on this computer";
  return "Video only — no sound is recorded";
}

// The note depends only on whether a recording is in progress.
const char* audio_note(bool recording) {
  return recording ? "Changes apply after this take."
                   : "Audio is off by default. Changes apply to your next recording.";
}

// The model is borrowed only inside the block, to copy three values. The rows are then built from
// the copies with the borrow already released. Without a paired source, the pairing prompt
// replaces the controls.
ui::Div camera_page(const Settings& settings, ui::Context<Settings>& cx) {
  bool has_source = false, mirror = false;
  uint32_t quality = 0;
  {
    auto m = settings.model.borrow();
    has_source = m->cached_phone;
    mirror = m->cached_mirror;
    quality = m->cached_quality;
  }
  return ui::div().flex_col().gap(12).child(
      ui::div()
          .flex_col()
          .gap(10)
          .child(section_caption("IPHONE CAMERA", ""))
          .child(has_source ? camera_controls(quality, mirror, page_column_width(settings.panel_size), cx)
                            : pairing_prompt(page_column_width(settings.panel_size), cx)));
}

// Copies the preferences out under a short borrow, then builds from the copy.
ui::Div overlay_page(const Settings& settings, ui::Context<Settings>& cx) {
  Preferences prefs;
  {
    auto m = settings.model.borrow();
    prefs = m->preferences;
  }
  const Placement& placement = prefs.placement;

  // Each position segment also passes its layout_label text as a fifth field.
  std::vector<ChoiceItem> positions;
  for (const PositionSegment& p : kPositions) {
    const bool selected = p.layout == placement.layout;
    positions.push_back(ChoiceItem{p.id, SettingsCommand{command::Layout{p.layout}}, selected,
                                   ui::into_element(position_drawing(p, selected)), layout_label(p.layout)});
  }
  std::vector<ChoiceItem> shapes;
  for (size_t i = 0; i < kShapes.size(); ++i) {
    const bool selected = i == placement.ratio;
    shapes.push_back(ChoiceItem{ui::ElementId("shape", static_cast<int64_t>(i)), SettingsCommand{command::Ratio{i}},
                                selected, ui::into_element(shape_drawing(kShapes[i], selected))});
  }
  ui::Div shape_rows = ui::div().flex_col().gap(8).child(field_label("Shape", ""));
  // Below 230 px of column, the shapes from index 2 on are moved into `second` and erased from
  // `shapes`. That leaves two rows of two, each sharing its row's width.
  if (page_column_width(settings.panel_size) < kShapesInOneRow) {
    std::vector<ChoiceItem> second(std::make_move_iterator(shapes.begin() + 2), std::make_move_iterator(shapes.end()));
    shapes.erase(shapes.begin() + 2, shapes.end());
    shape_rows = std::move(shape_rows)
                     .child(choice_row(std::move(shapes), FullWidth::Yes, cx))
                     .child(choice_row(std::move(second), FullWidth::Yes, cx));
  } else {
    shape_rows = std::move(shape_rows).child(choice_row(std::move(shapes), FullWidth::Yes, cx));
  }

  // The whole row is one hover box that toggles the overlay, so its text is a target as well as
  // the switch.
  ui::Div switch_row =
      hover_box("enable-overlay", SettingsCommand{command::ToggleOverlay{}}, cx)
          .accessible({.name = "Desktop overlay", .description = "Floats your camera above every app while you’re live."})
          .rounded(10)
          .flex_row()
          .items_start()
          .gap(12)
          .child(
              text_column()
                  .child(view::ui_text("Floating camera", 15, palette::kLabel).font_weight(ui::FontWeight::semibold()))
                  .child(view::ui_text("Floats your camera above every app while you’re live.", 12.5f,
                                       palette::kSecondary)))
          // The switch as far in from the card's edge as the rows' switches on the other pages.
          .child(ui::div().pt(2).mr(kRowCardPadding + kRowInset - kOverlayCardPadding).child(toggle_switch(prefs.overlay)));

  // When the overlay is off, the controls are still built but drawn at 45 % opacity.
  ui::Div controls = ui::div()
                         .opacity(prefs.overlay ? 1.0f : 0.45f)
                         .flex_col()
                         .gap(12)
                         .child(ui::div()
                                    .flex_col()
                                    .gap(8)
                                    .child(field_label("Position", layout_label(placement.layout)))
                                    .child(choice_row(std::move(positions), FullWidth::Yes, cx)))
                         .child(std::move(shape_rows))
                         .child(ui::div()
                                    .flex_col()
                                    .gap(4)
                                    .child(field_label("Size", size_readout(placement.size)))
                                    .child(size_slider(placement.size, settings.slider_track, cx)));

  // The switch row, a divider and the controls share one card. Below the card, a hint tells the
  // user how to drag and resize the floating camera.
  return ui::div()
      .flex_col()
      .gap(12)
      .child(card(kOverlayCardPadding).child(
          ui::div().flex_col().gap(12).child(std::move(switch_row)).child(divider(false)).child(std::move(controls))))
      .child(view::ui_text("Drag your floating camera to move it. Resize from any edge.", 12, palette::kSecondary));
}

// Reads the two audio preferences and the recording flag under one borrow. The summary and the
// note are then chosen from those copies.
ui::Div audio_page(const Settings& settings, ui::Context<Settings>& cx) {
  bool microphone = false, playback = false, recording = false;
  {
    auto m = settings.model.borrow();
    microphone = m->preferences.microphone;
    playback = m->preferences.playback;
    recording = m->cached_recording;
  }
  return ui::div()
      .flex_col()
      .gap(10)
      .child(quiet_card()
                 .child(setting_row("\uE720", "Microphone", host_words::kDefaultInput.data(),
                                    SettingsCommand{command::ToggleMicrophone{}},
                                    ui::into_element(toggle_switch(microphone)), cx))
                 .child(divider())
                 .child(setting_row("\uE767", "System audio", host_words::kSoundOnThisComputer.data(),
                                    SettingsCommand{command::TogglePlayback{}},
                                    ui::into_element(toggle_switch(playback)), cx)))
      .child(ui::div()
                 .p_x(2)
                 .flex_col()
                 .gap(4)
                 .child(view::ui_text(audio_summary(microphone, playback), 12.5f, palette::kSecondary))
                 .child(view::ui_text(audio_note(recording), 11.5f, palette::kCaption)))
      .child(card(kRowCardPadding).child(setting_row("\uE72E", "Microphone access", host_words::kMicrophonePermission.data(),
                                       SettingsCommand{command::Action{"access"}}, ui::into_element(external_mark()),
                                       cx)));
}

// The two folder labels come straight from Settings, so this page reads nothing from the model.
ui::Div library_page(const Settings& settings, ui::Context<Settings>& cx) {
  return ui::div()
      .flex_col()
      .gap(10)
      .child(section_caption(host_words::kSavedHere.data(), "Your photos and videos stay local."))
      .child(card(kRowCardPadding)
                 .flex_col()
                 .child(setting_row("\uE722", "Photos", settings.photos_label,
                                    SettingsCommand{command::Action{"photos"}}, ui::into_element(external_mark()), cx))
                 .child(divider())
                 .child(setting_row("\uE714", "Recordings", settings.videos_label,
                                    SettingsCommand{command::Action{"videos"}}, ui::into_element(external_mark()), cx)))
      .child(view::ui_text(
          "Record or take a photo from the island. Only your iPhone camera and enabled audio sources are captured.", 12,
          palette::kSecondary));
}

// Only the motion preference is read from the model.
ui::Div about_page(const Settings& settings, ui::Context<Settings>& cx) {
  bool motion = false;
  {
    auto m = settings.model.borrow();
    motion = m->preferences.motion;
  }
  // A fixed buddy state using the still variant. The canvas's second callback paints it into the
  // 42 px box, and its first callback does nothing.
  const view::BuddyState still{0, static_cast<uint8_t>(view::BuddyVariant::still), 0};
  return ui::div()
      .flex_col()
      .gap(10)
      .child(
          card(14)
              .flex_row()
              .items_center()
              .gap(10)
              .child(ui::div().size(42).flex_shrink_0().child(
                  ui::canvas([](const ui::Bounds&, ui::Window&, ui::App&) {},
                             [still](const ui::Bounds& b, ui::Window& w, ui::App&) { view::paint_buddy(still, b, w); })
                      .size_full()))
              .child(ui::div()
                         .child(view::ui_text("Tovra", 18, palette::kLabel).font_weight(ui::FontWeight::semibold()))
                         .child(view::ui_small_text(std::string("Version ") + kRelease, palette::kSecondary))))
      .child(card(kRowCardPadding)
                 .flex_col()
                 .child(setting_row("\uE995", "Check for updates", "", SettingsCommand{command::Action{"updates"}},
                                    ui::into_element(chevron()), cx))
                 .child(divider())
                 .child(setting_row("\uEA18", "Animations", host_words::kMotionPreference.data(),
                                    SettingsCommand{command::ToggleMotion{}}, ui::into_element(toggle_switch(motion)),
                                    cx)))
      .child(section_caption("PRIVACY & LEGAL", "Made and run by the Tovra team."))
      .child(
          card(kRowCardPadding)
              .flex_col()
              .child(setting_row("\uE72E", "Privacy policy", "", SettingsCommand{command::Action{"policy"}},
                                 ui::into_element(external_mark()), cx))
              .child(divider())
              .child(setting_row("\uE999", "License", "", SettingsCommand{command::Action{"license"}},
                                 ui::into_element(external_mark()), cx))
              .child(divider())
              .child(setting_row("\uE946", "Third-party notices", "", SettingsCommand{command::Action{"notices"}},
                                 ui::into_element(external_mark()), cx)));
}

}  // namespace settings
