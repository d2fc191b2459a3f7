#include "platform/dnssd/mdns_query.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/random.h"
#include "base/unique_fd.h"

namespace dnssd {

namespace {

constexpr uint16_t kMdnsPort = 5353;
constexpr uint8_t kMdnsGroup[4] = {224, 0, 0, 251};
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;
// Caps how many compression pointers one name may follow, so a pointer cycle ends with an error
// instead of looping.
constexpr int kMaxPointerJumps = 32;
// Enough for every record of a few services; a flood of others is dropped.
constexpr size_t kMaxKeptRecords = 1024;

// Folds only ASCII letters; other bytes, including those of UTF-8 characters, compare exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_label(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return lower(x) == lower(y); });
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t offset() const { return offset_; }
  void seek(size_t offset) { offset_ = offset; }
  // Checking offset_ against the size first keeps the subtraction from wrapping if seek has placed
  // the offset past the end.
  bool has(size_t n) const { return offset_ <= bytes_.size() && bytes_.size() - offset_ >= n; }

  base::Result<uint8_t> u8() {
    if (!has(1)) return truncated();
    return bytes_[offset_++];
  }
  base::Result<uint16_t> u16() {
    if (!has(2)) return truncated();
    // DNS fields are big-endian: the first byte is the high one.
    uint16_t v = static_cast<uint16_t>(bytes_[offset_] << 8 | bytes_[offset_ + 1]);
    offset_ += 2;
    return v;
  }
  base::Result<uint32_t> u32() {
    uint32_t high = TRY(u16());
    uint32_t low = TRY(u16());
    return high << 16 | low;
  }
  base::Result<std::string> bytes(size_t n) {
    if (!has(n)) return truncated();
    std::string out(reinterpret_cast<const char*>(bytes_.data() + offset_), n);
    offset_ += n;
    return out;
  }

  // A possibly compressed name; the reader ends up after the name's inline part.
  base::Result<DnsName> name() {
    DnsName labels;
    size_t length = 1;
    size_t resume = 0;
    int jumps = 0;
    while (true) {
      uint8_t len = TRY(u8());
      if ((len & 0xC0) == 0xC0) {
        uint8_t low = TRY(u8());
        if (++jumps > kMaxPointerJumps) return base::fail("dns message: name pointers loop");
        if (jumps == 1) resume = offset_;
        size_t target = static_cast<size_t>(len & 0x3F) << 8 | low;
        // Only a target inside the message is accepted. Reading there is still bounds-checked by
        // u8, so a target near the end fails as truncated.
        if (target >= bytes_.size()) return base::fail("dns message: name pointer out of range");
        offset_ = target;
        continue;
      }
      // The top bits 01 and 10 are label kinds this reader does not handle.
      if ((len & 0xC0) != 0) return base::fail("dns message: unknown label kind");
      if (len == 0) break;
      length += len + 1u;
      if (length > kMaxName) return base::fail("dns message: name longer than 255 bytes");
      labels.push_back(TRY(bytes(len)));
    }
    if (jumps > 0) offset_ = resume;
    return labels;
  }

