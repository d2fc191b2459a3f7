#include "platform/dnssd/avahi_responder.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>

#include <fmt/format.h>

#include "base/diag.h"
#include "base/mutex.h"

namespace dnssd {

namespace {

// Longer than any Linux interface name can be, so an allow-list holding only this matches
// no interface: the responder then runs but announces nowhere.
constexpr const char* kNoInterface = "tovra-no-interface";

// The server's own host name. It names no record (the host's address records are added
// per registration), but avahi needs a valid one.
constexpr const char* kServerHostName = "tovra";

// A host that keeps taking our service names would otherwise keep us renaming forever.
constexpr int kMaxRenames = 16;

std::string avahi_text(int code) { return avahi_strerror(code); }

}  // namespace

std::string fit_instance_label(std::string name) {
  // A DNS label holds at most 63 bytes; a longer computer name would make every start fail.
  constexpr size_t kMaxLabel = 63;
  if (name.size() <= kMaxLabel) return name;
  size_t cut = kMaxLabel;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
  return name;
}

namespace {

std::string address_text(const Ipv4Address& address) {
  return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

void log_to_diagnostics(AvahiLogLevel level, const char* text) {
  if (level >= AVAHI_LOG_DEBUG) return;
  base::diagf("mdns: {}", text);
}

void route_avahi_log() {
  static std::once_flag once;
  std::call_once(once, [] { avahi_set_log_function(log_to_diagnostics); });
}

// Builds avahi's TXT list so that the records go out in the given order.
AvahiStringList* txt_list(const std::vector<std::pair<std::string, std::string>>& txt) {
  AvahiStringList* list = nullptr;
  // avahi prepends each entry and writes the list back to front.
  for (const auto& [key, value] : txt) list = avahi_string_list_add_pair(list, key.c_str(), value.c_str());
  return list;
}

struct StringListDeleter {
  void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};
using StringList = std::unique_ptr<AvahiStringList, StringListDeleter>;

// One service registration and its entry group. Touched only under avahi's loop lock.
struct Announcement {
  ServiceRegistration registration;
  ServiceType type;
  std::string name;  // the instance name in use, after any renames
  int renames = 0;
  AvahiSEntryGroup* group = nullptr;
};

// The address record of one host name, shared by the services that name it.
struct HostRecord {
  std::string host_name;
  Ipv4Address address{};
  AvahiSEntryGroup* group = nullptr;
};

int add_service(AvahiServer* server, Announcement& announcement) {
  const ServiceRegistration& r = announcement.registration;
  StringList txt(txt_list(r.txt));
  return avahi_server_add_service_strlst(server, announcement.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                         AVAHI_PUBLISH_NO_COOKIE, announcement.name.c_str(),
                                         announcement.type.type.c_str(), announcement.type.domain.c_str(),
                                         r.host_name.c_str(), r.port, txt.get());
}

void on_service_group(AvahiServer* server, AvahiSEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
  auto& announcement = *static_cast<Announcement*>(userdata);
  const std::string& type = announcement.registration.service_type;
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      base::diagf("mdns: announcing \"{}\" as {}", announcement.name, type);
      break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
      if (announcement.renames >= kMaxRenames) {
        base::diagf("mdns: giving up on {} after {} renames", type, announcement.renames);
        break;
      }
      char* alternative = avahi_alternative_service_name(announcement.name.c_str());
      std::string next = alternative != nullptr ? alternative : announcement.name;
      avahi_free(alternative);
      base::diagf("mdns: the name \"{}\" of {} is taken on the network; trying \"{}\"", announcement.name, type, next);
      announcement.name = std::move(next);
      announcement.renames++;
      avahi_s_entry_group_reset(group);
      int rc = add_service(server, announcement);
      if (rc >= 0) rc = avahi_s_entry_group_commit(group);
      if (rc < 0) base::diagf("mdns: cannot announce {} again: {}", type, avahi_text(rc));
      break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      base::diagf("mdns: announcing {} failed: {}", type, avahi_text(avahi_server_errno(server)));
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
      break;
  }
}

void on_host_group(AvahiServer* server, AvahiSEntryGroup*, AvahiEntryGroupState state, void* userdata) {
  const auto& host = *static_cast<HostRecord*>(userdata);
  // A renamed host would no longer match the services' host name, so a clash withdraws the
  // address record and says so rather than renaming.
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    base::diagf("mdns: the host name {} is taken on the network by another address; {} is not announced",
                host.host_name, address_text(host.address));
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    base::diagf("mdns: announcing the host {} failed: {}", host.host_name, avahi_text(avahi_server_errno(server)));
  }
}

void on_server_state(AvahiServer* server, AvahiServerState state, void*) {
  if (state == AVAHI_SERVER_FAILURE) base::diagf("mdns: responder failed: {}", avahi_text(avahi_server_errno(server)));
}

// Holds avahi's loop lock for a scope.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }

