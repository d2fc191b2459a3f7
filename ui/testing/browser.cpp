/*
 * Renders an HTML page in a headless browser run inside a temporary folder, and answers one of
 * three things: the serialised DOM, a PNG screenshot, or the text a page script put into a result
 * element. Each public entry goes through run_browser. It writes the page to a file, builds a
 * shell command that sets the home folder and may redirect standard output, runs it, and reads
 * back the output file. browser_result builds on the DOM dump: it cuts out the result element's
 * content and undoes the HTML escapes.
 */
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
// Only this many trailing bytes of the browser's output go into an error, so that a chatty failure
// stays readable.
constexpr size_t kErrorTail = 2000;

bool write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // False when opening or writing failed.
  return static_cast<bool>(out);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A missing or empty file gives an empty string, and run_browser treats that as a failure.
  text << in.rdbuf();
  return text.str();
}

// The escapes a DOM serialiser writes into text content.
std::string unescape_text(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kEscapes[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", "\xC2\xA0"}};
  std::string out;
  out.reserve(text.size());
  // Copies byte by byte. At each '&' the known escapes are tried in order, and a byte that matches
  // none is copied unchanged, so an entity missing from the table stays as written. Example:
  // "a&lt;b &amp; c" becomes "a<b & c".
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

// Splits PATH at ':' and checks each entry for an executable of the browser's name. Empty entries
// are skipped rather than taken as the current folder.
bool browser_available() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((std::string(dir) + "/" + std::string(kBrowser)).c_str(), X_OK) == 0) return true;
    // The last entry has no colon after it. Without this break, remove_prefix(npos + 1) wraps to
    // remove_prefix(0) and the loop never ends.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

namespace {

// Runs the browser on `html` with `last_args` at the end of its command line; the browser
// writes what is asked of it to `out` (a file in the temporary folder), whose bytes are
// answered. `to_stdout` sends the browser's standard output there.
base::Result<std::string> run_browser(std::string_view html, const BrowserOptions& options,
                                      std::vector<std::string> last_args, const char* out_name, bool to_stdout) {
  if (!browser_available()) return base::fail(fmt::format("{} is not installed (scripts/setup installs it)", kBrowser));
  // The page, the profile, the home folder and the output all live in this one folder.
  base::testing::TempFolder folder("tovra-browser");
  const auto page = folder.path() / "page.html";
  const auto profile = folder.path() / "profile";
  const auto out = folder.path() / out_name;
  if (!write_file(page, html)) return base::fail("cannot write the page for the browser");
  std::filesystem::create_directory(profile);

  // The shell sends the output to a file of its own, so the browser's stderr chatter cannot
  // mix into it; the home folder points into the temporary folder too, so nothing of the
  // user's is read or written.
  std::vector<std::string> args = {"sh",
                                   "-c",
                                   to_stdout ? "out=$1; export HOME=$2; shift 2; exec \"$@\" >\"$out\""
                                             : "export HOME=$2; shift 2; exec \"$@\"",
                                   "sh",
                                   out.string(),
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
  // The caller's switches come after the fixed ones and before the output switches and the page
  // URL.
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  for (std::string& a : last_args) {
    // Only the first "{out}" in each argument is replaced. For example, "--screenshot={out}"
    // becomes "--screenshot=" followed by the output path.
    if (const size_t at = a.find("{out}"); at != std::string::npos) a.replace(at, 5, out.string());
    args.push_back(std::move(a));
  }
  // The page URL goes last, after every switch.
  args.push_back("file://" + page.string());

  const base::testing::Outcome outcome = base::testing::run(args, options.timeout);
  // The output is read even when the run failed, so that its size can go into the error.
  std::string bytes = read_file(out);
  // Status 0 with an empty output file still fails, since every caller needs some output.
  if (outcome.status != 0 || bytes.empty()) {
    std::string_view err = outcome.output;
    // Keeps the tail: from 5000 bytes of output, bytes 3000 to 4999 are kept.
    if (err.size() > kErrorTail) err = err.substr(err.size() - kErrorTail);
    return base::fail(fmt::format("{} ended with status {} and {} bytes of output: {}", kBrowser, outcome.status,
                                  bytes.size(), err));
  }
  return bytes;
}

}  // namespace

base::Result<std::string> browser_dump_dom(std::string_view html, const BrowserOptions& options) {
  // With --dump-dom the browser prints to standard output, so the shell redirects that into
  // dom.html.
  return run_browser(html, options, {"--dump-dom"}, "dom.html", true);
}

base::Result<std::string> browser_screenshot(std::string_view html, const BrowserOptions& options) {
  // The screenshot switch writes the file itself, so standard output is not redirected.
  return run_browser(html, options, {"--hide-scrollbars", "--screenshot={out}"}, "shot.png", false);
}

base::Result<std::string> browser_result(std::string_view html, const BrowserOptions& options) {
  auto dom = browser_dump_dom(html, options);
  if (!dom) return base::fail(std::move(dom).error());
  // The search needs the serialised opening tag to match kResultOpen byte for byte.
  const size_t open = dom->find(kResultOpen);
  if (open == std::string::npos) return base::fail("the page reported no result (did its script fail?)");
  const size_t start = open + kResultOpen.size();
  // The first "</pre>" after the opening tag ends the result. Text content is serialised escaped,
  // so a "</pre>" inside the value cannot end it early.
  const size_t end = dom->find("</pre>", start);
  if (end == std::string::npos) return base::fail("the page's result is cut short");
  return unescape_text(std::string_view(*dom).substr(start, end - start));
}

}  // namespace ui::testing
