// Two hosts in network namespaces joined by a veth pair: the desktop starts the link on its
// namespace's address and announces it with the platform's mDNS responder; the phone finds it
// by an mDNS query from the other namespace and streams to the announced address and port.
// Needs root and `ip netns`; skips otherwise. Nothing leaves the namespaces.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "net/src/lib/link_test_support.h"

extern char** environ;

namespace net {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kDesktop = LINK_NETNS_DESKTOP;
constexpr const char* kPhoneSim = PHONE_SIM_PATH;
constexpr const char* kProbe = MDNS_PROBE_PATH;
constexpr const char* kNetns = NETNS_SCRIPT;
constexpr const char* kDesktopIp = "10.213.0.1";
constexpr const char* kPhoneIp = "10.213.0.2";

// A child process whose standard output and error come through one pipe; killed and reaped
// when the handle goes.
class Child {
 public:
  static std::unique_ptr<Child> spawn(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    base::UniqueFd read_end(fds[0]), write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return nullptr;
    return std::unique_ptr<Child>(new Child(pid, std::move(read_end)));
  }

  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The first whole line that starts with `prefix`, reading until the deadline.
  std::optional<std::string> wait_for_line(const std::string& prefix, Steady::duration timeout) {
    const auto deadline = Steady::now() + timeout;
    for (;;) {
      std::istringstream in(text_);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0 && !in.eof()) return line;
      }
      if (!read_some(deadline)) return std::nullopt;
    }
  }

  // Waits for the exit; the exit code, or -1 when it had to be killed at the time-out.
  int finish(Steady::duration timeout) {
    const auto deadline = Steady::now() + timeout;
    while (read_some(deadline)) {
    }
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Steady::now() >= deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return text_; }

 private:
  Child(pid_t pid, base::UniqueFd out) : pid_(pid), out_(std::move(out)) {}

  bool read_some(Steady::time_point deadline) {
    if (!out_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return false;
    pollfd p{out_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
    if (n <= 0) {
      out_.reset();
      return false;
    }
    text_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_;
  base::UniqueFd out_;
  std::string text_;
};

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome run(const std::vector<std::string>& args, Steady::duration timeout = 60s) {
  auto child = Child::spawn(args);
  if (!child) return {-1, "cannot start " + args.front()};
  const int status = child->finish(timeout);
  return {status, child->output()};
}

// "key value" lines as `mdns-probe query` prints them.
std::multimap<std::string, std::string> answer_lines(const std::string& output) {
  std::multimap<std::string, std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) out.emplace(line.substr(0, space), line.substr(space + 1));
  }
  return out;
}

std::vector<std::string> values(const std::multimap<std::string, std::string>& lines, const std::string& key) {
  std::vector<std::string> out;
  auto [begin, end] = lines.equal_range(key);
  for (auto it = begin; it != end; ++it) out.push_back(it->second);
  return out;
}

// "key=value" fields of a line.
std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

class LinkNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (run({"ip", "netns", "list"}).status != 0) GTEST_SKIP() << "\"ip netns\" is unavailable (iproute2)";
    Outcome up = run({kNetns, "up", prefix_});
    created_ = true;
    ASSERT_EQ(up.status, 0) << up.output;
  }

  void TearDown() override {
    children_.clear();
    if (!created_) return;
    Outcome down = run({kNetns, "down", prefix_});
    EXPECT_EQ(down.status, 0) << down.output;
  }

  std::string desktop_ns() const { return prefix_ + "-desktop"; }
  std::string phone_ns() const { return prefix_ + "-phone"; }

  // The desktop program in the desktop namespace, with the test's application data folder.
  Child& start_desktop(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    std::vector<std::string> command = {"ip", "netns", "exec", desktop_ns(), "env"};
    command.insert(command.end(), env.begin(), env.end());
    command.push_back(kDesktop);
    command.insert(command.end(), args.begin(), args.end());
    auto child = Child::spawn(command);
    EXPECT_TRUE(child) << "cannot start " << kDesktop;
    children_.push_back(std::move(child));
    return *children_.back();
  }

  std::vector<std::string> app_data_env() const {
    return {"LOCALAPPDATA=" + app_data_.path().string(), "COMPUTERNAME=Netns-Desk_1"};
  }

  Outcome query(const std::string& type) {
    return run({"ip", "netns", "exec", phone_ns(), kProbe, "query", "--address", kPhoneIp, "--type", type,
                "--timeout-ms", "10000"},
               40s);
  }

  const std::string prefix_ = fmt::format("tovra-link-{}", ::getpid());
  bool created_ = false;
  testing::TempFolder app_data_;
  std::vector<std::unique_ptr<Child>> children_;
};

