// Input dispatch, focus, hover, scroll, tooltips and surfaces through real windows on Qt's
// offscreen platform.
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/diag.h"
#include "ui/testing/test_app.h"

namespace ui {
namespace {

using testing::FunctionView;
using testing::open_test_window;
using testing::TestWindow;

// Every window a test opens goes into windows_. TearDown closes them all, runs the shared app
// until idle so the closes are carried out, and removes any clock a test installed.
class WindowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const TestWindow& w : windows_) w.close();
    testing::app().run_until_idle();
    testing::app().set_clock(nullptr);
  }

  // Opens a test window of the given size and scale factor and keeps it for TearDown. It draws a
  // first frame before returning, so the layout that event dispatch hit-tests already exists.
  Window& open(Size size, std::function<AnyElement(Window&, Context<FunctionView>&)> build, float scale = 1) {
    windows_.push_back(open_test_window(size, scale, std::move(build)));
    Window& w = windows_.back().window();
    EXPECT_TRUE(w.draw());
    return w;
  }

  // These helpers build a single event and pass it straight to the window's dispatch, with no
  // platform event in between.
  static void move_to(Window& w, Point p) {
    MouseMoveEvent e;
    e.position = p;
    w.dispatch_mouse_move(e);
  }
  static void press(Window& w, Point p, MouseButton b = MouseButton::Left) {
    w.dispatch_mouse_down(MouseDownEvent{b, p, {}, 1});
  }
  static void release(Window& w, Point p, MouseButton b = MouseButton::Left) {
    w.dispatch_mouse_up(MouseUpEvent{b, p, {}, 1});
  }
  // held marks the key as a repeat, which listeners read back as is_held.
  static void key(Window& w, const std::string& name, bool held = false) {
    KeyDownEvent e;
    e.keystroke.key = name;
    e.is_held = held;
    w.dispatch_key_down(e);
  }

  std::vector<TestWindow> windows_;
};

// Three nested boxes: root (0,0 200x200) > middle (inset 20) > leaf (inset 20).
Div nested(std::vector<std::string>& log, const FocusHandle& leaf_focus, bool stop_in_leaf_bubble = false,
           bool stop_in_root_capture = false) {
  // keys makes a key listener that logs its element's name with the phase. It stops propagation in
  // bubble or capture when its flags ask. log is captured by reference, so it must outlive any
  // dispatch to this tree.
  auto keys = [&log](std::string name, bool stop_bubble, bool stop_capture) {
    return [&log, name, stop_bubble, stop_capture](const KeyDownEvent&, DispatchPhase phase, Window&, App& app) {
      log.push_back(name + (phase == DispatchPhase::Capture ? "-capture" : "-bubble"));
      if (phase == DispatchPhase::Bubble && stop_bubble) app.stop_propagation();
      if (phase == DispatchPhase::Capture && stop_capture) app.stop_propagation();
    };
  };
  auto down = [&log](std::string name) {
    return [&log, name](const MouseDownEvent&, Window&, App&) { log.push_back(name + "-down"); };
  };
  // In a 200 x 200 window the 20-pixel paddings put middle at 20..180 and leaf at 40..160 on both
  // axes.
  return div()
      .id("root")
      .size_full()
      .p(20)
      .on_key_event(keys("root", false, stop_in_root_capture))
      .on_mouse_down(MouseButton::Left, down("root"))
      .child(div()
                 .id("middle")
                 .size_full()
                 .p(20)
                 .on_key_event(keys("middle", false, false))
                 .on_mouse_down(MouseButton::Left, down("middle"))
                 .child(div()
                            .id("leaf")
                            .size_full()
                            .track_focus(leaf_focus)
                            .on_key_event(keys("leaf", stop_in_leaf_bubble, false))
                            .on_mouse_down(MouseButton::Left, [&log](const MouseDownEvent&, Window&, App& app) {
                              // No mouse listener here stops propagation, so a press reaches every
                              // box under it.
                              log.push_back("leaf-down");
                              (void)app;
                            })));
}

// Unlike open(), this goes through App::open_window with real options and leaves drawing to the
// event loop. The snapshot reaching the requested width of 40 shows a frame came without an
// explicit draw().
TEST_F(WindowTest, ShownWindowDrawsThroughTheEventLoopAndRepeatingTasksTick) {
  App& app = testing::app();
  auto view = app.new_entity<FunctionView>([](Context<FunctionView>&) {
    return FunctionView{[](Window&, Context<FunctionView>&) { return into_element(div().size_full().bg(rgb(0x00FF00))); }};
  });
  WindowOptions options;
  options.bounds = Bounds{{10, 10}, {40, 30}};
  options.kind = WindowKind::PopUp;
  options.stay_on_top = true;
  options.activates = false;
  options.focus = false;
  options.scale_factor = 1;
  auto handle = app.open_window(options, [&](Window&, App&) { return AnyView(view); });
  ASSERT_TRUE(handle);
  // Recorded so TearDown closes this window as well.
  windows_.push_back({*handle, view});
  Window& w = *app.window(*handle);
  EXPECT_TRUE(app.run_until([&] { return w.snapshot().width == 40; }, std::chrono::seconds(10)));
  int ticks = 0;
  Task task = app.spawn_repeating(std::chrono::milliseconds(5), [&](App& a) {
    ++ticks;
    // Each tick marks the view dirty, so the wait below also requires a frame drawn after the
    // third tick.
    view.notify(a);
    return ticks < 3;
  });
  EXPECT_TRUE(app.run_until([&] { return ticks == 3 && !w.needs_redraw(); }, std::chrono::seconds(10)));
  // Runs the loop 40 ms more, room for about eight more 5 ms periods, to show that no fourth tick
  // follows.
  app.run_until([] { return false; }, std::chrono::milliseconds(40));
  EXPECT_EQ(ticks, 3);  // the task stopped when its pass answered false
}

