#include "ui/testing/browser.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"

namespace ui::testing {

namespace {

constexpr std::string_view kBrowser = "chromium";
constexpr std::string_view kResultOpen = "<pre id=\"tovra-result\">";
constexpr size_t kErrorTail = 2000;

bool write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The escapes a DOM serialiser writes into text content.
std::string unescape_text(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kEscapes[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", "\xC2\xA0"}};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [escape, plain] : kEscapes) {
        if (text.substr(i, escape.size()) == escape) {
          out += plain;
          i += escape.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

bool browser_available() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((std::string(dir) + "/" + std::string(kBrowser)).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

base::Result<std::string> browser_dump_dom(std::string_view html, const BrowserOptions& options) {
  if (!browser_available()) return base::fail(fmt::format("{} is not installed (scripts/setup installs it)", kBrowser));
  base::testing::TempFolder folder("tovra-browser");
  const auto page = folder.path() / "page.html";
  const auto profile = folder.path() / "profile";
  const auto dom = folder.path() / "dom.html";
  if (!write_file(page, html)) return base::fail("cannot write the page for the browser");
  std::filesystem::create_directory(profile);

  // The shell sends the DOM to a file of its own, so the browser's stderr chatter cannot
  // mix into it; the home folder points into the temporary folder too, so nothing of the
  // user's is read or written.
  std::vector<std::string> args = {"sh",
                                   "-c",
                                   "out=$1; export HOME=$2; shift 2; exec \"$@\" >\"$out\"",
                                   "sh",
                                   dom.string(),
                                   folder.path().string(),
                                   std::string(kBrowser),
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-extensions",
                                   "--user-data-dir=" + profile.string(),
                                   fmt::format("--window-size={},{}", options.window_width, options.window_height)};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  args.push_back("--dump-dom");
  args.push_back("file://" + page.string());

  const base::testing::Outcome outcome = base::testing::run(args, options.timeout);
  std::string text = read_file(dom);
  if (outcome.status != 0 || text.empty()) {
    std::string_view err = outcome.output;
    if (err.size() > kErrorTail) err = err.substr(err.size() - kErrorTail);
    return base::fail(fmt::format("{} ended with status {} and {} bytes of DOM: {}", kBrowser, outcome.status,
                                  text.size(), err));
  }
  return text;
}

base::Result<std::string> browser_result(std::string_view html, const BrowserOptions& options) {
  auto dom = browser_dump_dom(html, options);
  if (!dom) return base::fail(std::move(dom).error());
  const size_t open = dom->find(kResultOpen);
  if (open == std::string::npos) return base::fail("the page reported no result (did its script fail?)");
  const size_t start = open + kResultOpen.size();
  const size_t end = dom->find("</pre>", start);
  if (end == std::string::npos) return base::fail("the page's result is cut short");
  return unescape_text(std::string_view(*dom).substr(start, end - start));
}

}  // namespace ui::testing
