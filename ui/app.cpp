#include "ui/app.h"

#include <chrono>
#include <cstdlib>

#include <QApplication>
#include <QByteArray>
#include <QCursor>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QSvgRenderer>
#include <QTimer>

#include "base/diag.h"
#include "base/env.h"
#include "ui/app_impl.h"
#include "ui/platform_window.h"
#include "ui/qt_renderer.h"

namespace ui {

namespace {

App* g_app = nullptr;

// How often `run_until` looks at its condition while no event comes.
constexpr std::chrono::milliseconds kRunUntilRecheck{5};

Display display_of(const QScreen* screen) {
  QRect g = screen->geometry();
  QRect a = screen->availableGeometry();
  return {Bounds{{static_cast<float>(g.x()), static_cast<float>(g.y())},
                 {static_cast<float>(g.width()), static_cast<float>(g.height())}},
          Bounds{{static_cast<float>(a.x()), static_cast<float>(a.y())},
                 {static_cast<float>(a.width()), static_cast<float>(a.height())}},
          static_cast<float>(screen->devicePixelRatio())};
}

}  // namespace

Task::Task(Task&& o) noexcept : app_(o.app_), id_(o.id_) { o.app_ = nullptr; }

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    cancel();
    app_ = o.app_;
    id_ = o.id_;
    o.app_ = nullptr;
  }
  return *this;
}

Task::~Task() { cancel(); }

void Task::detach() { app_ = nullptr; }

void Task::cancel() {
  if (app_) app_->cancel_task(id_);
  app_ = nullptr;
}

App::App() : impl_(std::make_unique<detail::AppImpl>()) {}

base::Result<std::unique_ptr<App>> App::create() {
  if (g_app) return base::fail("a UI application already exists");
  std::unique_ptr<App> app(new App());
  if (QGuiApplication::instance() == nullptr) {
    // The class of every top-level window (X11: WM_CLASS), so another process can find them.
    // No display name is set: Qt would append it to window titles.
    QCoreApplication::setApplicationName(QString::fromUtf8(kWindowClass.data(), static_cast<qsizetype>(kWindowClass.size())));
    // Qt keeps references to these for the application's life.
    static int argc = 1;
    static char name[] = "tovra";
    static char* argv[] = {name, nullptr};
    // A window asks for a frame when a tick or an event changed it; Qt would hold each request
    // back for 5 ms, waking the loop twice per tick. The tick paces the frames already. Qt's
    // shared-memory images stay on (they are the cheap way for large frames; small ones go
    // around them, see ui/x11_put.h) unless the user's environment turns them off.
    base::set_private_env_var("QT_QPA_UPDATE_IDLE_TIME", "0");
    // A Widgets application, so the tray's icon and menu and message boxes can live in it.
    app->impl_->qt = std::make_unique<QApplication>(argc, argv);
  }
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    return base::fail("the Qt application is not a GUI application");
  }
  QGuiApplication::setQuitOnLastWindowClosed(false);
  app->impl_->text = detail::TextSystem::create();
  g_app = app.get();
  return app;
}

App::~App() {
  impl_->timers.clear();
  impl_->windows.clear();
  impl_->svgs.clear();
  impl_->text.reset();
  g_app = nullptr;
}

int App::run(std::function<void(App&)> on_launch) {
  QTimer::singleShot(0, [this, on_launch = std::move(on_launch)] {
    if (on_launch) on_launch(*this);
  });
  return QGuiApplication::exec();
}

// Not QCoreApplication::quit: Qt's quit first asks every visible window to close, which our
// windows hand to their close handler and refuse, so the loop would go on.
void App::quit() { QCoreApplication::exit(0); }

void App::run_until_idle() {
  // Posted events may post more (a refresh after a listener); a few rounds settle them.
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
  for (auto& [id, window] : impl_->windows) {
    if (window->needs_redraw()) {
      auto drawn = window->draw();
      if (!drawn) {
        // Already reported by the window.
      }
    }
  }
}

