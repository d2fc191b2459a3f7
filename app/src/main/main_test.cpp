// The entry as a program: its command-line stops, its error report and its exit codes.
// None of these cases opens a window; the one that starts the phone link runs in a network
// namespace of its own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/child_process.h"
#include "base/testing/netns.h"
#include "base/unique_fd.h"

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

const std::string kInvalid = "Error: invalid IPv4 address syntax\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, MainStops,
    ::testing::Values(
        Case{"bind_ip_last", {"--expanded", "--bind-ip"}, 2, "--bind-ip needs an IPv4 address\n"},
        Case{"leading_zero", {"--bind-ip", "192.168.001.2"}, 1, kInvalid},
        Case{"three_parts", {"--bind-ip", "192.168.1"}, 1, kInvalid},
        Case{"part_over_255", {"--bind-ip", "192.168.1.256"}, 1, kInvalid},
        Case{"leading_space", {"--bind-ip", " 10.0.0.1"}, 1, kInvalid},
        Case{"trailing_space", {"--bind-ip", "10.0.0.1 "}, 1, kInvalid},
        Case{"switch_as_value", {"--bind-ip", "--expanded"}, 1, kInvalid},
        // The value after the first occurrence counts.
        Case{"twice", {"--bind-ip", "1.2.3", "--bind-ip", "127.0.0.1"}, 1, kInvalid},
        Case{"not_text", {"--pairing-file", "/tmp/\xFF"}, 2, "argument 2 cannot be converted to text\n"},
        Case{"not_text_before_bind_ip", {"\xC0\xAF", "--bind-ip"}, 2, "argument 1 cannot be converted to text\n"},
        // Valid, but there is no display: one line, before any network is touched.
        Case{"no_display", {"--bind-ip", "127.0.0.1"}, 3, "no display: DISPLAY is not set\n"},
        Case{"no_display_any_address", {"--bind-ip", "0.0.0.0", "--expanded"}, 3, "no display: DISPLAY is not set\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A second start without "--bind-ip" and nothing to hand off to goes on to start; without a
// display it stops there.
TEST(Main, WithoutBindIpAndWithoutARunningInstanceStopsAtTheDisplay) {
  const base::testing::Outcome outcome = run(tovra({"--expanded"}));
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.output, "no display: DISPLAY is not set\n");
}

class MainLink : public base::testing::NetnsTest {
 protected:
  MainLink() : NetnsTest(NETNS_SCRIPT, "tovra-main") {}
};

// Listens on the control port inside `ns`; the socket stays in that namespace.
base::UniqueFd listen_in(const std::string& ns, uint16_t port) {
  base::UniqueFd socket_fd;
  base::testing::run_in_namespace(ns, [&] {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0) {
      return;
    }
    socket_fd = std::move(fd);
  });
  return socket_fd;
}

TEST_F(MainLink, AFailedLinkStartIsReportedWithItsCauses) {
  const base::UniqueFd busy = listen_in(desktop_ns(), 49555);
  ASSERT_TRUE(busy) << "could not hold the control port in " << desktop_ns();
  // An offscreen UI platform passes the display check; the link fails before any window.
  std::vector<std::string> command =
      in_namespace(desktop_ns(), {"env", "QT_QPA_PLATFORM=offscreen", TOVRA_PATH, "--bind-ip", kDesktopIp});
  const base::testing::Outcome outcome = run(command);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "Error: control port 49555\n\nCaused by:\n    Address already in use\n");
}

}  // namespace
}  // namespace shell
