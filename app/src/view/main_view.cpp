// The island's root element and the main window's handlers. The tree is rebuilt on every
// render with no caching between frames; a layer whose condition fails is not built at all,
// so the resting pill costs only its compact content.
#include "app/src/view/main_view.h"

#include <algorithm>
#include <utility>

#include "app/src/view/buddy.h"
#include "app/src/view/capture_toolbar.h"
#include "app/src/view/hint.h"
#include "app/src/view/mascot.h"
#include "platform/win32/window.h"
#include "ui-surface/shared_texture.h"
#include "vcam/src/transport/frame_transport.h"

namespace view {

namespace {

// The shared frame texture's name as the UI layer takes it (UTF-8).
constexpr const char* kFrameTextureName = "Global\\Tovra.Frame.v1";

// These are the island backgrounds. `light_palette` picks the light one only when the system theme
// is followed and the window's appearance is Light.
constexpr ui::Rgba kIslandDark = ui::rgba(0x11182050);
constexpr ui::Rgba kIslandLight = ui::rgba(0x384454B0);
constexpr ui::Rgba kIslandText = ui::rgb(0xF1F3F5);
constexpr ui::Rgba kCaption = ui::rgb(0x9DA8B4);
// Fills the picture box, and stays visible wherever the Contain-fitted texture leaves space.
constexpr ui::Rgba kPreviewBackground = ui::rgba(0x080D1166);

// The body and settings layers both start this far down the island. `kBodyLeft` together with the
// body width `base_width - 24` leaves 12 px on each side.
constexpr float kBodyTop = 54;
constexpr float kBodyLeft = 12;
// The 61 px between the full body height and the preview height is the room `preview` keeps below
// the picture for the toolbar bar.
constexpr float kPreviewHeight = 225;
constexpr float kFullBodyHeight = 286;
constexpr float kToolbarBarHeight = 46;

// A null shared flag reads as false instead of being dereferenced.
bool load(const capture::SharedFlag& flag) { return flag && flag->load(); }

// Seconds since the kept mood changed, like `since_start`.
float mood_age(const shell::Tovra& tovra, base::TimePoint now) { return seconds_since(tovra.mood_changed_at, now); }

// Builds the resting pill: the mascot at 24 px and, only when a source exists, the record button,
// all faded by the compact layer's opacity. The mood's age comes from `mood_changed_at`, which
// `frame_values` moves only when the mood really changes.
ui::AnyElement compact_content(const shell::Tovra& tovra, const FrameValues& frame, float opacity,
                               const ButtonAction& action, base::TimePoint now) {
  MascotState mascot{mood_age(tovra, now), frame.since_start, tovra.previous_mood, tovra.mood,
                     frame.animations ? uint8_t{1} : uint8_t{0}};
  return ui::into_element(ui::div()
                              .absolute()
                              .inset(0)
                              .flex()
                              .flex_row()
                              .items_center()
                              .justify_center()
                              .gap(4)
                              .opacity(opacity)
                              .child(ui::div().w(24).h(24).child(mascot_canvas(mascot)))
                              .when(frame.has_source, [&](ui::Div& d) {
                                // The id switches between "record-stop" and "record" with the
                                // recording state. The press goes through the same action as every
                                // other icon button.
                                d = std::move(d).child(icon_button(frame.recording ? "record-stop" : "record", "",
                                                                   button_flags(frame), action));
                              }));
}

// The same toolbar sits in both the toolbar layout and the bar under the preview. It takes the
// button flags from the frame and the kept quality index.
ui::AnyElement toolbar(const shell::Tovra& tovra, const FrameValues& frame, const ButtonAction& action) {
  return ui::into_element(render_capture_toolbar(button_flags(frame), tovra.quality_index, action));
}

// Used when `body_kind` picks `BodyKind::ToolbarLayout`, which is the toolbar with a one-line
// caption under it. A fresh notice replaces the caption. Otherwise the caption says whether the
// camera is paused or on the desktop.
ui::AnyElement toolbar_layout(const shell::Tovra& tovra, const FrameValues& frame, const ButtonAction& action) {
  // A notice is one line, cut with "…" where the island ends.
  ui::Div caption =
      ui::div().flex().items_center().max_w(ui::relative(1)).min_w(0).gap(6).text_size(11).text_color(kCaption);
  if (frame.notice_text) {
    caption = std::move(caption).child(cut_text("notice", *frame.notice_text).accessible({.role = ui::AccessibleRole::Notice}));
  } else {
    caption =
        std::move(caption)
            .child(ui::div().font_family("Segoe Fluent Icons").text_size(10).child(frame.paused ? "\uE769" : "\uE7F4"))
            .child(frame.paused ? "Camera paused" : "Your camera is on the desktop");
  }
  return ui::into_element(ui::div()
                              .size_full()
                              .flex()
                              .flex_col()
                              .items_center()
                              .justify_center()
                              .gap(6)
                              .child(toolbar(tovra, frame, action))
                              .child(std::move(caption)));
}

// The picture sits at the top and the 46 px bar at the bottom of the same box.
ui::AnyElement preview(const shell::Tovra& tovra, const FrameValues& frame, const ButtonAction& action) {
  // The picture gives up height on a short work area; the toolbar below keeps its own.
  const float picture_height = std::min(kPreviewHeight, frame.base.body_height - (kFullBodyHeight - kPreviewHeight));
  ui::Div picture =
      ui::div().absolute().top(0).w_full().h(picture_height).rounded(18).overflow_hidden().bg(kPreviewBackground);
  // A paused source shows the gentle buddy and a caption instead of the shared frame texture. The
  // texture is fitted with Contain at the frame's own width and height.
  if (frame.paused) {
    const BuddyState buddy = moving_buddy(frame, BuddyVariant::gentle);
    picture = std::move(picture).child(ui::div()
                                           .size_full()
                                           .flex()
                                           .flex_col()
                                           .items_center()
                                           .justify_center()
                                           .gap(ui::rems(0.5f))
                                           .child(ui::div().w(104).h(104).child(buddy_canvas(buddy)))
                                           .child(ui::div().text_size(12).text_color(kCaption).child("Camera paused")));
  } else {
    picture = std::move(picture).child(
        ui::shared_texture(kFrameTextureName, vcam::kFrameWidth, vcam::kFrameHeight, 18, ui::TextureFit::Contain)
            .size_full());
  }
  ui::Div bar = ui::div()
                    .absolute()
                    .bottom(0)
                    .w_full()
                    .h(kToolbarBarHeight)
                    .flex()
                    .flex_col()
                    .items_center()
                    .justify_center()
                    .child(toolbar(tovra, frame, action));
  // The notice line goes under the toolbar in the bar's column and keeps its height. It is cut to
  // the bar's width.
  if (frame.notice_text) {
    bar = std::move(bar).child(
        cut_text("notice", *frame.notice_text)
            .accessible({.role = ui::AccessibleRole::Notice})
            .flex_shrink_0()
            .max_w(ui::relative(1))
            .text_size(10)
            .text_color(kCaption));
  }
  return ui::into_element(ui::div().size_full().child(std::move(picture)).child(std::move(bar)));
}

// The settings layer's content: the panel's own view once it renders, a plain box before.
template <typename Panel>
ui::AnyElement settings_content(const ui::Entity<Panel>& panel) {
  // Only a `Panel` type that satisfies `ui::Renderable` is turned into an element itself. Any
  // other type takes the placeholder branch, which `if constexpr` never compiles for renderable
  // panels.
  if constexpr (ui::Renderable<Panel>) {
    return ui::into_element(panel);
  } else {
    return ui::into_element(ui::div().size_full());
  }
}

}  // namespace

// `MONITOR_DEFAULTTONEAREST` makes `MonitorFromWindow` return a monitor even for a window that is
// off every screen. `rcWork` is the work area, so the size is right − left by bottom − top of that
// rectangle.
std::optional<ui::Size> monitor_work_area(ui::Window& window) {
  win32::HWND hwnd = win32::hwnd_from_native(window.native_handle());
  win32::HMONITOR monitor = win32::MonitorFromWindow(hwnd, win32::MONITOR_DEFAULTTONEAREST);
  win32::MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!win32::GetMonitorInfoW(monitor, &info)) return std::nullopt;
  return ui::Size{static_cast<float>(info.rcWork.right - info.rcWork.left),
                  static_cast<float>(info.rcWork.bottom - info.rcWork.top)};
}

