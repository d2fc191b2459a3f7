// One frame of the view kit's pieces as the expanded island shows them, rebuilt, laid out,
// painted and drawn offscreen at scale 1.5 as on every 16 ms tick; and an empty frame of the
// same window, the cost every frame pays whatever it shows.
#include <benchmark/benchmark.h>

#include <string>

#include "app/src/view/buddy.h"
#include "app/src/view/capture_toolbar.h"
#include "app/src/view/icon_button.h"
#include "app/src/view/icons.h"
#include "app/src/view/kit_testing.h"
#include "app/src/view/mascot.h"
#include "app/src/view/qr_paint.h"
#include "ui/testing/bench_main.h"
#include "ui/testing/test_app.h"

namespace {

using namespace ui;

// The scale every window here is opened at. It is also passed to encode_qr and qr_side, so the
// code's pixel size matches the card.
constexpr float kScale = 1.5f;

// The longest pairing address: the largest code the card shows.
view::QrPaintState pairing_code() {
  // The host, port, token and pin take their widest values, so this address encodes to the most
  // modules the card shows.
  return view::testing::encode_qr("tovra://pair?v=1&host=255.255.255.255&port=65535&token=" + std::string(64, 'f') +
                                      "&pin=" + std::string(64, '0'),
                                  kScale);
}

// Rebuilt on every frame: a header of the buddy and three icon buttons, a row with the QR card
// beside two small animated canvases, and the capture toolbar. t drives each animation.
AnyElement pieces(const view::QrPaintState& code, float t) {
  // The action does nothing, so only building, layout and painting are measured.
  const view::ButtonAction action = [](const char*, Window&, App&) {};
  const view::ButtonFlags flags{.recording = true, .photo_busy = true, .since_start = t, .animations = true};
  Div header = div().flex().flex_row().items_center().gap(4).child(
      div().size(34).child(view::buddy_canvas({0, 0, 0})));
  // child is called on the moved Div and returns the grown one, so header is reassigned on each
  // pass.
  for (const char* id : {"settings", "hide", "dismiss"}) header = std::move(header).child(view::icon_button(id, "", flags, action));
  // The card's side follows the code's module count at this scale, so the card fits the code
  // exactly.
  const float side = view::qr_side(code.width, kScale);
  return into_element(
      div()
          .size_full()
          .bg(rgba(0x11182050))
          .font_family("Segoe UI Variable")
          .text_color(rgb(0xF1F3F5))
          .flex()
          .flex_col()
          .gap(8)
          .p(12)
          .child(std::move(header))
          .child(div().flex().flex_row().gap(20).child(
              div()
                  .w(side)
                  .h(side)
                  .flex_shrink_0()
                  .rounded(18)
                  .bg(white())
                  .shadow({{rgba(0x0000001A), {0, 10}, 15, -3}, {rgba(0x0000001A), {0, 4}, 6, -4}})
                  .child(view::qr_canvas(code)))
                     .child(div().flex().flex_col().gap(8).child(div().size(18).child(view::buddy_canvas({t, 2, 1})))
                                .child(div().size(24).child(view::mascot_canvas({0.1f, t, 2, 5, 1})))))
          .child(view::render_capture_toolbar(flags, 1, action)));
}

void BM_KitFrame(benchmark::State& state) {
  testing::app().set_asset_source(std::make_shared<view::AppAssets>());
  // Encoded once, before the window opens. Each frame only the view function runs again, with t
  // advanced.
  const view::QrPaintState code = pairing_code();
  float t = 0;
  // The view function captures code and t by reference; both outlive the window, which closes
  // before they go out of scope.
  testing::TestWindow tw = testing::open_test_window(
      {452, 350}, kScale, [&](Window&, Context<testing::FunctionView>&) { return pieces(code, t); });
  Window& w = tw.window();
  if (!w.draw()) state.SkipWithError("first frame failed");
  for (auto _ : state) {
    t += 0.016f;  // the drawings move, as on the tick
    w.refresh();
    if (!w.draw()) state.SkipWithError("frame failed");
  }
  // Reports the code's width in modules, so the results show the size of the code that was
  // painted.
  state.counters["modules"] = static_cast<double>(code.width);
  tw.close();
  // Lets the shared app finish the work that closing queued before the next benchmark uses it.
  testing::app().run_until_idle();
}
BENCHMARK(BM_KitFrame)->Unit(benchmark::kMillisecond);

// The same window size and scale as BM_KitFrame, holding one full-size div, so the difference
// between the two is the cost of the pieces.
void BM_EmptyFrame(benchmark::State& state) {
  testing::TestWindow tw = testing::open_test_window(
      {452, 350}, kScale, [](Window&, Context<testing::FunctionView>&) { return into_element(div().size_full()); });
  Window& w = tw.window();
  if (!w.draw()) state.SkipWithError("first frame failed");
  for (auto _ : state) {
    w.refresh();
    if (!w.draw()) state.SkipWithError("frame failed");
  }
  tw.close();
  testing::app().run_until_idle();
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return ui::testing::run_benchmarks(argc, argv); }
