// Two hosts in network namespaces joined by a veth pair: mdns-probe announces the link's
// services in the desktop namespace and asks for them from the phone namespace. Nothing
// leaves the namespaces. Needs root and `ip netns`; skips otherwise.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "platform/dnssd/mdns_query.h"

extern char** environ;

namespace dnssd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Txt = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kProbe = TOVRA_MDNS_PROBE;
constexpr const char* kNetns = TOVRA_NETNS_SCRIPT;
constexpr const char* kDesktopIp = "10.213.0.1";
constexpr const char* kPhoneIp = "10.213.0.2";

// A child process with its standard output and error in one pipe; killed and reaped when
// the handle goes.
class Child {
 public:
  static std::optional<Child> spawn(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    base::UniqueFd read_end(fds[0]), write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    return Child(pid, std::move(read_end));
  }

  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), out_(std::move(other.out_)), text_(std::move(other.text_)) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (pid_ > 0) stop(SIGKILL, 10s);
  }

  // Reads output until `line` appears as a whole line, the output ends or the deadline.
  bool wait_for_line(const std::string& line, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!has_line(line)) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }

  // Sends `signal`, then waits for the exit (SIGKILL after `timeout`); the exit status,
  // or -1 when it had to be killed.
  int stop(int signal, Clock::duration timeout) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    return reap(Clock::now() + timeout);
  }

  // Waits for the child to end by itself; its exit code, or -1 when it had to be killed.
  int finish(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (read_some(deadline)) {
    }
    return reap(deadline);
  }

  const std::string& output() const { return text_; }

 private:
  Child(pid_t pid, base::UniqueFd out) : pid_(pid), out_(std::move(out)) {}

  bool has_line(const std::string& line) const {
    std::istringstream in(text_);
    for (std::string l; std::getline(in, l);) {
      if (l == line) return true;
    }
    return false;
  }

  // False at the end of the output or at the deadline.
  bool read_some(Clock::time_point deadline) {
    if (!out_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{out_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(out_.get(), buffer, sizeof(buffer));
    if (n <= 0) {
      out_.reset();
      return false;
    }
    text_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int reap(Clock::time_point deadline) {
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    while (read_some(Clock::now() + 100ms)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_;
  base::UniqueFd out_;
  std::string text_;
};

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome run(const std::vector<std::string>& args, Clock::duration timeout = 60s) {
  auto child = Child::spawn(args);
  if (!child) return {-1, fmt::format("cannot start {}", args.front())};
  int status = child->finish(timeout);
  return {status, child->output()};
}

// The lines that `mdns-probe query` prints, read back.
struct Answer {
  std::string instance, host, address;
  int port = -1;
  Txt txt;
};

Answer read_answer(const std::string& output) {
  Answer a;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "instance") a.instance = value;
    if (key == "host") a.host = value;
    if (key == "address") a.address = value;
    if (key == "port") a.port = std::stoi(value);
    if (key == "txt") {
      size_t eq = value.find('=');
      a.txt.emplace_back(value.substr(0, eq), eq == std::string::npos ? "" : value.substr(eq + 1));
    }
  }
  return a;
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (run({"ip", "netns", "list"}).status != 0) GTEST_SKIP() << "\"ip netns\" is unavailable (iproute2)";
    Outcome up = run({kNetns, "up", prefix_});
    ASSERT_EQ(up.status, 0) << up.output;
    created_ = true;
  }

  void TearDown() override {
    announcer_.reset();
    if (!created_) return;
    Outcome down = run({kNetns, "down", prefix_});
    EXPECT_EQ(down.status, 0) << down.output;
    EXPECT_FALSE(namespace_exists(desktop())) << "left behind";
  }

  std::string desktop() const { return prefix_ + "-desktop"; }
  std::string phone() const { return prefix_ + "-phone"; }

  bool namespace_exists(const std::string& name) {
    Outcome list = run({"ip", "netns", "list"});
    std::istringstream in(list.output);
    for (std::string line; std::getline(in, line);) {
      if (line.substr(0, line.find(' ')) == name) return true;
    }
    return false;
  }

  // Starts the probe announcing in the desktop namespace and waits until it registered.
  void announce(const std::string& address, const std::string& label) {
    announcer_.reset();
    auto child = Child::spawn({"ip", "netns", "exec", desktop(), kProbe, "announce", "--address", address,
                               "--label", label, "--tcp-port", "49555", "--udp-port", "49556"});
    ASSERT_TRUE(child) << "cannot start mdns-probe";
    announcer_.emplace(std::move(*child));
    ASSERT_TRUE(announcer_->wait_for_line("announced", 30s)) << announcer_->output();
  }

  Outcome query(const std::string& ns, const std::string& from, const std::string& type, Clock::duration timeout,
                bool legacy_unicast = false) {
    std::vector<std::string> args = {"ip", "netns", "exec", ns, kProbe, "query", "--address", from, "--type", type,
                                     "--timeout-ms",
                                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())};
    if (legacy_unicast) args.push_back("--legacy-unicast");
    return run(args, timeout + 30s);
  }

  const std::string prefix_ = fmt::format("tovra-dnssd-{}", getpid());
  bool created_ = false;
  std::optional<Child> announcer_;
};