 private:
  static tl::unexpected<base::Error> truncated() { return base::fail("dns message: truncated"); }

  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
};

base::Result<DnsRecord> read_record(Reader& reader) {
  DnsRecord record;
  record.name = TRY(reader.name());
  record.type = TRY(reader.u16());
  // The class is not checked, so records of any class, with or without the cache-flush bit, are
  // read alike.
  TRY(reader.u16());  // class, with the cache-flush bit
  record.ttl = TRY(reader.u32());
  uint16_t length = TRY(reader.u16());
  // The whole rdata must be present before any type-specific parsing. That lets end serve as the
  // bound for TXT strings.
  if (!reader.has(length)) return base::fail("dns message: truncated");
  const size_t end = reader.offset() + length;
  // Types not listed here read nothing; seek(end) below skips their rdata untouched.
  switch (static_cast<DnsType>(record.type)) {
    case DnsType::kA:
      if (length != 4) return base::fail("dns message: A record of the wrong size");
      for (uint8_t& octet : record.address) octet = TRY(reader.u8());
      break;
    case DnsType::kPtr:
      record.target = TRY(reader.name());
      break;
    case DnsType::kSrv:
      TRY(reader.u16());  // priority
      TRY(reader.u16());  // weight
      record.port = TRY(reader.u16());
      record.target = TRY(reader.name());
      break;
    case DnsType::kTxt:
      // A TXT rdata is a run of length-prefixed strings that must fill exactly the record's
      // length. For example, "v=1" takes four bytes: a length byte of 3 and the three characters.
      while (reader.offset() < end) {
        uint8_t n = TRY(reader.u8());
        if (reader.offset() + n > end) return base::fail("dns message: TXT string overruns its record");
        record.strings.push_back(TRY(reader.bytes(n)));
      }
      break;
  }
  // A name in PTR or SRV data can read past the declared length when the buffer holds more bytes,
  // so the end is checked after parsing rather than before.
  if (reader.offset() > end) return base::fail("dns message: record data overruns its length");
  reader.seek(end);
  return record;
}

// Writes names uncompressed, one length byte per label and a zero byte for the root.
void append_name(std::vector<uint8_t>& out, const DnsName& name) {
  for (const std::string& label : name) {
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
}

void append_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

template <typename T>
base::Result<void> set_option(int fd, int level, int name, const T& value, std::string_view what) {
  if (setsockopt(fd, level, name, &value, sizeof(value)) != 0) return base::fail(errno_text(what));
  return {};
}

in_addr to_in_addr(const Ipv4Address& address) {
  in_addr out{};
  std::memcpy(&out.s_addr, address.data(), 4);
  return out;
}

base::Result<base::UniqueFd> open_query_socket(const LookupRequest& request) {
  base::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(errno_text("mdns query socket"));
  const in_addr interface = to_in_addr(request.interface_address);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (request.replies == QueryReplies::kMulticast) {
    TRY(set_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "mdns query reuse address"));
    // Only the group joined below, not the ones avahi joined in this process.
    TRY(set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, 0, "mdns query multicast all"));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(kMdnsPort);
  } else {
    local.sin_addr = interface;
    local.sin_port = 0;
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return base::fail(errno_text("mdns query bind"));
  }
  if (request.replies == QueryReplies::kMulticast) {
    ip_mreq membership{};
    std::memcpy(&membership.imr_multiaddr.s_addr, kMdnsGroup, 4);
    membership.imr_interface = interface;
    TRY(set_option(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, membership, "mdns query join group"));
  }
  TRY(set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, interface, "mdns query interface"));
  TRY(set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, uint8_t{255}, "mdns query ttl"));
  TRY(set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, uint8_t{1}, "mdns query loop"));
  return fd;
}

// What the lookup has learnt so far.
class Findings {
 public:
  Findings(DnsName type, std::optional<std::string> instance) : type_(std::move(type)), wanted_(std::move(instance)) {}

  // Each incoming record first removes every kept record with the same name and type, so only the
  // newest answer counts. A zero TTL or a full list then drops the newcomer, which leaves nothing
  // under that name and type.
  void take(std::vector<DnsRecord> records) {
    for (DnsRecord& record : records) {
      // A zero TTL withdraws what was said before under that name and type.
      std::erase_if(kept_, [&](const DnsRecord& k) { return k.type == record.type && same_dns_name(k.name, record.name); });
      if (record.ttl == 0 || kept_.size() >= kMaxKeptRecords) continue;
      kept_.push_back(std::move(record));
    }
  }

  const DnsRecord* find(DnsType type, const DnsName& name) const {
    for (const DnsRecord& r : kept_) {
      if (r.type == static_cast<uint16_t>(type) && same_dns_name(r.name, name)) return &r;
    }
    return nullptr;
  }

  // The instance to follow: the wanted one, or the first that answered.
  std::optional<DnsName> instance() const {
    for (const DnsRecord& r : kept_) {
      if (r.type != static_cast<uint16_t>(DnsType::kPtr) || !same_dns_name(r.name, type_)) continue;
      if (r.target.size() != type_.size() + 1) continue;
      if (!same_dns_name(DnsName(r.target.begin() + 1, r.target.end()), type_)) continue;
      if (wanted_ && r.target.front() != *wanted_) continue;
      return r.target;
    }
    return std::nullopt;
  }

