/*
 * Decides what the updater does with its arguments before any other work. With no arguments it
 * returns none, which runs the check. A help flag anywhere wins over everything else. Otherwise
 * only --version, possibly repeated, is accepted, and any other argument gives exit code 2 with a
 * message.
 */
#include "app/src/update/command_line.h"

#include <fmt/format.h>

#include "app/src/update/document.h"
#include "app/src/update/update_build_settings.h"

namespace update {

namespace {

// The two {} slots take the built-in document URL and the release version.
std::string help_text() {
  return fmt::format(R"(Usage: tovra-update [-h | --help | --version]
Looks for a newer signed release of Tovra and offers to install it. Tovra starts it, without
arguments, when you choose "Check for updates" on the About page of its settings.

It fetches the signed update document
  {}
checks its signature, its expiry and that the version it offers is newer than {}, and asks
"Tovra VERSION is available. Download and install it?". On Yes it downloads the installer into
LOCALAPPDATA/Tovra/updates, checks its size and SHA-256 against the signed document, and starts
it. Any other outcome ends in one box ("you're up to date", or "the update check could not
complete safely. try again later.") and one line on standard error.

  -h, --help    print this help and exit
  --version     print the version and exit

Environment: HTTPS_PROXY, HTTP_PROXY, ALL_PROXY and NO_PROXY (also in lower case) for the
network; LOCALAPPDATA (default: $XDG_DATA_HOME, else ~/.local/share) for the download.

Exit codes: 0 once the check has run, whatever it found; 2 for any argument but these.
)",
                     kBuiltInDocumentUrl, kReleaseVersion);
}

}  // namespace

std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  // Help is scanned for first over all arguments, so "--version -h" and "--help --bogus" both
  // print help and exit 0.
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") return CommandLineAnswer{0, help_text()};
  }
  // The first argument that is not --version is the one named in the refusal.
  for (const std::string& arg : args) {
    if (arg != "--version") {
      return CommandLineAnswer{
          2, fmt::format("tovra-update: unknown argument \"{}\"; it takes none (tovra-update --help)\n", arg)};
    }
  }
  // Reached only when every argument is --version; "--version --version" prints the version once.
  return CommandLineAnswer{0, fmt::format("tovra-update {}\n", kReleaseVersion)};
}

}  // namespace update
