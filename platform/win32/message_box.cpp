#include "platform/win32/message_box.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QMessageBox>
#include <QPluginLoader>
#include <QString>

#include "base/diag.h"
#include "platform/win32/x11_display_probe.h"

extern char** environ;

namespace win32 {

namespace {

QString to_qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string_view env_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// What starting a platform plugin would give.
enum class PlatformStart : uint8_t {
  Fails,      // Qt goes on to the next plugin of its list
  Display,    // a screen someone can see and answer a box on
  NoDisplay,  // it starts, but nobody sees it (offscreen, minimal): a box would wait for ever
};

// Whether a platform plugin of that name is installed where Qt looks for one.
bool platform_plugin_installed(std::string_view name) {
  const QString key = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  QStringList folders;
  if (const std::string_view own = env_text("QT_QPA_PLATFORM_PLUGIN_PATH"); !own.empty()) folders << to_qstring(own);
  for (const QString& path : QCoreApplication::libraryPaths()) folders << path + QStringLiteral("/platforms");
  for (const QString& folder : folders) {
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files)) {
      // Read from the file's metadata; the library is not loaded.
      const QJsonObject meta = QPluginLoader(file.absoluteFilePath()).metaData();
      if (!meta.value(QStringLiteral("IID")).toString().startsWith(QStringLiteral("org.qt-project.Qt.QPA."))) continue;
      const QJsonArray keys = meta.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("Keys")).toArray();
      for (const QJsonValue& k : keys) {
        if (k.toString().compare(key, Qt::CaseInsensitive) == 0) return true;
      }
    }
  }
  return false;
}

// Whether a Wayland compositor takes connections where a Wayland client would connect: the
// socket handed down in WAYLAND_SOCKET, else WAYLAND_DISPLAY ("wayland-0" when unset), an
// absolute path or a name in XDG_RUNTIME_DIR.
bool wayland_compositor_accepts() {
  if (const std::string_view socket_fd = env_text("WAYLAND_SOCKET"); !socket_fd.empty()) {
    int fd = -1;
    const auto [end, ec] = std::from_chars(socket_fd.data(), socket_fd.data() + socket_fd.size(), fd);
    struct stat st {};
    return ec == std::errc() && end == socket_fd.data() + socket_fd.size() && ::fstat(fd, &st) == 0 &&
           S_ISSOCK(st.st_mode);
  }
  std::string path(env_text("WAYLAND_DISPLAY"));
  if (path.empty()) path = "wayland-0";
  if (!path.starts_with('/')) {
    const std::string_view runtime = env_text("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

// Qt ends the process (qFatal) when no plugin of its list starts, and a box on a plugin that
// shows nothing waits for an answer nobody can give; neither may happen to the caller.
PlatformStart start_of(std::string_view name) {
  if (!platform_plugin_installed(name)) return PlatformStart::Fails;
  if (name == "xcb") {
    // The X library would wait for ever on a server that takes the connection but never
    // answers; such a display shows nobody anything. Once found, it is not asked again.
    static std::string silent;
    const std::string display(env_text("DISPLAY"));
    if (!display.empty() && display == silent) return PlatformStart::Fails;
    if (!display.empty() && probe_x11_display(display) == DisplayAnswer::Silent) {
      silent = display;
      base::diagf("message box: {}; none is shown", silent_display_text(display));
      return PlatformStart::Fails;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    // A display that was named but refused the box is said; no display at all is ordinary.
    if (error != 0 && !display.empty()) {
      base::diagf("message box: the display {} refused the connection (X error {}); none is shown", display, error);
    }
    return error == 0 ? PlatformStart::Display : PlatformStart::Fails;
  }
  if (name.starts_with("wayland")) return wayland_compositor_accepts() ? PlatformStart::Display : PlatformStart::Fails;
  // offscreen, minimal and the rest: nothing here shows their windows to anyone.
  return PlatformStart::NoDisplay;
}

// The plugin Qt would pick is the first of its list that starts. QT_QPA_PLATFORM is that list,
// each entry possibly with ":options"; unset, Qt tries Wayland first in a Wayland session,
// then X11.
bool display_available() {
  std::string_view list = env_text("QT_QPA_PLATFORM");
  if (list.empty()) list = env_text("XDG_SESSION_TYPE") == "wayland" ? "wayland;xcb" : "xcb";
  while (!list.empty()) {
    const size_t end = std::min(list.find(';'), list.size());
    std::string_view entry = list.substr(0, end);
    entry = entry.substr(0, std::min(entry.find(':'), entry.size()));
    list.remove_prefix(std::min(end + 1, list.size()));
    if (entry.empty()) continue;
    switch (start_of(entry)) {
      case PlatformStart::Display: return true;
      case PlatformStart::NoDisplay: return false;
      case PlatformStart::Fails: break;
    }
  }
  return false;
}

QCoreApplication* ensure_application() {
  if (QCoreApplication* existing = QApplication::instance()) return existing;
  static int argc = 1;
  static char name[] = "tovra";
  static char* argv[] = {name, nullptr};
  // Never destroyed: tearing Qt down in static destruction after main can crash the exit.
  static QApplication* application = new QApplication(argc, argv);
  return application;
}

}  // namespace

int message_box(HWND, std::string_view text, std::string_view caption, unsigned type) {
  if (QApplication::instance() == nullptr && !display_available()) return 0;
  ensure_application();
  QMessageBox box;
  box.setWindowTitle(to_qstring(caption));
  box.setText(to_qstring(text));
  box.setIcon((type & MB_ICONQUESTION) ? QMessageBox::Question : QMessageBox::Information);
  if ((type & 0xF) == MB_YESNO) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
  }
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
  return IDOK;
}

intptr_t shell_execute(HWND, std::string_view verb, const std::filesystem::path& file, int) {
  std::string path = file.string();
  std::string program;
  if (verb == "runas")
    program = "pkexec";
  else if (verb == "open")
    program = path;
  else
    return SE_ERR_FNF;
  std::vector<char*> argv{program.data()};
  if (verb == "runas") argv.push_back(path.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return SE_ERR_FNF;
  // Not waited for, as on Windows; the child is reaped by whoever inherits it.
  return 42;
}

}  // namespace win32
