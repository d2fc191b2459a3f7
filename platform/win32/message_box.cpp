#include "platform/win32/message_box.h"

#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <string>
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
