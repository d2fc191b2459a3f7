// Feeds arbitrary bytes to the DNS message reader of the mDNS lookup: it must refuse or
// read them without reading past the input, and what it reads must survive a round trip
// through the name helpers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/dnssd/mdns_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = dnssd::parse_dns_message(std::span(data, size));
  if (!message) return 0;
  for (const dnssd::DnsRecord& record : message->records) {
    for (const dnssd::DnsName* name : {&record.name, &record.target}) {
      if (name->empty()) continue;
      auto again = dnssd::parse_dns_name(dnssd::dns_name_text(*name));
      if (!again || !dnssd::same_dns_name(*again, *name)) __builtin_trap();
    }
  }
  return 0;
}