bool App::run_until(const std::function<bool()>& done, base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition may turn on another thread without any event here: a timer wakes the wait
  // now and then to look again. (QCoreApplication::processEvents with a time limit ignores
  // WaitForMoreEvents and would spin.)
  QTimer wake;
  wake.setTimerType(Qt::CoarseTimer);
  wake.setInterval(kRunUntilRecheck);
  wake.start();
  QEventLoop loop;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void App::set_asset_source(std::shared_ptr<const AssetSource> source) { assets_ = std::move(source); }

base::Result<WindowHandle> App::open_window(const WindowOptions& options,
                                            const std::function<AnyView(Window&, App&)>& build_root) {
  WindowHandle handle{++impl_->last_window_id};
  std::unique_ptr<detail::PlatformWindow> platform = detail::create_platform_window(*this, options);
  if (!platform) return base::fail("could not create the platform window");
  detail::PlatformWindow& p = *platform;
  std::unique_ptr<Window> window(new Window(*this, handle, AnyView(), std::move(platform)));
  detail::attach_platform_window(p, *window);
  Window& w = *window;
  impl_->windows.emplace(handle.id, std::move(window));
  AnyView root = build_root ? build_root(w, *this) : AnyView();
  w.root_ = std::move(root);
  if (options.show) w.show(options.focus && options.activates);
  w.refresh();
  return handle;
}

Window* App::window(WindowHandle handle) {
  auto it = impl_->windows.find(handle.id);
  if (it == impl_->windows.end()) return nullptr;
  for (uint64_t closing : impl_->closing) {
    if (closing == handle.id) return nullptr;
  }
  return it->second.get();
}

std::vector<Window*> App::windows() {
  std::vector<Window*> out;
  for (auto& [id, w] : impl_->windows) {
    if (window(WindowHandle{id})) out.push_back(w.get());
  }
  return out;
}

void App::close_window(WindowHandle handle) {
  if (!window(handle)) return;
  impl_->closing.push_back(handle.id);
  if (Window* w = impl_->windows[handle.id].get()) w->hide();
  QTimer::singleShot(0, [this] {
    for (uint64_t id : impl_->closing) impl_->windows.erase(id);
    impl_->closing.clear();
  });
}

void App::notify(EntityId entity) {
  for (auto& [id, w] : impl_->windows) {
    if (w->drew_view(entity)) w->refresh();
  }
}

FocusHandle App::focus_handle() { return FocusHandle(++impl_->last_focus_id); }

Task App::spawn_repeating(base::Duration period, std::function<bool(App&)> pass) {
  uint64_t id = ++impl_->last_timer_id;
  auto timer = std::make_unique<QTimer>();
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(period));
  QObject::connect(timer.get(), &QTimer::timeout, [this, id, pass = std::move(pass)] {
    if (!pass(*this)) QTimer::singleShot(0, [this, id] { cancel_task(id); });
  });
  timer->start();
  impl_->timers.emplace(id, std::move(timer));
  return Task(this, id);
}

void App::cancel_task(uint64_t id) { impl_->timers.erase(id); }

void App::schedule(base::Duration delay, std::function<void(App&)> f) {
  QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(delay), [this, f = std::move(f)] {
    if (g_app == this) f(*this);
  });
}

std::optional<Display> App::primary_display() const {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  return display_of(screen);
}

std::vector<Display> App::displays() const {
  std::vector<Display> out;
  for (const QScreen* s : QGuiApplication::screens()) out.push_back(display_of(s));
  return out;
}

Point App::cursor_position() const {
  QPoint p = QCursor::pos();
  return {static_cast<float>(p.x()), static_cast<float>(p.y())};
}

bool App::left_button_down() const { return QGuiApplication::mouseButtons().testFlag(Qt::LeftButton); }

Appearance App::system_appearance() const {
  // A light window background means a light appearance.
  return QGuiApplication::palette().color(QPalette::Window).lightness() >= 128 ? Appearance::Light : Appearance::Dark;
}

detail::TextSystem& App::impl_text_system() { return *impl_->text; }

std::shared_ptr<const SpriteSource> App::impl_svg_sprite(std::string_view path, Size device_size) {
  const int w = static_cast<int>(std::lround(device_size.width));
  const int h = static_cast<int>(std::lround(device_size.height));
  if (w <= 0 || h <= 0 || w > 4096 || h > 4096) return nullptr;
  std::string key = std::string(path) + '@' + std::to_string(w) + 'x' + std::to_string(h);
  auto& cache = impl_->svgs;
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->first == key) {
      cache.splice(cache.begin(), cache, it);
      return cache.front().second;
    }
  }
  if (!assets_) return nullptr;
  auto loaded = assets_->load(path);
  if (!loaded) {
    base::diagf("ui: svg {}: {:#}", path, loaded.error());
    return nullptr;
  }
  if (!*loaded) {
    base::diagf("ui: svg {}: no such asset", path);
    return nullptr;
  }
  QByteArray data((*loaded)->bytes.data(), static_cast<qsizetype>((*loaded)->bytes.size()));
  // The sprite is a mask drawn in the element's colour, so any colour will do here.
  data.replace("currentColor", "#000000");
  QSvgRenderer renderer(data);
  if (!renderer.isValid()) {
    base::diagf("ui: svg {}: not a valid SVG image", path);
    return nullptr;
  }
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, w, h));
  }
  auto sprite = std::make_shared<detail::MaskSprite>(std::move(image));
  cache.emplace_front(std::move(key), sprite);
  if (cache.size() > 256) cache.pop_back();
  return sprite;
}

}  // namespace ui
