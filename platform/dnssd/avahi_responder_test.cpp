/*
 * Exercises the Linux avahi responder and its helpers against this machine's real network stack.
 * Pure checks cover splitting service types, cutting instance labels and finding interfaces
 * through getifaddrs. Responder checks start responders on loopback and only judge them by what an
 * mDNS lookup on loopback sees, so an announcement counts only once it reaches the wire. Several
 * tests run two responders in one process to provoke name and host conflicts. The
 * DiagnosticCapture checks tie avahi's log lines to the "mdns: " diagnostics. The port-clash case
 * runs in a private network namespace.
 */
#include "platform/dnssd/avahi_responder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/diag.h"
#include "base/unique_fd.h"
#include "platform/dnssd/mdns_query.h"

namespace dnssd {
namespace {

using namespace std::chrono_literals;
using Txt = std::vector<std::pair<std::string, std::string>>;

// Both the announced address of every responder test and the interface lookups query from;
// interfaces_carrying maps it to "lo".
constexpr Ipv4Address kLoopback{127, 0, 0, 1};

// Other tests may announce on this machine's loopback at the same time; the process id
// keeps our instance names apart from theirs.
std::string unique(std::string_view name) { return fmt::format("{} {}", name, getpid()); }

ServiceRegistration link_service(std::string instance, std::string host, uint16_t port) {
  return {"_tovra._udp.local.", std::move(instance), std::move(host), kLoopback, port,
          {{"v", "1"}, {"tcp", "49555"}, {"role", "desktop"}}};
}

// The 8 second default leaves room for the responder's probing before it announces; tests
// expecting nothing pass a shorter timeout, since a failed lookup always waits it out.
base::Result<FoundService> look_up(const std::string& type, const std::string& instance,
                                 std::chrono::milliseconds timeout = 8000ms) {
  LookupRequest request;
  request.interface_address = kLoopback;
  request.service_type = type;
  request.instance_name = instance;
  request.timeout = timeout;
  return lookup_service(request);
}

// --- names and interfaces

struct TypeCase {
  const char* title;
  std::string text;
  std::string type;  // empty when refused
  std::string domain;
};
// gtest prints this title for a failing parameter instead of dumping the struct's bytes.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.title; }

class SplitServiceTypeTest : public ::testing::TestWithParam<TypeCase> {};

// An empty expected type marks a case that must be refused with exactly "Invalid service type".
// The value streamed after ASSERT_FALSE is only evaluated when that assertion fails, that is, when
// split does hold a value.
TEST_P(SplitServiceTypeTest, SplitsTypeFromDomainOrRefuses) {
  const TypeCase& c = GetParam();
  auto split = split_service_type(c.text);
  if (c.type.empty()) {
    ASSERT_FALSE(split) << split->type;
    EXPECT_EQ(split.error().text(), "Invalid service type");
  } else {
    ASSERT_TRUE(split) << split.error().text();
    EXPECT_EQ(split->type, c.type);
    EXPECT_EQ(split->domain, c.domain);
  }
}

// Accepted: with or without the final dot, a domain of several labels, and a protocol label whose
// case is kept. Refused: no domain, a label lacking its underscore, no protocol label, empty
// labels anywhere, and a bare underscore.
INSTANTIATE_TEST_SUITE_P(
    Types, SplitServiceTypeTest,
    ::testing::Values(TypeCase{"Udp", "_tovra._udp.local.", "_tovra._udp", "local"},
                      TypeCase{"NoFinalDot", "_tovra._tcp.local", "_tovra._tcp", "local"},
                      TypeCase{"LongerDomain", "_tovra._TCP.example.org.", "_tovra._TCP", "example.org"},
                      TypeCase{"Empty", "", "", ""}, TypeCase{"Root", ".", "", ""},
                      TypeCase{"NoDomain", "_tovra._udp", "", ""}, TypeCase{"NoDomainFinalDot", "_tovra._udp.", "", ""},
                      TypeCase{"NoUnderscore", "tovra._udp.local.", "", ""},
                      TypeCase{"NoProtocol", "_tovra.local.", "", ""},
                      TypeCase{"EmptyLabel", "_tovra._udp..local.", "", ""},
                      TypeCase{"TwoFinalDots", "_tovra._udp.local..", "", ""},
                      TypeCase{"BareUnderscore", "_._udp.local.", "", ""}),
    [](const auto& info) { return info.param.title; });

TEST(InterfacesCarrying, LoopbackAddressesMeanTheLoopbackInterface) {
  for (Ipv4Address address : {Ipv4Address{127, 0, 0, 1}, Ipv4Address{127, 1, 2, 3}}) {
    auto names = interfaces_carrying(address);
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(*names, std::vector<std::string>{"lo"});
  }
}

// Takes the first non-loopback IPv4 address, copying sin_addr's four bytes as they are, in network
// order. It then only requires that interface's name among the results, since several interfaces
// may hold one address.
TEST(InterfacesCarrying, FindsTheInterfaceHoldingAnAddress) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::optional<std::pair<std::string, Ipv4Address>> held;
  for (ifaddrs* e = list; e != nullptr && !held; e = e->ifa_next) {
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET || (e->ifa_flags & IFF_LOOPBACK)) continue;
    Ipv4Address address;
    std::memcpy(address.data(), &reinterpret_cast<sockaddr_in*>(e->ifa_addr)->sin_addr, 4);
    held.emplace(e->ifa_name, address);
  }
  freeifaddrs(list);
  if (!held) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  auto names = interfaces_carrying(held->second);
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_NE(std::find(names->begin(), names->end(), held->first), names->end());
}

