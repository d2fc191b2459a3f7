// The tray on Qt: QSystemTrayIcon and QMenu, feeding the two process-wide queues.
//
// Qt reports a double click only for the left button and no hover at all. On an XEmbed tray
// the icon is a widget of this process, so an application event filter sees its raw mouse
// events: double clicks with any button, enter, move and leave. Qt's own double-click signal
// then only serves trays that the filter never sees (a D-Bus tray).
//
// Threads: icon and menu on the UI thread; the queues are channels any thread may drain.
#include "platform/tray/tray.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QIcon>
#include <QIconEngine>
#include <QPainter>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include "base/channel.h"
#include "base/mutex.h"

namespace tray {

namespace {

// Keeps both ends of one unbounded channel in a single static object. The optionals only let the
// pair from base::unbounded_channel be moved in, and both are filled before the constructor
// returns.
template <typename T>
struct Queue {
  Queue() {
    auto [s, r] = base::unbounded_channel<T>();
    sender.emplace(std::move(s));
    receiver.emplace(std::move(r));
  }
  std::optional<base::Sender<T>> sender;
  std::optional<base::Receiver<T>> receiver;
};

// Function-local statics are built on first use, and C++ runs that construction once even when
// threads race. So any thread may post or poll before a tray exists.
Queue<MenuEvent>& menu_queue() {
  static Queue<MenuEvent> queue;
  return queue;
}

Queue<IconEvent>& icon_queue() {
  static Queue<IconEvent> queue;
  return queue;
}

// Counts appended items across all menus, so each id from append is distinct; the pre-increment
// makes the first id tray-item-1.
std::atomic<uint64_t> g_next_item = 0;

// Holds the one callback run after each posted event. A shared_ptr to a const function lets
// tell_listener keep the old callback alive while set_event_listener swaps in a new one.
struct Listener {
  base::Mutex mutex;
  std::shared_ptr<const std::function<void()>> call GUARDED_BY(mutex);
};

Listener& listener() {
  static Listener l;
  return l;
}

// Called without the lock, so the listener may replace itself.
void tell_listener() {
  Listener& l = listener();
  std::shared_ptr<const std::function<void()>> call;
  {
    base::MutexLock lock(l.mutex);
    // The pointer is copied under the lock and called after the lock is released. So a callback
    // that calls set_event_listener does not block on this mutex, and the copy keeps its function
    // alive until it returns.
    call = l.call;
  }
  // call is null before any listener is set. An empty std::function given to set_event_listener
  // yields a non-null pointer to an empty function, so both checks are needed.
  if (call && *call) (*call)();
}

// QSystemTrayIcon and QMenu are widget classes, so a QCoreApplication or QGuiApplication is
// refused before any of them is made.
base::Result<void> need_widgets_application() {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    return base::fail("the tray needs a Qt Widgets application");
  }
  return {};
}

// Menu texts carry no keyboard accelerator: '&' is shown as it is.
QString menu_text(std::string_view text) {
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // "Save & Quit" becomes "Save && Quit", which Qt draws as "Save & Quit" with no underlined
  // shortcut.
  s.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return s;
}

// Any other Qt button gives nullopt, and the filter then posts nothing for that double click.
std::optional<MouseButton> button_of(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton:
      return MouseButton::Left;
    case Qt::RightButton:
      return MouseButton::Right;
    case Qt::MiddleButton:
      return MouseButton::Middle;
    default:
      return std::nullopt;
  }
}

class QtMenuItem final : public MenuItem {
 public:
  QtMenuItem(QAction* action, std::string id, std::string text)
      : action_(action), id_(std::move(id)), text_(std::move(text)) {}
  const std::string& id() const override { return id_; }
  std::string text() const override { return text_; }
  void set_text(std::string_view text) override {
    text_ = std::string(text);
    if (action_) action_->setText(menu_text(text));
  }

 private:
  // QPointer turns null if the QAction is deleted along with its QMenu. set_text then still
  // updates text_, so text() keeps answering.
  QPointer<QAction> action_;
  std::string id_;
  std::string text_;
};

// Masks to the low 24 bits and pads to six hex digits, so 0xFF0000FF gives "#0000ff" and 0x1A2B3C
// gives "#1a2b3c".
QString colour(uint32_t rgb) { return QStringLiteral("#%1").arg(rgb & 0xFFFFFF, 6, 16, QLatin1Char('0')); }