 private:
  AvahiThreadedPoll* poll_;
};

class AvahiResponder final : public Responder {
 public:
  static base::Result<std::unique_ptr<Responder>> start(const Ipv4Address& address) {
    route_avahi_log();
    std::vector<std::string> interfaces = TRY(interfaces_carrying(address));
    if (interfaces.empty()) {
      base::diagf("mdns: no network interface carries {}; nothing is announced", address_text(address));
      interfaces.push_back(kNoInterface);
    }

    std::unique_ptr<AvahiResponder> responder(new AvahiResponder());
    responder->poll_ = avahi_threaded_poll_new();
    if (responder->poll_ == nullptr) return base::fail(avahi_text(AVAHI_ERR_NO_MEMORY));

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;
    config.publish_hinfo = 0;
    config.publish_addresses = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.enable_wide_area = 0;
    config.disallow_other_stacks = 0;
    avahi_free(config.host_name);
    config.host_name = avahi_strdup(kServerHostName);
    for (const std::string& name : interfaces) {
      config.allow_interfaces = avahi_string_list_add(config.allow_interfaces, name.c_str());
    }
    int error = 0;
    responder->server_ =
        avahi_server_new(avahi_threaded_poll_get(responder->poll_), &config, on_server_state, nullptr, &error);
    avahi_server_config_free(&config);
    if (responder->server_ == nullptr) return base::fail(avahi_text(error));

    if (avahi_threaded_poll_start(responder->poll_) < 0) return base::fail("cannot start the mDNS responder thread");
    return std::unique_ptr<Responder>(std::move(responder));
  }

  AvahiResponder(const AvahiResponder&) = delete;
  AvahiResponder& operator=(const AvahiResponder&) = delete;
  ~AvahiResponder() override { shutdown(); }

  base::Result<void> register_service(const ServiceRegistration& service) override {
    ServiceType type = TRY(split_service_type(service.service_type));
    base::MutexLock lock(mutex_);
    if (server_ == nullptr) return base::fail("mdns responder is shut down");
    PollLock poll_lock(poll_);

    HostRecord* new_host = nullptr;
    auto host = std::find_if(hosts_.begin(), hosts_.end(), [&](const HostRecord& h) {
      return equal_ignoring_case(h.host_name, service.host_name) && h.address == service.address;
    });
    if (host == hosts_.end()) {
      new_host = &hosts_.emplace_back(HostRecord{service.host_name, service.address, nullptr});
      if (int rc = add_host(*new_host); rc < 0) {
        drop_host(new_host);
        return base::fail(avahi_text(rc));
      }
    }

    Announcement& announcement = announcements_.emplace_back(Announcement{service, type, fit_instance_label(service.instance_name)});
    announcement.group = avahi_s_entry_group_new(server_, on_service_group, &announcement);
    int rc = announcement.group != nullptr ? add_service(server_, announcement) : avahi_server_errno(server_);
    if (rc >= 0) rc = avahi_s_entry_group_commit(announcement.group);
    if (rc < 0) {
      if (announcement.group != nullptr) avahi_s_entry_group_free(announcement.group);
      announcements_.pop_back();
      if (new_host != nullptr) drop_host(new_host);
      return base::fail(avahi_text(rc));
    }
    return {};
  }

