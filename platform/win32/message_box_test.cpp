#include "platform/win32/message_box.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "base/testing/temp_folder.h"

// Qt's text layout leaves fontconfig's caches allocated to the end; the leak check of
// sanitizer builds is not about that library.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace win32 {
namespace {

namespace fs = std::filesystem;

QApplication& application() {
  static int argc = 3;
  static char name[] = "test";
  static char option[] = "-platform";
  static char platform[] = "offscreen";
  static char* argv[] = {name, option, platform, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

struct SeenBox {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  int buttons = 0;
};

// Answers the next modal box by pressing `press`, after noting what it showed.
void answer_next_box(QMessageBox::StandardButton press, SeenBox& seen) {
  QTimer::singleShot(20, [press, &seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      answer_next_box(press, seen);
      return;
    }
    seen = {box->windowTitle(), box->text(), box->icon(), static_cast<int>(box->standardButtons())};
    box->button(press)->click();
  });
}

TEST(MessageBox, AsksYesOrNoAndReportsTheAnswer) {
  application();
  SeenBox seen;
  answer_next_box(QMessageBox::No, seen);
  EXPECT_EQ(message_box(nullptr, "Tovra 0.5.0 is available. Download and install it?", "Tovra update",
                        MB_YESNO | MB_ICONQUESTION),
            IDNO);
  EXPECT_EQ(seen.title, "Tovra update");
  EXPECT_EQ(seen.text, "Tovra 0.5.0 is available. Download and install it?");
  EXPECT_EQ(seen.icon, QMessageBox::Question);
  EXPECT_EQ(seen.buttons, QMessageBox::Yes | QMessageBox::No);

  answer_next_box(QMessageBox::Yes, seen);
  EXPECT_EQ(message_box(nullptr, "again", "Tovra update", MB_YESNO | MB_ICONQUESTION), IDYES);
}

// With no display the box cannot be shown: 0, and the process goes on (Qt would end it). Run in
// a fresh process, which has no application object yet.
TEST(MessageBox, WithoutADisplayAnswersZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto boxes = [] {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) ::unsetenv(name);
    const int plain = message_box(nullptr, "no display", "Tovra update", MB_OK | MB_ICONINFORMATION);
    ::setenv("QT_QPA_PLATFORM", "wayland;xcb", 1);
    ::setenv("DISPLAY", ":99999", 1);
    const int listed = message_box(nullptr, "no display", "Tovra update", MB_YESNO | MB_ICONQUESTION);
    return plain == 0 && listed == 0;
  };
  EXPECT_EXIT(std::_Exit(boxes() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(MessageBox, InformsWithOk) {
  application();
  SeenBox seen;
  answer_next_box(QMessageBox::Ok, seen);
  EXPECT_EQ(message_box(nullptr, "you're up to date", "Tovra update", MB_OK | MB_ICONINFORMATION), IDOK);
  EXPECT_EQ(seen.icon, QMessageBox::Information);
  EXPECT_EQ(seen.buttons, QMessageBox::Ok);
}

TEST(ShellExecute, OpenStartsTheFileWithoutWaiting) {
  base::testing::TempFolder folder("tovra-shell-test");
  fs::path script = folder.path() / "installer.sh";
  fs::path marker = folder.path() / "started";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  EXPECT_GT(shell_execute(nullptr, "open", script, SW_SHOWNORMAL), 32);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(marker));
}

TEST(ShellExecute, MissingFileOrUnknownVerbFails) {
  EXPECT_LE(shell_execute(nullptr, "open", "/nonexistent/Tovra-Setup.exe", SW_SHOWNORMAL), 32);
  EXPECT_LE(shell_execute(nullptr, "print", "/bin/true", SW_SHOWNORMAL), 32);
}

}  // namespace
}  // namespace win32
