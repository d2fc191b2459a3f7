/*
 * Checks the DNS wire-format code against messages built byte by byte. sample_response lays out a
 * PTR answer and SRV, TXT and A additional records whose names point back into earlier parts of
 * the message. Parameterised cases feed headers followed by one malformed record to
 * parse_dns_message and expect its exact error text. Name cases check parsing and, for non-empty
 * names, a round trip through dns_name_text. The final test runs a real lookup on loopback that
 * nobody answers.
 */
#include "platform/dnssd/mdns_query.h"

#include <gtest/gtest.h>

namespace dnssd {
namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put_name(Bytes& b, const DnsName& name) {
  for (const std::string& label : name) {
    b.push_back(static_cast<uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
  }
  b.push_back(0);
}

// The uncompressed size of a name: one byte for the root, plus one length byte and the bytes of
// each label. For example, {"tovra-bro-pc", "local"} gives 1 + 13 + 6 = 20.
uint16_t wire_size(const DnsName& name) {
  size_t n = 1;
  for (const std::string& label : name) n += 1 + label.size();
  return static_cast<uint16_t>(n);
}

// The class 0x8001 is IN with the top cache-flush bit set. The 32-bit TTL goes out as two
// big-endian halves.
void put_record_head(Bytes& b, uint16_t type, uint32_t ttl, uint16_t length) {
  put16(b, type);
  put16(b, 0x8001);  // IN with the cache-flush bit
  put16(b, static_cast<uint16_t>(ttl >> 16));
  put16(b, static_cast<uint16_t>(ttl));
  put16(b, length);
}

// A response as a responder writes it: a PTR answer and SRV, TXT and A additional
// records, their names compressed against the first ones.
Bytes sample_response() {
  Bytes b;
  put16(b, 0x1234);
  // 0x8400 sets the response and authoritative-answer bits. The counts that follow are 0
  // questions, 1 answer, 0 authority and 3 additional records.
  put16(b, 0x8400);
  put16(b, 0);
  put16(b, 1);
  put16(b, 0);
  put16(b, 3);
  const size_t type_at = b.size();
  put_name(b, {"_tovra", "_tcp", "local"});
  // The type name starts right after the 12-byte header. The offset fits in a pointer's low byte
  // because the whole sample is shorter than 256 bytes.
  const uint8_t type_ptr[] = {0xC0, static_cast<uint8_t>(type_at)};
  // PTR -> "Büro.PC" + type
  const std::string instance = "B\xc3\xbcro.PC";
  // The PTR rdata is one length byte, the 8 bytes of the UTF-8 instance label, and a 2-byte
  // pointer to the type, so 11 bytes.
  put_record_head(b, 12, 4500, static_cast<uint16_t>(1 + instance.size() + 2));
  const size_t instance_at = b.size();
  b.push_back(static_cast<uint8_t>(instance.size()));
  b.insert(b.end(), instance.begin(), instance.end());
  b.insert(b.end(), type_ptr, type_ptr + 2);
  const uint8_t instance_ptr[] = {0xC0, static_cast<uint8_t>(instance_at)};
  // SRV
  b.insert(b.end(), instance_ptr, instance_ptr + 2);
  const DnsName host = {"tovra-bro-pc", "local"};
  // Priority, weight and port take 6 bytes before the host name, so the rdata is 6 + 20 = 26.
  put_record_head(b, 33, 120, static_cast<uint16_t>(6 + wire_size(host)));
  put16(b, 0);
  put16(b, 0);
  put16(b, 49555);
  const size_t host_at = b.size();
  put_name(b, host);
  // TXT
  b.insert(b.end(), instance_ptr, instance_ptr + 2);
  // Each TXT string is one length byte plus its characters: 1 + 3 for "v=1" and 1 + 12 for
  // "role=desktop".
  put_record_head(b, 16, 4500, 4 + 13);
  for (std::string s : {"v=1", "role=desktop"}) {
    b.push_back(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  // A
  b.push_back(0xC0);
  b.push_back(static_cast<uint8_t>(host_at));
  put_record_head(b, 1, 120, 4);
  for (uint8_t octet : {10, 213, 0, 1}) b.push_back(octet);
  return b;
}

TEST(ParseDnsMessage, ReadsCompressedRecordsOfAResponse) {
  auto message = parse_dns_message(sample_response());
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(message->id, 0x1234);
  EXPECT_TRUE(message->response);
  ASSERT_EQ(message->records.size(), 4u);
  const DnsRecord& ptr = message->records[0];
  EXPECT_EQ(ptr.type, 12);
  EXPECT_EQ(ptr.ttl, 4500u);
  EXPECT_EQ(ptr.target, (DnsName{"B\xc3\xbcro.PC", "_tovra", "_tcp", "local"}));
  const DnsRecord& srv = message->records[1];
  EXPECT_EQ(srv.name, ptr.target);
  EXPECT_EQ(srv.port, 49555);
  EXPECT_EQ(srv.target, (DnsName{"tovra-bro-pc", "local"}));
  EXPECT_EQ(message->records[2].strings, (std::vector<std::string>{"v=1", "role=desktop"}));
  EXPECT_EQ(message->records[3].name, srv.target);
  EXPECT_EQ(message->records[3].address, (Ipv4Address{10, 213, 0, 1}));
}

// Every cut of a good message is refused, never read past its end.
TEST(ParseDnsMessage, RefusesEveryTruncation) {
  Bytes whole = sample_response();
  // Every prefix shorter than the whole message is tried, including the empty one, and each must
  // fail.
  for (size_t n = 0; n < whole.size(); ++n) {
    Bytes cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_FALSE(parse_dns_message(cut)) << "cut at " << n;
  }
}

// The header announces one answer but provides none. Each malformed case appends its record bytes,
// which start at offset 12.
Bytes header_with_one_answer() {
  Bytes b;
  put16(b, 0);
  put16(b, 0x8400);
  put16(b, 0);
  put16(b, 1);
  put16(b, 0);
  put16(b, 0);
  return b;
}

struct MalformedCase {
  const char* title;
  Bytes bytes;
  std::string text;
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.title; }

class ParseDnsMessageMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ParseDnsMessageMalformedTest, Refuses) {
  auto message = parse_dns_message(GetParam().bytes);
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().text(), GetParam().text);
}

MalformedCase pointer_loop() {
  Bytes b = header_with_one_answer();
  b.push_back(0xC0);
  // Offset 12 is this pointer itself, so the reader jumps back to it until it passes the limit of
  // 32 jumps.
  b.push_back(12);  // points at itself
  return {"PointerLoop", b, "dns message: name pointers loop"};
}

MalformedCase pointer_out_of_range() {
  Bytes b = header_with_one_answer();
  b.push_back(0xC0);
  // The message is only 14 bytes long, so offset 200 lies outside it.
  b.push_back(200);
  return {"PointerOutOfRange", b, "dns message: name pointer out of range"};
}

MalformedCase long_name() {
  Bytes b = header_with_one_answer();
  // The name limit is passed at the fourth 63-byte label (1 + 4*64 = 257), before the fifth is
  // read.
  for (int i = 0; i < 5; ++i) {
    b.push_back(63);
    b.insert(b.end(), 63, 'a');
  }
  b.push_back(0);
  return {"NameOver255Bytes", b, "dns message: name longer than 255 bytes"};
}

MalformedCase extended_label() {
  Bytes b = header_with_one_answer();
  // 0x41 has the top bits 01, a label kind the reader refuses.
  b.push_back(0x41);
  return {"ExtendedLabel", b, "dns message: unknown label kind"};
}

MalformedCase txt_overrun() {
  Bytes b = header_with_one_answer();
  put_name(b, {"x"});
  // The rdata length of 3 holds the string's length byte and two more bytes. The length byte's
  // claim of 5 overruns it, even though the buffer holds enough bytes.
  put_record_head(b, 16, 1, 3);
  b.push_back(5);  // says 5 bytes, the record holds 2
  b.push_back('a');
  b.push_back('b');
  b.push_back('c');
  b.push_back('d');
  b.push_back('e');
  return {"TxtOverrun", b, "dns message: TXT string overruns its record"};
}

MalformedCase short_a() {
  Bytes b = header_with_one_answer();
  put_name(b, {"x"});
  put_record_head(b, 1, 1, 3);
  b.insert(b.end(), {1, 2, 3});
  return {"ShortA", b, "dns message: A record of the wrong size"};
}

MalformedCase srv_overrun() {
  Bytes b = header_with_one_answer();
  put_name(b, {"x"});
  // The rdata length of 7 passes the availability check because more bytes follow. The 12-byte
  // host name then carries the reader past the record's end.
  put_record_head(b, 33, 1, 7);  // the target name runs past the record
  put16(b, 0);
  put16(b, 0);
  put16(b, 1);
  put_name(b, {"host", "local"});
  return {"SrvOverrun", b, "dns message: record data overruns its length"};
}

INSTANTIATE_TEST_SUITE_P(Malformed, ParseDnsMessageMalformedTest,
                         ::testing::Values(pointer_loop(), pointer_out_of_range(), long_name(), extended_label(),
                                           txt_overrun(), short_a(), srv_overrun()),
                         [](const auto& info) { return info.param.title; });

TEST(BuildDnsQuery, WritesQuestionsThatParseBack) {
  Bytes query = build_dns_query(7, {{{"_tovra", "_tcp", "local"}, DnsType::kPtr}, {{"h", "local"}, DnsType::kA}});
  auto message = parse_dns_message(query);
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(message->id, 7);
  EXPECT_FALSE(message->response);
  EXPECT_TRUE(message->records.empty());
  // Header, then "\x06_tovra\x04_tcp\x05local\0" PTR IN.
  ASSERT_GE(query.size(), 12u + 19u + 4u);
  // Index 5 is the low byte of the question count.
  EXPECT_EQ(query[5], 2);  // two questions
  EXPECT_EQ(query[12 + 19 + 1], 12);
  EXPECT_EQ(query[12 + 19 + 3], 1);
}

struct NameCase {
  const char* title;
  std::string text;
  std::optional<DnsName> labels;  // none when refused
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.title; }

class ParseDnsNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ParseDnsNameTest, SplitsLabelsOrRefuses) {
  auto name = parse_dns_name(GetParam().text);
  if (!GetParam().labels) {
    EXPECT_FALSE(name);
    return;
  }
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, *GetParam().labels);
  if (!name->empty()) {
    // Printing the parsed labels and parsing them again must give the same labels. This checks
    // that escaping and parsing are inverses.
    EXPECT_EQ(*parse_dns_name(dns_name_text(*name)), *name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ParseDnsNameTest,
    ::testing::Values(NameCase{"ServiceType", "_tovra._tcp.local.", DnsName{"_tovra", "_tcp", "local"}},
                      NameCase{"NoFinalDot", "tovra-.local", DnsName{"tovra-", "local"}},
                      NameCase{"EscapedDot", "my\\.pc.local.", DnsName{"my.pc", "local"}},
                      NameCase{"EscapedBackslash", "a\\\\b.local.", DnsName{"a\\b", "local"}},
                      NameCase{"Root", ".", DnsName{}}, NameCase{"Empty", "", DnsName{}},
                      NameCase{"EmptyLabel", "a..local.", std::nullopt},
                      NameCase{"LeadingDot", ".a", std::nullopt},
                      NameCase{"DanglingEscape", "a\\", std::nullopt},
                      NameCase{"LabelOver63Bytes", std::string(64, 'a') + ".local.", std::nullopt}),
    [](const auto& info) { return info.param.title; });

TEST(DnsName, ComparesLettersWithoutCaseAndEscapesInText) {
  EXPECT_TRUE(same_dns_name({"Tovra-PC", "LOCAL"}, {"tovra-pc", "local"}));
  EXPECT_FALSE(same_dns_name({"tovra-pc", "local"}, {"tovra-pc"}));
  // The upper-case form of the non-ASCII letter has different bytes, and only ASCII letters are
  // folded, so these names differ.
  EXPECT_FALSE(same_dns_name({"B\xc3\xbc"}, {"b\xc3\x9c"}));  // only ASCII folds
  EXPECT_EQ(dns_name_text({"my.pc", "local"}), "my\\.pc.local.");
  EXPECT_EQ(dns_name_text({}), ".");
}

TEST(LookupService, FailsNamingWhatIsMissingWhenNobodyAnswers) {
  LookupRequest request;
  // The request keeps its default legacy unicast mode and binds a loopback port where no responder
  // answers. No PTR arrives, so the time-out names PTR as missing.
  request.interface_address = {127, 0, 0, 1};
  request.service_type = "_tovra-none._tcp.local.";
  request.timeout = std::chrono::milliseconds(400);
  auto found = lookup_service(request);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "no complete answer for _tovra-none._tcp.local. within 400 ms (missing PTR)");
}

}  // namespace
}  // namespace dnssd