// The steps run in order. First come the raw flags. Next come the derived `has_picture` and
// `starting`. Then come the sizes, which need the overlay preference and the work area, then the
// notice. The mood comes last, built from the derived values, and is the only part written back
// into the root state.
FrameValues frame_values(shell::Tovra& tovra, ui::Window& window) {
  const base::TimePoint now = tovra.clock->now();
  FrameValues f;
  const capture::CaptureController* controller = tovra.capture.get();
  // `state` is null when there is no controller or the controller has no capture state. Every
  // capture field then keeps its default.
  capture::CaptureState* state = controller ? controller->capture.get() : nullptr;

  f.has_source = tovra.status.source_label.has_value();
  f.live = tovra.status.live;
  if (controller) {
    f.paused = load(controller->paused);
    f.mirror = load(controller->mirror);
  }
  if (state) {
    f.recording = state->recording.load();
    f.recording_paused = state->recording_paused.load();
    f.photo_busy = state->photo_busy.load();
    f.recorded_time = state->clip_time.load();
    // `clip_started` is read only while recording, so it stays false otherwise.
    if (f.recording) {
      f.clip_started = state->recording_started.with([](const auto& started) { return started.has_value(); });
    }
  }
  // A paused source counts as having a picture, which is the paused buddy. `starting` is true, for
  // example, with a source that is neither paused nor live yet, or with a recording whose start
  // time has not been set.
  f.has_picture = f.live || (f.has_source && f.paused);
  f.starting = (f.has_source && !f.paused && !f.live) || (f.recording && !f.clip_started);
  f.expansion = tovra.island.expansion;
  f.width = tovra.island.current_size.width;
  f.height = tovra.island.current_size.height;
  f.light_palette = tovra.system_theme && window.appearance() == ui::Appearance::Light;
  f.since_start = seconds_since(tovra.started_at, now);
  f.pairing_card = tovra.pairing_card;
  f.settings_open = tovra.settings_open;
  f.animations = tovra.animate;
  f.scale = window.scale_factor();
  {
    // The block releases the settings model's borrow before the layout calls below.
    auto model = tovra.settings_model.borrow();
    f.overlay = model->preferences.overlay;
  }
  const std::optional<ui::Size> work_area = monitor_work_area(window);
  // An unreadable work area falls back to `kFallbackWorkArea` for the room height.
  // `panel_geometry` receives the optional itself.
  f.base = base_size(f.pairing_card, f.live, f.overlay, f.has_source,
                     island::room_height(work_area.value_or(kFallbackWorkArea).height, f.scale));
  f.panel = panel_geometry(work_area, f.scale);
  f.settings_progress =
      settings_progress(f.width, f.base.base_width, f.panel.panel_width, f.settings_open, f.expansion);
  if (state) {
    // A stored notice counts only while `notice_fresh` holds for its `set_at` against this frame's
    // `now`. An older one reads as no notice.
    f.notice_text = state->notice.with([&](const std::optional<capture::Notice>& notice) -> std::optional<std::string> {
      if (notice && notice_fresh(notice->set_at, now)) return notice->text;
      return std::nullopt;
    });
  }
  // While a picture shows, the card that carries the status is hidden: a camera that other
  // applications cannot open (its component is missing, say) is said where notices go, in
  // place of the caption that tells where the camera is.
  if (!f.notice_text && f.has_picture && !tovra.status.camera) f.notice_text = tovra.status.status_text;

  const MoodInputs mood{.status_text = tovra.status.status_text.has_value(),
                        .live = f.live,
                        .recording = f.recording,
                        .recording_paused = f.recording_paused,
                        .starting = f.starting,
                        .has_source = f.has_source,
                        .paused = f.paused,
                        .source_settling = track_source(tovra.phone_seen_at, f.has_source, now)};
  // `update_mood` works on a copy. The root state is written only when it reports a change, so
  // `mood_changed_at` keeps the time of the last real change.
  MoodState kept{tovra.mood, tovra.previous_mood, tovra.mood_changed_at};
  if (update_mood(kept, mascot_mood(mood), now)) {
    tovra.mood = kept.mood;
    tovra.previous_mood = kept.previous_mood;
    tovra.mood_changed_at = kept.changed_at;
  }
  return f;
}

