/*
 * Runs the browser on two small pages. One reports a flex item's shrunk width together with a
 * string that needs HTML escapes. The other throws before reporting anything, and the test checks
 * that the error says no result was reported.
 */
#include "ui/testing/browser.h"

#include <gtest/gtest.h>

namespace ui::testing {
namespace {

TEST(Browser, ReportsWhatThePageComputedWithEscapesUndone) {
  const std::string page = "<!doctype html><body style='margin:0'>"
                           "<div id=a style='display:flex;width:290px'>"
                           "<div style='width:200px;height:10px'></div><div style='width:145px;height:10px'></div>"
                           "</div><script>" +
                           std::string(kBrowserReportScript) +
                           "const b = document.getElementById('a').firstChild.getBoundingClientRect();"
                           "tovraReport({w: b.width, text: 'a<b & c>d'});</script>";
  auto result = browser_result(page);
  // When the browser is missing or fails, the error chain is printed.
  ASSERT_TRUE(result) << result.error().chain();
  // The browser shrinks both items by their base sizes: 200 - 55 * 200 / 345.
  EXPECT_EQ(*result, R"({"w":168.109375,"text":"a<b & c>d"})");
}

TEST(Browser, FailsWhenThePageReportsNothing) {
  // The page never includes the report script, so its DOM has no result element and browser_result
  // fails at the search.
  auto result = browser_result("<!doctype html><body><script>throw new Error('x');</script>");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().chain().find("reported no result"), std::string::npos) << result.error().chain();
}

}  // namespace
}  // namespace ui::testing
