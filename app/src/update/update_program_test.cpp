// The updater as a program: its arguments. Tovra starts it without any, which runs the check;
// "--help" and "--version" answer at once and touch nothing, and anything else is refused with
// 2. "Touch nothing" is seen on the network: every run has a proxy on loopback that only this
// test listens on, and a run that went looking for the update document would reach it first,
// as the run without arguments shows.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "base/unique_fd.h"

namespace update {
namespace {

using namespace std::chrono_literals;
using base::testing::ChildProcess;

// A listening socket on a free loopback port: the proxy every request of the updater goes to.
class Proxy {
 public:
  Proxy() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (socket_ && ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::listen(socket_.get(), 8) == 0 &&
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }

  uint16_t port() const { return port_; }

  // Whether a connection came within `timeout`; it is closed at once, so that the updater's
  // request fails there.
  bool connected_within(std::chrono::milliseconds timeout) {
    pollfd ready{socket_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return false;
    base::UniqueFd taken(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return taken.valid();
  }

 private:
  base::UniqueFd socket_;
  uint16_t port_ = 0;
};

class UpdaterProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(proxy_.port(), 0) << "no loopback port to listen on"; }

  // The updater with no display, the proxy for every scheme and the data folder of the test.
  std::vector<std::string> updater(const std::vector<std::string>& args) const {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_.port());
    std::vector<std::string> command{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                     "-u", "NO_PROXY", "-u", "no_proxy", "LOCALAPPDATA=" + data_.path().string()};
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      command.push_back(std::string(name) + "=" + proxy);
    }
    command.push_back(TOVRA_UPDATE_PATH);
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

  Proxy proxy_;
  base::testing::TempFolder data_{"tovra-update-program"};
};

TEST_F(UpdaterProgram, HelpAndVersionAnswerAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  };
  for (const Case& c : {Case{{"--help"}, "Usage: tovra-update [-h | --help | --version]\n"},
                        Case{{"-h"}, "Usage: tovra-update [-h | --help | --version]\n"},
                        Case{{"--version", "--help"}, "Usage: tovra-update [-h | --help | --version]\n"},
                        Case{{"--version"}, "tovra-update 0.4.8\n"}}) {
    SCOPED_TRACE(c.args.front());
    const base::testing::Outcome outcome = base::testing::run(updater(c.args), 30s);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.output.starts_with(c.starts)) << outcome.output;
    EXPECT_FALSE(proxy_.connected_within(0ms)) << "the updater went on the network";
  }
  const std::string help = base::testing::run(updater({"--help"}), 30s).output;
  for (const char* named : {"Check for updates", "LOCALAPPDATA", "HTTPS_PROXY", "https://", "/updates/windows-stable.json"}) {
    EXPECT_NE(help.find(named), std::string::npos) << named;
  }
  EXPECT_TRUE(std::filesystem::is_empty(data_.path()));
}

TEST_F(UpdaterProgram, RefusesAnyOtherArgumentWithTwo) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--check"}, {"now"}, {"--version", "--force"}, {"--help=yes"}}) {
    SCOPED_TRACE(args.back());
    const base::testing::Outcome outcome = base::testing::run(updater(args), 30s);
    EXPECT_EQ(outcome.status, 2);
    const std::string& wrong = args.size() == 1 ? args[0] : args[1];
    EXPECT_EQ(outcome.output,
              "tovra-update: unknown argument \"" + wrong + "\"; it takes none (tovra-update --help)\n");
    EXPECT_FALSE(proxy_.connected_within(0ms)) << "the updater went on the network";
  }
  EXPECT_TRUE(std::filesystem::is_empty(data_.path()));
}

// Without arguments the check runs: its request reaches the proxy, which drops it; the failure
// is reported on standard error, the box cannot be shown without a display, and the exit code
// is 0.
TEST_F(UpdaterProgram, WithoutArgumentsTheCheckGoesThroughTheProxy) {
  auto run = ChildProcess::spawn(updater({}));
  ASSERT_TRUE(run);
  EXPECT_TRUE(proxy_.connected_within(30000ms));
  EXPECT_EQ(run->finish(60s), 0) << run->output();
  EXPECT_NE(run->output().find("update check: "), std::string::npos) << run->output();
}

}  // namespace
}  // namespace update
