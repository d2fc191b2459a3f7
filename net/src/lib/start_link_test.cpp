/*
 * Tests the start of the link in five groups: how the pairing-token file is read or created,
 * Unicode trimming, the names the computer goes by on the network, the choice of address, and
 * whole starts on loopback. The parameterized suites run tables of cases, and each case is named
 * by its `name` field. `LoopbackStart` points LOCALAPPDATA at a temporary folder and passes a
 * recording responder. That responder's journal records starts, registrations and shutdowns, and
 * it stays readable after the link is gone. So the tests can check the order of start-up steps and
 * that dropping a link shuts its responder down and frees both ports.
 */
#include "net/src/lib/start_link.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "base/env.h"
#include "base/file.h"
#include "base/hex.h"
#include "net/src/lib/link_test_support.h"
#include "net/src/lib/link_threads.h"

namespace net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;
using Txt = std::vector<std::pair<std::string, std::string>>;

// 64 lower-case hexadecimal digits, the only length a saved token may have; `kUpper` is the same
// token in upper case.
const std::string kLower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kUpper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
// The whole error chain expected when a saved token is refused, compared exactly.
const std::string kInvalid = "invalid saved Tovra pairing token; remove the pairing-token file and scan again";

// Deterministic candidate bytes: byte i is seed + 7·i, wrapping modulo 256 through the cast (seed
// 1 gives 1, 8, 15, …). A distinct seed per call lets a test tell whether the candidate or the
// saved token came back.
std::array<uint8_t, kTokenBytes> candidate(uint8_t seed) {
  std::array<uint8_t, kTokenBytes> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// The pairing-token file.

struct SavedTokenCase {
  std::string name;
  std::string content;
  std::optional<std::string> token;  // none: refused with the invalid-token text
};
// Makes failure output name the case instead of dumping its raw bytes.
void PrintTo(const SavedTokenCase& c, std::ostream* os) { *os << c.name; }

class SavedToken : public ::testing::TestWithParam<SavedTokenCase> {
 protected:
  TempFolder folder_;
  // Initialised after `folder_` because members are built in declaration order, so the folder
  // exists when its path is taken.
  fs::path file_ = folder_.path() / "pairing-token";
};

// Saves the case's content, then loads with a candidate that must not be used. Valid content comes
// back trimmed but with its case kept. In every case the file must remain byte-for-byte as
// written.
TEST_P(SavedToken, IsTrimmedCheckedAndKeptAsStored) {
  ASSERT_TRUE(base::replace_file_atomically(file_, GetParam().content));
  auto token = load_or_create_token(file_, candidate(1));
  if (GetParam().token) {
    ASSERT_TRUE(token) << token.error().chain();
    EXPECT_EQ(*token, *GetParam().token);
  } else {
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().chain(), kInvalid);
  }
  EXPECT_EQ(base::read_text_file(file_).value(), GetParam().content) << "the file is never rewritten";
}

// Lengths 62, 63 and 66 bracket the required 64, and "LetterG" has the right length but one
// non-hexadecimal digit. "SpaceInside" shows that only the ends are trimmed. "NoBreakSpaceOnly"
// trims down to nothing and is refused like "Empty".
INSTANTIATE_TEST_SUITE_P(
    Cases, SavedToken,
    ::testing::Values(SavedTokenCase{"Plain", kLower, kLower}, SavedTokenCase{"CrLf", kLower + "\r\n", kLower},
                      SavedTokenCase{"UpperCaseKept", kUpper, kUpper},
                      SavedTokenCase{"MixedCaseKept", "Ab" + kLower.substr(2), "Ab" + kLower.substr(2)},
                      SavedTokenCase{"UnicodeWhiteSpace", "\xc2\xa0\t " + kLower + "\xe3\x80\x80\xe2\x80\xa9\n", kLower},
                      SavedTokenCase{"Chars62", kLower.substr(0, 62), std::nullopt},
                      SavedTokenCase{"Chars66", kLower + "ab", std::nullopt},
                      SavedTokenCase{"Chars63", kLower.substr(0, 63), std::nullopt},
                      SavedTokenCase{"LetterG", kLower.substr(0, 63) + "g", std::nullopt},
                      SavedTokenCase{"SpaceInside", kLower.substr(0, 32) + " " + kLower.substr(32), std::nullopt},
                      SavedTokenCase{"Empty", "", std::nullopt},
                      SavedTokenCase{"NoBreakSpaceOnly", "\xc2\xa0", std::nullopt}),
    [](const auto& info) { return info.param.name; });

class TokenFile : public ::testing::Test {
 protected:
  TempFolder folder_;
  fs::path file_ = folder_.path() / "pairing-token";
};