ButtonFlags button_flags(const FrameValues& frame) {
  return ButtonFlags{.recording = frame.recording,
                     .recording_paused = frame.recording_paused,
                     .photo_busy = frame.photo_busy,
                     .paused = frame.paused,
                     .mirror = frame.mirror,
                     .since_start = frame.since_start,
                     .animations = frame.animations};
}

// The variant is passed as its byte value, and the animation flag as 0 or 1.
BuddyState moving_buddy(const FrameValues& frame, BuddyVariant variant) {
  return {frame.since_start, static_cast<uint8_t>(variant), frame.animations ? uint8_t{1} : uint8_t{0}};
}

// The island collapses only when it is shown and expanded. `leave_at` is cleared, and
// `stay_collapsed` keeps the next tick from opening the island again.
void hide_island(shell::Tovra& tovra) {
  tovra.settings_open = false;
  island::IslandState& island = tovra.island;
  island.pinned = false;
  if (!island.hidden && island.expanded) island.set_expanded(false);
  island.leave_at.reset();
  island.stay_collapsed = true;
}

// "hide" is handled here alone. "dismiss" is dispatched first, so the dispatcher sees it before
// the application quits.
void press_button(shell::Tovra& tovra, const char* id, ui::App& app) {
  const std::string_view action(id);
  if (action == "hide") {
    hide_island(tovra);
    return;
  }
  tovra.dispatch(action);
  if (action == "dismiss") app.quit();
}