QString style_sheet(const MenuLook& look) {
  return QStringLiteral(
             "QMenu { background: %1; color: %2; border: 1px solid %3; padding: 4px; font-family: \"%4\"; "
             "font-size: %5px; }"
             "QMenu::item { padding: 6px 22px 6px 12px; border-radius: 4px; background: transparent; }"
             "QMenu::item:selected { background: %6; }"
             "QMenu::separator { height: 1px; background: %3; margin: 4px 6px; }")
      .arg(colour(look.background), colour(look.text), colour(look.border),
           QString::fromStdString(look.font_family), QString::number(look.font_pixels), colour(look.highlight));
}

class QtMenu final : public Menu {
 public:
  explicit QtMenu(const std::optional<MenuLook>& look) : menu_(std::make_unique<QMenu>()) {
    if (look) menu_->setStyleSheet(style_sheet(*look));
  }

  // Adds one QAction at the end with a fresh id. A click is posted as a MenuEvent carrying that
  // id, which is how callers of try_menu_event tell items apart.
  base::Result<std::shared_ptr<MenuItem>> append(std::string_view text) override {
    QAction* action = menu_->addAction(menu_text(text));
    if (!action) return base::fail("could not add a menu item");
    action->setEnabled(true);
    std::string id = "tray-item-" + std::to_string(++g_next_item);
    // The id is captured by value, so clicks keep posting it after the MenuItem wrapper is
    // released.
    QObject::connect(action, &QAction::triggered, [id] { post_menu_event(MenuEvent{id}); });
    auto item = std::make_shared<QtMenuItem>(action, std::move(id), std::string(text));
    items_.push_back(item);
    return item;
  }

  std::vector<std::shared_ptr<MenuItem>> items() const override { return items_; }

  QMenu* qmenu() const { return menu_.get(); }

 private:
  std::unique_ptr<QMenu> menu_;
  std::vector<std::shared_ptr<MenuItem>> items_;
};

// Watches the XEmbed icon widget's raw mouse events.
class IconEventFilter final : public QObject {
 public:
  // Set when the filter has posted a double click; the activated handler reads and clears it so
  // the same double click is not posted twice.
  bool double_click_seen = false;  // set for the double click now being delivered

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Qt's XEmbed icon widget is recognised by its class name; every other object passes through
    // untouched.
    if (!watched->isWidgetType() || std::strcmp(watched->metaObject()->className(), "QSystemTrayIconSys") != 0) {
      return false;
    }
    switch (event->type()) {
      case QEvent::MouseButtonDblClick:
        if (auto b = button_of(static_cast<QMouseEvent*>(event)->button())) {
          post_icon_event(IconEvent{IconEvent::Kind::DoubleClick, *b});
          double_click_seen = true;
        }
        break;
      case QEvent::Enter:
        // Enter, Leave and Move have no button of their own, so Left fills the field.
        post_icon_event(IconEvent{IconEvent::Kind::Enter, MouseButton::Left});
        break;
      case QEvent::Leave:
        post_icon_event(IconEvent{IconEvent::Kind::Leave, MouseButton::Left});
        break;
      case QEvent::MouseMove:
        post_icon_event(IconEvent{IconEvent::Kind::Move, MouseButton::Left});
        break;
      case QEvent::Resize: {
        // The icon asks for a fixed 22-pixel width and the host gives it the panel's height:
        // a square cell of that height lets the icon fill a panel of any height at any scale.
        auto* widget = static_cast<QWidget*>(watched);
        const int side = widget->height();
        // For example, a 22 by 30 widget is resized to 30 by 30. The minimum is lowered first so a
        // panel lower than 22 pixels can still shrink the cell to a square. An already square
        // widget is left alone, so the Resize that this resize causes does nothing more.
        if (side > 0 && widget->width() != side) {
          widget->setMinimumSize(1, 1);
          widget->resize(side, side);
        }
        break;
      }
      default:
        break;
    }
    return false;
  }
};

