// A real window that shows the shared frame texture, for the test that looks at it on an X
// server: a frameless 400 x 300 window on a dark background with a 320 x 180 box at (40, 40)
// that clips a `contain` surface with 18 px corners. It redraws every 16 ms, says
// "drawn <x> <y>" (the window's position on the screen) once a few frames have drawn the
// picture, and quits when its standard input closes.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "base/diag.h"
#include "ui-surface/shared_texture.h"
#include "ui-surface/surface_drawing.h"
#include "ui/ui.h"

namespace {

using namespace std::chrono_literals;

struct ViewerView {
  ui::AnyElement render(ui::Window&, ui::Context<ViewerView>&) {
    return ui::into_element(ui::div().size_full().bg(ui::rgb(0x1E242B)).child(
        ui::div().absolute().left(40).top(40).w(320).h(180).overflow_hidden().child(
            ui::shared_texture("Global\\Tovra.Frame.v1", 1920, 1080, 18, ui::TextureFit::Contain).size_full())));
  }
};

// Counts the pictures that the renderer draws, passing them on.
class CountingContext final : public ui::SurfaceDrawContext {
 public:
  CountingContext(ui::SurfaceDrawContext& inner, int& count) : inner_(inner), count_(count) {}
  void draw_polychrome_sprite(const ui::PolychromeSpritePrimitive& sprite, const ui::ImageView& image) override {
    ++count_;
    inner_.draw_polychrome_sprite(sprite, image);
  }
  float scale_factor() const override { return inner_.scale_factor(); }

 private:
  ui::SurfaceDrawContext& inner_;
  int& count_;
};

// True once standard input has reached its end (or failed).
bool input_closed() {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buffer[64];
  return ::read(0, buffer, sizeof buffer) <= 0;
}

}  // namespace

// On an X server Qt opens a D-Bus connection whose library keeps a buffer to the end; the
// leak check of sanitizer builds is not about that library.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

int main() {
  auto created = ui::App::create();
  if (!created) {
    base::diagf("surface viewer: {:#}", created.error());
    return 1;
  }
  ui::App& app = **created;
  auto gpu = ui::create_surface_device();
  if (!gpu) {
    base::diagf("surface viewer: {:#}", gpu.error());
    return 1;
  }
  int pictures = 0;
  auto drawing = std::make_shared<ui::SurfaceDrawing>(std::move(*gpu));
  app.set_surface_drawer([&, drawing](ui::SurfaceDrawContext& cx, std::span<const ui::SharedTextureSurface> run) {
    CountingContext counting(cx, pictures);
    return drawing->draw(counting, run);
  });

  ui::WindowOptions options;
  options.bounds = ui::Bounds{{0, 0}, {400, 300}};
  options.title = "surface viewer";
  options.kind = ui::WindowKind::PopUp;
  ui::Entity<ViewerView> view = app.new_entity<ViewerView>([](ui::Context<ViewerView>&) { return ViewerView{}; });
  auto handle = app.open_window(options, [&](ui::Window&, ui::App&) { return ui::AnyView(view); });
  if (!handle) {
    base::diagf("surface viewer: {:#}", handle.error());
    return 1;
  }

  bool announced = false;
  int frames_after_picture = 0;
  ui::Task tick = app.spawn_repeating(16ms, [&](ui::App& a) {
    if (input_closed()) {
      a.quit();
      return false;
    }
    ui::Window* window = a.window(*handle);
    if (!window) return true;
    window->refresh();
    if (pictures > 0 && !announced && ++frames_after_picture >= 10) {
      const ui::Bounds b = window->bounds();
      std::printf("drawn %d %d\n", static_cast<int>(b.origin.x), static_cast<int>(b.origin.y));
      std::fflush(stdout);
      announced = true;
    }
    return true;
  });
  return app.run([](ui::App&) {});
}
