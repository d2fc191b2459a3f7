#include "platform/win32/message_box.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "base/testing/temp_folder.h"
#include "platform/win32/testing/silent_display.h"
#include "platform/win32/testing/x_session.h"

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

// With no display the box cannot be shown: 0, and the process goes on (Qt would end it, or
// wait for ever on a box nobody sees). Run in a fresh process, which has no application object
// yet; a box that waits ends it by the alarm. Everything the fresh process makes lives inside
// the statement it runs, which it leaves by _Exit: what lives outside is never cleaned up there.
TEST(MessageBox, WithoutADisplayAnswersZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
  };
  const auto boxes = [] {
    alarm(20);
    base::testing::TempFolder runtime("tovra-runtime");
    const std::string no_socket = (runtime.path() / "wayland-9").string();
    const std::vector<Case> cases = {
        {"nothing", {}},
        {"listed platforms without a server", {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":99999"}}},
        {"Wayland session without a compositor",
         {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", runtime.path().string()}}},
        {"Wayland without a compositor", {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", no_socket}}},
        {"offscreen", {{"QT_QPA_PLATFORM", "offscreen"}}},
        {"minimal", {{"QT_QPA_PLATFORM", "minimal"}}},
        {"offscreen after X11 without a server", {{"QT_QPA_PLATFORM", "xcb;offscreen"}}},
    };
    for (const Case& c : cases) {
      for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"}) {
        ::unsetenv(name);
      }
      for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
      std::fprintf(stderr, "case: %s\n", c.name);
      if (message_box(nullptr, "no display", "Tovra update", MB_YESNO | MB_ICONQUESTION) != 0) return false;
    }
    return true;
  };
  EXPECT_EXIT(std::_Exit(boxes() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// An X server that takes the connection but never answers shows nobody a box: the answer is 0
// after 5 s, with one line naming the display, where the X library would wait for ever.
TEST(MessageBox, ADisplayThatNeverAnswersAnswersZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto display = testing::SilentDisplay::open();
  ASSERT_TRUE(display) << display.error().text();
  const auto box = [&] {
    alarm(30);
    for (const char* name : {"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_SESSION_TYPE"}) ::unsetenv(name);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("DISPLAY", display->name().c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    const int first = message_box(nullptr, "no display", "Tovra update", MB_YESNO | MB_ICONQUESTION);
    const auto took = std::chrono::steady_clock::now() - started;
    // The second box is not asked for again.
    const int second = message_box(nullptr, "no display", "Tovra update", MB_OK);
    const auto both = std::chrono::steady_clock::now() - started;
    return first == 0 && second == 0 && took >= std::chrono::seconds(5) && both < std::chrono::seconds(15);
  };
  EXPECT_EXIT(std::_Exit(box() ? 0 : 1), ::testing::ExitedWithCode(0),
              "^message box: display \":[0-9]+\" takes connections but does not answer \\(gave up after 5 s\\); "
              "none is shown\n$");
}

// On a display that opens, the first box starts Qt on it and shows; that the check lets it
// through is what keeps the updater's boxes. Fresh process, as above, with an X server of its
// own. Starting the server and Qt on it was seen to take over 20 s on a loaded machine: the
// alarm only ends a box that waits for ever, well before the test's own time runs out.
TEST(MessageBox, OnADisplayShowsTheBox) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
  const auto answered = [] {
    alarm(60);
    auto session = testing::XSession::start({.window_manager = false});
    if (!session) {
      std::fprintf(stderr, "%s\n", session.error().text().c_str());
      return 2;
    }
    for (const char* name : {"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"}) {
      ::unsetenv(name);
    }
    // Runs once the box's application exists.
    static SeenBox seen;
    qAddPreRoutine([] { answer_next_box(QMessageBox::No, seen); });
    const int answer = message_box(nullptr, "Tovra 0.5.0 is available.", "Tovra update", MB_YESNO | MB_ICONQUESTION);
    if (answer == IDNO && QApplication::platformName() == "xcb") return 0;
    // For the failure's message.
    std::fprintf(stderr, "answer %d on the platform \"%s\"\n", answer, qPrintable(QApplication::platformName()));
    return 1;
  };
  EXPECT_EXIT(std::_Exit(answered()), ::testing::ExitedWithCode(0), "");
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