// A missing file is created from the candidate: lower-case hex, exactly 64 characters with no line
// feed, mode 0600. It must be the folder's only entry, so no temporary file is left behind.
TEST_F(TokenFile, IsCreatedOnceWithTheCandidateInLowerCase) {
  auto token = load_or_create_token(file_, candidate(0xA0));
  ASSERT_TRUE(token) << token.error().chain();
  EXPECT_EQ(*token, base::to_hex(candidate(0xA0)));
  EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(base::read_text_file(file_).value(), *token) << "64 characters and nothing else";
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1);

  // The next start reads it and draws no new token.
  EXPECT_EQ(load_or_create_token(file_, candidate(0x11)).value(), *token);
}

// A file that does not read as UTF-8 is not replaced: creating it anew fails.
TEST_F(TokenFile, UnreadableFileIsLeftAndFailsTheStart) {
  // Bytes that are not UTF-8 placed ahead of a valid token, so the token is not salvaged from a
  // file that fails to decode.
  const std::string content = "\xff\xfe" + kLower;
  ASSERT_TRUE(base::replace_file_atomically(file_, content));
  auto token = load_or_create_token(file_, candidate(2));
  ASSERT_FALSE(token);
  // The failure carries the system's text for exclusive creation meeting an existing file, which
  // shows the loader tried to create the file rather than overwrite it.
  EXPECT_NE(token.error().chain().find("File exists"), std::string::npos) << token.error().chain();
  EXPECT_EQ(base::read_text_file(file_).value(), content);
}

struct TrimCase {
  std::string text;
  std::string trimmed;
};
// Prints the raw text through gtest's escaping string printer, since the cases hold bytes that are
// not ASCII.
void PrintTo(const TrimCase& c, std::ostream* os) { ::testing::internal::PrintStringTo(c.text, os); }

class TrimWhiteSpace : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(GetParam().text), GetParam().trimmed);
}