QPixmap pixmap_of(const IconImage& image) {
  // The QImage only wraps the rgba buffer, with rows of width*4 bytes. copy() gives it its own
  // pixels, so the pixmap does not depend on the IconImage.
  QImage pixels(image.rgba.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888);
  return QPixmap::fromImage(pixels.copy());
}

// The icon drawn afresh for each size it is shown at: a tray cell of any height, at any scale,
// gets a sharp picture that fills it, centred where the cell is wider than tall.
class DrawnIconEngine final : public QIconEngine {
 public:
  DrawnIconEngine(std::function<IconImage(int)> draw, QList<QSize> named)
      : draw_(std::move(draw)), named_(std::move(named)) {}

  // Answers with the largest square that fits, so a 32 by 24 request gets 24 by 24.
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int side = std::min(size.width(), size.height());
    return {side, side};
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode, QIcon::State, qreal scale) override {
    // The side is in device pixels: a 22 by 30 request at scale 1.5 gives round(22*1.5)=33. The
    // device pixel ratio set below makes that 33-pixel image cover 22 logical pixels.
    const int side = static_cast<int>(std::lround(std::min(size.width(), size.height()) * scale));
    if (side <= 0) return {};
    QPixmap out = drawn(side);
    out.setDevicePixelRatio(scale);
    return out;
  }
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const int logical = std::min(rect.width(), rect.height());
    const QPixmap image = scaledPixmap(QSize(logical, logical), mode, state, scale);
    if (image.isNull()) return;
    // Centres the square in the rect: for a 40 by 24 rect at (0,0), logical is 24 and the image
    // lands at x=8, y=0.
    painter->drawPixmap(QRectF(rect.x() + (rect.width() - logical) / 2.0, rect.y() + (rect.height() - logical) / 2.0,
                               logical, logical),
                        image, QRectF(image.rect()));
  }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return named_; }
  QString key() const override { return QStringLiteral("tovra-drawn"); }
  QIconEngine* clone() const override { return new DrawnIconEngine(draw_, named_); }

 private:
  // Keyed by side in device pixels, so draw_ runs only on a miss. An empty image, or one whose
  // byte count is not width*height*4, yields a null pixmap that paint skips; that null result is
  // cached too.
  QPixmap drawn(int side) {
    auto found = cache_.find(side);
    if (found != cache_.end()) return found->second;
    const IconImage image = draw_(side);
    QPixmap out;
    if (image.width > 0 && image.height > 0 &&
        image.rgba.size() == static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4) {
      out = pixmap_of(image);
      if (image.width != side || image.height != side) {
        // A drawn image of another size is scaled to fit the square with its aspect kept, so a
        // non-square image comes out short of side on one axis.
        out = out.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      }
    }
    // A host asks for a few sizes only; the cache keeps each.
    if (cache_.size() < 32) cache_.emplace(side, out);
    return out;
  }

  std::function<IconImage(int)> draw_;
  QList<QSize> named_;
  std::map<int, QPixmap> cache_;
};

class QtTrayIcon final : public TrayIcon {
 public:
  // Members are destroyed in reverse order, so icon_ and its connection go before filter_, and the
  // handler below never reads a destroyed filter_.
  QtTrayIcon(std::shared_ptr<QtMenu> menu, const QIcon& icon, const std::string& tooltip, bool menu_on_left_click)
      : menu_(std::move(menu)), icon_(std::make_unique<QSystemTrayIcon>(icon)) {
    icon_->setToolTip(QString::fromStdString(tooltip));
    if (menu_) icon_->setContextMenu(menu_->qmenu());
    // The tray widget lives inside QSystemTrayIcon, so the filter watches the whole application;
    // the destructor removes it.
    qApp->installEventFilter(&filter_);
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated,
                     [this, menu_on_left_click](QSystemTrayIcon::ActivationReason reason) {
                       switch (reason) {
                         case QSystemTrayIcon::Trigger:
                           post_icon_event(IconEvent{IconEvent::Kind::Click, MouseButton::Left});
                           if (menu_on_left_click && menu_) menu_->qmenu()->popup(QCursor::pos());
                           break;
                         case QSystemTrayIcon::Context:
                           post_icon_event(IconEvent{IconEvent::Kind::Click, MouseButton::Right});
                           break;
                         case QSystemTrayIcon::MiddleClick:
                           post_icon_event(IconEvent{IconEvent::Kind::Click, MouseButton::Middle});
                           break;
                         case QSystemTrayIcon::DoubleClick:
                           // The filter has reported it already, with its button.
                           if (!filter_.double_click_seen) {
                             post_icon_event(IconEvent{IconEvent::Kind::DoubleClick, MouseButton::Left});
                           }
                           filter_.double_click_seen = false;
                           break;
                         default:
                           break;
                       }
                     });
    // Shown now, also without a tray host: the icon docks once a host starts.
    icon_->show();
  }

  ~QtTrayIcon() override {
    qApp->removeEventFilter(&filter_);
    icon_->hide();
  }

  void set_tooltip(std::string_view tooltip) override {
    icon_->setToolTip(QString::fromUtf8(tooltip.data(), static_cast<qsizetype>(tooltip.size())));
  }

  // True only when a tray host exists, the icon is visible and the host has given it a non-empty
  // geometry.
  bool shown_by_host() const override {
    return QSystemTrayIcon::isSystemTrayAvailable() && icon_->isVisible() && !icon_->geometry().isEmpty();
  }

 private:
  std::shared_ptr<QtMenu> menu_;
  IconEventFilter filter_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace

