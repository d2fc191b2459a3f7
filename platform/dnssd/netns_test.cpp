// Two hosts in network namespaces joined by a veth pair: mdns-probe announces the link's
// services in the desktop namespace and asks for them from the phone namespace. Nothing
// leaves the namespaces. Needs root and `ip netns`; skips otherwise.
#include <signal.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/child_process.h"
#include "base/testing/netns.h"
#include "platform/dnssd/mdns_query.h"

namespace dnssd {
namespace {

using namespace std::chrono_literals;

// Needs no namespace: it announces nothing.
TEST(MdnsProbe, HelpPrintsTheFullUsage) {
  const base::testing::Outcome outcome = base::testing::run({TOVRA_MDNS_PROBE, "--help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(outcome.output.starts_with("Usage: mdns-probe announce --address A --label L")) << outcome.output;
  for (const char* option : {"--tcp-port P", "--udp-port Q", "--instance NAME", "--lifetime-ms N", "--type T",
                             "--timeout-ms N", "--legacy-unicast"}) {
    EXPECT_NE(outcome.output.find(option), std::string::npos) << option;
  }
}
using base::testing::ChildProcess;
using base::testing::Outcome;
using base::testing::run;
using Clock = std::chrono::steady_clock;
using Txt = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kProbe = TOVRA_MDNS_PROBE;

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

class NetnsTest : public base::testing::NetnsTest {
 protected:
  NetnsTest() : base::testing::NetnsTest(TOVRA_NETNS_SCRIPT, "tovra-dnssd") {}

  void TearDown() override {
    announcer_.reset();
    base::testing::NetnsTest::TearDown();
  }

  // Starts the probe announcing in the desktop namespace and waits until it registered.
  void announce(const std::string& address, const std::string& label) {
    announcer_.reset();
    announcer_ = ChildProcess::spawn(in_namespace(desktop_ns(), {kProbe, "announce", "--address", address, "--label",
                                                                 label, "--tcp-port", "49555", "--udp-port", "49556"}));
    ASSERT_TRUE(announcer_) << "cannot start mdns-probe";
    ASSERT_TRUE(announcer_->wait_for_line("announced", 30s)) << announcer_->output();
  }

  Outcome query(const std::string& ns, const std::string& from, const std::string& type, Clock::duration timeout,
                bool legacy_unicast = false) {
    const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    std::vector<std::string> args = {kProbe, "query", "--address", from, "--type", type,
                                     "--timeout-ms", std::to_string(timeout_ms)};
    if (legacy_unicast) args.push_back("--legacy-unicast");
    return run(in_namespace(ns, args), timeout + 30s);
  }

  std::unique_ptr<ChildProcess> announcer_;
};

class NetnsLookupTest : public NetnsTest, public ::testing::WithParamInterface<bool> {};

// The phone finds both services with the desktop's address, ports and TXT properties in
// order, asking as phones do (multicast) and as simple resolvers do (legacy unicast).
TEST_P(NetnsLookupTest, PhoneFindsBothDesktopServices) {
  const bool legacy_unicast = GetParam();
  announce(kDesktopIp, "e2e");

  Outcome tcp = query(phone_ns(), kPhoneIp, "_tovra._tcp.local.", 10s, legacy_unicast);
  ASSERT_EQ(tcp.status, 0) << tcp.output << "\nannouncer:\n" << announcer_->output();
  Answer a = read_answer(tcp.output);
  EXPECT_EQ(a.instance, "tovra-e2e");
  EXPECT_EQ(a.host, "tovra-e2e.local.");
  EXPECT_EQ(a.port, 49555);
  EXPECT_EQ(a.txt, (Txt{{"v", "1"}, {"role", "desktop"}}));
  EXPECT_EQ(a.address, kDesktopIp);

  Outcome udp = query(phone_ns(), kPhoneIp, "_tovra._udp.local.", 10s, legacy_unicast);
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
  ASSERT_EQ(query(phone_ns(), kPhoneIp, "_tovra._tcp.local.", 10s).status, 0);
  Outcome local = query(desktop_ns(), "127.0.0.1", "_tovra._tcp.local.", 2s);
  EXPECT_NE(local.status, 0) << local.output;
  EXPECT_NE(local.output.find("no complete answer"), std::string::npos) << local.output;
}

// A loopback start answers on loopback and sends nothing to the network.
TEST_F(NetnsTest, LoopbackStartStaysOffTheNetwork) {
  announce("127.0.0.1", "loop");
  Outcome local = query(desktop_ns(), "127.0.0.1", "_tovra._tcp.local.", 10s);
  ASSERT_EQ(local.status, 0) << local.output;
  EXPECT_EQ(read_answer(local.output).address, "127.0.0.1");
  Outcome remote = query(phone_ns(), kPhoneIp, "_tovra._tcp.local.", 2s);
  EXPECT_NE(remote.status, 0) << remote.output;
}

TEST_F(NetnsTest, ShutdownEndsPromptlyAndWithdrawsTheServices) {
  announce(kDesktopIp, "bye");
  ASSERT_EQ(query(phone_ns(), kPhoneIp, "_tovra._tcp.local.", 10s).status, 0);
  const auto begin = Clock::now();
  EXPECT_EQ(announcer_->stop(SIGTERM, 20s), 0) << announcer_->output();
  // Generous for a loaded machine; the responder itself needs milliseconds.
  EXPECT_LT(Clock::now() - begin, 5s);
  Outcome after = query(phone_ns(), kPhoneIp, "_tovra._tcp.local.", 2s);
  EXPECT_NE(after.status, 0) << after.output;
}

TEST_F(NetnsTest, ScriptIsIdempotent) {
  Outcome again = run({script_, "up", prefix_});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(namespace_exists(desktop_ns()));
  EXPECT_TRUE(namespace_exists(phone_ns()));
  EXPECT_EQ(run({script_, "down", prefix_}).status, 0);
  EXPECT_EQ(run({script_, "down", prefix_}).status, 0);
  EXPECT_FALSE(namespace_exists(desktop_ns()));
  EXPECT_FALSE(namespace_exists(phone_ns()));
}

}  // namespace
}  // namespace dnssd