TEST(InterfacesCarrying, NoInterfaceForAForeignAddress) {
  auto names = interfaces_carrying({192, 0, 2, 77});
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

// --- the responder on this machine's loopback interface

class AvahiResponderTest : public ::testing::Test {
 protected:
  // A fatal failure here stops the test body from running, so every TEST_F below can use responder
  // without checking it.
  void SetUp() override {
    auto started = start_avahi_responder(kLoopback);
    ASSERT_TRUE(started) << started.error().text();
    responder = std::move(*started);
  }

  std::unique_ptr<Responder> responder;
};

struct NameCase {
  const char* title;
  std::string instance;
  std::string host;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.title; }

class AvahiResponderNameTest : public AvahiResponderTest, public ::testing::WithParamInterface<NameCase> {};

// Instance and host names reach the network exactly as registered, with the port and the
// TXT properties in order.
TEST_P(AvahiResponderNameTest, AnnouncesTheRegistrationAsGiven) {
  // The host name is expected back byte for byte as c.host; the instance goes through unique, so
  // it carries the process id.
  const NameCase& c = GetParam();
  ServiceRegistration service = link_service(unique(c.instance), c.host, 40123);
  ASSERT_TRUE(responder->register_service(service));

  auto found = look_up("_tovra._udp.local.", service.instance_name);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->instance_name, service.instance_name);
  EXPECT_EQ(found->host_name, c.host);
  EXPECT_EQ(found->port, 40123);
  EXPECT_EQ(found->txt, service.txt);
  EXPECT_EQ(found->address, kLoopback);
}

// Non-ASCII UTF-8, and dots and a backslash that must stay inside one instance label, plus a host
// whose first label ends in a bare dash.
INSTANTIATE_TEST_SUITE_P(
    Names, AvahiResponderNameTest,
    ::testing::Values(NameCase{"Plain", "tovra-pc", "tovra-tovra-pc.local."},
                      NameCase{"NonAscii", "Büro-PC_01", "tovra-bro-pc01.local."},
                      NameCase{"DotsAndBackslash", "my.pc\\desk", "tovra-mypcdesk.local."},
                      NameCase{"EmptyHostLabel", "@#!", "tovra-.local."}),
    [](const auto& info) { return info.param.title; });

// The same instance and host serve two service types, each keeping its own port and TXT. The
// second registration is built inline in the field order link_service uses.
TEST_F(AvahiResponderTest, AnnouncesBothLinkServicesUnderOneHost) {
  const std::string instance = unique("both");
  const std::string host = fmt::format("tovra-both{}.local.", getpid());
  ASSERT_TRUE(responder->register_service(link_service(instance, host, 40001)));
  ASSERT_TRUE(responder->register_service(
      {"_tovra._tcp.local.", instance, host, kLoopback, 40002, {{"v", "1"}, {"role", "desktop"}}}));

  auto udp = look_up("_tovra._udp.local.", instance);
  ASSERT_TRUE(udp) << udp.error().text();
  EXPECT_EQ(udp->port, 40001);
  auto tcp = look_up("_tovra._tcp.local.", instance);
  ASSERT_TRUE(tcp) << tcp.error().text();
  EXPECT_EQ(tcp->port, 40002);
  EXPECT_EQ(tcp->host_name, host);
  EXPECT_EQ(tcp->txt, (Txt{{"v", "1"}, {"role", "desktop"}}));
}

struct RefusalCase {
  const char* title;
  ServiceRegistration service;
  std::string text;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.title; }

class AvahiResponderRefusalTest : public AvahiResponderTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refusal carries avahi's text and leaves the responder able to register.
TEST_P(AvahiResponderRefusalTest, RefusesWithTheResponderText) {
  // The follow-up registration shows that a refused call left no state behind that blocks later
  // ones.
  auto refused = responder->register_service(GetParam().service);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), GetParam().text);

  ServiceRegistration good = link_service(unique("after-refusal"), "tovra-after.local.", 40200);
  ASSERT_TRUE(responder->register_service(good));
  EXPECT_TRUE(look_up("_tovra._udp.local.", good.instance_name));
}

