// The cost of one frame of a settings-panel-sized tree: about 300 elements, most holding
// text, rebuilt from scratch, laid out, painted and drawn into the frame buffer at scale 1.5,
// as the views do on every 16 ms tick.
#include <benchmark/benchmark.h>

#include <string>

#include "ui/testing/bench_main.h"
#include "ui/testing/test_app.h"

namespace {

using namespace ui;

AnyElement build_tree(int rows, int& elements) {
  std::vector<AnyElement> items;
  for (int i = 0; i < rows; ++i) {
    // One row: box > glyph box + text column (label, secondary line) + switch track > knob.
    items.push_back(into_element(
        div()
            .id(ElementId("row", i))
            .w_full()
            .min_h(52)
            .p_y(10)
            .p_x(14)
            .rounded(12)
            .flex()
            .flex_row()
            .items_center()
            .gap(10)
            .border(1)
            .border_color(transparent_black())
            .hover([](StyleBuilder& s) { s.bg(rgba(0xFFFFFF06)); })
            .on_click([](const ClickEvent&, Window&, App&) {})
            .child(div().size(22).flex_shrink_0().rounded(10).flex().items_center().justify_center().font_family(
                "Segoe Fluent Icons").text_size(16).child("\uE722"))
            .child(div()
                       .flex_1()
                       .min_w(0)
                       .flex()
                       .flex_col()
                       .child(div().text_size(13.5f).line_height(relative(1.38f)).font_weight(FontWeight::semibold())
                                  .child("Setting number " + std::to_string(i)))
                       .child(div().text_size(12).line_height(relative(1.38f)).text_color(rgb(0xD0D3DA)).child(
                           "A secondary line that explains it")))
            .child(div().w(38).h(22).flex_shrink_0().relative().rounded(9999).bg(rgb(0xFFE76B)).child(
                div().absolute().top(3).left(19).size(16).rounded(9999).bg(rgb(0x1E1C0B))))));
    elements += 8;  // row, glyph box, glyph, column, two text boxes (+2 texts counted below)
    elements += 2;
  }
  elements += 2;
  return into_element(div()
                          .id("panel")
                          .size_full()
                          .bg(rgba(0x10111480))
                          .font_family("Segoe UI Variable")
                          .text_color(rgb(0xF3F1EA))
                          .flex()
                          .flex_col()
                          .p(12)
                          .gap(4)
                          .overflow_y_scroll()
                          .children(std::move(items)));
}

void BM_Frame(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  int elements = 0;
  testing::TestWindow tw = testing::open_test_window({760, 520}, 1.5f, [&](Window&, Context<testing::FunctionView>&) {
    elements = 0;
    return build_tree(rows, elements);
  });
  Window& w = tw.window();
  if (!w.draw()) state.SkipWithError("first frame failed");
  MouseMoveEvent move;
  move.position = {100, 60};
  w.dispatch_mouse_move(move);
  for (auto _ : state) {
    w.refresh();
    if (!w.draw()) state.SkipWithError("frame failed");
  }
  state.counters["elements"] = elements;
  tw.close();
  testing::app().run_until_idle();
}
BENCHMARK(BM_Frame)->Arg(30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return ui::testing::run_benchmarks(argc, argv); }
