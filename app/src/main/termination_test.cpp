#include "app/src/main/termination.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <functional>
#include <vector>

#include <cstdio>
#include <thread>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

namespace shell {
namespace {

using namespace std::chrono_literals;

// Runs the loop until `count` signals were delivered or 10 s passed.
void run_until(const std::vector<int>& seen, size_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (seen.size() < count && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  }
}

sighandler_t disposition(int signal) {
  struct sigaction now {};
  sigaction(signal, nullptr, &now);
  return now.sa_handler;
}

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "termination_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// The process lives on through the first signal, which reaches the callback on the loop's
// thread, also when it was caught before the callback was given; dropping the catch puts back
// what each signal had before.
TEST(TerminationSignals, TheFirstReachesTheLoopInsteadOfEndingTheProcess) {
  ASSERT_NE(signal(SIGHUP, SIG_IGN), SIG_ERR);
  std::vector<int> seen;
  {
    auto caught = TerminationSignals::catch_signals();
    ASSERT_TRUE(caught) << caught.error().chain();
    EXPECT_FALSE(TerminationSignals::catch_signals()) << "one catch at a time";
    ASSERT_EQ(raise(SIGTERM), 0);

    QCoreApplication& app = application();
    (*caught)->deliver_to([&](int signal) {
      EXPECT_EQ(QThread::currentThread(), app.thread());
      seen.push_back(signal);
    });
    run_until(seen, 1);
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM}));
  }
  EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
  EXPECT_EQ(disposition(SIGINT), SIG_DFL);
  EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
  ASSERT_NE(signal(SIGHUP, SIG_DFL), SIG_ERR);

  // A catch after the last one works again, and its first signal is delivered anew.
  auto again = TerminationSignals::catch_signals();
  ASSERT_TRUE(again);
  (*again)->deliver_to([&](int signal) { seen.push_back(signal); });
  ASSERT_EQ(raise(SIGINT), 0);
  run_until(seen, 2);
  EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT}));
}

// Started under nohup, the program stays deaf to SIGHUP: a catch leaves a signal that was
// ignored ignored, and delivers the others as ever.
TEST(TerminationSignals, AnIgnoredSignalStaysIgnored) {
  application();
  ASSERT_NE(signal(SIGHUP, SIG_IGN), SIG_ERR);
  std::vector<int> seen;
  {
    auto caught = TerminationSignals::catch_signals();
    ASSERT_TRUE(caught) << caught.error().chain();
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    EXPECT_NE(disposition(SIGTERM), SIG_DFL);
    (*caught)->deliver_to([&](int signal) { seen.push_back(signal); });
    ASSERT_EQ(raise(SIGHUP), 0);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Before a second signal is sent: had the first been caught, the second would end the test.
    ASSERT_TRUE(seen.empty()) << "SIGHUP reached the loop";
    ASSERT_EQ(raise(SIGTERM), 0);
    run_until(seen, 1);
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM}));
  }
  EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
  EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
  ASSERT_NE(signal(SIGHUP, SIG_DFL), SIG_ERR);
}

// Runs `steps` on a fresh catch with `grace` in a child process, which must end as `ends`
// says after writing `says` to stderr.
template <typename Ending>
void expect_in_child(std::chrono::seconds grace, Ending ends, const char* says,
                     const std::function<void(TerminationSignals&, std::vector<int>&)>& steps) {
  EXPECT_EXIT(
      {
        auto caught = TerminationSignals::catch_signals(grace);
        std::vector<int> seen;
        steps(**caught, seen);
        std::_Exit(0);
      },
      ends, says);
}

// Lives on for longer than any grace here, unless a signal ends the process.
void outlive_the_grace(const char* says) {
  std::fputs(says, stderr);
  std::this_thread::sleep_for(10s);
}

// A second signal, or one once the loop has ended (the close is under way), must not cut the
// close short, which may be finishing a recording's file: the process lives on for the grace
// and is then ended by that signal, so that a close that hangs still ends. A third signal ends
// it at once.
TEST(TerminationSignals, ALaterSignalGivesTheCloseItsGraceThenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");
  application();
  expect_in_child(1s, ::testing::KilledBySignal(SIGINT), "alive after the second",
                  [](TerminationSignals& caught, std::vector<int>& seen) {
                    caught.deliver_to([&](int signal) { seen.push_back(signal); });
                    raise(SIGINT);
                    run_until(seen, 1);
                    raise(SIGINT);
                    outlive_the_grace("alive after the second");
                  });
  expect_in_child(1s, ::testing::KilledBySignal(SIGHUP), "alive before the loop",
                  [](TerminationSignals& caught, std::vector<int>& seen) {
                    raise(SIGTERM);
                    raise(SIGHUP);
                    caught.deliver_to([&](int signal) { seen.push_back(signal); });
                    run_until(seen, 1);
                    if (seen == std::vector<int>{SIGTERM}) outlive_the_grace("alive before the loop");
                  });
  expect_in_child(1s, ::testing::KilledBySignal(SIGTERM), "alive after the loop",
                  [](TerminationSignals& caught, std::vector<int>& seen) {
                    caught.deliver_to([&](int signal) { seen.push_back(signal); });
                    QTimer::singleShot(0, &application(), [] { QCoreApplication::exit(0); });
                    application().exec();
                    raise(SIGTERM);
                    outlive_the_grace("alive after the loop");
                  });
  expect_in_child(30s, ::testing::KilledBySignal(SIGTERM), "",
                  [](TerminationSignals& caught, std::vector<int>& seen) {
                    caught.deliver_to([&](int signal) { seen.push_back(signal); });
                    raise(SIGINT);
                    run_until(seen, 1);
                    raise(SIGINT);
                    raise(SIGTERM);
                  });
}

// Two quick signals and a close that ends within the grace: the program ends as its close
// says, not by the signal.
TEST(TerminationSignals, ACloseThatEndsWithinTheGraceKeepsItsExit) {
  GTEST_FLAG_SET(death_test_style, "fast");
  application();
  EXPECT_EXIT(
      {
        std::vector<int> seen;
        {
          auto caught = TerminationSignals::catch_signals(1s);
          (*caught)->deliver_to([&](int signal) { seen.push_back(signal); });
          raise(SIGTERM);
          run_until(seen, 1);
          raise(SIGTERM);
          std::this_thread::sleep_for(200ms);  // the close's own work
        }
        std::this_thread::sleep_for(1500ms);  // past the grace
        std::_Exit(seen == std::vector<int>{SIGTERM} ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace shell
