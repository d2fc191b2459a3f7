// Test support: headless Chromium as the reference for layout and text measuring.
//
// A test writes one HTML page that lays out everything it wants to compare (many cases per
// page: each browser start costs seconds) and reports the boxes from a script. The page runs
// to its load event in a fresh, empty profile with the network features off; no display is
// needed. Example:
//
//   std::string page = "<!doctype html><body><div id=a style='width:50px'></div><script>" +
//                      std::string(kBrowserReportScript) +
//                      "tovraReport({w: document.getElementById('a').offsetWidth});</script>";
//   base::Result<std::string> json = ui::testing::browser_result(page);  // "{\"w\":50}"
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ui::testing {

struct BrowserOptions {
  // The size of the page's viewport in CSS pixels.
  int window_width = 1280;
  int window_height = 800;
  // Further command-line switches, such as "--force-device-scale-factor=2".
  std::vector<std::string> extra_args;
  // The browser is killed when it takes longer.
  std::chrono::seconds timeout{180};
};

// Whether the browser ("chromium", installed by scripts/setup) can be found in PATH.
bool browser_available();

// Loads `html` as a file page and answers the DOM serialised once the load event has passed
// (the output of "--dump-dom").
[[nodiscard]] base::Result<std::string> browser_dump_dom(std::string_view html, const BrowserOptions& options = {});

// Loads `html` and answers the PNG file of what the viewport shows once the load event has
// passed (scrollbars hidden; device pixels, as "--force-device-scale-factor" sets them).
[[nodiscard]] base::Result<std::string> browser_screenshot(std::string_view html, const BrowserOptions& options = {});

// A script for the page: `tovraReport(value)` writes JSON.stringify(value) where
// `browser_result` finds it.
inline constexpr std::string_view kBrowserReportScript =
    "function tovraReport(value) {"
    " const pre = document.createElement('pre');"
    " pre.id = 'tovra-result';"
    " pre.textContent = JSON.stringify(value);"
    " document.body.appendChild(pre);"
    "}\n";

// Loads `html` and answers the text the page reported through `tovraReport` (its
// HTML escapes undone); an error when the browser fails or the page reported nothing.
[[nodiscard]] base::Result<std::string> browser_result(std::string_view html, const BrowserOptions& options = {});

}  // namespace ui::testing