TEST_F(LinkNetns, PhoneFindsTheDesktopByMdnsAndStreamsToIt) {
  Child& desktop = start_desktop(app_data_env(), {"--address", kDesktopIp, "--frames", "30"});
  auto ready = desktop.wait_for_line("ready ", 60s);
  ASSERT_TRUE(ready) << desktop.output();
  auto link = fields(*ready);
  EXPECT_EQ(link["tcp"], "49555");
  EXPECT_EQ(link["udp"], "49556");
  auto token_file = desktop.wait_for_line("token-file ", 10s);
  ASSERT_TRUE(token_file) << desktop.output();
  EXPECT_EQ(fields(*token_file)["mode"], "600");
  EXPECT_EQ(fields(*token_file)["same"], "1");

  Outcome tcp = query("_tovra._tcp.local.");
  ASSERT_EQ(tcp.status, 0) << tcp.output << "\ndesktop:\n" << desktop.output();
  auto found = answer_lines(tcp.output);
  EXPECT_EQ(values(found, "instance"), std::vector<std::string>{"Netns-Desk_1"});
  EXPECT_EQ(values(found, "host"), std::vector<std::string>{"tovra-netns-desk1.local."});
  EXPECT_EQ(values(found, "port"), std::vector<std::string>{"49555"});
  EXPECT_EQ(values(found, "txt"), (std::vector<std::string>{"v=1", "role=desktop"}));
  EXPECT_EQ(values(found, "address"), std::vector<std::string>{kDesktopIp});

  Outcome udp = query("_tovra._udp.local.");
  ASSERT_EQ(udp.status, 0) << udp.output;
  auto media = answer_lines(udp.output);
  EXPECT_EQ(values(media, "port"), std::vector<std::string>{"49556"});
  EXPECT_EQ(values(media, "txt"), (std::vector<std::string>{"v=1", "tcp=49555", "role=desktop"}));

  // The phone pairs with what it found, as it would after scanning the QR code.
  ASSERT_FALSE(values(found, "address").empty());
  ASSERT_FALSE(values(found, "port").empty());
  Outcome phone = run({"ip", "netns", "exec", phone_ns(), kPhoneSim, "--host", values(found, "address")[0], "--port",
                       values(found, "port")[0], "--token", link["token"], "--pin", link["pin"], "--frames", "60",
                       "--threads", "1", "--bitrate", "800", "--name", "Netns phone"},
                      120s);
  EXPECT_EQ(phone.status, 0) << phone.output;
  EXPECT_TRUE(desktop.wait_for_line("connected Netns phone", 10s)) << desktop.output();
  EXPECT_TRUE(desktop.wait_for_line("frames 30", 30s)) << desktop.output();
  EXPECT_EQ(desktop.finish(30s), 0) << desktop.output();
}

TEST_F(LinkNetns, KeepsItsTokenAndPinAcrossStarts) {
  Child& first = start_desktop(app_data_env(), {"--address", kDesktopIp, "--frames", "0"});
  ASSERT_EQ(first.finish(60s), 0) << first.output();
  Child& second = start_desktop(app_data_env(), {"--address", kDesktopIp, "--frames", "0"});
  ASSERT_EQ(second.finish(60s), 0) << second.output();
  auto a = fields(first.wait_for_line("ready ", 1s).value_or(""));
  auto b = fields(second.wait_for_line("ready ", 1s).value_or(""));
  ASSERT_FALSE(a["token"].empty());
  EXPECT_EQ(a["token"], b["token"]);
  EXPECT_EQ(a["pin"], b["pin"]);
}

TEST_F(LinkNetns, OffLoopbackTheTokenNeedsTheApplicationDataFolder) {
  Child& desktop = start_desktop({"-u", "LOCALAPPDATA", "-u", "XDG_DATA_HOME", "-u", "HOME"},
                                 {"--address", kDesktopIp, "--frames", "0"});
  EXPECT_EQ(desktop.finish(60s), 1);
  EXPECT_TRUE(desktop.wait_for_line("error LOCALAPPDATA is needed to remember paired phones", 1s))
      << desktop.output();
}

TEST_F(LinkNetns, APortInUseFailsTheStart) {
  Child& running = start_desktop(app_data_env(), {"--address", kDesktopIp, "--frames", "1"});
  ASSERT_TRUE(running.wait_for_line("ready ", 60s)) << running.output();
  Child& second = start_desktop(app_data_env(), {"--address", kDesktopIp, "--frames", "0"});
  EXPECT_EQ(second.finish(60s), 1);
  EXPECT_TRUE(second.wait_for_line("error control port 49555: Address already in use", 1s)) << second.output();
}

}  // namespace
}  // namespace net
