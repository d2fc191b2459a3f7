// mdns-probe: announces the link's two services, or looks one up, for tests that run in
// network namespaces. Its usage is `kUsage` below.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/dnssd/mdns_query.h"
#include "platform/dnssd/responder.h"

namespace {

using Options = std::map<std::string, std::string, std::less<>>;

// The option bounds given here (60000 default, 3600000 and 600000 maxima) are the limits that
// announce and query pass to number.
constexpr const char* kUsage = R"(Usage: mdns-probe announce --address A --label L --tcp-port P --udp-port Q [--instance NAME]
                          [--lifetime-ms N]
       mdns-probe query --address A --type T [--instance NAME] [--timeout-ms N] [--legacy-unicast]
       mdns-probe --help

announce  registers "_tovra._udp.local." (port Q, TXT v=1, tcp=P, role=desktop) and
          "_tovra._tcp.local." (port P, TXT v=1, role=desktop) as the desktop's link does, with
          the host name "tovra-L.local.", the address A and the instance name "tovra-L" (or
          NAME) on the interface that holds A; prints "announced" and runs until SIGTERM or
          SIGINT, or for N ms (60000 by default, at most 3600000).
query     asks for a service of type T (such as "_tovra._tcp.local."), of instance NAME when
          given, on the interface that holds A, for up to N ms; --legacy-unicast asks for unicast
          replies. Prints "instance", "host", "port", one "txt KEY=VALUE" line per property and
          "address", each followed by a blank and the value.

Multicast leaves through the interface that holds A: run it in a network namespace, as the
tests do, unless announcing on the machine's own network is wanted.
Exit codes: 0 done, 1 failed (the reason on standard error).
)";

// Every argument after the mode must start with "--" and take the next argument as its value,
// whatever that value looks like; only --legacy-unicast stands alone. For example, "--label pc
// --legacy-unicast" gives {"--label": "pc", "--legacy-unicast": ""}. Because emplace does not
// overwrite an existing key, the first of a repeated option wins.
base::Result<Options> parse_options(int argc, char** argv, int first) {
  Options options;
  for (int i = first; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, 2) != "--") return base::fail(fmt::format("unexpected argument \"{}\"", arg));
    if (arg == "--legacy-unicast") {
      options.emplace(arg, "");
    } else if (i + 1 < argc) {
      options.emplace(arg, argv[++i]);
    } else {
      return base::fail(fmt::format("{} needs a value", arg));
    }
  }
  return options;
}

// Returns a copy of the option's value, or an error naming the missing option so that the user
// sees which flag to add.
base::Result<std::string> required(const Options& options, std::string_view name) {
  auto it = options.find(name);
  if (it == options.end()) return base::fail(fmt::format("{} is needed", name));
  return it->second;
}

// The whole text must be decimal digits that from_chars consumes entirely. Empty text, a sign,
// trailing characters such as "12x", or a value above max such as "65536" with max 65535 all fail,
// and so does anything too large for uint32_t.
base::Result<uint32_t> number(std::string_view text, uint32_t max) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) {
    return base::fail(fmt::format("\"{}\" is not a number up to {}", text, max));
  }
  return value;
}

