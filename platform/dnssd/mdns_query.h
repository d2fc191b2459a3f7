// A small mDNS/DNS-SD lookup over a plain UDP socket, the way a phone finds the desktop:
// it asks for a service type and follows the answers to the instance's port, TXT
// properties and host address. Used by tests and test tools; the desktop browses nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/dnssd/responder.h"

namespace dnssd {

// A domain name as its labels, without escaping: an instance label may hold dots.
using DnsName = std::vector<std::string>;

// "_tovra._tcp.local." as labels; an empty name for "" or ".".
[[nodiscard]] base::Result<DnsName> parse_dns_name(std::string_view text);
// Labels joined by dots, with a final dot; dots and backslashes inside a label escaped.
std::string dns_name_text(const DnsName& name);
// Compared as DNS does: ASCII letters without regard to case.
bool same_dns_name(const DnsName& a, const DnsName& b);

enum class DnsType : uint16_t { kA = 1, kPtr = 12, kTxt = 16, kSrv = 33 };

struct DnsQuestion {
  DnsName name;
  DnsType type;
};

struct DnsRecord {
  DnsName name;
  uint16_t type = 0;
  uint32_t ttl = 0;
  DnsName target;                    // PTR, SRV
  uint16_t port = 0;                 // SRV
  std::vector<std::string> strings;  // TXT
  Ipv4Address address{};             // A
};

struct DnsMessage {
  uint16_t id = 0;
  bool response = false;
  std::vector<DnsRecord> records;  // answers, authority and additional records alike
};

std::vector<uint8_t> build_dns_query(uint16_t id, const std::vector<DnsQuestion>& questions);
// Refuses anything malformed: truncated sections, pointer loops, names over 255 bytes.
[[nodiscard]] base::Result<DnsMessage> parse_dns_message(std::span<const uint8_t> bytes);

// One instance of a service type, as found on the network.
struct FoundService {
  std::string instance_name;
  std::string host_name;  // "tovra-label.local."
  uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // in order; a key without "=" has an empty value
  Ipv4Address address{};
};

enum class QueryReplies {
  kMulticast,      // ask from port 5353 and listen on the group, as phones do
  kLegacyUnicast,  // ask from a passing port; the responder answers that port directly
};

struct LookupRequest {
  Ipv4Address interface_address{};  // asks on the interface that holds this address
  std::string service_type;         // "_tovra._tcp.local."
  std::optional<std::string> instance_name;  // the instance to follow; the first one seen otherwise
  QueryReplies replies = QueryReplies::kLegacyUnicast;
  std::chrono::milliseconds timeout{5000};
  std::chrono::milliseconds interval{250};  // between repeated questions
};

// Repeats its questions until the PTR, SRV, TXT and A records of one instance have all
// arrived, or fails at the time-out naming what is missing.
[[nodiscard]] base::Result<FoundService> lookup_service(const LookupRequest& request);

}  // namespace dnssd
