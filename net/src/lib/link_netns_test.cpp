// Two hosts in network namespaces joined by a veth pair: the desktop starts the link on its
// namespace's address and announces it with the platform's mDNS responder; the phone finds it
// by an mDNS query from the other namespace and streams to the announced address and port.
// Needs root and `ip netns`; skips otherwise. Nothing leaves the namespaces.
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/child_process.h"
#include "base/testing/netns.h"
#include "base/testing/temp_folder.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using base::testing::ChildProcess;
using base::testing::Outcome;
using base::testing::run;

// Paths of the three programs, set at build time; the desktop runs in the desktop namespace, and
// the phone and the probe run in the phone namespace.
constexpr const char* kDesktop = LINK_NETNS_DESKTOP;
constexpr const char* kPhoneSim = PHONE_SIM_PATH;
constexpr const char* kProbe = MDNS_PROBE_PATH;

// "key value" lines as `mdns-probe query` prints them.
std::multimap<std::string, std::string> answer_lines(const std::string& output) {
  // Splits each line at its first space: the key is the text before it and the value is all the
  // rest, spaces included, so "txt v=1" gives key "txt" and value "v=1". Lines with no space are
  // skipped. A multimap keeps repeated keys such as several "txt" lines, with equal keys kept in
  // the order they were printed.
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
  // Collects every value of `key` in the order it was inserted, or an empty vector when the key is
  // absent. The ASSERT_FALSE checks below rely on that empty case before they index [0].
  auto [begin, end] = lines.equal_range(key);
  for (auto it = begin; it != end; ++it) out.push_back(it->second);
  return out;
}

