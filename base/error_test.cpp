/*
 * Tests how an Error's context chain is built and printed. It covers TRY and TRY_CONTEXT passing
 * values and errors, the trimming and hex fallback of `platform_call_text`, and
 * `hresult_from_win32`. It also checks that a platform code survives added context and how
 * `report_text` lays out causes.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  // On failure this returns from `doubled` with "read value" put in front. So `doubled(-1)` yields
  // the chain "read value: not positive".
  int x = TRY_CONTEXT(parse_positive(v), "read value");
  return x * 2;
}

Result<void> checked(int v) {
  // For a Result<void>, TRY unwraps to nothing and only passes the error on.
  TRY(parse_positive(v));
  return {};
}

TEST(Error, ChainJoinsOutermostFirst) {
  Error e = Error("stream did not contain valid UTF-8").context("control channel read");
  EXPECT_EQ(e.text(), "control channel read");
  EXPECT_EQ(e.chain(), "control channel read: stream did not contain valid UTF-8");
  EXPECT_EQ(fmt::format("{}", e), "control channel read");
  EXPECT_EQ(fmt::format("{:#}", e), "control channel read: stream did not contain valid UTF-8");
}

TEST(Error, TryPassesValuesAndErrorsWithContext) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "read value: not positive");
  EXPECT_TRUE(checked(1));
  EXPECT_EQ(checked(0).error().text(), "not positive");
}

TEST(Error, PlatformCallText) {
  struct Case {
    uint32_t code;
    const char* message;
    const char* want;
  };
  // Trailing CR, LF and spaces are trimmed. A message that is only whitespace counts as empty, so
  // the code is printed as eight uppercase hex digits.
  const Case cases[] = {
      {0x80070005u, "Access is denied.\r\n", "Access is denied."},
      {0x887A0005u, "", "error 0x887A0005"},
      {0x887A0005u, " \r\n", "error 0x887A0005"},
      {0x1u, "x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform_call_text(c.code, c.message), c.want);
  EXPECT_EQ(hresult_from_win32(0x102), 0x80070102u);
  // Only the low 16 bits are kept: 0x12345 becomes 0x2345, giving 0x80072345.
  EXPECT_EQ(hresult_from_win32(0x12345), 0x80072345u);
}

TEST(Error, PlatformCodeSurvivesContext) {
  EXPECT_FALSE(Error("plain").platform_code());
  // `context` inserts text at the front of the chain but leaves the stored code as it is.
  Error e = Error::from_platform(0x80070102u, "wait timed out").context("clear frame");
  EXPECT_EQ(e.platform_code(), 0x80070102u);
  EXPECT_EQ(e.chain(), "clear frame: wait timed out");
}

TEST(Error, ReportTextListsCauses) {
  EXPECT_EQ(report_text(Error("alone")), "Error: alone");
  Error e = Error("inner").context("middle").context("outer");
  // After the first text, each cause goes on its own line indented four spaces, outermost first.
  EXPECT_EQ(report_text(e), "Error: outer\n\nCaused by:\n    middle\n    inner");
}

}  // namespace
}  // namespace base