// With the leaf focused, the focus path is root > middle > leaf. Capture runs down it and bubble
// back up, six calls in all.
TEST_F(WindowTest, KeyEventsRunCaptureDownAndBubbleUpTheFocusPath) {
  std::vector<std::string> log;
  FocusHandle focus = testing::app().focus_handle();
  Window& w = open({200, 200}, [&](Window&, Context<FunctionView>&) { return into_element(nested(log, focus)); });
  w.focus(focus);
  // The key goes in only after a frame has been drawn with the focus set.
  ASSERT_TRUE(w.draw());
  key(w, "enter");
  EXPECT_EQ(log, (std::vector<std::string>{"root-capture", "middle-capture", "leaf-capture", "leaf-bubble",
                                           "middle-bubble", "root-bubble"}));
}

// With nothing focused only the root's listener runs, once per phase; middle and leaf are off the
// path.
TEST_F(WindowTest, WithoutFocusOnlyTheRootHearsKeys) {
  std::vector<std::string> log;
  FocusHandle focus = testing::app().focus_handle();
  Window& w = open({200, 200}, [&](Window&, Context<FunctionView>&) { return into_element(nested(log, focus)); });
  key(w, "escape");
  EXPECT_EQ(log, (std::vector<std::string>{"root-capture", "root-bubble"}));
}