  const DnsName& type() const { return type_; }

 private:
  DnsName type_;
  std::optional<std::string> wanted_;
  std::vector<DnsRecord> kept_;
};

// For example, "role=desktop" gives ("role", "desktop"), "v=" gives ("v", ""), and "flag" gives
// ("flag", "").
std::pair<std::string, std::string> txt_pair(const std::string& entry) {
  size_t eq = entry.find('=');
  if (eq == std::string::npos) return {entry, ""};
  return {entry.substr(0, eq), entry.substr(eq + 1)};
}

}  // namespace

// A backslash takes the next character literally, so "my\.pc.local." gives {"my.pc", "local"}. A
// final dot is optional. "." and "" both give the empty name. A dot with no label before it is
// refused unless it is the whole text. The 63-byte limit is checked after every character, so an
// over-long label fails as soon as it passes 63.
base::Result<DnsName> parse_dns_name(std::string_view text) {
  DnsName labels;
  std::string label;
  bool pending = false;  // a label has begun
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size()) return base::fail(fmt::format("invalid DNS name \"{}\"", text));
      label.push_back(text[++i]);
      pending = true;
    } else if (c == '.') {
      if (!pending) {
        if (i == 0 && text.size() == 1) break;  // "." is the root
        return base::fail(fmt::format("invalid DNS name \"{}\"", text));
      }
      labels.push_back(std::move(label));
      label.clear();
      pending = false;
    } else {
      label.push_back(c);
      pending = true;
    }
    if (label.size() > kMaxLabel) return base::fail(fmt::format("invalid DNS name \"{}\"", text));
  }
  if (pending) labels.push_back(std::move(label));
  return labels;
}

std::string dns_name_text(const DnsName& name) {
  std::string out;
  for (const std::string& label : name) {
    for (char c : label) {
      // Escaping dots and backslashes makes the text parse back into the same labels through
      // parse_dns_name.
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('.');
  }
  return out.empty() ? "." : out;
}

bool same_dns_name(const DnsName& a, const DnsName& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_label);
}

// The 12-byte header holds the id, zero flags (a standard query), the question count and zero
// answer, authority and additional counts. Each question then follows with its name, type and
// class IN.
std::vector<uint8_t> build_dns_query(uint16_t id, const std::vector<DnsQuestion>& questions) {
  std::vector<uint8_t> out;
  append_u16(out, id);
  append_u16(out, 0);  // a standard query
  append_u16(out, static_cast<uint16_t>(questions.size()));
  append_u16(out, 0);
  append_u16(out, 0);
  append_u16(out, 0);
  for (const DnsQuestion& q : questions) {
    append_name(out, q.name);
    append_u16(out, static_cast<uint16_t>(q.type));
    append_u16(out, 1);  // IN
  }
  return out;
}

base::Result<DnsMessage> parse_dns_message(std::span<const uint8_t> bytes) {
  Reader reader(bytes);
  DnsMessage message;
  message.id = TRY(reader.u16());
  uint16_t flags = TRY(reader.u16());
  message.response = (flags & 0x8000) != 0;
  uint16_t questions = TRY(reader.u16());
  // Answer, authority and additional counts are summed in 32 bits and read as one list, since the
  // lookup treats them alike.
  uint32_t records = TRY(reader.u16());
  records += TRY(reader.u16());
  records += TRY(reader.u16());
  // Questions are skipped: their names are read only to move past them, and the four bytes of type
  // and class are discarded.
  for (uint16_t i = 0; i < questions; ++i) {
    TRY(reader.name());
    TRY(reader.u32());  // type and class
  }
  for (uint32_t i = 0; i < records; ++i) message.records.push_back(TRY(read_record(reader)));
  return message;
}

