// The Qt window behind `Window`: shows frames through a backing store and turns Qt's input
// events into the window's dispatch calls.
#include "ui/platform_window.h"

#include <cmath>
#include <cstring>

#include <QBackingStore>
#include <QFocusEvent>
#include <QIcon>
#include <QPainterPath>
#include <QPixmap>
#include <QTimer>
#include <QCursor>
#include <QEvent>
#include <QExposeEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QRegion>
#include <QScreen>
#include <QWheelEvent>
#include <QWindow>

#include "platform/win32/native_window.h"
#include "platform/win32/window.h"
#include "platform/win32/window_system.h"
#include "ui/app_impl.h"
#include "ui/qt_accessible.h"
#include "ui/qt_renderer.h"
#include "ui/window.h"
#include "ui/x11_put.h"
#include "ui/window_shape.h"

namespace ui::detail {

namespace {

Modifiers modifiers_of(Qt::KeyboardModifiers m) {
  return {m.testFlag(Qt::ControlModifier), m.testFlag(Qt::AltModifier), m.testFlag(Qt::ShiftModifier),
          m.testFlag(Qt::MetaModifier)};
}

std::optional<MouseButton> button_of(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton:
      return MouseButton::Left;
    case Qt::RightButton:
      return MouseButton::Right;
    case Qt::MiddleButton:
      return MouseButton::Middle;
    case Qt::BackButton:
      return MouseButton::Back;
    case Qt::ForwardButton:
      return MouseButton::Forward;
    default:
      return std::nullopt;
  }
}

std::string key_name(const QKeyEvent& e) {
  switch (e.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return "enter";
    case Qt::Key_Space:
      return "space";
    case Qt::Key_Escape:
      return "escape";
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return "tab";
    case Qt::Key_Backspace:
      return "backspace";
    case Qt::Key_Delete:
      return "delete";
    case Qt::Key_Up:
      return "up";
    case Qt::Key_Down:
      return "down";
    case Qt::Key_Left:
      return "left";
    case Qt::Key_Right:
      return "right";
    case Qt::Key_Home:
      return "home";
    case Qt::Key_End:
      return "end";
    case Qt::Key_PageUp:
      return "pageup";
    case Qt::Key_PageDown:
      return "pagedown";
    default:
      break;
  }
  if (e.key() >= Qt::Key_F1 && e.key() <= Qt::Key_F12) return "f" + std::to_string(e.key() - Qt::Key_F1 + 1);
  if (e.key() >= Qt::Key_A && e.key() <= Qt::Key_Z) return std::string(1, static_cast<char>('a' + (e.key() - Qt::Key_A)));
  return e.text().toLower().toStdString();
}

Qt::CursorShape shape_of(CursorStyle c) {
  switch (c) {
    case CursorStyle::Arrow:
      return Qt::ArrowCursor;
    case CursorStyle::PointingHand:
      return Qt::PointingHandCursor;
    case CursorStyle::OpenHand:
      return Qt::OpenHandCursor;
    case CursorStyle::ClosedHand:
      return Qt::ClosedHandCursor;
    case CursorStyle::IBeam:
      return Qt::IBeamCursor;
    case CursorStyle::ResizeLeftRight:
      return Qt::SizeHorCursor;
    case CursorStyle::ResizeUpDown:
      return Qt::SizeVerCursor;
    case CursorStyle::ResizeUpLeftDownRight:
      return Qt::SizeFDiagCursor;
    case CursorStyle::ResizeUpRightDownLeft:
      return Qt::SizeBDiagCursor;
  }
  return Qt::ArrowCursor;
}

using win32::LONG_PTR;

LONG_PTR initial_style_of(const WindowOptions& options) {
  switch (options.kind) {
    case WindowKind::Normal:
      return win32::WS_OVERLAPPEDWINDOW & ~(options.minimizable ? 0 : win32::WS_MINIMIZEBOX);
    case WindowKind::PopUp:
    case WindowKind::Tool:
      return win32::WS_POPUP;
  }
  return win32::WS_POPUP;
}

LONG_PTR initial_ex_style_of(const WindowOptions& options) {
  LONG_PTR ex = 0;
  if (options.kind == WindowKind::Tool) ex |= win32::WS_EX_TOOLWINDOW;
  if (!options.activates) ex |= win32::WS_EX_NOACTIVATE;
  if (options.stay_on_top) ex |= win32::WS_EX_TOPMOST;
  return ex;
}

// The window is both the UI layer's platform window and, for the window calls of
// platform/win32, this process's native window under its X11 id.
class QtWindow final : public QWindow, public PlatformWindow, public win32::NativeWindow, public AccessibleHost {
 public:
  QtWindow(const WindowOptions& options) : options_(options), store_(this), accessible_(*this) {
    Qt::WindowFlags flags = Qt::Window;
    switch (options.kind) {
      case WindowKind::Normal:
        break;
      case WindowKind::PopUp:
        flags = Qt::Window | Qt::FramelessWindowHint;
        break;
      case WindowKind::Tool:
        flags = Qt::Tool | Qt::FramelessWindowHint;
        break;
    }
    if (options.stay_on_top) flags |= Qt::WindowStaysOnTopHint;
    if (!options.activates) flags |= Qt::WindowDoesNotAcceptFocus;
    if (!options.minimizable && options.kind == WindowKind::Normal) {
      flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    }
    setFlags(flags);
    setSurfaceType(QSurface::RasterSurface);
    if (options.transparent_when_composited && x11_compositing()) options_.transparent = true;
    if (options_.transparent) {
      QSurfaceFormat format;
      format.setAlphaBufferSize(8);
      setFormat(format);
    }
    if (!options.title.empty()) setTitle(QString::fromStdString(options.title));
    Bounds b = options.bounds.value_or(Bounds{{0, 0}, {800, 600}});
    if (!options.bounds) {
      if (const QScreen* s = screen()) {
        QRect a = s->availableGeometry();
        b.origin = {static_cast<float>(a.x()) + (static_cast<float>(a.width()) - b.size.width) / 2,
                    static_cast<float>(a.y()) + (static_cast<float>(a.height()) - b.size.height) / 2};
      }
    }
    setGeometry(QRect(static_cast<int>(std::lround(b.origin.x)), static_cast<int>(std::lround(b.origin.y)),
                      static_cast<int>(std::lround(b.size.width)), static_cast<int>(std::lround(b.size.height))));
    if (!options.resizable) {
      setMinimumSize(size());
      setMaximumSize(size());
    }
    logical_size_ = b.size;
    topmost_ = options.stay_on_top;
    hwnd_ = win32::hwnd_from_native(static_cast<uint64_t>(winId()));
    win32::register_native_window(hwnd_, this);
    QObject::connect(this, &QWindow::windowStateChanged, [this](Qt::WindowState state) { state_changed(state); });
  }