// An empty instance, a single-label host, and a type without underscore labels; the last is
// refused with the same text split_service_type gives.
INSTANTIATE_TEST_SUITE_P(
    Refusals, AvahiResponderRefusalTest,
    ::testing::Values(
        RefusalCase{"EmptyInstance", link_service("", "tovra-x.local.", 1), "Invalid service name"},
        RefusalCase{"HostWithoutDomain", link_service("x", "tovra", 1), "Invalid host name"},
        RefusalCase{"BadType", {"tovra.local.", "x", "tovra-x.local.", kLoopback, 1, {}}, "Invalid service type"}),
    [](const auto& info) { return info.param.title; });

// 70 'a' are cut to 63. With 62 'a' followed by the two bytes of ü, byte 63 would be the
// character's first byte alone, so the cut backs off to 62.
TEST(FitInstanceLabel, CutsLongNamesAtACharacterBoundary) {
  EXPECT_EQ(fit_instance_label("tovra-pc"), "tovra-pc");
  EXPECT_EQ(fit_instance_label(std::string(63, 'a')), std::string(63, 'a'));
  EXPECT_EQ(fit_instance_label(std::string(70, 'a')), std::string(63, 'a'));
  // "ü" is two bytes; one starting at byte 62 would be split by a plain cut.
  std::string name = std::string(62, 'a') + "\xc3\xbc" + "tail";
  EXPECT_EQ(fit_instance_label(name), std::string(62, 'a'));
}

// A computer name longer than a DNS label is announced cut, rather than failing the start.
TEST_F(AvahiResponderTest, AnnouncesAnOverlongInstanceNameCut) {
  // "long <pid>" plus 70 'x' exceeds 63 bytes. The expected name comes from the same
  // fit_instance_label call, and it is all ASCII, so it is exactly 63 bytes.
  std::string instance = unique("long") + std::string(70, 'x');
  ServiceRegistration service = link_service(instance, "tovra-long.local.", 40300);
  ASSERT_TRUE(responder->register_service(service));
  auto found = look_up("_tovra._udp.local.", fit_instance_label(instance));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->instance_name.size(), 63u);
}

// Shutdown must finish in under 2s and must withdraw the service: a 1500ms lookup then finds
// nothing. Registering afterwards fails with a fixed text, and the destructor still runs cleanly
// after two shutdowns.
TEST_F(AvahiResponderTest, ShutsDownQuicklyAndWithdrawsItsServices) {
  ServiceRegistration service = link_service(unique("going"), "tovra-going.local.", 40300);
  ASSERT_TRUE(responder->register_service(service));
  ASSERT_TRUE(look_up("_tovra._udp.local.", service.instance_name));

  auto begin = std::chrono::steady_clock::now();
  responder->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  responder->shutdown();  // a second call does nothing

  auto after = responder->register_service(service);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "mdns responder is shut down");
  EXPECT_FALSE(look_up("_tovra._udp.local.", service.instance_name, 1500ms));
  responder.reset();  // and the destructor after both
}

// Two responders in one process share port 5353 on loopback; stopping one must leave the other
// answering with its own port.
TEST_F(AvahiResponderTest, ASecondResponderOnTheSameMachineAnswersToo) {
  auto second = start_avahi_responder(kLoopback);
  ASSERT_TRUE(second) << second.error().text();
  ServiceRegistration one = link_service(unique("one"), "tovra-one.local.", 40401);
  ServiceRegistration two = link_service(unique("two"), "tovra-two.local.", 40402);
  ASSERT_TRUE(responder->register_service(one));
  ASSERT_TRUE((*second)->register_service(two));
  EXPECT_TRUE(look_up("_tovra._udp.local.", one.instance_name));
  EXPECT_TRUE(look_up("_tovra._udp.local.", two.instance_name));

  (*second)->shutdown();
  auto still = look_up("_tovra._udp.local.", one.instance_name);
  ASSERT_TRUE(still) << still.error().text();
  EXPECT_EQ(still->port, 40401);
}

// Waits (bounded) for a diagnostic line containing `part`.
bool eventually_logged(const base::DiagnosticCapture& capture, std::string_view part) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!capture.contains(part)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Another host already announcing the instance name makes the newcomer take "NAME #2".
TEST_F(AvahiResponderTest, RenamesAServiceWhoseNameIsTaken) {
  // The first registration is confirmed by lookup before the rival starts, so the first owns the
  // name. The capture begins after that, so only the rival's start and rename are recorded.
  ServiceRegistration first = link_service(unique("taken"), "tovra-taken1.local.", 40601);
  ASSERT_TRUE(responder->register_service(first));
  ASSERT_TRUE(look_up("_tovra._udp.local.", first.instance_name));

  base::DiagnosticCapture capture;
  auto other = start_avahi_responder(kLoopback);
  ASSERT_TRUE(other) << other.error().text();
  ServiceRegistration second = link_service(first.instance_name, "tovra-taken2.local.", 40602);
  ASSERT_TRUE((*other)->register_service(second));

  auto renamed = look_up("_tovra._udp.local.", first.instance_name + " #2");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(renamed->port, 40602);
  EXPECT_TRUE(capture.contains(fmt::format("mdns: the name \"{}\" of _tovra._udp.local. is taken on the network; "
                                           "trying \"{} #2\"",
                                           first.instance_name, first.instance_name)));
  auto original = look_up("_tovra._udp.local.", first.instance_name);
  ASSERT_TRUE(original) << original.error().text();
  EXPECT_EQ(original->port, 40601);
}