// A stop in the leaf's bubble keeps middle and root from bubbling. A stop in the root's capture
// ends dispatch before any deeper capture or any bubble.
TEST_F(WindowTest, StoppedPropagationEndsDispatch) {
  struct Case {
    bool stop_leaf_bubble;
    bool stop_root_capture;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {true, false, {"root-capture", "middle-capture", "leaf-capture", "leaf-bubble"}},
      {false, true, {"root-capture"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    // Each case gets its own log, focus handle and window; earlier windows stay open until
    // TearDown.
    FocusHandle focus = testing::app().focus_handle();
    Window& w = open({200, 200}, [&](Window&, Context<FunctionView>&) {
      return into_element(nested(log, focus, c.stop_leaf_bubble, c.stop_root_capture));
    });
    w.focus(focus);
    ASSERT_TRUE(w.draw());
    key(w, "space");
    EXPECT_EQ(log, c.expected);
  }
}

// Mouse down starts at the innermost box under the point and bubbles outward. (100,100) lies in
// the leaf and gives three entries; (30,30) lies in middle's 20..40 band and gives two.
TEST_F(WindowTest, MouseDownBubblesFromTheInnermostElementAndStops) {
  std::vector<std::string> log;
  FocusHandle focus = testing::app().focus_handle();
  Window& w = open({200, 200}, [&](Window&, Context<FunctionView>&) { return into_element(nested(log, focus)); });
  press(w, {100, 100});
  EXPECT_EQ(log, (std::vector<std::string>{"leaf-down", "middle-down", "root-down"}));
  log.clear();
  press(w, {30, 30});  // inside middle, outside leaf
  EXPECT_EQ(log, (std::vector<std::string>{"middle-down", "root-down"}));
}

// Only the first enter counts: the repeats carry is_held, and tab fails the key check.
TEST_F(WindowTest, HeldKeyIsReportedSoListenersCanIgnoreRepeats) {
  int acted = 0;
  Window& w = open({100, 100}, [&](Window&, Context<FunctionView>&) {
    return into_element(div().size_full().on_key_down([&](const KeyDownEvent& e, Window&, App&) {
      if (!e.is_held && e.keystroke.key == "enter") ++acted;
    }));
  });
  key(w, "enter");
  key(w, "enter", true);
  key(w, "enter", true);
  key(w, "tab");
  EXPECT_EQ(acted, 1);
}

// The two buttons sit in a row, each 50 x 50: a at x 0..50 and b at 50..100. The root tracks
// root_focus, but its only listeners are on the buttons.
TEST_F(WindowTest, PressFocusesTheInnermostFocusableElement) {
  FocusHandle root_focus = testing::app().focus_handle();
  std::vector<std::string> keys_heard;
  Window& w = open({200, 100}, [&](Window&, Context<FunctionView>&) {
    auto button = [&](const char* id) {
      return div().id(id).w(50).h(50).focusable().on_key_down(
          [&keys_heard, id](const KeyDownEvent&, Window&, App&) { keys_heard.push_back(id); });
    };
    return into_element(
        div().id("root").size_full().flex().flex_row().track_focus(root_focus).child(button("a")).child(button("b")));
  });
  // A press and release on b focus it, so the first x reaches only b's listener.
  press(w, {75, 25});  // on "b"
  release(w, {75, 25});
  ASSERT_TRUE(w.draw());
  key(w, "x");
  // Only the root lies under this point, so focus moves to root_focus and the second x is heard by
  // no listener.
  press(w, {150, 75});  // on the root only
  release(w, {150, 75});
  ASSERT_TRUE(w.draw());
  EXPECT_TRUE(root_focus.is_focused(w));
  key(w, "x");
  EXPECT_EQ(keys_heard, (std::vector<std::string>{"b"}));
  // A focusable element keeps its focus handle under its id across renders.
  press(w, {25, 25});
  ASSERT_TRUE(w.draw());
  auto focused = w.focused();
  ASSERT_TRUE(w.draw());
  EXPECT_EQ(w.focused(), focused);
  key(w, "y");
  EXPECT_EQ(keys_heard, (std::vector<std::string>{"b", "a"}));
}

// The listener blurs during a press on a focusable element. Afterwards nothing is focused, so
// focusing on press does not override the blur.
TEST_F(WindowTest, ListenerThatBlursKeepsNoFocusAfterPress) {
  Window& w = open({100, 100}, [&](Window&, Context<FunctionView>&) {
    return into_element(div().id("slider").size_full().focusable().on_mouse_down(
        MouseButton::Left, [](const MouseDownEvent&, Window& w, App&) { w.blur(); }));
  });
  press(w, {50, 50});
  EXPECT_FALSE(w.focused().has_value());
}

// on_hover gets a new closure each render, yet moves within the island over three frames report
// entering once, and leaving reports once. At least five renders, one in open and four here,
// confirm the element was rebuilt each frame.
TEST_F(WindowTest, HoverListenerStateIsKeptByIdAcrossRenders) {
  std::vector<bool> events;
  int renders = 0;
  Window& w = open({200, 100}, [&](Window&, Context<FunctionView>&) {
    ++renders;
    return into_element(div().size_full().child(div().id("island").w(100).h(100).on_hover(
        [&](bool hovered, Window&, App&) { events.push_back(hovered); })));
  });
  move_to(w, {50, 50});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(w.draw());
    move_to(w, {50 + static_cast<float>(i), 50});
  }
  move_to(w, {150, 50});
  ASSERT_TRUE(w.draw());
  move_to(w, {160, 50});
  EXPECT_EQ(events, (std::vector<bool>{true, false}));
  EXPECT_GE(renders, 5);
}

// Leaving the window ends the hover of the element under the pointer.
TEST_F(WindowTest, MouseLeavingTheWindowEndsHover) {
  std::vector<bool> events;
  Window& w = open({100, 100}, [&](Window&, Context<FunctionView>&) {
    return into_element(
        div().id("island").size_full().on_hover([&](bool hovered, Window&, App&) { events.push_back(hovered); }));
  });
  move_to(w, {50, 50});
  w.dispatch_mouse_exited();
  EXPECT_EQ(events, (std::vector<bool>{true, false}));
}

// The panel spans x 0..100. A left release inside fires on_mouse_up, and one at x 150 fires
// on_mouse_up_out. A right release outside leaves the outside listener alone, as it was registered
// for the left button.
TEST_F(WindowTest, MouseUpOutsideReachesOnlyTheOutsideListener) {
  int up_in = 0;
  int up_out = 0;
  Window& w = open({200, 100}, [&](Window&, Context<FunctionView>&) {
    return into_element(div().size_full().child(
        div()
            .id("panel")
            .w(100)
            .h(100)
            .on_mouse_up(MouseButton::Left, [&](const MouseUpEvent&, Window&, App&) { ++up_in; })
            .on_mouse_up_out(MouseButton::Left, [&](const MouseUpEvent&, Window&, App&) { ++up_out; })));
  });
  release(w, {50, 50});
  EXPECT_EQ(up_in, 1);
  EXPECT_EQ(up_out, 0);
  release(w, {150, 50});
  EXPECT_EQ(up_in, 1);
  EXPECT_EQ(up_out, 1);
  release(w, {150, 50}, MouseButton::Right);
  EXPECT_EQ(up_out, 1);
}

// A click needs press and release inside the same button (x 0..100), not at the same point: 50
// then 60 clicks. Press inside and release outside, or the reverse, do not.
TEST_F(WindowTest, ClickNeedsPressAndReleaseOnTheSameElement) {
  int clicks = 0;
  Window& w = open({200, 100}, [&](Window&, Context<FunctionView>&) {
    return into_element(div().size_full().flex().child(
        div().id("button").w(100).h(100).on_click([&](const ClickEvent&, Window&, App&) { ++clicks; })));
  });
  press(w, {50, 50});
  release(w, {60, 50});
  EXPECT_EQ(clicks, 1);
  press(w, {50, 50});
  release(w, {150, 50});
  EXPECT_EQ(clicks, 1);
  press(w, {150, 50});
  release(w, {50, 50});
  EXPECT_EQ(clicks, 1);
}

// centre reads the pixel at (50,50). Snapshots store four bytes a pixel, red first, as the
// expected colour of the plain background shows.
TEST_F(WindowTest, HoverAndActiveStylesRepaint) {
  Window& w = open({100, 100}, [&](Window&, Context<FunctionView>&) {
    return into_element(div()
                            .id("button")
                            .size_full()
                            .bg(rgb(0x000080))
                            .hover([](StyleBuilder& s) { s.bg(rgb(0x008000)); })
                            .active([](StyleBuilder& s) { s.bg(rgb(0x800000)); }));
  });
  auto centre = [&] {
    ImageData img = w.snapshot();
    size_t i = (static_cast<size_t>(50) * img.width + 50) * 4;
    return std::vector<int>{img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]};
  };
  EXPECT_EQ(centre(), (std::vector<int>{0, 0, 128}));
  move_to(w, {50, 50});
  // Moving onto the element marks the window for redraw, as its hover style now applies.
  EXPECT_TRUE(w.needs_redraw());
  ASSERT_TRUE(w.draw());
  EXPECT_EQ(centre(), (std::vector<int>{0, 128, 0}));
  // While pressed, the active style wins over hover. After release it returns to hover, because
  // the pointer is still over the element.
  press(w, {50, 50});
  ASSERT_TRUE(w.draw());
  EXPECT_EQ(centre(), (std::vector<int>{128, 0, 0}));
  release(w, {50, 50});
  ASSERT_TRUE(w.draw());
  EXPECT_EQ(centre(), (std::vector<int>{0, 128, 0}));
}