class NetnsLookupTest : public NetnsTest, public ::testing::WithParamInterface<bool> {};

// The phone finds both services with the desktop's address, ports and TXT properties in
// order, asking as phones do (multicast) and as simple resolvers do (legacy unicast).
TEST_P(NetnsLookupTest, PhoneFindsBothDesktopServices) {
  const bool legacy_unicast = GetParam();
  announce(kDesktopIp, "e2e");

  Outcome tcp = query(phone(), kPhoneIp, "_tovra._tcp.local.", 10s, legacy_unicast);
  ASSERT_EQ(tcp.status, 0) << tcp.output << "\nannouncer:\n" << announcer_->output();
  Answer a = read_answer(tcp.output);
  EXPECT_EQ(a.instance, "tovra-e2e");
  EXPECT_EQ(a.host, "tovra-e2e.local.");
  EXPECT_EQ(a.port, 49555);
  EXPECT_EQ(a.txt, (Txt{{"v", "1"}, {"role", "desktop"}}));
  EXPECT_EQ(a.address, kDesktopIp);

  Outcome udp = query(phone(), kPhoneIp, "_tovra._udp.local.", 10s, legacy_unicast);
  ASSERT_EQ(udp.status, 0) << udp.output;
  Answer b = read_answer(udp.output);
  EXPECT_EQ(b.instance, "tovra-e2e");
  EXPECT_EQ(b.host, "tovra-e2e.local.");
  EXPECT_EQ(b.port, 49556);
  EXPECT_EQ(b.txt, (Txt{{"v", "1"}, {"tcp", "49555"}, {"role", "desktop"}}));
  EXPECT_EQ(b.address, kDesktopIp);
}

INSTANTIATE_TEST_SUITE_P(Replies, NetnsLookupTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LegacyUnicast" : "Multicast"; });

// The desktop announces only on the interface that carries its address: its own loopback
// hears nothing.
TEST_F(NetnsTest, AnnouncesOnlyOnTheInterfaceOfTheAddress) {
  announce(kDesktopIp, "only");
  ASSERT_EQ(query(phone(), kPhoneIp, "_tovra._tcp.local.", 10s).status, 0);
  Outcome local = query(desktop(), "127.0.0.1", "_tovra._tcp.local.", 2s);
  EXPECT_NE(local.status, 0) << local.output;
  EXPECT_NE(local.output.find("no complete answer"), std::string::npos) << local.output;
}

// A loopback start answers on loopback and sends nothing to the network.
TEST_F(NetnsTest, LoopbackStartStaysOffTheNetwork) {
  announce("127.0.0.1", "loop");
  Outcome local = query(desktop(), "127.0.0.1", "_tovra._tcp.local.", 10s);
  ASSERT_EQ(local.status, 0) << local.output;
  EXPECT_EQ(read_answer(local.output).address, "127.0.0.1");
  Outcome remote = query(phone(), kPhoneIp, "_tovra._tcp.local.", 2s);
  EXPECT_NE(remote.status, 0) << remote.output;
}

TEST_F(NetnsTest, ShutdownEndsPromptlyAndWithdrawsTheServices) {
  announce(kDesktopIp, "bye");
  ASSERT_EQ(query(phone(), kPhoneIp, "_tovra._tcp.local.", 10s).status, 0);
  const auto begin = Clock::now();
  EXPECT_EQ(announcer_->stop(SIGTERM, 20s), 0) << announcer_->output();
  // Generous for a loaded machine; the responder itself needs milliseconds.
  EXPECT_LT(Clock::now() - begin, 5s);
  Outcome after = query(phone(), kPhoneIp, "_tovra._tcp.local.", 2s);
  EXPECT_NE(after.status, 0) << after.output;
}

TEST_F(NetnsTest, ScriptIsIdempotent) {
  Outcome again = run({kNetns, "up", prefix_});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(namespace_exists(desktop()));
  EXPECT_TRUE(namespace_exists(phone()));
  EXPECT_EQ(run({kNetns, "down", prefix_}).status, 0);
  EXPECT_EQ(run({kNetns, "down", prefix_}).status, 0);
  EXPECT_FALSE(namespace_exists(desktop()));
  EXPECT_FALSE(namespace_exists(phone()));
}

}  // namespace
}  // namespace dnssd