  // Stops the loop thread (it wakes at once), then frees the server, which withdraws every
  // record with goodbye packets sent on the spot.
  void shutdown() override {
    base::MutexLock lock(mutex_);
    if (poll_ == nullptr) return;
    avahi_threaded_poll_stop(poll_);  // fails harmlessly when the thread never started
    if (server_ != nullptr) avahi_server_free(server_);
    server_ = nullptr;
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
    announcements_.clear();
    hosts_.clear();
  }

 private:
  AvahiResponder() = default;

  // Under the loop lock.
  int add_host(HostRecord& host) {
    host.group = avahi_s_entry_group_new(server_, on_host_group, &host);
    if (host.group == nullptr) return avahi_server_errno(server_);
    AvahiAddress address{};
    address.proto = AVAHI_PROTO_INET;
    std::memcpy(&address.data.ipv4.address, host.address.data(), 4);
    // No reverse record: several links on one machine announce the same loopback address.
    int rc = avahi_server_add_address(server_, host.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                      AVAHI_PUBLISH_NO_REVERSE, host.host_name.c_str(), &address);
    if (rc >= 0) rc = avahi_s_entry_group_commit(host.group);
    return rc;
  }

  // Under the loop lock.
  void drop_host(HostRecord* host) {
    if (host->group != nullptr) avahi_s_entry_group_free(host->group);
    hosts_.remove_if([&](const HostRecord& h) { return &h == host; });
  }

  base::Mutex mutex_;  // guards the pointers below against a concurrent shutdown
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  // Lists keep their elements in place: avahi's callbacks hold pointers to them.
  std::list<Announcement> announcements_;
  std::list<HostRecord> hosts_;
};

}  // namespace

base::Result<std::unique_ptr<Responder>> start_avahi_responder(const Ipv4Address& address) {
  return AvahiResponder::start(address);
}

base::Result<std::vector<std::string>> interfaces_carrying(const Ipv4Address& address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::fail(fmt::format("list network interfaces: {}", std::strerror(errno)));
  }
  const bool loopback = address[0] == 127;
  in_addr wanted{};
  std::memcpy(&wanted.s_addr, address.data(), 4);
  std::vector<std::string> names;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    bool match = false;
    if (loopback) {
      match = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    } else if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      match = in->sin_addr.s_addr == wanted.s_addr;
    }
    if (match && std::find(names.begin(), names.end(), entry->ifa_name) == names.end()) {
      names.emplace_back(entry->ifa_name);
    }
  }
  freeifaddrs(list);
  return names;
}

base::Result<ServiceType> split_service_type(std::string_view service_type) {
  auto invalid = [] { return base::fail(avahi_text(AVAHI_ERR_INVALID_SERVICE_TYPE)); };
  std::string_view rest = service_type;
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  std::vector<std::string_view> labels;
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    if (rest.empty()) return invalid();  // ".." or a second trailing dot
  }
  // The labels up to the protocol label, all starting with "_", are the type; the rest
  // is the domain.
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i].size() < 2 || labels[i][0] != '_') return invalid();
    if (i == 0) continue;
    if (equal_ignoring_case(labels[i], "_tcp") || equal_ignoring_case(labels[i], "_udp")) {
      if (i + 1 == labels.size()) return invalid();
      ServiceType result;
      for (size_t j = 0; j < labels.size(); ++j) {
        std::string& part = j <= i ? result.type : result.domain;
        if (!part.empty()) part.push_back('.');
        part.append(labels[j]);
      }
      for (size_t j = i + 1; j < labels.size(); ++j) {
        if (labels[j].empty()) return invalid();
      }
      return result;
    }
  }
  return invalid();
}

}  // namespace dnssd