  ~QtWindow() override {
    // The window's last message reaches its subclasses while the window still exists.
    win32::unregister_native_window(hwnd_);
  }

  void attach(ui::Window* window) {
    window_ = window;
    accessible_.attach(window);
  }

  // AccessibleHost
  AccessibleTree& accessible_tree() override { return accessible_; }
  // The application's accessible children are the windows' roots.
  QAccessibleInterface* accessibleRoot() const override {
    return QAccessible::queryAccessibleInterface(const_cast<QtWindow*>(this));
  }

  // win32::NativeWindow: rectangles in physical pixels of the desktop.
  win32::RECT window_rect() const override {
    const QRect g = geometry();
    const double s = devicePixelRatio();
    const auto left = static_cast<win32::LONG>(std::lround(g.x() * s));
    const auto top = static_cast<win32::LONG>(std::lround(g.y() * s));
    return {left, top, left + static_cast<win32::LONG>(std::lround(g.width() * s)),
            top + static_cast<win32::LONG>(std::lround(g.height() * s))};
  }
  void set_window_rect(const win32::RECT& r) override {
    const float s = static_cast<float>(devicePixelRatio());
    set_bounds(Bounds{{static_cast<float>(r.left) / s, static_cast<float>(r.top) / s},
                      {static_cast<float>(r.right - r.left) / s, static_cast<float>(r.bottom - r.top) / s}});
    if (window_) window_->refresh();
  }
  void set_topmost(bool topmost) override {
    // As on Windows, a topmost window put topmost again comes to the top of its band.
    if (topmost && topmost_ && isVisible()) raise();
    if (topmost == topmost_) return;
    topmost_ = topmost;
    apply_flags();
  }
  std::optional<win32::MonitorRects> monitor() const override {
    const QScreen* s = screen();
    if (!s) return std::nullopt;
    const double dpr = s->devicePixelRatio();
    auto physical = [dpr](const QRect& r) {
      const auto left = static_cast<win32::LONG>(std::lround(r.x() * dpr));
      const auto top = static_cast<win32::LONG>(std::lround(r.y() * dpr));
      return win32::RECT{left, top, left + static_cast<win32::LONG>(std::lround(r.width() * dpr)),
                         top + static_cast<win32::LONG>(std::lround(r.height() * dpr))};
    };
    const QList<QScreen*> screens = QGuiApplication::screens();
    return win32::MonitorRects{static_cast<int>(screens.indexOf(const_cast<QScreen*>(s))), physical(s->geometry()),
                               physical(s->availableGeometry()), s == QGuiApplication::primaryScreen()};
  }
  bool minimized() const override { return windowStates().testFlag(Qt::WindowMinimized); }
  bool visible() const override { return isVisible(); }
  void show(int command) override {
    switch (command) {
      case win32::SW_HIDE:
        QWindow::hide();
        break;
      case win32::SW_MINIMIZE:
      case win32::SW_SHOWMINIMIZED:
      case win32::SW_SHOWMINNOACTIVE:
        showMinimized();
        sync_handle();
        break;
      case win32::SW_SHOWNA:
        if (!isVisible()) QWindow::show();
        sync_handle();
        break;
      case win32::SW_SHOWNOACTIVATE:
        show(false);
        break;
      default:  // SW_RESTORE, SW_SHOWNORMAL, SW_SHOW
        show(!(flags() & Qt::WindowDoesNotAcceptFocus));
        break;
    }
  }
  void activate() override {
    // A window that refuses focus on click takes it here all the same, and refuses again once
    // it has lost it.
    if (flags().testFlag(Qt::WindowDoesNotAcceptFocus)) {
      setFlag(Qt::WindowDoesNotAcceptFocus, false);
      refuse_focus_after_blur_ = true;
    }
    requestActivate();
  }
  win32::LONG_PTR initial_style() const override { return initial_style_of(options_); }
  win32::LONG_PTR initial_ex_style() const override { return initial_ex_style_of(options_); }
  void set_hints(const win32::WindowHints& hints) override {
    hints_ = hints;
    apply_flags();
  }
  void set_region(const std::optional<win32::RoundRectRegion>& region) override {
    if (!region) {
      region_.reset();
      setMask(QRegion());
      if (alpha_cut_) {
        alpha_cut_.reset();
        clear_x11_shape(static_cast<uint64_t>(winId()));
        redraw_whole();
      }
      return;
    }
    region_ = region;
    if (apply_device_region()) return;
    // As GDI: the region leaves out its right and bottom edge.
    const double s = devicePixelRatio();
    QPainterPath path;
    path.addRoundedRect(QRectF(region->x1 / s, region->y1 / s, (region->x2 - region->x1 - 1) / s,
                               (region->y2 - region->y1 - 1) / s),
                        region->ellipse_width / 2.0 / s, region->ellipse_height / 2.0 / s);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
  }
  void set_icon(int width, int height, const std::string& rgba) override {
    if (width <= 0 || height <= 0 || rgba.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) return;
    QImage image(reinterpret_cast<const uchar*>(rgba.data()), width, height, width * 4, QImage::Format_RGBA8888);
    setIcon(QIcon(QPixmap::fromImage(image.copy())));
  }
  void post(std::function<void()> task) override { QTimer::singleShot(0, this, std::move(task)); }
  void set_host_backdrop(bool on) override {
    on = on && options_.transparent;
    if (on == host_backdrop_) return;
    host_backdrop_ = on;
    front_ = QImage();  // the whole frame again, on the new ground
    if (window_) window_->refresh();
  }