// The page is 100 high and holds the 100-high list plus a 50-high block, so it can scroll 50. The
// list holds 160 within 100, so it can scroll 60. Offsets go negative as content moves up.
TEST_F(WindowTest, WheelScrollsTheInnermostContainerWithinItsExtent) {
  ScrollHandle inner;
  ScrollHandle outer;
  int wheel_seen_by_ancestor = 0;
  Window& w = open({100, 100}, [&](Window&, Context<FunctionView>&) {
    return into_element(
        div()
            .id("page")
            .size_full()
            .flex()
            .flex_col()
            .overflow_y_scroll()
            .track_scroll(outer)
            .on_scroll_wheel([&](const ScrollWheelEvent&, Window&, App&) { ++wheel_seen_by_ancestor; })
            .child(div()
                       .id("list")
                       .h(100)
                       .flex_shrink_0()
                       .flex()
                       .flex_col()
                       .overflow_y_scroll()
                       .track_scroll(inner)
                       .child(div().h(160).flex_shrink_0()))
            .child(div().h(50).flex_shrink_0()));
  });
  EXPECT_EQ(inner.max_offset().height, 60);
  EXPECT_EQ(outer.max_offset().height, 50);
  ScrollWheelEvent wheel;
  wheel.position = {50, 50};
  wheel.delta = {ScrollDelta::Unit::Pixels, {0, -40}};
  // A 40-pixel turn over the list scrolls the list, not the page, though the page's own wheel
  // listener still hears the event once.
  w.dispatch_scroll_wheel(wheel);
  EXPECT_EQ(inner.offset().y, -40);
  EXPECT_EQ(outer.offset().y, 0);
  EXPECT_EQ(wheel_seen_by_ancestor, 1);
  w.dispatch_scroll_wheel(wheel);
  EXPECT_EQ(inner.offset().y, -60);  // clamped at the end
  // Only after a frame drawn with the list at its end does the next turn pass on to the page.
  ASSERT_TRUE(w.draw());
  // The inner list is at its end, so the page takes the next turn.
  w.dispatch_scroll_wheel(wheel);
  EXPECT_EQ(outer.offset().y, -40);
  // Lines scroll by the line height.
  inner.set_offset({0, 0});
  ASSERT_TRUE(w.draw());
  wheel.position = {50, 20};
  // At (50,20), still inside the list, one line down scrolls it 20 pixels.
  wheel.delta = {ScrollDelta::Unit::Lines, {0, -1}};
  w.dispatch_scroll_wheel(wheel);
  EXPECT_EQ(inner.offset().y, -20);
}

// The ManualClock makes the tooltip delay exact: at 499 ms nothing is built, and at 500 ms the
// view is built once.
TEST_F(WindowTest, TooltipShowsAfterTheDelayAndHidesOnLeave) {
  base::ManualClock clock;
  testing::app().set_clock(&clock);
  int built = 0;
  auto hint = testing::app().new_entity<FunctionView>([](Context<FunctionView>&) {
    return FunctionView{[](Window&, Context<FunctionView>&) {
      return into_element(div().w(40).h(20).bg(rgb(0xFF0000)));
    }};
  });
  Window& w = open({200, 100}, [&](Window&, Context<FunctionView>&) {
    return into_element(div().size_full().child(div().id("button").w(50).h(50).tooltip([&](Window&, App&) {
      ++built;
      return AnyView(hint);
    })));
  });
  auto red_at = [&](int x, int y) {
    ImageData img = w.snapshot();
    size_t i = (static_cast<size_t>(y) * img.width + x) * 4;
    return img.pixels[i] == 255 && img.pixels[i + 1] == 0;
  };
  move_to(w, {10, 10});
  ASSERT_TRUE(w.draw());
  EXPECT_EQ(built, 0);
  clock.advance(std::chrono::milliseconds(499));
  ASSERT_TRUE(w.draw());
  EXPECT_EQ(built, 0);
  clock.advance(std::chrono::milliseconds(1));
  // Two draws after the delay, and still only one build of the tooltip's view.
  ASSERT_TRUE(w.draw());
  ASSERT_TRUE(w.draw());
  EXPECT_EQ(built, 1);  // one view for as long as the tooltip stays open
  EXPECT_TRUE(red_at(20, 40));  // below and at the pointer
  // At x 120 the pointer has left the button (0..50), so the tooltip closes.
  move_to(w, {120, 10});
  ASSERT_TRUE(w.draw());
  EXPECT_FALSE(red_at(20, 40));
}

