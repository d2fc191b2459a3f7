#include "app/src/main/termination.h"

#include <chrono>
#include <csignal>
#include <vector>

#include <QCoreApplication>
#include <QThread>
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

// The process lives on through each signal, which reaches the callback on the loop's thread,
// those caught before the callback was given included; dropping the catch puts back what
// each signal had before.
TEST(TerminationSignals, ReachTheLoopInsteadOfEndingTheProcess) {
  ASSERT_NE(signal(SIGHUP, SIG_IGN), SIG_ERR);
  std::vector<int> seen;
  {
    auto caught = TerminationSignals::catch_signals();
    ASSERT_TRUE(caught) << caught.error().chain();
    EXPECT_FALSE(TerminationSignals::catch_signals()) << "one catch at a time";
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_EQ(raise(SIGHUP), 0);

    char name[] = "termination_test";
    char* argv[] = {name, nullptr};
    int argc = 1;
    QCoreApplication app(argc, argv);
    (*caught)->deliver_to([&](int signal) {
      EXPECT_EQ(QThread::currentThread(), app.thread());
      seen.push_back(signal);
    });
    run_until(seen, 2);
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGHUP}));

    ASSERT_EQ(raise(SIGINT), 0);
    run_until(seen, 3);
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGHUP, SIGINT}));
  }
  EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
  EXPECT_EQ(disposition(SIGINT), SIG_DFL);
  EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
  ASSERT_NE(signal(SIGHUP, SIG_DFL), SIG_ERR);

  // A catch after the last one works again.
  EXPECT_TRUE(TerminationSignals::catch_signals());
}

}  // namespace
}  // namespace shell
