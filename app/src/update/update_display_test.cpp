// The updater's box on a real X server, and the ends the check promises whatever happens to
// it: exit code 0 when the X server goes away under the box, and when a termination signal
// comes while it shows. The check fails at once (its proxy, on loopback, drops the request),
// so the box is the "try again later" one. Skips without Xvfb.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "base/unique_fd.h"
#include "platform/win32/testing/x_session.h"

namespace update {
namespace {

using namespace std::chrono_literals;
using base::testing::ChildProcess;

class UpdaterBox : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = win32::testing::XSession::start({.window_manager = false});
    if (!session) GTEST_SKIP() << session.error().text();
    session_ = std::move(*session);
    proxy_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_TRUE(proxy_ && ::bind(proxy_.get(), reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                ::listen(proxy_.get(), 8) == 0 &&
                ::getsockname(proxy_.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0);
    port_ = ntohs(address.sin_port);
  }

  // Starts the updater on the session's display and waits until its box shows; none, and
  // why in `why_`, when it does not.
  std::unique_ptr<ChildProcess> updater_showing_its_box() {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port_);
    auto updater = ChildProcess::spawn({"env", "-u", "WAYLAND_DISPLAY", "-u", "NO_PROXY", "-u", "no_proxy",
                                        "QT_QPA_PLATFORM=xcb", "DISPLAY=" + session_->display(),
                                        "LOCALAPPDATA=" + data_.path().string(), "HTTPS_PROXY=" + proxy,
                                        "https_proxy=" + proxy, "ALL_PROXY=" + proxy, TOVRA_UPDATE_PATH});
    if (!updater) {
      why_ = "the updater cannot start";
      return nullptr;
    }
    pollfd request{proxy_.get(), POLLIN, 0};
    if (::poll(&request, 1, 30000) != 1) {
      why_ = "no request reached the proxy: " + (updater->stop(SIGKILL, 10s), updater->output());
      return nullptr;
    }
    // Dropped at once: the request fails there.
    base::UniqueFd(::accept4(proxy_.get(), nullptr, nullptr, SOCK_CLOEXEC)).reset();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const base::testing::Outcome search =
          session_->run({"xdotool", "search", "--onlyvisible", "--name", "^Tovra update$"});
      if (search.status == 0) return updater;
      if (std::chrono::steady_clock::now() >= deadline) {
        why_ = "no box: " + search.output + (updater->stop(SIGKILL, 10s), updater->output());
        return nullptr;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  std::unique_ptr<win32::testing::XSession> session_;
  base::UniqueFd proxy_;
  uint16_t port_ = 0;
  std::string why_;
  base::testing::TempFolder data_{"tovra-update-box"};
};

TEST_F(UpdaterBox, EndsWithZeroWhenTheXServerGoesAway) {
  auto updater = updater_showing_its_box();
  ASSERT_TRUE(updater) << why_;
  ASSERT_EQ(::kill(session_->server_pid(), SIGTERM), 0);
  EXPECT_EQ(updater->finish(60s), 0) << updater->output();
  EXPECT_NE(updater->output().find("update check: "), std::string::npos) << updater->output();
}

TEST_F(UpdaterBox, EndsWithZeroOnATerminationSignal) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    auto updater = updater_showing_its_box();
    ASSERT_TRUE(updater) << why_;
    EXPECT_EQ(updater->stop(signal, 30s), 0) << updater->output();
  }
}

}  // namespace
}  // namespace update