// Where an open tooltip lies (its 40 x 20 red box): under the pointer but 8 px inside the
// window's edges, or beside its element for a rail's item.
TEST_F(WindowTest, TooltipKeepsAMarginFromTheEdgeAndOpensBesideARailItem) {
  // The expected corners follow from the 200 x 100 window, the 8-pixel margin and the 40 x 20 box.
  // At the right edge, 200 - 8 - 40 = 152. With the pointer at y 95 the box moves above it to 55.
  // Beside an item at (0,20) of 50 x 50, it starts at 50 + 8 = 58 and at 45 - 10 = 35, centred on
  // the item.
  struct Case {
    const char* name;
    bool beside;
    Point element;
    Point pointer;
    Point want;  // the box's top left
  };
  const Case cases[] = {
      {"left edge", false, {0, 0}, {2, 10}, {8, 30}},
      {"right edge", false, {150, 0}, {198, 10}, {152, 30}},
      {"bottom edge: above the pointer", false, {0, 50}, {20, 95}, {20, 55}},
      {"beside a rail item", true, {0, 20}, {20, 40}, {58, 35}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    testing::app().set_clock(&clock);
    auto hint = testing::app().new_entity<FunctionView>([](Context<FunctionView>&) {
      return FunctionView{[](Window&, Context<FunctionView>&) {
        return into_element(div().w(40).h(20).bg(rgb(0xFF0000)));
      }};
    });
    Window& w = open({200, 100}, [&](Window&, Context<FunctionView>&) {
      Div item = div().id("item").absolute().left(c.element.x).top(c.element.y).w(50).h(50);
      TooltipBuilder builder = [&](Window&, App&) { return AnyView(hint); };
      item = c.beside ? std::move(item).tooltip_beside(builder) : std::move(item).tooltip(builder);
      return into_element(div().size_full().relative().child(std::move(item)));
    });
    move_to(w, c.pointer);
    ASSERT_TRUE(w.draw());
    clock.advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(w.draw());
    ASSERT_TRUE(w.draw());
    const ImageData img = w.snapshot();
    // Starting from the window's size, left and top end as the least x and y of any pure red
    // pixel.
    int left = img.width, top = img.height;
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) {
        const size_t i = (static_cast<size_t>(y) * img.width + x) * 4;
        if (img.pixels[i] == 255 && img.pixels[i + 1] == 0 && img.pixels[i + 2] == 0) {
          left = std::min(left, x);
          top = std::min(top, y);
        }
      }
    }
    EXPECT_EQ(left, static_cast<int>(c.want.x));
    EXPECT_EQ(top, static_cast<int>(c.want.y));
    // Each case's ManualClock dies at the end of its iteration, so it is uninstalled here rather
    // than left to TearDown.
    testing::app().set_clock(nullptr);
  }
}

// cursor_pointer gives PointingHand, and the window's cursor follows whichever box the last move
// landed in.
TEST_F(WindowTest, CursorFollowsTheHoveredElement) {
  Window& w = open({200, 100}, [&](Window&, Context<FunctionView>&) {
    return into_element(div().size_full().flex().child(div().w(100).h(100).cursor_pointer()).child(
        div().w(100).h(100).cursor(CursorStyle::ResizeLeftRight)));
  });
  move_to(w, {50, 50});
  EXPECT_EQ(w.cursor_style(), CursorStyle::PointingHand);
  move_to(w, {150, 50});
  EXPECT_EQ(w.cursor_style(), CursorStyle::ResizeLeftRight);
}

// cx.listener wraps the click handler so it receives the Counter and its Context. notify marks the
// view changed.
struct Counter {
  int n = 0;
  AnyElement render(Window&, Context<Counter>& cx) {
    return into_element(div().id("inc").size_full().child(std::to_string(n)).on_click(
        cx.listener([](Counter& c, const ClickEvent&, Window&, Context<Counter>& cx) {
          ++c.n;
          cx.notify();
        })));
  }
};

// The window here is hidden and its root view is the Counter entity. windows_ records it with a
// new, empty FunctionView entity so TearDown closes it.
TEST_F(WindowTest, ListenerUpdatesItsViewAndNotifyAsksForAFrame) {
  App& app = testing::app();
  auto counter = app.new_entity<Counter>([](Context<Counter>&) { return Counter{}; });
  WindowOptions options;
  options.bounds = Bounds{{0, 0}, {100, 100}};
  options.show = false;
  options.scale_factor = 1;
  auto handle = app.open_window(options, [&](Window&, App&) { return AnyView(counter); });
  ASSERT_TRUE(handle);
  windows_.push_back({*handle, app.new_entity<FunctionView>([](Context<FunctionView>&) { return FunctionView{}; })});
  Window& w = *app.window(*handle);
  ASSERT_TRUE(w.draw());
  // After a draw nothing is pending; the click then changes the state, and its notify asks for a
  // new frame.
  EXPECT_FALSE(w.needs_redraw());
  press(w, {50, 50});
  release(w, {50, 50});
  EXPECT_EQ(counter.read(app).n, 1);
  EXPECT_TRUE(w.needs_redraw());
}

// The listener is made while the entity lives. After the only Entity handle is reset, the weak
// handle no longer upgrades. Calling the listener then does nothing, and update on the weak handle
// returns false.
TEST_F(WindowTest, ListenerOfADroppedViewDoesNothing) {
  App& app = testing::app();
  std::optional<Entity<Counter>> counter = app.new_entity<Counter>([](Context<Counter>&) { return Counter{}; });
  WeakEntity<Counter> weak = counter->downgrade();
  std::function<void(const ClickEvent&, Window&, App&)> listener;
  counter->update(app, [&](Counter&, Context<Counter>& cx) {
    listener = cx.listener([](Counter& c, const ClickEvent&, Window&, Context<Counter>&) { ++c.n; });
  });
  counter.reset();
  EXPECT_FALSE(weak.upgrade().has_value());
  Window& w = open({10, 10}, [&](Window&, Context<FunctionView>&) { return into_element(div()); });
  listener(ClickEvent{}, w, app);  // no crash, no effect
  EXPECT_FALSE(weak.update(app, [](Counter&, Context<Counter>&) {}));
}