base::Result<std::shared_ptr<Menu>> Menu::create(const std::optional<MenuLook>& look) {
  TRY(need_widgets_application());
  return std::make_shared<QtMenu>(look);
}

base::Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayIconOptions options) {
  TRY(need_widgets_application());
  QIcon icon;
  std::vector<const IconImage*> images{&options.icon};
  for (const IconImage& other : options.other_sizes) images.push_back(&other);
  for (const IconImage* image : images) {
    // Each side must be 1 to 1024 and the buffer exactly width*height*4 bytes, so a 16 by 16 icon
    // needs 1024 bytes. One bad image, main or extra, fails the whole call.
    if (image->width <= 0 || image->height <= 0 || image->width > 1024 || image->height > 1024 ||
        image->rgba.size() != static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 4) {
      return base::fail("the tray icon image is empty or its size does not match its pixels");
    }
    icon.addPixmap(pixmap_of(*image));
  }
  // With a draw function the pixmaps added above are dropped; the images then only supply the
  // sizes that availableSizes reports.
  if (options.draw) {
    QList<QSize> named;
    for (const IconImage* image : images) named.push_back(QSize(image->width, image->height));
    icon = QIcon(new DrawnIconEngine(std::move(options.draw), std::move(named)));
  }
  if (icon.isNull()) return base::fail("could not make the tray icon image");
  // Only a QtMenu can be attached, because the icon needs its QMenu. A null menu is allowed and
  // gives an icon with no context menu.
  std::shared_ptr<QtMenu> menu = std::dynamic_pointer_cast<QtMenu>(options.menu);
  if (options.menu && !menu) return base::fail("the tray menu was not made by tray::Menu::create");
  return std::unique_ptr<TrayIcon>(
      std::make_unique<QtTrayIcon>(std::move(menu), icon, options.tooltip, options.menu_on_left_click));
}

// Returns nullopt at once when nothing is queued, so any thread can poll it.
std::optional<MenuEvent> try_menu_event() {
  auto event = menu_queue().receiver->try_recv();
  if (!event) return std::nullopt;
  return std::move(*event);
}

std::optional<IconEvent> try_icon_event() {
  auto event = icon_queue().receiver->try_recv();
  if (!event) return std::nullopt;
  return *event;
}

void post_menu_event(MenuEvent event) {
  auto sent = menu_queue().sender->try_send(std::move(event));
  if (!sent) {
    // Unbounded and never closed: cannot fail.
  }
  // The listener runs after the send on the posting thread, so a listener that drains the queue
  // finds this event.
  tell_listener();
}

void post_icon_event(IconEvent event) {
  auto sent = icon_queue().sender->try_send(event);
  if (!sent) {
    // Unbounded and never closed: cannot fail.
  }
  tell_listener();
}

// Replaces any earlier listener. A callback that tell_listener has already copied on another
// thread may still run once after this returns.
void set_event_listener(std::function<void()> call) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(call));
  Listener& l = listener();
  base::MutexLock lock(l.mutex);
  l.call = std::move(shared);
}

}  // namespace tray