// Every ASCII white-space character is removed from both ends, while an inner space survives. The
// last two cases keep characters that are not White_Space, even at the ends.
INSTANTIATE_TEST_SUITE_P(Cases, TrimWhiteSpace,
                         ::testing::Values(TrimCase{"", ""}, TrimCase{" \t\n\v\f\r", ""}, TrimCase{"a b", "a b"},
                                           TrimCase{"\xc2\x85x\xc2\xa0", "x"},                  // U+0085, U+00A0
                                           TrimCase{"\xe1\x9a\x80x\xe2\x80\x8a", "x"},          // U+1680, U+200A
                                           TrimCase{"\xe2\x80\xafx\xe2\x81\x9f", "x"},          // U+202F, U+205F
                                           TrimCase{"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not white space
                                           TrimCase{"\xc3\xa9x\xc3\xa9", "\xc3\xa9x\xc3\xa9"}));

// ---------------------------------------------------------------------------------------------
// Names on the network.

struct NameCase {
  std::string name;
  std::optional<std::string> computer;  // what the environment gives, if anything
  std::string instance;
  std::string host;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class NetworkNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(NetworkNames, FollowTheComputerName) {
  // The instance name is `computer_name_from`'s result unchanged, and the host name is derived
  // from that result rather than from the raw value.
  const std::string instance = computer_name_from(GetParam().computer);
  EXPECT_EQ(instance, GetParam().instance);
  EXPECT_EQ(host_name_for(instance), GetParam().host);
}

// 60 letters of mixed case; the host label keeps the first 48 and lower-cases them.
const std::string k60Letters = "abcdefghijABCDEFGHIJabcdefghijABCDEFGHIJabcdefghijABCDEFGHIJ";

// In "Umlaut", the non-ASCII letter and the underscore are dropped, giving "bro-pc01".
// "NothingUsable" keeps the odd instance name but leaves an empty label. The fallback "tovra-pc"
// gets the "tovra-" prefix again in the host name.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkNames,
    ::testing::Values(NameCase{"Umlaut", "B\xc3\xbcro-PC_01", "B\xc3\xbcro-PC_01", "tovra-bro-pc01.local."},
                      NameCase{"SixtyLetters", k60Letters, k60Letters,
                               "tovra-" + std::string("abcdefghijabcdefghijabcdefghijabcdefghijabcdefgh") + ".local."},
                      NameCase{"NothingUsable", "\xc3\xbc_.\xe2\x80\x94!", "\xc3\xbc_.\xe2\x80\x94!", "tovra-.local."},
                      NameCase{"NoName", std::nullopt, "tovra-pc", "tovra-tovra-pc.local."},
                      NameCase{"NotUnicode", "PC\xff", "tovra-pc", "tovra-tovra-pc.local."}),
    [](const auto& info) { return info.param.name; });

TEST(HostLabel, CountsOnlyTheCharactersItKeeps) {
  EXPECT_EQ(host_label("B\xc3\xbcro-PC_01"), "Bro-PC01");
  // Ten leading underscores are dropped and not counted, so all 48 kept characters come from the
  // 50 x's.
  EXPECT_EQ(host_label(std::string(10, '_') + std::string(50, 'x')), std::string(48, 'x'));
  EXPECT_EQ(host_label(""), "");
}

TEST(ComputerName, ReadsComputerName) {
  base::ScopedEnvVar name("COMPUTERNAME", "Desk-12");
  EXPECT_EQ(computer_name(), "Desk-12");
}

TEST(ChooseAddress, TakesTheGivenAddressElseAnIpv4One) {
  EXPECT_EQ(choose_address(dnssd::Ipv4Address{192, 168, 1, 20}), (dnssd::Ipv4Address{192, 168, 1, 20}));
  // Only non-zero is checked, because the address found depends on the test machine's routes.
  EXPECT_NE(choose_address(std::nullopt), (dnssd::Ipv4Address{0, 0, 0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Starting on loopback.

class LoopbackStart : public ::testing::Test {
 protected:
  // Keeps the start's files out of the user's real folder. The variable is held in an optional so
  // that a test can restore the original value early.
  void SetUp() override { local_.emplace("LOCALAPPDATA", app_data_.path().string()); }

  base::Result<Link> start() {
    LinkOptions options;
    options.bind_address = dnssd::Ipv4Address{127, 0, 0, 1};
    options.responder_factory = dnssd::RecordingResponder::factory(journal_);
    return start_link(std::move(options));
  }

  TempFolder app_data_;
  std::optional<base::ScopedEnvVar> local_;
  // Shared with the responder, so the journal outlives the link and can be read after the link is
  // dropped.
  std::shared_ptr<dnssd::RecordingResponder::Journal> journal_ = std::make_shared<dnssd::RecordingResponder::Journal>();
};

TEST_F(LoopbackStart, ListensOnChosenPortsAndAnnouncesBothServices) {
  base::ScopedEnvVar computer("COMPUTERNAME", "B\xc3\xbcro-PC_01");
  auto link = start();
  ASSERT_TRUE(link) << link.error().chain();
  EXPECT_EQ(link->address, (dnssd::Ipv4Address{127, 0, 0, 1}));
  EXPECT_NE(link->tcp_port, 0);
  EXPECT_NE(link->udp_port, 0);
  // While the link lives, both of its ports are taken.
  EXPECT_FALSE(testing::ports_free(link->tcp_port, link->udp_port));
  EXPECT_TRUE(std::regex_match(link->token, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(link->pin, std::regex("[0-9a-f]{64}")));

  // Exactly one responder start, at the announced address.
  EXPECT_EQ(journal_->starts(), (std::vector<dnssd::Ipv4Address>{{127, 0, 0, 1}}));
  auto registrations = journal_->registrations();
  ASSERT_EQ(registrations.size(), 2u);
  // Registration order is part of the contract: the UDP media service comes first, then the TCP
  // control service.
  const dnssd::ServiceRegistration& udp = registrations[0];
  const dnssd::ServiceRegistration& tcp = registrations[1];
  EXPECT_EQ(udp.service_type, "_tovra._udp.local.");
  EXPECT_EQ(tcp.service_type, "_tovra._tcp.local.");
  for (const auto* r : {&udp, &tcp}) {
    EXPECT_EQ(r->instance_name, "B\xc3\xbcro-PC_01");
    EXPECT_EQ(r->host_name, "tovra-bro-pc01.local.");
    EXPECT_EQ(r->address, (dnssd::Ipv4Address{127, 0, 0, 1}));
  }
  EXPECT_EQ(udp.port, link->udp_port);
  EXPECT_EQ(tcp.port, link->tcp_port);
  // The UDP record carries the control port, so a phone that finds the media service also learns
  // where to connect over TCP.
  EXPECT_EQ(udp.txt, (Txt{{"v", "1"}, {"tcp", std::to_string(link->tcp_port)}, {"role", "desktop"}}));
  EXPECT_EQ(tcp.txt, (Txt{{"v", "1"}, {"role", "desktop"}}));

  // Neither the token nor the identity is kept on disk.
  EXPECT_FALSE(fs::exists(app_data_.path() / "Tovra" / "pairing-token"));
  // The folder is writable, yet neither file appears: the token and the TLS identity live only in
  // memory.
  EXPECT_FALSE(fs::exists(app_data_.path() / "Tovra" / "tls-key.der"));

  const uint16_t tcp_port = link->tcp_port, udp_port = link->udp_port;
  // Overwriting the result destroys the `Link`, which must shut the responder down exactly once.
  link = base::fail("dropped");
  EXPECT_EQ(journal_->shutdowns(), 1);
  EXPECT_FALSE(journal_->alive());
  // Polls for up to 500 × 10 ms = 5 s, because the ports are released only once the link's threads
  // have finished.
  for (int i = 0; i < 500 && !testing::ports_free(tcp_port, udp_port); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(testing::ports_free(tcp_port, udp_port));
}

// Two links live at once: each draws its own token and TLS identity and binds its own control
// port.
TEST_F(LoopbackStart, DrawsAFreshTokenAndIdentityEveryTime) {
  auto first = start();
  auto second = start();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->token, second->token);
  EXPECT_NE(first->pin, second->pin);
  EXPECT_NE(first->tcp_port, second->tcp_port);
}

// Counts the link threads left once every other exit handler has run: registered before the
// link's first thread and OpenSSL's set-up, it runs after both of their handlers.
void report_link_threads_at_exit() {
  // Flushed because the death test matches this line in the child's stderr once `exit` has run the
  // other handlers.
  std::fprintf(stderr, "link threads after exit handlers: %d\n", live_link_threads());
  std::fflush(stderr);
}

// A process that ends right after dropping its link (or without dropping it) does not let
// OpenSSL's exit clean-up run under a link thread: the link's exit handler stops and awaits
// them first.
TEST_F(LoopbackStart, ProcessExitWaitsForTheLinksThreads) {
  // The thread-safe style re-runs the test binary for the child, so the child starts without the
  // parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exits once with one link dropped first and once with both kept alive. The handler is
  // registered before either start, so it runs last. `_Exit(3)` skips all handlers, so a failed
  // start cannot produce the expected line.
  for (bool drop : {true, false}) {
    EXPECT_EXIT(
        {
          std::atexit(report_link_threads_at_exit);
          auto dropped = start();
          auto kept = start();
          if (!dropped || !kept) std::_Exit(3);
          if (drop) dropped = base::fail("dropped");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "link threads after exit handlers: 0\n")
        << (drop ? "dropped" : "kept");
  }
}

TEST_F(LoopbackStart, StillNeedsTheApplicationDataFolderForTheIdentity) {
  // Restores the variable set in `SetUp` first, so that the scoped variable below unsets it and
  // every fallback for the data folder is gone.
  local_.reset();
  base::ScopedEnvVar local("LOCALAPPDATA", std::nullopt);
  base::ScopedEnvVar xdg("XDG_DATA_HOME", std::nullopt);
  base::ScopedEnvVar home("HOME", std::nullopt);
  auto link = start();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().chain(), "LOCALAPPDATA unavailable");
  // Failing this early proves the identity is made before the responder is started.
  EXPECT_TRUE(journal_->starts().empty()) << "the responder is started after the identity";
}

struct ResponderFailureCase {
  std::string name;
  int refuse;  // -1: the start; otherwise the index of the refused registration
  size_t registered;
};
void PrintTo(const ResponderFailureCase& c, std::ostream* os) { *os << c.name; }

// Reuses `LoopbackStart`'s `start` and journal, with a failure case as the parameter.
class ResponderFailure : public LoopbackStart, public ::testing::WithParamInterface<ResponderFailureCase> {};

// The start must fail with the responder's own text, and the responder must be shut down whatever
// step refused.
TEST_P(ResponderFailure, FailsTheStartWithTheRespondersTextAndShutsItDown) {
  if (GetParam().refuse < 0) {
    journal_->refuse_start("no suitable network protocol");
  } else {
    journal_->refuse_registration(static_cast<size_t>(GetParam().refuse), "name collision");
  }
  auto link = start();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().chain(), GetParam().refuse < 0 ? "no suitable network protocol" : "name collision");
  EXPECT_EQ(journal_->registrations().size(), GetParam().registered);
  EXPECT_FALSE(journal_->alive());
}

// A refused registration is not recorded: refusing index 0 (UDP) leaves none, and refusing index 1
// (TCP) leaves only the UDP one.
INSTANTIATE_TEST_SUITE_P(Cases, ResponderFailure,
                         ::testing::Values(ResponderFailureCase{"Start", -1, 0},
                                           ResponderFailureCase{"UdpService", 0, 0},
                                           ResponderFailureCase{"TcpService", 1, 1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace net