// The closure holds only a weak handle. After the press it notifies, so the next render shows what
// changed.
ButtonAction main_button_action(const ui::Context<shell::Tovra>& cx) {
  return [weak = cx.weak_entity()](const char* id, ui::Window&, ui::App& app) {
    weak.update(app, [&](shell::Tovra& tovra, ui::Context<shell::Tovra>& cx) {
      press_button(tovra, id, app);
      cx.notify();
    });
  };
}

// Acts only in the bubble phase, so listeners inside the root get the key first. Unlike
// `hide_island`, it pins the island and expands a collapsed one.
void on_escape(shell::Tovra& tovra, const ui::KeyDownEvent& event, ui::DispatchPhase phase, ui::Window&,
               ui::Context<shell::Tovra>& cx) {
  if (phase != ui::DispatchPhase::Bubble || event.keystroke.key != "escape" || !tovra.settings_open) return;
  tovra.settings_open = false;
  island::IslandState& island = tovra.island;
  island.pinned = true;
  if (!island.hidden && !island.expanded) island.set_expanded(true);
  cx.stop_propagation();
  cx.notify();
}

// Blurs the window first, which the key path on the button does not do, then dispatches and
// notifies.
void on_card_click(shell::Tovra& tovra, const ui::ClickEvent&, ui::Window& window, ui::Context<shell::Tovra>& cx) {
  window.blur();
  tovra.dispatch("start-camera");
  cx.notify();
}

