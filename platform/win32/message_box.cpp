#include "platform/win32/message_box.h"

#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QString>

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

// Whether Qt can open the named platform plugin here. Qt ends the process (qFatal) when no
// plugin it tries can start, so the box must not be attempted then.
bool platform_usable(std::string_view name) {
  if (name == "xcb") {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool connected = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return connected;
  }
  if (name.starts_with("wayland")) return !env_text("WAYLAND_DISPLAY").empty();
  // offscreen, minimal and the like need no display.
  return !name.empty();
}

// QT_QPA_PLATFORM is a list tried in order, each entry possibly with ":options"; unset, Qt
// tries Wayland in a Wayland session and X11 otherwise.
bool display_available() {
  std::string_view list = env_text("QT_QPA_PLATFORM");
  if (list.empty())
    return platform_usable("xcb") || (env_text("XDG_SESSION_TYPE") == "wayland" && platform_usable("wayland"));
  while (!list.empty()) {
    const size_t end = std::min(list.find(';'), list.size());
    std::string_view entry = list.substr(0, end);
    entry = entry.substr(0, std::min(entry.find(':'), entry.size()));
    if (platform_usable(entry)) return true;
    list.remove_prefix(std::min(end + 1, list.size()));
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
