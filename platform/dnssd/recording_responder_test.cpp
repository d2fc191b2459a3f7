/*
 * Exercises the recording responder the way code under test would, through the factory. Each test
 * gets a fresh journal and a factory bound to it, starts responders, then reads starts,
 * registrations, shutdowns and liveness back from the journal.
 */
#include "platform/dnssd/recording_responder.h"

#include <gtest/gtest.h>

namespace dnssd {
namespace {

// Registrations built here differ only in type and port, so the tests tell records apart by those
// two fields.
ServiceRegistration service(std::string type, uint16_t port) {
  return {std::move(type), "Desk", "tovra-desk.local.", {127, 0, 0, 1}, port, {{"v", "1"}, {"role", "desktop"}}};
}

class RecordingResponderTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingResponder::Journal> journal = std::make_shared<RecordingResponder::Journal>();
  ResponderFactory start = RecordingResponder::factory(journal);
};

TEST_F(RecordingResponderTest, KeepsStartsAndRegistrationsInOrder) {
  auto responder = start({192, 168, 1, 20});
  ASSERT_TRUE(responder) << responder.error().text();
  ASSERT_TRUE((*responder)->register_service(service("_tovra._udp.local.", 49556)));
  ASSERT_TRUE((*responder)->register_service(service("_tovra._tcp.local.", 49555)));

  // One start is recorded, carrying the address that was passed to the factory.
  EXPECT_EQ(journal->starts(), (std::vector<Ipv4Address>{{192, 168, 1, 20}}));
  auto registrations = journal->registrations();
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[0].service_type, "_tovra._udp.local.");
  EXPECT_EQ(registrations[0].port, 49556);
  // Records keep call order rather than being sorted by type: the udp service was registered
  // first.
  EXPECT_EQ(registrations[1].service_type, "_tovra._tcp.local.");
  EXPECT_EQ(registrations[1].txt, (std::vector<std::pair<std::string, std::string>>{{"v", "1"}, {"role", "desktop"}}));
}

TEST_F(RecordingResponderTest, RefusesOneStartWithTheGivenText) {
  journal->refuse_start("No suitable network protocol available");
  auto refused = start({127, 0, 0, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "No suitable network protocol available");
  // The refused start built no responder, so none is alive.
  EXPECT_FALSE(journal->alive());
  // The refusal is spent after one use, so this start succeeds; both attempts appear in starts().
  EXPECT_TRUE(start({127, 0, 0, 1}));
  EXPECT_EQ(journal->starts().size(), 2u);
}

TEST_F(RecordingResponderTest, RefusesTheChosenRegistrationAndRecordsTheOthers) {
  // Index 1 is the second register_service call across the whole journal.
  journal->refuse_registration(1, "Local name collision");
  auto responder = start({127, 0, 0, 1});
  ASSERT_TRUE(responder);
  EXPECT_TRUE((*responder)->register_service(service("_tovra._udp.local.", 1)));
  auto refused = (*responder)->register_service(service("_tovra._tcp.local.", 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Local name collision");
  // This call takes index 2 and is recorded, so ports 1 and 3 remain while port 2 is dropped.
  EXPECT_TRUE((*responder)->register_service(service("_tovra._tcp.local.", 3)));
  auto registrations = journal->registrations();
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[0].port, 1);
  EXPECT_EQ(registrations[1].port, 3);
}

TEST_F(RecordingResponderTest, RecordsShutdownsAndRefusesRegistrationsAfterwards) {
  auto responder = start({127, 0, 0, 1});
  ASSERT_TRUE(responder);
  EXPECT_TRUE(journal->alive());
  (*responder)->shutdown();
  (*responder)->shutdown();
  // A repeated shutdown is not ignored; each call is counted.
  EXPECT_EQ(journal->shutdowns(), 2);
  // After shutdown, registration fails before taking an index, and nothing is recorded.
  EXPECT_FALSE((*responder)->register_service(service("_tovra._udp.local.", 1)));
  EXPECT_TRUE(journal->registrations().empty());
  // Destroying the responder through reset brings alive_ back to zero.
  responder->reset();
  EXPECT_FALSE(journal->alive());
}

}  // namespace
}  // namespace dnssd