// Each close request asks the handler, and run_until_idle lets the request be handled. While
// refused the window stays; once allowed, app.window(handle) returns null.
TEST_F(WindowTest, CloseRequestAsksTheHandler) {
  Window& w = open({50, 50}, [&](Window&, Context<FunctionView>&) { return into_element(div()); });
  WindowHandle handle = w.handle();
  int asked = 0;
  bool allow = false;
  w.on_should_close([&](Window&, App&) {
    ++asked;
    return allow;
  });
  w.request_close();
  testing::app().run_until_idle();
  ASSERT_NE(testing::app().window(handle), nullptr);
  allow = true;
  testing::app().window(handle)->request_close();
  testing::app().run_until_idle();
  EXPECT_EQ(testing::app().window(handle), nullptr);
  EXPECT_EQ(asked, 2);
}

// A leaf that inserts one surface, as ui-surface's element does.
class SurfaceElement final : public Element {
 public:
  explicit SurfaceElement(std::string name) : name_(std::move(name)) {}
  // Asks for a layout node 100% of the parent's width and height, with no children.
  layout::NodeId request_layout(Window& window, App&) override {
    Style s = Style::resolve(StyleRefinement{.width = relative(1), .height = relative(1)}, window.rem_size());
    return window.request_layout(s.layout, {});
  }
  // Inserts one surface in device pixels: bounds and clip are scaled by the window's scale factor,
  // and so is the 18-pixel corner radius. Opacity is the element opacity in force while painting.
  void paint(const Bounds& bounds, Window& window, App&) override {
    const float s = window.scale_factor();
    SharedTextureSurface surface;
    surface.name = name_;
    surface.bounds = bounds.scale(s);
    surface.content_mask = window.content_mask().scale(s);
    surface.corner_radii = Corners<float>::all(18 * s);
    surface.opacity = window.element_opacity();
    window.insert_surface(std::move(surface));
  }

 private:
  std::string name_;
};

// At scale 1.5 the 100 x 100 box becomes 150 x 150 device pixels and the 18-pixel radius becomes
// 27. The two nested 0.5 opacities multiply to 0.25. The drawer records each surface and paints a
// 4 x 4 blue sprite over its bounds.
TEST_F(WindowTest, SurfacesReachTheDrawerInDevicePixelsWithOpacityAndClip) {
  std::vector<SharedTextureSurface> seen;
  testing::app().set_surface_drawer([&](SurfaceDrawContext& cx, std::span<const SharedTextureSurface> run) {
    for (const SharedTextureSurface& s : run) {
      seen.push_back(s);
      // 4 x 4 pixels of 4 bytes each, so each row is 16 bytes.
      std::vector<uint8_t> blue(4 * 4 * 4, 0);
      for (size_t i = 0; i < blue.size(); i += 4) {
        blue[i] = 255;  // B of BGRA
        blue[i + 3] = 255;
      }
      PolychromeSpritePrimitive sprite;
      sprite.corner_mode = 1;
      sprite.bounds = s.bounds;
      sprite.content_mask = s.content_mask;
      sprite.corner_radii = s.corner_radii;
      sprite.opacity = s.opacity;
      cx.draw_polychrome_sprite(sprite, ImageView{blue.data(), 4, 4, 16, ImageView::Format::Bgra8});
    }
    return base::Result<void>{};
  });
  Window& w = open(
      {200, 100},
      [&](Window&, Context<FunctionView>&) {
        return into_element(div().size_full().opacity(0.5f).child(
            div().w(100).h(100).opacity(0.5f).overflow_hidden().child(SurfaceElement("Global\\Tovra.Frame.v1"))));
      },
      1.5f);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "Global\\Tovra.Frame.v1");
  EXPECT_EQ(seen[0].bounds, (Bounds{{0, 0}, {150, 150}}));
  EXPECT_EQ(seen[0].content_mask, (Bounds{{0, 0}, {150, 150}}));
  EXPECT_FLOAT_EQ(seen[0].corner_radii.top_left, 27);
  EXPECT_FLOAT_EQ(seen[0].opacity, 0.25f);
  ImageData img = w.snapshot();
  size_t centre = (static_cast<size_t>(75) * img.width + 75) * 4;
  EXPECT_NEAR(img.pixels[centre + 2], 255 / 4, 2);  // blue at a quarter of its alpha over black
  size_t corner = (static_cast<size_t>(1) * img.width + 1) * 4;
  EXPECT_LT(img.pixels[corner + 2], 10);  // cut away by the rounded clip corner
  testing::app().set_surface_drawer(nullptr);
}

// When the surface drawer fails, draw() returns an error counting the surfaces, and the drawer's
// own message reaches the diagnostics. The window keeps the last good frame, with green rather
// than the new render's red.
TEST_F(WindowTest, FailedSurfaceDrawingKeepsThePreviousFrame) {
  bool fail = false;
  testing::app().set_surface_drawer([&](SurfaceDrawContext&, std::span<const SharedTextureSurface>) {
    if (fail) return base::Result<void>(base::fail("device has no shared-resource interface (0x80004002)"));
    return base::Result<void>{};
  });
  Rgba colour = rgb(0x00FF00);
  Window& w = open({50, 50}, [&](Window&, Context<FunctionView>&) {
    return into_element(div().size_full().bg(colour).child(SurfaceElement("x")));
  });
  fail = true;
  colour = rgb(0xFF0000);
  w.refresh();
  // Created before the failing draw, so the diagnostic the draw emits is captured.
  base::DiagnosticCapture capture;
  auto drawn = w.draw();
  ASSERT_FALSE(drawn);
  EXPECT_NE(fmt::format("{:#}", drawn.error()).find("1 surfaces"), std::string::npos);
  EXPECT_TRUE(capture.contains("0x80004002"));
  ImageData img = w.snapshot();
  EXPECT_EQ(img.pixels[1], 255);  // still the green frame
  EXPECT_EQ(img.pixels[0], 0);
  testing::app().set_surface_drawer(nullptr);
}