// Every branch returns true, so the close is never refused. When the window or the root state is
// already gone, it skips setting the stop flag and quitting.
std::function<bool(ui::Window&, ui::App&)> window_observer(ui::WindowHandle main_window,
                                                           ui::WeakEntity<shell::Tovra> tovra) {
  return [main_window, tovra = std::move(tovra)](ui::Window&, ui::App& app) {
    if (!app.window(main_window)) return true;
    auto entity = tovra.upgrade();
    if (!entity) return true;
    entity->update(app, [](shell::Tovra& state, ui::Context<shell::Tovra>&) {
      // The stop flag is set only when a capture controller and its stop flag both exist.
      if (state.capture && state.capture->stop) state.capture->stop->store(true);
    });
    app.quit();
    return true;
  };
}

}  // namespace view

namespace shell {

void Tovra::hover(bool hovered, ui::Window& window, ui::Context<Tovra>& cx) {
  // The window manager moving the shrinking island reports a leave while the pointer stays
  // over it; taken, it would end the hide's stay-collapsed and the next tick would open the
  // island again under the still pointer. Only a leave the cursor agrees with counts.
  if (!hovered && island::cursor_inside(island::hwnd(window)).value_or(false)) return;
  // A leave counts here when the cursor check agrees or cannot tell, since an empty result reads
  // as outside.
  island.set_hovered(hovered);
  cx.notify();
}

// `frame_values` runs first because it also updates the kept mood. `island_layers` then gives each
// layer an optional opacity, where an empty value means the layer is not built. Children are added
// in order, so the settings layer is drawn last, over the body.
ui::AnyElement Tovra::render(ui::Window& window, ui::Context<Tovra>& cx) {
  using view::FrameValues;
  const FrameValues frame = view::frame_values(*this, window);
  const view::Layers layers = view::island_layers(frame.width, frame.height, frame.expansion, frame.settings_progress);
  const view::ButtonAction action = view::main_button_action(cx);

  ui::Div root = ui::div()
                     .id("tovra-island")
                     .track_focus(settings_focus)
                     .relative()
                     .size_full()
                     .overflow_hidden()
                     .rounded(layers.corner_radius)
                     .bg(frame.light_palette ? view::kIslandLight : view::kIslandDark)
                     .text_color(view::kIslandText)
                     .font_family("Segoe UI Variable")
                     .on_key_event(cx.listener(&view::on_escape))
                     .on_hover(cx.listener([](Tovra& tovra, bool hovered, ui::Window& w, ui::Context<Tovra>& c) {
                       tovra.hover(hovered, w, c);
                     }));

  if (layers.compact) {
    root = std::move(root).child(view::compact_content(*this, frame, *layers.compact, action, clock->now()));
  }
  if (layers.header) root = std::move(root).child(view::render_island_header(frame, action, window));
  if (layers.body) {
    ui::Div body = ui::div()
                       .absolute()
                       .top(view::kBodyTop)
                       .left(view::kBodyLeft)
                       .w(frame.base.base_width - 24)
                       .h(frame.base.body_height)
                       .opacity(*layers.body);
    // `body_kind` picks exactly one body from the pairing card, the picture and the overlay
    // preference.
    switch (view::body_kind(frame.pairing_card, frame.has_picture, frame.overlay)) {
      case view::BodyKind::Card:
        body = std::move(body).child(view::render_main_card(*this, frame, cx));
        break;
      case view::BodyKind::ToolbarLayout:
        body = std::move(body).child(view::toolbar_layout(*this, frame, action));
        break;
      case view::BodyKind::Preview:
        body = std::move(body).child(view::preview(*this, frame, action));
        break;
    }
    root = std::move(root).child(std::move(body));
  }
  // The settings layer starts at the island's left edge and uses the panel's own width and height,
  // not the body's 12 px inset.
  if (layers.settings) {
    root = std::move(root).child(ui::div()
                                     .absolute()
                                     .top(view::kBodyTop)
                                     .left(0)
                                     .w(frame.panel.panel_width)
                                     .h(frame.panel.panel_height)
                                     .opacity(*layers.settings)
                                     .child(view::settings_content(settings_view)));
  }
  return ui::into_element(std::move(root));
}

}  // namespace shell