  // PlatformWindow
  float scale_factor() const override {
    if (options_.scale_factor) return *options_.scale_factor;
    return static_cast<float>(devicePixelRatio());
  }
  Appearance appearance() const override {
    if (options_.appearance) return *options_.appearance;
    return QGuiApplication::palette().color(QPalette::Window).lightness() >= 128 ? Appearance::Light
                                                                                 : Appearance::Dark;
  }
  Size content_size() const override { return logical_size_; }
  uint64_t native_handle() const override { return static_cast<uint64_t>(const_cast<QtWindow*>(this)->winId()); }
  void set_title(std::string_view title) override {
    setTitle(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())));
  }
  std::string title() const override { return QWindow::title().toStdString(); }
  Bounds bounds() const override {
    QRect g = geometry();
    return {{static_cast<float>(g.x()), static_cast<float>(g.y())}, logical_size_};
  }
  void set_bounds(Bounds b) override {
    logical_size_ = b.size;
    QRect r(static_cast<int>(std::lround(b.origin.x)), static_cast<int>(std::lround(b.origin.y)),
            std::max(1, static_cast<int>(std::lround(b.size.width))),
            std::max(1, static_cast<int>(std::lround(b.size.height))));
    if (!options_.resizable) {
      setMinimumSize(r.size());
      setMaximumSize(r.size());
    }
    setGeometry(r);
  }
  using QWindow::show;
  void show(bool activate) override {
    if (windowStates().testFlag(Qt::WindowMinimized)) {
      showNormal();
    } else {
      QWindow::show();
    }
    sync_handle();
    if (activate) requestActivate();
  }
  void hide() override { QWindow::hide(); }
  void minimize() override {
    showMinimized();
    sync_handle();
  }
  bool is_minimized() const override { return windowStates().testFlag(Qt::WindowMinimized); }
  bool is_visible() const override { return isVisible(); }
  void set_rounded_shape(float d) override {
    if (d <= 0) {
      setMask(QRegion());
      return;
    }
    QRect r(QPoint(0, 0), size());
    int dl = static_cast<int>(d / std::max(0.01f, scale_factor()));
    QRegion region(r.adjusted(dl / 2, 0, -dl / 2, 0));
    region += QRegion(r.adjusted(0, dl / 2, 0, -dl / 2));
    region += QRegion(QRect(r.left(), r.top(), dl, dl), QRegion::Ellipse);
    region += QRegion(QRect(r.right() - dl + 1, r.top(), dl, dl), QRegion::Ellipse);
    region += QRegion(QRect(r.left(), r.bottom() - dl + 1, dl, dl), QRegion::Ellipse);
    region += QRegion(QRect(r.right() - dl + 1, r.bottom() - dl + 1, dl, dl), QRegion::Ellipse);
    setMask(region);
  }
  void set_cursor(CursorStyle cursor) override { setCursor(QCursor(shape_of(cursor))); }
  // A window nobody can see asks for no frame; the expose that shows it asks again.
  void request_frame() override {
    if (isExposed()) requestUpdate();
  }

  base::Result<void> present(const Scene& scene, float scale, const SurfaceDrawer& surfaces,
                             std::optional<Bounds> changed) override {
    QSize device(std::max(1, static_cast<int>(std::ceil(logical_size_.width * scale))),
                 std::max(1, static_cast<int>(std::ceil(logical_size_.height * scale))));
    if (changed && front_.size() == device) {
      // Only the changed pixels are drawn (into an image of their own, so that a failure
      // leaves the frame shown as it was) and sent to the server.
      const QRect area = QRect(QPoint(static_cast<int>(std::floor(changed->left())),
                                      static_cast<int>(std::floor(changed->top()))),
                               QPoint(static_cast<int>(std::ceil(changed->right())) - 1,
                                      static_cast<int>(std::ceil(changed->bottom())) - 1))
                             .intersected(front_.rect());
      if (area.isEmpty()) return {};
      if (part_.size() != area.size()) part_ = QImage(area.size(), QImage::Format_ARGB32_Premultiplied);
      auto drawn = render_scene(scene, part_, scale, surfaces, options_.transparent, area.topLeft(), ground());
      if (!drawn) return drawn;
      cut_corners(part_, area.topLeft());
      const auto row_bytes = static_cast<size_t>(area.width()) * 4;
      for (int y = 0; y < area.height(); ++y) {
        std::memcpy(front_.scanLine(area.y() + y) + static_cast<size_t>(area.x()) * 4, part_.constScanLine(y),
                    row_bytes);
      }
      flush(area);
      return {};
    }
    if (back_.size() != device) back_ = QImage(device, QImage::Format_ARGB32_Premultiplied);
    auto drawn = render_scene(scene, back_, scale, surfaces, options_.transparent, {}, ground());
    if (!drawn) return drawn;
    cut_corners(back_, QPoint(0, 0));
    std::swap(front_, back_);
    flush();
    return {};
  }

  void accessible_tree_drawn() override { accessible_.frame_drawn(); }

  ImageData snapshot() const override {
    ImageData out;
    if (front_.isNull()) return out;
    QImage rgba = front_.convertToFormat(QImage::Format_RGBA8888);
    out.width = rgba.width();
    out.height = rgba.height();
    out.format = ImageView::Format::Rgba8;
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y) {
      std::memcpy(out.pixels.data() + static_cast<size_t>(y) * out.width * 4, rgba.constScanLine(y),
                  static_cast<size_t>(out.width) * 4);
    }
    return out;
  }

 protected:
  bool event(QEvent* e) override {
    switch (e->type()) {
      case QEvent::UpdateRequest:
        // Nothing is drawn for a window nobody can see (minimised, hidden, not yet mapped):
        // the request stays pending and the expose that shows the window again draws it.
        if (!isExposed()) return true;
        if (window_ && window_->needs_redraw()) {
          auto drawn = window_->draw();
          if (!drawn) {
            // Reported by the window; the next frame starts afresh.
          }
        } else {
          flush();
        }
        return true;
      case QEvent::Leave:
        if (window_) window_->dispatch_mouse_exited();
        return true;
      case QEvent::Close:
        // The window decides; it closes itself through the application when allowed.
        e->ignore();
        if (window_) window_->request_close();
        return true;
      default:
        return QWindow::event(e);
    }
  }
  void showEvent(QShowEvent* e) override {
    sync_handle();
    QWindow::showEvent(e);
    if (window_) window_->note_activity();
  }
  void focusOutEvent(QFocusEvent* e) override {
    if (refuse_focus_after_blur_) {
      refuse_focus_after_blur_ = false;
      setFlag(Qt::WindowDoesNotAcceptFocus, true);
    }
    QWindow::focusOutEvent(e);
  }
  void exposeEvent(QExposeEvent*) override {
    if (isExposed() && window_) window_->refresh();
    flush();
    if (window_) window_->note_activity();
  }
  void resizeEvent(QResizeEvent*) override {
    QSize s = size();
    logical_size_ = {static_cast<float>(s.width()), static_cast<float>(s.height())};
    store_.resize(s);
    apply_device_region();
    if (window_) window_->refresh();
  }
  void mousePressEvent(QMouseEvent* e) override {
    auto b = button_of(e->button());
    if (!window_ || !b) return;
    // A window that refuses focus to stay out of the way still takes it when clicked, so that
    // its controls can be reached by keyboard; one opened as never activating does not.
    if (options_.activates && !isActive()) activate();
    MouseDownEvent ev{*b, point(e), modifiers_of(e->modifiers()), 1};
    window_->dispatch_mouse_down(ev);
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    auto b = button_of(e->button());
    if (!window_ || !b) return;
    window_->dispatch_mouse_down(MouseDownEvent{*b, point(e), modifiers_of(e->modifiers()), 2});
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    auto b = button_of(e->button());
    if (!window_ || !b) return;
    window_->dispatch_mouse_up(MouseUpEvent{*b, point(e), modifiers_of(e->modifiers()), 1});
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!window_) return;
    MouseMoveEvent ev;
    ev.position = point(e);
    ev.left_pressed = e->buttons().testFlag(Qt::LeftButton);
    ev.any_pressed = e->buttons() != Qt::NoButton;
    ev.modifiers = modifiers_of(e->modifiers());
    window_->dispatch_mouse_move(ev);
  }
  void wheelEvent(QWheelEvent* e) override {
    if (!window_) return;
    ScrollWheelEvent ev;
    ev.position = {static_cast<float>(e->position().x()), static_cast<float>(e->position().y())};
    ev.modifiers = modifiers_of(e->modifiers());
    if (!e->pixelDelta().isNull()) {
      ev.delta = {ScrollDelta::Unit::Pixels,
                  {static_cast<float>(e->pixelDelta().x()), static_cast<float>(e->pixelDelta().y())}};
    } else {
      // 120 units are one notch; a notch scrolls three lines.
      ev.delta = {ScrollDelta::Unit::Lines,
                  {static_cast<float>(e->angleDelta().x()) / 40.0f, static_cast<float>(e->angleDelta().y()) / 40.0f}};
    }
    window_->dispatch_scroll_wheel(ev);
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (!window_) return;
    KeyDownEvent ev;
    ev.keystroke.key = key_name(*e);
    ev.keystroke.modifiers = modifiers_of(e->modifiers());
    ev.is_held = e->isAutoRepeat();
    if (!ev.keystroke.key.empty()) window_->dispatch_key_down(ev);
  }

 private:
  static Point point(const QMouseEvent* e) {
    return {static_cast<float>(e->position().x()), static_cast<float>(e->position().y())};
  }

  void flush() { flush(front_.rect()); }

  // Sends the frame's device pixels in `pixels` (and what rounding to logical pixels adds).
  void flush(const QRect& pixels) {
    if (!isExposed() || front_.isNull()) return;
    const float scale = scale_factor();
    // The frame's device pixels are the window's when the scale is the screen's own.
    if (static_cast<int64_t>(pixels.width()) * pixels.height() <= kDirectPutMaxPixels &&
        scale == static_cast<float>(devicePixelRatio()) && direct_.put(*this, front_, pixels)) {
      return;
    }
    const QRect area = pixels == front_.rect()
                           ? QRect(QPoint(0, 0), size())
                           : QRectF(pixels.x() / scale, pixels.y() / scale, pixels.width() / scale,
                                    pixels.height() / scale)
                                 .toAlignedRect()
                                 .intersected(QRect(QPoint(0, 0), size()));
    store_.resize(size());
    store_.beginPaint(area);
    QPaintDevice* device = store_.paintDevice();
    {
      QPainter p(device);
      p.setCompositionMode(QPainter::CompositionMode_Source);
      p.setClipRect(area);
      // The frame's pixels under another device pixel ratio, without copying them.
      QImage shown(front_.constBits(), front_.width(), front_.height(), front_.bytesPerLine(), front_.format());
      shown.setDevicePixelRatio(scale);
      p.drawImage(QPointF(0, 0), shown);
    }
    store_.endPaint();
    store_.flush(area);
  }

  // What the frame is drawn on. X has no blur of what lies behind a window, so the host
  // backdrop stands in as the dark layer of the system's backdrop material, which lets the
  // desktop show through faintly and keeps light text readable over a light desktop.
  QColor ground() const { return host_backdrop_ ? QColor(28, 28, 28, 217) : QColor(); }

  // Qt re-creates the X window when its stacking hint changed while it was hidden, which gives
  // it a new native handle; the window layer follows, and the new window gets the shape.
  void sync_handle() {
    const win32::HWND now = win32::hwnd_from_native(static_cast<uint64_t>(winId()));
    if (now == hwnd_) return;
    win32::rebind_native_window(hwnd_, now);
    hwnd_ = now;
    apply_device_region();
  }

  // The region in device pixels, as GDI cuts it, over the window's real size: Qt's mask is in
  // logical pixels, which at scales above 1 turns every step of the corners into a stair of
  // several pixels. False where there is no X server to cut it (the region is then the mask).
  bool apply_device_region() {
    if (!region_) return false;
    // GDI leaves out the right and bottom edge of the rectangle it was given. A region over
    // the whole window follows the size Qt gave the X window (the logical size scaled and
    // rounded), which may differ from the one asked for by a pixel.
    const double s = devicePixelRatio();
    const auto real = [&](int asked, int logical) {
      const int device = static_cast<int>(std::lround(logical * s));
      return std::abs(device - asked) <= static_cast<int>(std::ceil(s / 2)) ? device : asked;
    };
    int width = region_->x2 - region_->x1 - 1;
    int height = region_->y2 - region_->y1 - 1;
    if (region_->x1 == 0 && region_->y1 == 0) {
      width = real(width, size().width());
      height = real(height, size().height());
    }
    // Under a compositing manager a window with alpha curves its corners smoothly itself; the
    // bands then only decide where it takes the pointer. Without one, the bands cut it.
    const bool smooth = options_.transparent && x11_compositing();
    const bool cut = set_x11_shape(static_cast<uint64_t>(winId()), region_->x1, region_->y1,
                                   round_rect_bands(width, height, region_->ellipse_width, region_->ellipse_height),
                                   smooth);
    std::optional<AlphaCut> next;
    if (cut && smooth) {
      next = AlphaCut{QRect(region_->x1, region_->y1, width, height), region_->ellipse_width,
                      region_->ellipse_height, {}};
      if (alpha_cut_ && alpha_cut_->rect == next->rect && alpha_cut_->ellipse_width == next->ellipse_width &&
          alpha_cut_->ellipse_height == next->ellipse_height) {
        return cut;
      }
      next->corner = round_rect_corner(width, height, region_->ellipse_width, region_->ellipse_height);
    }
    if (next || alpha_cut_) {
      alpha_cut_ = std::move(next);
      redraw_whole();
    }
    return cut;
  }

  // Where the window cuts its corners with alpha: the region's rectangle in device pixels and
  // the coverage of its corners.
  struct AlphaCut {
    QRect rect;
    int ellipse_width;
    int ellipse_height;
    CornerCoverage corner;
  };

  // The next frame is drawn whole, also where the scene is unchanged.
  void redraw_whole() {
    front_ = QImage();
    if (window_) window_->invalidate();
  }

  // Scales the pixels of `image` (at `origin` in the window's device pixels) by the region's
  // coverage: nothing outside its rectangle, a part of the edge pixels of its corners.
  void cut_corners(QImage& image, QPoint origin) const {
    if (!alpha_cut_) return;
    const QRect r = alpha_cut_->rect;
    const CornerCoverage& c = alpha_cut_->corner;
    const QRect placed(origin, image.size());
    for (int y = placed.top(); y <= placed.bottom(); ++y) {
      auto* row = reinterpret_cast<uint32_t*>(image.scanLine(y - origin.y()));
      // Runs x0..x1 of this row, each pixel scaled by alpha(x).
      const auto run = [&](int x0, int x1, auto alpha) {
        for (int x = std::max(x0, placed.left()); x <= std::min(x1, placed.right()); ++x) {
          const uint32_t a = alpha(x);
          if (a == 255) continue;
          uint32_t& p = row[x - origin.x()];
          const auto part = [&](int shift) { return ((((p >> shift) & 0xFFu) * a + 127) / 255) << shift; };
          p = part(24) | part(16) | part(8) | part(0);
        }
      };
      const auto none = [](int) { return 0u; };
      if (y < r.top() || y > r.bottom()) {
        run(placed.left(), placed.right(), none);
        continue;
      }
      run(placed.left(), r.left() - 1, none);
      run(r.right() + 1, placed.right(), none);
      const int from_edge = std::min(y - r.top(), r.bottom() - y);
      if (from_edge >= c.height) continue;
      const auto corner = [&](int x) {
        return static_cast<uint32_t>(c.at(std::min(x - r.left(), r.right() - x), from_edge));
      };
      run(r.left(), r.left() + c.width - 1, corner);
      run(std::max(r.left() + c.width, r.right() - c.width + 1), r.right(), corner);
    }
  }

  // Minimising reaches the window's subclasses as WM_SIZE with SIZE_MINIMIZED, restoring as
  // SIZE_RESTORED; Qt reports an own minimise twice (the request, the window manager's
  // answer), so only changes count.
  void state_changed(Qt::WindowState state) {
    const bool now = state == Qt::WindowMinimized;
    if (now == was_minimized_) return;
    was_minimized_ = now;
    const win32::RECT r = window_rect();
    const win32::LPARAM size = now ? 0 : win32::MAKELPARAM(static_cast<uint32_t>(r.right - r.left),
                                                           static_cast<uint32_t>(r.bottom - r.top));
    win32::run_window_procedure(hwnd_, win32::WM_SIZE, now ? win32::SIZE_MINIMIZED : win32::SIZE_RESTORED, size);
    if (window_) window_->note_activity();
  }

  // Qt's flags from the kind, the styles' hints and the topmost state.
  void apply_flags() {
    Qt::WindowFlags f = hints_ ? (hints_->taskbar ? Qt::Window : Qt::Tool) : flags() & Qt::WindowType_Mask;
    if (hints_) {
      if (!hints_->frame) f |= Qt::FramelessWindowHint;
      if (!hints_->accepts_focus && !refuse_focus_after_blur_) f |= Qt::WindowDoesNotAcceptFocus;
      // Without the minimise hint the window manager refuses to minimise a frameless window.
      if (hints_->minimizable) f |= Qt::WindowMinimizeButtonHint;
      if (hints_->frame && hints_->minimizable) {
        f |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
      }
    } else {
      f = flags() & ~Qt::WindowStaysOnTopHint;
    }
    if (topmost_) f |= Qt::WindowStaysOnTopHint;
    if (f != flags()) setFlags(f);
  }

  WindowOptions options_;
  QBackingStore store_;
  X11Put direct_;  // small changes, beside the store
  win32::HWND hwnd_ = nullptr;
  std::optional<win32::WindowHints> hints_;
  std::optional<win32::RoundRectRegion> region_;  // the last region set, in device pixels
  std::optional<AlphaCut> alpha_cut_;
  bool topmost_ = false;
  bool host_backdrop_ = false;
  bool was_minimized_ = false;
  bool refuse_focus_after_blur_ = false;
  ui::Window* window_ = nullptr;
  Size logical_size_;
  QImage front_;
  QImage back_;
  QImage part_;  // the changed part of a frame
  AccessibleTree accessible_;
};

}  // namespace

std::unique_ptr<PlatformWindow> create_platform_window(App&, const WindowOptions& options) {
  AccessibleTree::install_factory();
  return std::make_unique<QtWindow>(options);
}

void attach_platform_window(PlatformWindow& platform, Window& window) {
  static_cast<QtWindow&>(platform).attach(&window);
}

}  // namespace ui::detail