// The surface's box starts at x 150, wholly outside the 100-wide clipping parent, so the drawer is
// never called.
TEST_F(WindowTest, SurfaceOutsideItsClipIsDropped) {
  int drawn = 0;
  testing::app().set_surface_drawer([&](SurfaceDrawContext&, std::span<const SharedTextureSurface> run) {
    drawn += static_cast<int>(run.size());
    return base::Result<void>{};
  });
  open({100, 100}, [&](Window&, Context<FunctionView>&) {
    return into_element(div().size_full().relative().overflow_hidden().child(
        div().absolute().left(150).top(0).w(40).h(40).child(SurfaceElement("x"))));
  });
  EXPECT_EQ(drawn, 0);
  testing::app().set_surface_drawer(nullptr);
}

// The asset source answers an unknown path with an empty optional, not an error; the known path
// returns an SVG filled with currentColor.
TEST_F(WindowTest, SvgIsLoadedFromTheAssetSourceAndTintedWithTheTextColour) {
  struct Assets final : AssetSource {
    base::Result<std::optional<AssetBytes>> load(std::string_view path) const override {
      if (path != "square") return std::optional<AssetBytes>();
      static const char kSvg[] =
          R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" )"
          R"(stroke="currentColor" stroke-width="2"><rect x="0" y="0" width="24" height="24" fill="currentColor"/></svg>)";
      return std::optional<AssetBytes>(AssetBytes{kSvg, nullptr});
    }
    base::Result<std::vector<std::string>> list(std::string_view) const override {
      return std::vector<std::string>{};
    }
  };
  testing::app().set_asset_source(std::make_shared<Assets>());
  base::DiagnosticCapture capture;
  Window& w = open({40, 20}, [&](Window&, Context<FunctionView>&) {
    // The first icon covers x 0..20 and takes the text colour, so pixel (10,10) has red 255 and
    // green near 128. The second path is unknown and is named in the diagnostics.
    return into_element(div().size_full().flex().child(svg().path("square").size(20).text_color(rgb(0xFF8000)))
                            .child(svg().path("missing").size(20)));
  });
  ImageData img = w.snapshot();
  size_t i = (static_cast<size_t>(10) * img.width + 10) * 4;
  EXPECT_EQ(img.pixels[i], 255);
  EXPECT_NEAR(img.pixels[i + 1], 128, 2);
  EXPECT_TRUE(capture.contains("missing"));
  testing::app().set_asset_source(nullptr);
}

// Each case makes one change, then renders twice and counts the frames presented. An unchanged
// scene presents none, and a change presents once. A scene with a surface presents on both
// renders, so the drawer runs twice, both times in the last case.
TEST_F(WindowTest, AFrameIsDrawnOnlyWhenWhatItShowsChanged) {
  int surfaces = 0;
  testing::app().set_surface_drawer([&](SurfaceDrawContext&, std::span<const SharedTextureSurface>) {
    ++surfaces;
    return base::Result<void>{};
  });
  Rgba colour = rgb(0x00FF00);
  bool with_surface = false;
  Window& w = open({50, 50}, [&](Window&, Context<FunctionView>&) {
    if (with_surface) return into_element(div().size_full().bg(colour).child(SurfaceElement("x")));
    return into_element(div().size_full().bg(colour));
  });
  ASSERT_EQ(w.presented_frames(), 1u);
  struct Case {
    const char* what;
    std::function<void()> change;
    uint64_t drawn;  // frames drawn by two renders after the change
  };
  const Case cases[] = {
      {"nothing changed", [] {}, 0},
      {"a colour changed", [&] { colour = rgb(0xFF0000); }, 1},
      {"the window was invalidated", [&] { w.invalidate(); }, 1},
      {"the size changed", [&] { w.set_bounds(Bounds{w.bounds().origin, {60, 50}}); }, 1},
      {"a surface shows a picture that may change", [&] { with_surface = true; }, 2},
  };
  for (const Case& c : cases) {
    c.change();
    const uint64_t before = w.presented_frames();
    for (int i = 0; i < 2; ++i) {
      // refresh asks for a new render; whether draw then presents a frame is what each case
      // counts.
      w.refresh();
      ASSERT_TRUE(w.draw()) << c.what;
    }
    EXPECT_EQ(w.presented_frames() - before, c.drawn) << c.what;
  }
  EXPECT_EQ(surfaces, 2);
  ImageData img = w.snapshot();
  EXPECT_EQ(img.width, 60);
  // The width of 60 and the red come from the size and colour cases before.
  EXPECT_EQ(img.pixels[0], 255);  // the red frame
  testing::app().set_surface_drawer(nullptr);
}

