// The entry as a program: its command-line stops, its error report and its exit codes.
// None of these cases opens a window; the one that starts the phone link runs in a network
// namespace of its own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/child_process.h"
#include "base/env.h"
#include "base/testing/netns.h"
#include "base/testing/shared_namespace.h"
#include "base/testing/temp_folder.h"
#include "base/unique_fd.h"
#include "platform/win32/instance_mutex.h"
#include "platform/win32/testing/silent_display.h"

namespace shell {
namespace {

using base::testing::run;

// The program without a display or a UI platform, so nothing can open a window.
std::vector<std::string> tovra(std::vector<std::string> args) {
  std::vector<std::string> command{"env", "-u", "DISPLAY", "-u", "QT_QPA_PLATFORM", "-u", "WAYLAND_DISPLAY",
                                   TOVRA_PATH};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string output;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MainStops : public ::testing::TestWithParam<Case> {};

TEST_P(MainStops, WithOneReportAndItsExitCode) {
  const Case& c = GetParam();
  const base::testing::Outcome outcome = run(tovra(c.args));
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.output, c.output);
}

std::string invalid(const std::string& value) {
  return "Error: invalid IPv4 address syntax: \"" + value +
         "\" (--bind-ip takes four numbers from 0 to 255, such as 192.168.1.20)\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MainStops,
    ::testing::Values(
        Case{"bind_ip_last", {"--expanded", "--bind-ip"}, 2, "--bind-ip needs an IPv4 address\n"},
        Case{"leading_zero", {"--bind-ip", "192.168.001.2"}, 1, invalid("192.168.001.2")},
        Case{"three_parts", {"--bind-ip", "192.168.1"}, 1, invalid("192.168.1")},
        Case{"part_over_255", {"--bind-ip", "192.168.1.256"}, 1, invalid("192.168.1.256")},
        Case{"leading_space", {"--bind-ip", " 10.0.0.1"}, 1, invalid(" 10.0.0.1")},
        Case{"trailing_space", {"--bind-ip", "10.0.0.1 "}, 1, invalid("10.0.0.1 ")},
        Case{"switch_as_value", {"--bind-ip", "--expanded"}, 1, invalid("--expanded")},
        // The value after the first occurrence counts.
        Case{"twice", {"--bind-ip", "1.2.3", "--bind-ip", "127.0.0.1"}, 1, invalid("1.2.3")},
        // An address of no interface here (a documentation address): nothing is announced.
        Case{"not_on_this_computer",
             {"--bind-ip", "192.0.2.77"},
             1,
             "Error: no network interface of this computer has the address 192.0.2.77, so no phone could reach "
             "it; give --bind-ip an address of this computer (\"ip -4 address\" lists them), or leave --bind-ip "
             "out\n"},
        // Unknown switches are named and ignored; the start goes on. "--switch=value" is the switch.
        Case{"unknown_switches",
             {"--bind-ip=127.0.0.1", "--fullscreen", "--pairing-file", "--not-a-switch", "--colour"},
             3,
             "ignoring unknown switch \"--fullscreen\" (tovra --help lists the switches)\n"
             "ignoring unknown switch \"--colour\" (tovra --help lists the switches)\n"
             "no display: DISPLAY is not set\n"},
        Case{"equals_value_checked", {"--bind-ip=1.2.3"}, 1, invalid("1.2.3")},
        // A mistyped switch stops the start: a mistyped --bind-ip would announce on the network.
        Case{"mistyped_underscore",
             {"--bind_ip", "127.0.0.1"},
             2,
             "unknown switch \"--bind_ip\"; did you mean --bind-ip? (tovra --help lists the switches)\n"},
        Case{"mistyped_one_dash",
             {"--expanded", "-bind-ip", "127.0.0.1"},
             2,
             "unknown switch \"-bind-ip\"; did you mean --bind-ip? (tovra --help lists the switches)\n"},
        Case{"any_address",
             {"--bind-ip", "0.0.0.0"},
             1,
             "Error: no network interface of this computer has the address 0.0.0.0, so no phone could reach "
             "it; give --bind-ip an address of this computer (\"ip -4 address\" lists them), or leave --bind-ip "
             "out\n"},
        Case{"not_text", {"--pairing-file", "/tmp/\xFF"}, 2, "argument 2 cannot be converted to text\n"},
        Case{"not_text_before_bind_ip", {"\xC0\xAF", "--bind-ip"}, 2, "argument 1 cannot be converted to text\n"},
        // Valid, but there is no display: one line, before any network is touched.
        Case{"no_display", {"--bind-ip", "127.0.0.1"}, 3, "no display: DISPLAY is not set\n"},
        Case{"no_display_equals_form", {"--expanded", "--bind-ip=127.0.0.1"}, 3, "no display: DISPLAY is not set\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each run may pass the display check (an offscreen UI platform) and would then go on to the
// hand-off, the network and a window; help and version answer first and touch nothing.
TEST(Main, HelpAndVersionAnswerBeforeAnythingStarts) {
  base::testing::TempFolder data("tovra-help");
  const std::vector<std::string> env{"env", "QT_QPA_PLATFORM=offscreen", "LOCALAPPDATA=" + data.path().string(),
                                     "TOVRA_SHARED_NAMESPACE=" + base::testing::nested_shared_namespace("help"), TOVRA_PATH};
  auto with = [&](std::vector<std::string> args) {
    std::vector<std::string> command = env;
    command.insert(command.end(), args.begin(), args.end());
    return command;
  };
  const base::testing::Outcome help = run(with({"--bind-ip", "127.0.0.1", "--exit-after", "0", "--help"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.output.starts_with("Usage: tovra [SWITCH]...\n")) << help.output;
  for (const char* named :
       {"--bind-ip ADDRESS", "--pairing-file PATH", "--expanded", "--settings", "--minimized", "--paused",
        "--system-theme", "-h, --help", "--version", "LOCALAPPDATA", "TOVRA_TRACE", "TOVRA_SHARED_NAMESPACE",
        "COMPUTERNAME", "photos", "recordings", "settings", "logs"}) {
    EXPECT_NE(help.output.find(std::string("\n  ") + named), std::string::npos) << named;
  }
  // The switches for tests stand apart from the user's, after them.
  const size_t for_tests = help.output.find("\nFor tests (not for everyday use):\n");
  ASSERT_NE(for_tests, std::string::npos);
  for (const char* named : {"--test-pattern", "--exit-after SECONDS", "--compact-fixture"}) {
    EXPECT_GT(help.output.find(std::string("\n  ") + named), for_tests) << named;
  }
  EXPECT_NE(help.output.find("TCP port 49555"), std::string::npos);
  EXPECT_NE(help.output.find("UDP port 49556"), std::string::npos);
  EXPECT_EQ(run(with({"-h"})).output, help.output);
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--expanded", "--version", "--x"}}) {
    const base::testing::Outcome version = run(with(args));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, "Tovra 0.4.8\n");  // as the About page shows it
  }
  // Help wins, also where its text stands as the value of a switch.
  EXPECT_EQ(run(with({"--version", "--pairing-file", "--help"})).output, help.output);
  EXPECT_TRUE(std::filesystem::is_empty(data.path())) << "a data file was written";
}

// A second program while one runs (the hand-off is skipped with --bind-ip) stops at once
// with one line, before any port or the frame texture is taken.
TEST(Main, ASecondProgramWhileOneRunsStopsAtStart) {
  base::ScopedEnvVar space("TOVRA_SHARED_NAMESPACE", base::testing::nested_shared_namespace("running"));
  auto held = win32::InstanceMutex::create("Tovra.Instance");
  ASSERT_TRUE(held) << held.error().chain();
  ASSERT_FALSE(held->already_exists());
  base::testing::TempFolder data("tovra-second");
  const base::testing::Outcome outcome =
      run({"env", "QT_QPA_PLATFORM=offscreen", "LOCALAPPDATA=" + data.path().string(), TOVRA_PATH, "--bind-ip",
           "127.0.0.1", "--exit-after", "1"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "already running: Tovra (process " + std::to_string(getpid()) +
                                ") runs for this user and holds the camera; quit it from its tray menu (Quit Tovra) "
                                "before starting another\n");
}

// A second start without "--bind-ip" and nothing to hand off to goes on to start; without a
// display it stops there.
TEST(Main, WithoutBindIpAndWithoutARunningInstanceStopsAtTheDisplay) {
  const base::testing::Outcome outcome = run(tovra({"--expanded"}));
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.output, "no display: DISPLAY is not set\n");
}

// A display that takes connections but never answers: the start gives up after 5 s with one
// line naming it, where the X library would have waited for ever.
TEST(Main, ADisplayThatNeverAnswersStopsTheStartInFiveSeconds) {
  auto display = win32::testing::SilentDisplay::open();
  ASSERT_TRUE(display) << display.error().text();
  base::testing::TempFolder data("tovra-silent");
  const auto started = std::chrono::steady_clock::now();
  const base::testing::Outcome outcome =
      run({"env", "-u", "QT_QPA_PLATFORM", "-u", "WAYLAND_DISPLAY", "DISPLAY=" + display->name(),
           "LOCALAPPDATA=" + data.path().string(), "TOVRA_SHARED_NAMESPACE=silent-" + std::to_string(getpid()),
           TOVRA_PATH, "--exit-after", "1"},
          std::chrono::seconds(40));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.output, "no display: display \"" + display->name() +
                                "\" takes connections but does not answer (gave up after 5 s)\n");
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

class MainLink : public base::testing::NetnsTest {
 protected:
  MainLink() : NetnsTest(NETNS_SCRIPT, "tovra-main") {}
};

// Holds `port` inside `ns` (listening for TCP, bound for UDP); the socket stays in that namespace.
base::UniqueFd hold_in(const std::string& ns, int type, uint16_t port) {
  base::UniqueFd socket_fd;
  base::testing::run_in_namespace(ns, [&] {
    base::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && ::listen(fd.get(), 1) != 0)) {
      return;
    }
    socket_fd = std::move(fd);
  });
  return socket_fd;
}

// A busy port is reported with its causes and says what avoids it.
TEST_F(MainLink, ABusyPortSaysWhatAvoidsIt) {
  struct Case {
    int type;
    uint16_t port;
    std::string output;
  };
  for (const Case& c :
       {Case{SOCK_STREAM, 49555,
             "Error: control port 49555 is taken by another program; quit it (\"ss -tlnp sport = 49555\" names it), "
             "or start with --bind-ip 127.0.0.1 to take free ports for a phone on this computer only\n\nCaused by:\n"
             "    Address already in use\n"},
        Case{SOCK_DGRAM, 49556,
             "Error: media port 49556 is taken by another program; quit it (\"ss -ulnp sport = 49556\" names it), "
             "or start with --bind-ip 127.0.0.1 to take free ports for a phone on this computer only\n\nCaused by:\n"
             "    Address already in use\n"}}) {
    SCOPED_TRACE(c.port);
    const base::UniqueFd busy = hold_in(desktop_ns(), c.type, c.port);
    ASSERT_TRUE(busy) << "could not hold port " << c.port << " in " << desktop_ns();
    // An offscreen UI platform passes the display check; the link fails before any window.
    std::vector<std::string> command = in_namespace(
        desktop_ns(), {"env", "QT_QPA_PLATFORM=offscreen", "TOVRA_SHARED_NAMESPACE=" + base::testing::nested_shared_namespace(prefix_), TOVRA_PATH, "--bind-ip",
                       kDesktopIp});
    const base::testing::Outcome outcome = run(command);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, c.output);
  }
}


// A data folder that cannot be written (mounted read-only for the program) does not stop the
// start: the settings and the pairing live in memory, each said once, and the program runs to
// its normal end. An address of the namespace's own, so the pairing would be kept on disk.
TEST_F(MainLink, AReadOnlyDataFolderDoesNotStopTheStart) {
  base::testing::TempFolder data("tovra-read-only");
  const std::string folder = (data.path() / "Tovra").string();
  const std::vector<std::string> command = in_namespace(
      desktop_ns(), {"unshare", "--mount", "sh", "-c", "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"",
                     data.path().string(), "env", "QT_QPA_PLATFORM=offscreen", "LOCALAPPDATA=" + data.path().string(),
                     "TOVRA_SHARED_NAMESPACE=" + prefix_, TOVRA_PATH, "--bind-ip", kDesktopIp, "--exit-after", "1"});
  const base::testing::Outcome outcome = run(command);
  if (outcome.output.starts_with("unshare: ") || outcome.output.starts_with("mount: ")) {
    GTEST_SKIP() << "no private read-only mount: " << outcome.output;
  }
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  for (const std::string& line :
       {"pairing: cannot write to " + folder +
            " (Read-only file system); a phone paired now must pair again after Tovra restarts\n",
        "settings: cannot write to " + folder +
            " (Read-only file system); settings are kept in memory and will not be saved\n"}) {
    EXPECT_NE(outcome.output.find(line), std::string::npos) << outcome.output;
  }
  EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

}  // namespace
}  // namespace shell
