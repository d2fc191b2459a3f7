/*
 * Checks that a capture collects lines from other threads with inner line breaks turned into
 * spaces. It also checks that, with nested captures, a line goes only to the innermost live one.
 */
#include "base/diag.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

TEST(Diagnostics, CaptureCollectsLinesFromEveryThread) {
  DiagnosticCapture capture;
  diag("video pipeline: one");
  std::thread([] { diagf("phone {}: {}", "iPhone", "hello\nworld"); }).join();
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "video pipeline: one");
  // A line break inside a line would split one diagnostic into two.
  EXPECT_EQ(lines[1], "phone iPhone: hello world");
  EXPECT_TRUE(capture.contains("iPhone"));
}

TEST(Diagnostics, InnermostCaptureCollects) {
  DiagnosticCapture outer;
  {
    DiagnosticCapture inner;
    // Only `inner` gets this line. `outer` later holds just "outer".
    diag("inner");
    EXPECT_EQ(inner.lines().size(), 1u);
  }
  diag("outer");
  ASSERT_EQ(outer.lines().size(), 1u);
  EXPECT_EQ(outer.lines()[0], "outer");
}

}  // namespace
}  // namespace base