// "key=value" fields of a line.
std::map<std::string, std::string> fields(const std::string& line) {
  // Reads words split by whitespace and cuts each at its first '='. Words without one, such as the
  // leading "ready", are skipped, and a repeated key keeps its last value. So "ready tcp=49555
  // udp=49556" gives {tcp: "49555", udp: "49556"}.
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

class LinkNetns : public base::testing::NetnsTest {
 protected:
  LinkNetns() : base::testing::NetnsTest(NETNS_SCRIPT, "tovra-link") {}

  void TearDown() override {
    // Releases the child processes before the base fixture's own teardown runs.
    children_.clear();
    base::testing::NetnsTest::TearDown();
  }

  // The desktop program in the desktop namespace, with the test's application data folder.
  ChildProcess& start_desktop(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    // Builds `env <items> <desktop> <args>`, so each env item either sets a variable
    // ("NAME=value") or removes one ("-u NAME") for the desktop only. in_namespace then wraps the
    // whole command to run in the desktop namespace.
    std::vector<std::string> command = {"env"};
    command.insert(command.end(), env.begin(), env.end());
    command.push_back(kDesktop);
    command.insert(command.end(), args.begin(), args.end());
    auto child = ChildProcess::spawn(in_namespace(desktop_ns(), command));
    EXPECT_TRUE(child) << "cannot start " << kDesktop;
    // children_ owns each process. The returned reference stays valid while more children are
    // added, because growing the vector moves the unique_ptrs and not the objects they point to.
    children_.push_back(std::move(child));
    return *children_.back();
  }

  std::vector<std::string> app_data_env() const {
    // The tests expect this computer name as the mDNS instance "Netns-Desk_1" and find the host
    // announced as "tovra-netns-desk1.local.".
    return {"LOCALAPPDATA=" + app_data_.path().string(), "COMPUTERNAME=Netns-Desk_1"};
  }

  Outcome query(const std::string& type) {
    // Queries from the phone namespace on kPhoneIp. The probe waits up to 10 s for answers, and
    // run allows 40 s for the whole process.
    return run(
        in_namespace(phone_ns(), {kProbe, "query", "--address", kPhoneIp, "--type", type, "--timeout-ms", "10000"}),
        40s);
  }

  base::testing::TempFolder app_data_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

TEST_F(LinkNetns, PhoneFindsTheDesktopByMdnsAndStreamsToIt) {
  // With "--frames 30" the desktop prints "frames 30" and exits once that many frames arrive. Its
  // "ready" line carries the tcp, udp, token and pin fields used below.
  ChildProcess& desktop = start_desktop(app_data_env(), {"--address", kDesktopIp, "--frames", "30"});
  auto ready = desktop.wait_for_line_starting("ready ", 60s);
  ASSERT_TRUE(ready) << desktop.output();
  auto link = fields(*ready);
  EXPECT_EQ(link["tcp"], "49555");
  EXPECT_EQ(link["udp"], "49556");
  auto token_file = desktop.wait_for_line_starting("token-file ", 10s);
  ASSERT_TRUE(token_file) << desktop.output();
  // The token file must have been written with permission mode 600.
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
  // The media service's TXT record also carries tcp=49555, the control port.
  EXPECT_EQ(values(media, "txt"), (std::vector<std::string>{"v=1", "tcp=49555", "role=desktop"}));

  // The phone pairs with what it found, as it would after scanning the QR code.
  ASSERT_FALSE(values(found, "address").empty());
  ASSERT_FALSE(values(found, "port").empty());
  // Address and port come from the mDNS answers, while token and pin come from the desktop's
  // "ready" line. The phone sends 60 frames, and the desktop needs 30 of them.
  Outcome phone = run(in_namespace(phone_ns(), {kPhoneSim, "--host", values(found, "address")[0], "--port",
                                                values(found, "port")[0], "--token", link["token"], "--pin",
                                                link["pin"], "--frames", "60", "--threads", "1", "--bitrate", "800",
                                                "--name", "Netns phone"}),
                      120s);
  EXPECT_EQ(phone.status, 0) << phone.output;
  EXPECT_TRUE(desktop.wait_for_line_starting("connected Netns phone", 10s)) << desktop.output();
  EXPECT_TRUE(desktop.wait_for_line_starting("frames 30", 30s)) << desktop.output();
  EXPECT_EQ(desktop.finish(30s), 0) << desktop.output();
}

TEST_F(LinkNetns, KeepsItsTokenAndPinAcrossStarts) {
  // "--frames 0" lets the desktop exit right after it starts. Both runs share the same application
  // data folder.
  ChildProcess& first = start_desktop(app_data_env(), {"--address", kDesktopIp, "--frames", "0"});
  ASSERT_EQ(first.finish(60s), 0) << first.output();
  ChildProcess& second = start_desktop(app_data_env(), {"--address", kDesktopIp, "--frames", "0"});
  ASSERT_EQ(second.finish(60s), 0) << second.output();
  // Both processes have ended, so these lines come from captured output. A missing line gives an
  // empty map, which the token check then catches.
  auto a = fields(first.wait_for_line_starting("ready ", 1s).value_or(""));
  auto b = fields(second.wait_for_line_starting("ready ", 1s).value_or(""));
  ASSERT_FALSE(a["token"].empty());
  EXPECT_EQ(a["token"], b["token"]);
  EXPECT_EQ(a["pin"], b["pin"]);
}

TEST_F(LinkNetns, OffLoopbackTheTokenNeedsTheApplicationDataFolder) {
  // `env -u` removes all three variables, so the desktop has no application data folder and exits
  // with status 1 off loopback.
  ChildProcess& desktop = start_desktop({"-u", "LOCALAPPDATA", "-u", "XDG_DATA_HOME", "-u", "HOME"},
                                 {"--address", kDesktopIp, "--frames", "0"});
  EXPECT_EQ(desktop.finish(60s), 1);
  EXPECT_TRUE(desktop.wait_for_line_starting("error LOCALAPPDATA is needed to remember paired phones", 1s))
      << desktop.output();
}

TEST_F(LinkNetns, APortInUseFailsTheStart) {
  // With "--frames 1" the first desktop keeps holding port 49555 while it waits for a frame, so
  // the second one fails with status 1 and this exact message.
  ChildProcess& running = start_desktop(app_data_env(), {"--address", kDesktopIp, "--frames", "1"});
  ASSERT_TRUE(running.wait_for_line_starting("ready ", 60s)) << running.output();
  ChildProcess& second = start_desktop(app_data_env(), {"--address", kDesktopIp, "--frames", "0"});
  EXPECT_EQ(second.finish(60s), 1);
  EXPECT_TRUE(second.wait_for_line_starting(
      "error control port 49555 is taken by another program; quit it (\"ss -tlnp sport = 49555\" names it), or "
      "start with --bind-ip 127.0.0.1 to take free ports for a phone on this computer only: Address already in use",
      1s))
      << second.output();
}

}  // namespace
}  // namespace net
