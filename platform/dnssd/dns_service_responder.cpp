// The responder on Windows: the system's own DNS-SD registration (DnsServiceRegister), which
// announces on one interface and answers for the service until it is deregistered.
#include "platform/dnssd/responder.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <windns.h>

#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/utf16.h"
#include "platform/win32/error_text.h"

namespace dnssd {
namespace {

using namespace std::chrono_literals;

// The SDK's winerror.h has it; mingw-w64 10 does not. The answer of a request under way.
#ifndef DNS_REQUEST_PENDING
constexpr DWORD DNS_REQUEST_PENDING = 9506;
#endif

constexpr auto kRegisterTimeout = 5s;
constexpr auto kDeregisterWait = 500ms;

base::Error dns_error(std::string_view what, DWORD status) {
  return win32::system_error(status).context(std::string(what));
}

// A name as the registration takes it: without the root's trailing dot.
std::wstring without_root(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return base::to_wide(name);
}

// The instance label of "label._tovra._udp.local": a dot or backslash in it is escaped, so any
// characters stay one label.
std::wstring instance_label(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return base::to_wide(out);
}

// The index of the interface that carries `address`; none when no interface does.
std::optional<ULONG> interface_of(const Ipv4Address& address) {
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return std::nullopt;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* socket_address = unicast->Address.lpSockaddr;
      if (socket_address == nullptr || socket_address->sa_family != AF_INET) continue;
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(socket_address);
      if (std::memcmp(&v4->sin_addr, address.data(), address.size()) == 0) return adapter->IfIndex;
    }
  }
  return std::nullopt;
}

// One registered service: the request and the instance it points at stay put until the
// system has answered its last callback.
struct Registration {
  std::wstring full_name;
  std::wstring host_name;
  IP4_ADDRESS ip4 = 0;
  std::vector<std::wstring> keys;
  std::vector<std::wstring> values;
  PDNS_SERVICE_INSTANCE instance = nullptr;
  DNS_SERVICE_REGISTER_REQUEST request{};
  HANDLE answered = nullptr;  // set by each completion
  DWORD status = ERROR_SUCCESS;

  ~Registration() {
    if (instance != nullptr) ::DnsServiceFreeInstance(instance);
    if (answered != nullptr) ::CloseHandle(answered);
  }
};

VOID WINAPI registration_complete(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
  auto* registration = static_cast<Registration*>(context);
  registration->status = status;
  // The system hands over an instance of its own.
  if (instance != nullptr) ::DnsServiceFreeInstance(instance);
  ::SetEvent(registration->answered);
}

class DnsServiceResponder final : public Responder {
 public:
  explicit DnsServiceResponder(ULONG interface_index) : interface_index_(interface_index) {}
  ~DnsServiceResponder() override { shutdown(); }

  base::Result<void> register_service(const ServiceRegistration& service) override {
    auto registration = std::make_unique<Registration>();
    registration->full_name = instance_label(service.instance_name) + L"." + without_root(service.service_type);
    registration->host_name = without_root(service.host_name);
    std::memcpy(&registration->ip4, service.address.data(), sizeof registration->ip4);
    for (const auto& [key, value] : service.txt) {
      registration->keys.push_back(base::to_wide(key));
      registration->values.push_back(base::to_wide(value));
    }
    std::vector<PCWSTR> keys;
    std::vector<PCWSTR> values;
    for (size_t i = 0; i < registration->keys.size(); ++i) {
      keys.push_back(registration->keys[i].c_str());
      values.push_back(registration->values[i].c_str());
    }
    registration->instance = ::DnsServiceConstructInstance(
        registration->full_name.c_str(), registration->host_name.c_str(), &registration->ip4, nullptr, service.port, 0,
        0, static_cast<DWORD>(keys.size()), keys.data(), values.data());
    if (registration->instance == nullptr) return base::fail(dns_error("register service", ::GetLastError()));
    registration->answered = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (registration->answered == nullptr) return base::fail(dns_error("register service", ::GetLastError()));

    DNS_SERVICE_REGISTER_REQUEST& request = registration->request;
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.InterfaceIndex = interface_index_;
    request.pServiceInstance = registration->instance;
    request.pRegisterCompletionCallback = registration_complete;
    request.pQueryContext = registration.get();
    request.unicastEnabled = FALSE;
    const DWORD started = ::DnsServiceRegister(&request, nullptr);
    if (started != DNS_REQUEST_PENDING) return base::fail(dns_error("register service", started));
    const DWORD waited = ::WaitForSingleObject(
        registration->answered, static_cast<DWORD>(std::chrono::milliseconds(kRegisterTimeout).count()));
    if (waited != WAIT_OBJECT_0) {
      // The system still holds the request: it stays allocated for its callback.
      ::DnsServiceDeRegister(&request, nullptr);
      static_cast<void>(registration.release());
      return base::fail(dns_error("register service", ERROR_TIMEOUT));
    }
    if (registration->status != ERROR_SUCCESS) return base::fail(dns_error("register service", registration->status));
    base::MutexLock lock(mutex_);
    registrations_.push_back(std::move(registration));
    return {};
  }

  void shutdown() override {
    std::list<std::unique_ptr<Registration>> registrations;
    {
      base::MutexLock lock(mutex_);
      registrations.swap(registrations_);
    }
    for (auto& registration : registrations) {
      if (::DnsServiceDeRegister(&registration->request, nullptr) != DNS_REQUEST_PENDING) continue;
      // The goodbye is the system's to send; only the request's memory waits for its answer.
      const DWORD waited = ::WaitForSingleObject(
          registration->answered, static_cast<DWORD>(std::chrono::milliseconds(kDeregisterWait).count()));
      if (waited != WAIT_OBJECT_0) static_cast<void>(registration.release());
    }
  }

 private:
  const ULONG interface_index_;
  base::Mutex mutex_;
  std::list<std::unique_ptr<Registration>> registrations_ GUARDED_BY(mutex_);
};

}  // namespace

base::Result<std::unique_ptr<Responder>> start_responder(const Ipv4Address& address) {
  const std::optional<ULONG> interface_index = interface_of(address);
  if (!interface_index) {
    return base::fail(fmt::format("no network interface carries {}.{}.{}.{}", address[0], address[1], address[2],
                                  address[3]));
  }
  return std::unique_ptr<Responder>(new DnsServiceResponder(*interface_index));
}

}  // namespace dnssd