// A host name that another host announces with another address is not renamed (the
// services name it); its address record is withdrawn with one diagnostic line.
TEST_F(AvahiResponderTest, WithdrawsAHostAddressWhoseNameIsTaken) {
  const std::string host = fmt::format("tovra-clash{}.local.", getpid());
  ASSERT_TRUE(responder->register_service(link_service(unique("clash-a"), host, 40701)));
  // Calling unique again gives the same string, because the process id is fixed.
  ASSERT_TRUE(look_up("_tovra._udp.local.", unique("clash-a")));

  base::DiagnosticCapture capture;
  auto other = start_avahi_responder(kLoopback);
  ASSERT_TRUE(other) << other.error().text();
  ServiceRegistration clashing = link_service(unique("clash-b"), host, 40702);
  clashing.address = {127, 0, 0, 2};
  ASSERT_TRUE((*other)->register_service(clashing));
  EXPECT_TRUE(eventually_logged(
      capture, fmt::format("mdns: the host name {} is taken on the network by another address; 127.0.0.2 is not "
                           "announced",
                           host)));
  auto found = look_up("_tovra._udp.local.", clashing.instance_name);
  ASSERT_TRUE(found) << found.error().text();
  // The rival's service resolves through the shared host name to the first responder's address,
  // because the rival's own record was withdrawn.
  EXPECT_EQ(found->address, kLoopback);  // the first host's address stands
}

// The responder's scope closes before the lines are read, so its start and teardown messages are
// included. Every line must carry the prefix, and avahi's interface name "lo.IPv4" shows that
// avahi's own messages are routed here too.
TEST(AvahiResponder, RoutesItsLogToDiagnostics) {
  base::DiagnosticCapture capture;
  {
    auto responder = start_avahi_responder(kLoopback);
    ASSERT_TRUE(responder) << responder.error().text();
  }
  auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("mdns: ", 0), 0u) << line;
  EXPECT_TRUE(capture.contains("lo.IPv4"));
}

// An address that no interface holds is announced nowhere, rather than on every interface.
TEST(AvahiResponder, AnnouncesNowhereForAnAddressNoInterfaceHolds) {
  // Starting and registering both succeed here; the only sign of the missing interface is the
  // diagnostic line, plus a lookup that finds nothing within 1500ms.
  base::DiagnosticCapture capture;
  auto responder = start_avahi_responder({192, 0, 2, 77});
  ASSERT_TRUE(responder) << responder.error().text();
  EXPECT_TRUE(capture.contains("mdns: no network interface carries 192.0.2.77; nothing is announced"));
  ServiceRegistration service = link_service(unique("nowhere"), "tovra-nowhere.local.", 40500);
  service.address = {192, 0, 2, 77};
  ASSERT_TRUE((*responder)->register_service(service));
  EXPECT_FALSE(look_up("_tovra._udp.local.", service.instance_name, 1500ms));
}

// Another mDNS stack holding port 5353 without sharing it stops the start with avahi's
// text. Played in a private network namespace so the port is not taken from anyone.
TEST(AvahiResponder, StartFailsWhenAnotherStackHoldsThePort) {
  // started needs an initial value, so it holds a failure until the thread replaces it.
  std::string skipped;
  base::Result<std::unique_ptr<Responder>> started = base::fail("not run");
  // unshare(CLONE_NEWNET) moves only the calling thread, so a throwaway thread keeps the rest of
  // the test process in its own namespace; it is joined before any result is read.
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skipped = fmt::format("no private network namespace: {}", std::strerror(errno));
      return;
    }
    // The socket binds 5353 on every address without SO_REUSEADDR, so avahi cannot share the port.
    base::UniqueFd holder(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    if (!holder || bind(holder.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
      skipped = fmt::format("cannot hold port 5353: {}", std::strerror(errno));
      return;
    }
    started = start_avahi_responder(kLoopback);
  }).join();
  // A host that refuses a private namespace or the bind skips the test, with the reason attached,
  // rather than failing it.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "No suitable network protocol available");
}

}  // namespace
}  // namespace dnssd