base::Result<FoundService> lookup_service(const LookupRequest& request) {
  DnsName type = TRY(parse_dns_name(request.service_type));
  if (type.empty()) return base::fail(fmt::format("invalid DNS name \"{}\"", request.service_type));
  base::UniqueFd fd = TRY(open_query_socket(request));

  // A zero id is what multicast mode sends. In legacy unicast mode, a non-zero id lets a reply be
  // matched to this query below.
  uint16_t id = 0;  // multicast questions carry none
  if (request.replies == QueryReplies::kLegacyUnicast) {
    // Any id will do: it only tells our answers from answers to other askers.
    while (id == 0) {
      // A fixed non-zero id is used when no random bytes can be had, so the loop always ends.
      if (!base::fill_random(std::span(reinterpret_cast<uint8_t*>(&id), sizeof(id)))) id = 0x7a11;
    }
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kMdnsPort);
  std::memcpy(&group.sin_addr.s_addr, kMdnsGroup, 4);

  Findings findings(type, request.instance_name);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + request.timeout;
  // The first question goes out on the first pass; after that, one goes out every
  // request.interval.
  auto next_question = Clock::now();
  std::vector<uint8_t> buffer(9000);
  std::string missing;
  while (true) {
    // Follow PTR to SRV and TXT, and SRV to A; ask only for what is still missing.
    std::vector<DnsQuestion> questions;
    std::optional<DnsName> instance = findings.instance();
    const DnsRecord* srv = instance ? findings.find(DnsType::kSrv, *instance) : nullptr;
    const DnsRecord* txt = instance ? findings.find(DnsType::kTxt, *instance) : nullptr;
    const DnsRecord* a = srv ? findings.find(DnsType::kA, srv->target) : nullptr;
    if (instance && srv && txt && a) {
      FoundService found;
      found.instance_name = instance->front();
      found.host_name = dns_name_text(srv->target);
      found.port = srv->port;
      for (const std::string& entry : txt->strings) {
        if (!entry.empty()) found.txt.push_back(txt_pair(entry));
      }
      found.address = a->address;
      return found;
    }
    // Missing is rebuilt on every pass, so the time-out message names what was still absent on the
    // last pass. When the lookup is not complete, at least one question is always asked.
    missing.clear();
    auto ask = [&](const DnsName& name, DnsType t, const char* what) {
      questions.push_back({name, t});
      missing += missing.empty() ? what : fmt::format(", {}", what);
    };
    if (!instance) ask(type, DnsType::kPtr, "PTR");
    if (instance && !srv) ask(*instance, DnsType::kSrv, "SRV");
    if (instance && !txt) ask(*instance, DnsType::kTxt, "TXT");
    if (srv && !a) ask(srv->target, DnsType::kA, "A");

    const auto now = Clock::now();
    if (now >= deadline) break;
    if (now >= next_question) {
      std::vector<uint8_t> query = build_dns_query(id, questions);
      if (sendto(fd.get(), query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof(group)) < 0) {
        return base::fail(errno_text("mdns query send"));
      }
      next_question = now + request.interval;
    }
    // Sleeps until the next question or the deadline, whichever comes first. The wait is at least
    // 1 ms, so a wait that rounds down to zero does not spin.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(next_question, deadline) - now);
    pollfd p{fd.get(), POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(wait.count(), 1)));
    if (ready < 0 && errno != EINTR) return base::fail(errno_text("mdns query wait"));
    if (ready <= 0) continue;
    ssize_t n = recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::fail(errno_text("mdns query receive"));
    }
    auto message = parse_dns_message(std::span(buffer.data(), static_cast<size_t>(n)));
    // Unparsable datagrams and questions, including this socket's own looped-back queries, are
    // ignored rather than failing the lookup.
    if (!message || !message->response) continue;
    // In legacy unicast mode, replies to other askers are dropped by their id.
    if (request.replies == QueryReplies::kLegacyUnicast && message->id != id) continue;
    findings.take(std::move(message->records));
  }
  return base::fail(fmt::format("no complete answer for {} within {} ms (missing {})", request.service_type,
                                request.timeout.count(), missing));
}

}  // namespace dnssd