// A frame that changes a small part of the window draws only that part again, and the window
// then shows what a whole frame of the same scene shows, pixel for pixel: through a shadow,
// text, an opacity layer and a rounded clip whose corner the moving square enters.
TEST_F(WindowTest, AFrameDrawsOnlyWhatChangedAndShowsWhatAWholeFrameWould) {
  // Fractional position and size, and the 1.5 scale below, make the square cover pixels partly.
  // The partial redraw must therefore match the whole frame's edge blending too.
  Point at{30.3f, 20.1f};
  Rgba colour = rgb(0xFFE76B);
  auto build = [&](Window&, Context<FunctionView>&) {
    auto square = canvas([](const Bounds&, Window&, App&) {},
                         [&](const Bounds& b, Window& w, App&) {
                           w.paint_quad(PaintQuad{{b.origin + at, {9.6f, 7.3f}}, Corners<float>::all(3.2f), colour, {}, {}});
                         });
    return into_element(div().size_full().bg(rgb(0x20242A)).p(6).child(
        div()
            .size_full()
            .rounded(14)
            .overflow_hidden()
            .opacity(0.8f)
            .bg(white())
            .shadow({{rgba(0x00000060), {0, 4}, 8, 0}})
            .child(div().text_size(14).text_color(rgb(0x15160F)).child("Tovra moves"))
            .child(div().absolute().inset(px(0)).child(std::move(square).size_full()))));
  };
  // at and colour are reset for each scale, since the cases change them and build reads them by
  // reference.
  for (const float scale : {1.0f, 1.5f}) {
    at = {30.3f, 20.1f};
    colour = rgb(0xFFE76B);
    Window& w = open({120, 80}, build, scale);
    struct Case {
      const char* what;
      std::function<void()> change;
    };
    const Case cases[] = {
        {"moved a third of a pixel", [&] { at.x += 0.33f; }},
        {"moved down and left", [&] { at = at + Point{-1.7f, 0.45f}; }},
        {"another colour", [&] { colour = rgb(0xFF8C8C); }},
        {"into the clip's rounded corner", [&] { at = {-2.6f, -1.4f}; }},
        {"out of it again, past the text", [&] { at = {40.2f, 3.7f}; }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << " at scale " << scale);
      c.change();
      const uint64_t before = w.presented_frames();
      w.refresh();
      ASSERT_TRUE(w.draw());
      // Each change presents exactly one frame.
      EXPECT_EQ(w.presented_frames() - before, 1u);
      // A fresh window with the same build renders the current state from scratch, and the partly
      // redrawn window must equal it byte for byte. Each of these windows stays open until
      // TearDown.
      Window& whole = open({120, 80}, build, scale);
      const ImageData shown = w.snapshot();
      const ImageData expected = whole.snapshot();
      ASSERT_EQ(shown.width, expected.width);
      ASSERT_EQ(shown.height, expected.height);
      size_t differing = 0;
      for (size_t i = 0; i < shown.pixels.size(); ++i) differing += shown.pixels[i] != expected.pixels[i];
      EXPECT_EQ(differing, 0u);
    }
  }
}

TEST_F(WindowTest, AHiddenWindowIsDrawnOnlyOnceShown) {
  App& app = testing::app();
  Window& w = open({40, 20}, [](Window&, Context<FunctionView>&) { return into_element(div().size_full()); });
  const uint64_t drawn = w.presented_frames();
  w.refresh();
  // Runs the event loop for 50 ms with a condition that never holds.
  app.run_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_TRUE(w.needs_redraw()) << "no frame for a window nobody sees";
  EXPECT_EQ(w.presented_frames(), drawn);
  w.show(false);
  EXPECT_TRUE(app.run_until([&] { return !w.needs_redraw(); }, std::chrono::seconds(10)));
}

// The wait sleeps between events, yet sees a condition that another thread changes.
TEST_F(WindowTest, RunUntilSleepsAndSeesAConditionSetElsewhere) {
  App& app = testing::app();
  // CLOCK_THREAD_CPUTIME_ID counts only this thread's CPU time. A 300 ms wait that used under 100
  // ms of it was sleeping, not spinning.
  auto thread_cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto cpu_before = thread_cpu();
  EXPECT_FALSE(app.run_until([] { return false; }, std::chrono::milliseconds(300)));
  EXPECT_LT(thread_cpu() - cpu_before, std::chrono::milliseconds(100));

  std::atomic<bool> done{false};
  // The only change is an atomic set by another thread after 20 ms; run_until must still see it
  // and return true.
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done = true;
  });
  EXPECT_TRUE(app.run_until([&] { return done.load(); }, std::chrono::seconds(10)));
  other.join();
}

// Qt's own quit first asks every window to close, and ours answer through their close
// handler instead, which would keep the loop running.
TEST_F(WindowTest, QuitEndsTheEventLoopWhileAWindowIsOpen) {
  Window& w = open({40, 20}, [](Window&, Context<FunctionView>&) { return into_element(div().size_full()); });
  w.show(false);
  // These flags live in shared_ptrs captured by value, because the 20-second guard task may still
  // be pending after this test's locals are gone.
  auto ended = std::make_shared<bool>(false);
  auto guard_fired = std::make_shared<bool>(false);
  // Asks the app to quit 10 ms into the run.
  testing::app().schedule(std::chrono::milliseconds(10), [](App& a) { a.quit(); });
  // Keeps a broken quit from hanging the test.
  testing::app().schedule(std::chrono::seconds(20), [ended, guard_fired](App&) {
    if (*ended) return;
    *guard_fired = true;
    // Ends the loop with 1, which the check on run's result would report.
    QCoreApplication::exit(1);
  });
  // run returns 0 when the scheduled quit ends the loop; only the guard would make it 1.
  EXPECT_EQ(testing::app().run(nullptr), 0);
  *ended = true;
  EXPECT_FALSE(*guard_fired);
  EXPECT_EQ(testing::app().windows().size(), 1u) << "quitting closes no window";
}

}  // namespace
}  // namespace ui
