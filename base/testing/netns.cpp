/*
 * Backs the network-namespace tests. Around each test, NetnsTest runs the setup script through
 * run, with "up" before and "down" after, then checks that both namespaces are gone.
 * run_in_namespace moves one fresh thread into a namespace so that code can make sockets there.
 */
#include "base/testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/testing/child_process.h"
#include "base/unique_fd.h"

namespace base::testing {

bool run_in_namespace(const std::string& ns, const std::function<void()>& fn) {
  bool entered = false;
  // setns changes only the calling thread, so a thread of its own keeps the caller in its
  // namespace; entered is read only after join.
  std::thread([&] {
    base::UniqueFd target(::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!target || ::setns(target.get(), CLONE_NEWNET) != 0) return;
    entered = true;
    fn();
  }).join();
  return entered;
}

NetnsTest::NetnsTest(std::string script, const std::string& stem)
    : script_(std::move(script)), prefix_(fmt::format("{}-{}", stem, ::getpid())) {}

void NetnsTest::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  if (run({"ip", "netns", "list"}).status != 0) GTEST_SKIP() << "\"ip netns\" is unavailable (iproute2)";
  // Set first: a failed "up" may still have left something to remove.
  created_ = true;
  Outcome up = run({script_, "up", prefix_});
  ASSERT_EQ(up.status, 0) << up.output;
}

void NetnsTest::TearDown() {
  if (!created_) return;
  Outcome down = run({script_, "down", prefix_});
  EXPECT_EQ(down.status, 0) << down.output;
  EXPECT_FALSE(namespace_exists(desktop_ns())) << "left behind";
  EXPECT_FALSE(namespace_exists(phone_ns())) << "left behind";
}

std::vector<std::string> NetnsTest::in_namespace(const std::string& ns, const std::vector<std::string>& command) {
  std::vector<std::string> out = {"ip", "netns", "exec", ns};
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

bool NetnsTest::namespace_exists(const std::string& ns) {
  Outcome list = run({"ip", "netns", "list"});
  std::istringstream in(list.output);
  for (std::string line; std::getline(in, line);) {
    // The name is the text before the first space, so anything after it on the line is ignored; a
    // line without a space is compared whole.
    if (line.substr(0, line.find(' ')) == ns) return true;
  }
  return false;
}

}  // namespace base::testing