// Reads up to four dot-separated parts, each checked by number against 255. For example, "10.0.0"
// stops after three parts and fails the count check.
base::Result<dnssd::Ipv4Address> address(std::string_view text) {
  dnssd::Ipv4Address out{};
  size_t part = 0;
  std::string_view rest = text;
  while (part < 4) {
    size_t dot = rest.find('.');
    uint32_t v = TRY(number(rest.substr(0, dot), 255));
    out[part++] = static_cast<uint8_t>(v);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (part != 4) return base::fail(fmt::format("\"{}\" is not an IPv4 address", text));
  return out;
}

base::Result<void> announce(const Options& options) {
  // Each TRY returns the first failure at once, so options are checked in this order and only the
  // first problem is reported.
  dnssd::Ipv4Address where = TRY(address(TRY(required(options, "--address"))));
  std::string label = TRY(required(options, "--label"));
  uint16_t tcp_port = static_cast<uint16_t>(TRY(number(TRY(required(options, "--tcp-port")), 65535)));
  uint16_t udp_port = static_cast<uint16_t>(TRY(number(TRY(required(options, "--udp-port")), 65535)));
  auto instance_option = options.find("--instance");
  // With no --instance, the instance name is "tovra-" plus the label, the same label that forms
  // the host name.
  std::string instance = instance_option != options.end() ? instance_option->second : "tovra-" + label;
  auto lifetime_option = options.find("--lifetime-ms");
  uint32_t lifetime_ms =
      lifetime_option != options.end() ? TRY(number(lifetime_option->second, 3600000)) : 60000;

  // Signals are taken by sigtimedwait below, so block them before avahi starts its thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Threads inherit the blocking mask of the thread that creates them. If these signals were not
  // blocked before the responder starts, another thread could receive SIGTERM or SIGINT and
  // sigtimedwait would never see it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<dnssd::Responder> responder = TRY_CONTEXT(dnssd::start_responder(where), "start responder");
  const std::string host = fmt::format("tovra-{}.local.", label);
  // Both services share the instance and host name. The UDP service's TXT also carries the TCP
  // port, so a single lookup of the UDP type yields both ports.
  TRY_CONTEXT(responder->register_service({"_tovra._udp.local.", instance, host, where, udp_port,
                                           {{"v", "1"}, {"tcp", std::to_string(tcp_port)}, {"role", "desktop"}}}),
              "register _tovra._udp.local.");
  TRY_CONTEXT(responder->register_service({"_tovra._tcp.local.", instance, host, where, tcp_port,
                                           {{"v", "1"}, {"role", "desktop"}}}),
              "register _tovra._tcp.local.");
  // Flushed at once so that a test reading standard output through a pipe sees "announced" before
  // the process settles into waiting.
  std::printf("announced\n");
  std::fflush(stdout);

  // The lifetime is split into seconds and nanoseconds for sigtimedwait. For example, 2500 ms
  // becomes 2 s and 500000000 ns.
  timespec wait{static_cast<time_t>(lifetime_ms / 1000), static_cast<long>(lifetime_ms % 1000) * 1000000L};
  // The loop retries only when a call is interrupted. It leaves when one of the blocked signals
  // arrives (a non-negative result) or when the wait times out (EAGAIN).
  while (sigtimedwait(&stop_signals, nullptr, &wait) < 0 && errno == EINTR) {
  }
  responder->shutdown();
  return {};
}

base::Result<void> query(const Options& options) {
  dnssd::LookupRequest request;
  // A LookupRequest defaults to legacy unicast, but the line choosing the reply mode below always
  // sets it explicitly, so this tool uses multicast unless the flag is given.
  request.interface_address = TRY(address(TRY(required(options, "--address"))));
  request.service_type = TRY(required(options, "--type"));
  if (auto it = options.find("--instance"); it != options.end()) request.instance_name = it->second;
  if (auto it = options.find("--timeout-ms"); it != options.end()) {
    request.timeout = std::chrono::milliseconds(TRY(number(it->second, 600000)));
  }
  request.replies = options.contains("--legacy-unicast") ? dnssd::QueryReplies::kLegacyUnicast
                                                         : dnssd::QueryReplies::kMulticast;
  dnssd::FoundService found = TRY(dnssd::lookup_service(request));
  // Each line is a key, a space and the value, so a test can split on the first blank. TXT pairs
  // appear in the order the record gave them.
  std::printf("instance %s\nhost %s\nport %u\n", found.instance_name.c_str(), found.host_name.c_str(), found.port);
  for (const auto& [key, value] : found.txt) std::printf("txt %s=%s\n", key.c_str(), value.c_str());
  std::printf("address %u.%u.%u.%u\n", found.address[0], found.address[1], found.address[2], found.address[3]);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--help" || mode == "-h" || mode == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Starting from the usage failure means that a missing or unknown mode falls through to the
  // error report and exits with 1.
  base::Result<void> result = base::fail("usage: mdns-probe announce|query --option value ... (mdns-probe --help)");
  if (mode == "announce" || mode == "query") {
    auto options = parse_options(argc, argv, 2);
    if (!options) {
      // The parsing error is carried over unchanged into the Result<void> that gets reported.
      result = tl::unexpected(options.error());
    } else {
      result = mode == "announce" ? announce(*options) : query(*options);
    }
  }
  if (!result) {
    std::fprintf(stderr, "%s\n", base::report_text(result.error()).c_str());
    return 1;
  }
  return 0;
}
