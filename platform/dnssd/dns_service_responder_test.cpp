// The Windows responder against the system's DNS-SD registration, on the loopback interface
// only.
#include "platform/dnssd/responder.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace dnssd {
namespace {

// Wine's DNS-SD calls end the process when called.
bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(DnsServiceResponder, AnAddressNoInterfaceCarriesFailsAtStart) {
  auto responder = start_responder({192, 0, 2, 1});
  ASSERT_FALSE(responder);
  EXPECT_EQ(responder.error().text(), "no network interface carries 192.0.2.1");
}

TEST(DnsServiceResponder, RegistersOnLoopbackAndShutsDown) {
  if (under_wine()) GTEST_SKIP() << "Wine has no DNS-SD registration; this needs a Windows runner";
  auto responder = start_responder({127, 0, 0, 1});
  ASSERT_TRUE(responder) << responder.error().chain();
  auto registered = (*responder)->register_service(ServiceRegistration{
      "_tovra._udp.local.", "Studio.PC", "tovra-studiopc.local.", {127, 0, 0, 1}, 49556,
      {{"v", "1"}, {"tcp", "49555"}, {"role", "desktop"}}});
  ASSERT_TRUE(registered) << registered.error().chain();
  (*responder)->shutdown();
  (*responder)->shutdown();
}

}  // namespace
}  // namespace dnssd
