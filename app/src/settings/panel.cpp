// The settings panel's frame: sidebar with the five pages, the scrollable page with its
// header, body and error banner, and the custom scrollbar over the page's right edge.
#include "app/src/settings/panel.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "app/src/settings/handlers.h"
#include "app/src/settings/kit.h"
#include "app/src/view/hint.h"
#include "app/src/view/icons.h"
#include "app/src/view/text_styles.h"

namespace settings {

using ui::rgb;
using ui::rgba;
using ui::StyleBuilder;

namespace {

// Builds the settings panel each frame as a row of two parts. The first is a sidebar of five page
// tabs over a status footer. The second is a scrollable page column holding a title, the body
// chosen by the page number and an optional error banner, with a custom scrollbar laid over the
// page's right edge. Settings::render copies the status and the error out of the shared model
// first, then assembles the tree. page_column_width repeats the sidebar-width choice, so callers
// size content the same way. The scroll handles and the scrollbar's bounds cell outlive each frame
// and are read by painting and the mouse listeners.
constexpr float kSidebarNarrow = 68;
constexpr float kSidebarWide = 216;
constexpr float kSidebarPaddingX = 18;
constexpr float kPagePaddingX = 24;
constexpr float kColumnMax = 640;

// One sidebar tab: the icon glyph drawn by view::fluent_icon, and the label used as its text, its
// accessible name and its tooltip.
struct NavigationRow {
  const char* glyph;
  const char* label;
};

// Indexed by page number 0 to 4. sidebar_item sends command::Page with the same index, and sidebar
// places its captions by indices 0 and 3, so reordering entries also moves tabs between the two
// groups.
constexpr std::array<NavigationRow, 5> kNavigation{{
    {"\uE714", "Camera"},
    {"\uE740", "Overlay"},
    {"\uE767", "Audio"},
    {"\uE8B7", "Library"},
    {"\uE946", "About"},
}};

// Title and subtitle for one page, indexed like kNavigation.
struct PageHeader {
  const char* title;
  const char* subtitle;
};

// render falls back to entry 0 for a page number of 5 or more, so this table is never indexed out
// of range.
constexpr std::array<PageHeader, 5> kHeaders{{
    {"Camera", "Lens, quality and mirror."},
    {"Desktop overlay", "How your camera appears on the desktop."},
    {"Audio", "Sound saved with your camera recordings."},
    {"Library", "Your photos and recordings."},
    {"About Tovra", "Version, updates and privacy."},
}};

// A small heading above a group of tabs. margin_top is 0 for the first group and 22 to set the
// second group apart from the tabs above it.
ui::Div sidebar_caption(const char* text, float margin_top) {
  return ui::div()
      .flex_shrink_0()
      .p_x(12)
      .mt(margin_top)
      .mb(6)
      .text_size(11)
      .font_weight(ui::FontWeight::semibold())
      .text_color(rgb(palette::kCaption))
      .child(text);
}

// Tab `index` reads as selected only when it equals `page`, so a page number outside 0 to 4 leaves
// every tab unselected while render shows the Camera page. The id ("navigation", index) yields the
// global id /settings-sidebar/navigation:N used by the tests.
ui::Div sidebar_item(size_t index, uint8_t page, bool narrow, ui::Context<Settings>& cx) {
  const NavigationRow& row = kNavigation[index];
  const bool selected = index == page;
  // A click sends the page change as a command; nothing here writes the page.
  const SettingsCommand select{command::Page{static_cast<uint8_t>(index)}};
  ui::Div item = hover_box(ui::ElementId("navigation", static_cast<int64_t>(index)), select, cx)
                     .flex_shrink_0()
                     .h(40)
                     .p_x(narrow ? 0 : 12)
                     .rounded(10)
                     .flex_row()
                     .items_center()
                     .gap(12)
                     .bg(selected ? rgba(0xFFFFFF18) : ui::transparent_black())
                     .hover([](StyleBuilder& s) { s.bg(rgba(0xFFFFFF20)); })
                     .accessible({.role = ui::AccessibleRole::Tab, .name = row.label, .selected = selected})
                     .child(view::fluent_icon(row.glyph, 14, selected ? palette::kAccent : palette::kSecondary));
  // The narrow sidebar's items are as wide as their icon and its padding: the icon is centred,
  // and its name opens beside the rail rather than over the next icon.
  if (narrow) item = std::move(item).justify_center().tooltip_beside(view::show_hint(row.label));
  // When wide, the tooltip opens in its default place and the label is also drawn as text beside
  // the icon.
  if (!narrow) item = std::move(item).tooltip(view::show_hint(row.label));
  if (!narrow) {
    item = std::move(item).child(ui::div()
                                     .text_size(13)
                                     .font_weight(selected ? ui::FontWeight::semibold() : ui::FontWeight::normal())
                                     .child(row.label));
  }
  return item;
}

// On a short panel (a small work area at a large scale) the list of pages scrolls, with a
// thumb in the sidebar's right padding to show that it does, while the status and the release
// line stay in view under it; its parts keep their sizes then, and when they fit nothing moves.
ui::Div sidebar(uint8_t page, bool narrow, StatusChip chip, const ui::ScrollHandle& scroll, ui::Context<Settings>& cx) {
  // flex_1 with min_h(0) lets the list become shorter than its content, which is what gives
  // overflow_y_scroll something to scroll.
  ui::Div list = ui::div()
                     .id("settings-sidebar")
                     .flex_1()
                     .min_h(0)
                     .flex_col()
                     .gap(4)
                     .overflow_y_scroll()
                     .track_scroll(scroll);
  // Captions appear only in the wide sidebar, before tab 0 and before tab 3. This sets Camera,
  // Overlay and Audio apart from Library and About.
  for (size_t i = 0; i < kNavigation.size(); ++i) {
    if (!narrow && i == 0) list = std::move(list).child(sidebar_caption("YOUR CAMERA", 0));
    if (!narrow && i == 3) list = std::move(list).child(sidebar_caption("TOVRA", 22));
    list = std::move(list).child(sidebar_item(i, page, narrow, cx));
  }
  // The thumb's track: the list's height, centred on the right padding.
  ui::Div thumb = ui::div().absolute().top(0).bottom(0).right(-(kSidebarPaddingX - 1)).w(16).child(
      ui::canvas([](const ui::Bounds&, ui::Window&, ui::App&) {},
                 [scroll](const ui::Bounds& b, ui::Window& w, ui::App&) { paint_scrollbar_thumb(scroll, b, w); })
          .size_full());
  // The bar has a fixed width of 68 or 216, and flex_shrink_0 stops the page from squeezing it.
  // The wrapper child is relative, so the absolute thumb is placed against the list rather than
  // the bar.
  ui::Div bar = ui::div()
                    .w(narrow ? kSidebarNarrow : kSidebarWide)
                    .h_full()
                    .flex_shrink_0()
                    .pt(14)
                    .pr(kSidebarPaddingX)
                    .pb(18)
                    .pl(kSidebarPaddingX)
                    .flex_col()
                    .gap(4)
                    .border_r(1)
                    .border_color(rgba(0xFFFFFF0E))
                    .child(ui::div().relative().flex_1().min_h(0).flex_col().child(std::move(list)).child(std::move(thumb)));
  // Narrow, the dot sits under the icons' centre line and says the status in its tooltip. A
  // line above keeps the footer apart from a list scrolled under it.
  ui::Div dot = ui::div().size(6).rounded(9999).bg(rgb(chip.colour));
  // flex_shrink_0 keeps the footer at full size while the list above it scrolls. When narrow, zero
  // side padding and justify_center put the dot under the icons.
  ui::Div footer = ui::div()
                       .flex_shrink_0()
                       .mt(6)
                       .pt(12)
                       .border_t(1)
                       .border_color(rgba(0xFFFFFF0E))
                       .p_x(narrow ? 0 : 10)
                       .flex_row()
                       .items_center()
                       .gap(8)
                       .child(std::move(dot));
  if (narrow) {
    // When narrow, the status text exists only in this tooltip beside the rail; the chip's const
    // char* is copied into a std::string for it.
    footer = std::move(footer).id("settings-status").justify_center().tooltip_beside(view::show_hint(std::string(chip.text)));
  }
  if (!narrow)
    footer = std::move(footer).child(ui::div().text_size(11.5f).text_color(rgb(palette::kSecondary)).child(chip.text));
  bar = std::move(bar).child(std::move(footer));
  // The release line is a fixed-size row after the footer, shown only in the wide sidebar.
  if (!narrow) {
    bar = std::move(bar).child(ui::div()
                                   .flex_shrink_0()
                                   .p_x(10)
                                   .mt(6)
                                   .text_size(11)
                                   .text_color(rgb(palette::kCaption))
                                   .child(std::string("Tovra ") + kRelease));
  }
  return bar;
}

// Takes the text by value and moves it into the label. render calls this whenever the model holds
// an error string, including an empty one, so "" still draws the banner with only its icon.
ui::Div error_banner(std::string text) {
  return ui::div()
      .id("error-banner")
      .accessible({.role = ui::AccessibleRole::Notice})
      .p_x(14)
      .p_y(10)
      .rounded(12)
      .bg(rgba(0xFF8F8614))
      .border(1)
      .border_color(rgba(0xFF8F8633))
      .flex_row()
      .items_center()
      .gap(10)
      .child(view::fluent_icon("\uE7BA", 14, 0xFF8F86))
      .child(ui::div().text_size(12.5f).line_height(17.25f).text_color(rgb(0xFFC9C2)).child(std::move(text)));
}

// Maps the page number to its body. 0, and any value outside 1 to 4, gives the Camera page, which
// matches render's header fallback.
ui::Div page_body(const Settings& settings, ui::Context<Settings>& cx) {
  switch (settings.page) {
    case 1:
      return overlay_page(settings, cx);
    case 2:
      return audio_page(settings, cx);
    case 3:
      return library_page(settings, cx);
    case 4:
      return about_page(settings, cx);
    default:
      return camera_page(settings, cx);
  }
}

}  // namespace

// Uses the same threshold as render: a width below kNarrowBelow means a narrow sidebar. At 760
// wide this gives 760 - 216 - 48 = 496; at 619 it gives 619 - 68 - 48 = 503. The 640 cap only
// applies above 904 (640 + 216 + 48).
float page_column_width(ui::Size panel_size) {
  const float sidebar = panel_size.width < kNarrowBelow ? kSidebarNarrow : kSidebarWide;
  return std::min(kColumnMax, panel_size.width - sidebar - 2 * kPagePaddingX);
}

// The flags are checked in order and the first true one wins, so recording and live both true
// gives "Recording". Colours are 0xRRGGBB values for rgb().
StatusChip status_chip(bool recording, bool live, bool has_source) {
  if (recording) return {"Recording", 0xFF8F86};
  if (live) return {"iPhone live", 0x7FDCB1};
  if (has_source) return {"iPhone ready", 0x7FDCB1};
  return {"Not connected", 0xB4BAC4};
}

// A rounded, bordered surface; `padding` applies on every side inside the 1-pixel border.
ui::Div card(float padding) {
  return ui::div().w_full().rounded(16).bg(rgba(0xFFFFFF0C)).border(1).border_color(rgba(0xFFFFFF10)).p(padding);
}

// Rows sit in it as in a bordered card(6): the same inset and spacing on every page.
ui::Div quiet_card() { return ui::div().flex_col().rounded(16).bg(rgba(0xFFFFFF0A)).p(kRowCardPadding + 1); }

// With margins the line is inset by 14 on each side; with false it spans its parent's full width.
ui::Div divider(bool margins) {
  ui::Div line = ui::div().h(1).flex_shrink_0().bg(rgba(0xFFFFFF10));
  if (margins) line = std::move(line).m_x(14);
  return line;
}

ui::Div chevron() { return view::fluent_icon("\uE76C", 12, palette::kCaption); }

ui::Div external_mark() { return view::fluent_icon("\uE8A7", 12, palette::kCaption); }

// Rebuilds the whole panel from the current record and model on every frame; narrow uses the same
// threshold as page_column_width.
ui::AnyElement Settings::render(ui::Window&, ui::Context<Settings>& cx) {
  const bool narrow = panel_size.width < kNarrowBelow;
  StatusChip chip{};
  std::optional<std::string> error;
  {
    // The borrow lasts only for this block: the three flags and the error are copied out, and it
    // ends before the sidebar and page_body are built.
    auto m = model.borrow();
    chip = status_chip(m->cached_recording, m->cached_running, m->cached_phone);
    error = m->error_text;
  }
  // A page number of 5 or more shows entry 0's header and the Camera body.
  const uint8_t shown = page < kHeaders.size() ? page : 0;
  const PageHeader& header = kHeaders[shown];

  ui::Div column =
      ui::div()
          .w_full()
          .max_w(kColumnMax)
          .flex_col()
          .gap(10)
          .child(ui::div()
                     .flex_col()
                     .gap(5)
                     .mb(12)
                     .child(view::ui_text(header.title, 22, palette::kLabel).font_weight(ui::FontWeight::semibold()))
                     .child(view::ui_text(header.subtitle, 12.5f, palette::kSecondary)))
          .child(page_body(*this, cx));
  // The banner follows the body, so on a long page it comes into view only after scrolling down.
  if (error) column = std::move(column).child(error_banner(std::move(*error)));

  // These copies are for the lambdas. The first canvas callback writes the scrollbar's laid-out
  // bounds through the cell on each frame; the second paints the thumb from the page's scroll
  // handle.
  const BoundsCell track = scrollbar_track;
  const ui::ScrollHandle handle = scroll_handle;
  // absolute, with top and bottom 8 and right 4, so the scrollbar overlays the page's right edge
  // without taking width from the column; a left press runs on_scrollbar_drag.
  ui::Div scrollbar = ui::div()
                          .id("settings-scrollbar")
                          .absolute()
                          .top(8)
                          .right(4)
                          .bottom(8)
                          .w(16)
                          .rounded(9999)
                          .cursor_pointer()
                          .on_mouse_down(ui::MouseButton::Left, cx.listener(&on_scrollbar_drag))
                          .child(ui::canvas([track](const ui::Bounds& b, ui::Window&, ui::App&) { *track = b; },
                                            [handle](const ui::Bounds& b, ui::Window& w, ui::App&) {
                                              paint_scrollbar_thumb(handle, b, w);
                                            })
                                     .size_full());

  // The id includes the shown page, so each page's elements get their own global ids and state,
  // such as /studio-page:1/Microphone. items_center with the column's max width centres the
  // content on wide panels.
  ui::Div page_element = ui::div()
                             .id(ui::ElementId("studio-page", shown))
                             .flex_1()
                             .min_h(0)
                             .overflow_y_scroll()
                             .track_scroll(scroll_handle)
                             .p_x(kPagePaddingX)
                             .pt(18)
                             .pb(20)
                             .flex_col()
                             .items_center()
                             .child(std::move(column));

  // The mouse-move and left-button-up listeners sit on the whole panel rather than the scrollbar,
  // so they see the pointer anywhere over it, and on_mouse_up_out receives a release outside it.
  // The wheel listener calls refresh_settings.
  return ui::into_element(ui::div()
                              .size_full()
                              .flex_row()
                              .bg(rgba(0x10111480))
                              .font_family("Segoe UI Variable")
                              .text_color(rgb(palette::kLabel))
                              .on_mouse_move(cx.listener(&on_settings_mouse_move))
                              .on_mouse_up(ui::MouseButton::Left, cx.listener(&on_settings_mouse_up))
                              .on_mouse_up_out(ui::MouseButton::Left, cx.listener(&on_settings_mouse_up_out))
                              .on_scroll_wheel(cx.listener(&refresh_settings))
                              .child(sidebar(page, narrow, chip, sidebar_scroll, cx))
                              .child(ui::div()
                                         .relative()
                                         .flex_1()
                                         .min_w(0)
                                         .min_h(0)
                                         .flex_col()
                                         .child(std::move(scrollbar))
                                         .child(std::move(page_element))));
}

}  // namespace settings
