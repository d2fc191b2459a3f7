// The HTTPS client over WinHTTP. WinHTTP's own trust decision would use the Windows
// certificate store, so it is told to accept an unknown authority or name, and the client makes
// the decision itself with OpenSSL, against the built-in roots and the URL's host, when the
// handshake is done and before the request goes out. A refused server gets no request.
#include "app/src/update/https_client.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>

#include "base/env.h"
#include "base/utf16.h"

#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
// Supplies the flag where the SDK headers lack it. create asks for TLS 1.3 with it and falls back
// to TLS 1.2 alone if WinHTTP refuses the option.
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

namespace update {

namespace {

// Size of the body buffer in get, and the upper bound of each single read from WinHTTP.
constexpr DWORD kBufferSize = 65536;

using Clock = std::chrono::steady_clock;

// Only 4xx and 5xx answers fail. Any other status has its body handed to the reader. Redirects are
// disabled for both the session and the request, so a 3xx answer also reaches the reader as is.
bool is_failure_status(DWORD status) { return status >= 400 && status <= 599; }

base::Error status_error(DWORD status) { return base::Error(fmt::format("HTTPS client: server answered status {}", status)); }

// Turns the WinHTTP codes that create and get are most likely to meet into words. Any other code
// is reported by its number.
std::string winhttp_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server's name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or ended";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the TLS handshake failed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer is not HTTP";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the request was cancelled";
    default: return fmt::format("WinHTTP error {}", code);
  }
}

// Must run right after the failing WinHTTP call, before another call can overwrite the thread's
// last error. get restores the send's error with SetLastError where other calls came in between.
base::Error last_error(std::string_view what) {
  return base::Error(fmt::format("HTTPS client: {}: {}", what, winhttp_text(::GetLastError())));
}

// Lets Internet own a session, connection or request handle. In get the request is declared after
// its connection, so it is closed first.
struct CloseInternet {
  void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, CloseInternet>;

struct FreeStore {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// A "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entry.
struct ConnectTo {
  // Lower-cased by parse_connect_to and compared with the URL's host in get.
  std::string host;
  long port = 0;
  std::string to_host;
  INTERNET_PORT to_port = 0;
};

// Accepts only a whole decimal number from 1 to 65535. For example, "443" passes, while "", "0",
// "-5", "443x" and "70000" all give nullopt.
std::optional<long> parse_port(std::string_view text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > 65535) return std::nullopt;
  return value;
}

base::Result<ConnectTo> parse_connect_to(std::string_view entry) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t colon = entry.find(':', start);
    // When no colon is left, substr takes the rest, so the last field is pushed before the loop
    // breaks. An empty entry yields one empty field and is refused.
    fields.push_back(entry.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Both ports are parsed only when there are exactly four fields. The check below therefore stops
  // at !port before fields[0] or fields[2] could be out of range.
  auto port = fields.size() == 4 ? parse_port(fields[1]) : std::nullopt;
  auto to_port = fields.size() == 4 ? parse_port(fields[3]) : std::nullopt;
  if (!port || !to_port || fields[0].empty() || fields[2].empty())
    return base::fail(fmt::format("HTTPS client: bad connect-to entry \"{}\"", entry));
  // The target port fits INTERNET_PORT because parse_port caps it at 65535. The target host keeps
  // its case as written.
  return ConnectTo{ascii_lower(fields[0]), *port, std::string(fields[2]), static_cast<INTERNET_PORT>(*to_port)};
}

// Reads certificates from the PEM text, one after another, until no further one can be read, and
// adds each to a new store.
base::Result<std::unique_ptr<X509_STORE, FreeStore>> load_roots(const std::string& pem) {
  std::unique_ptr<X509_STORE, FreeStore> store(X509_STORE_new());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!store || !bio) return base::fail("HTTPS client: out of memory");
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    int added = X509_STORE_add_cert(store.get(), cert);
    // The store takes its own reference to an added certificate, so the local one is freed in
    // every case.
    X509_free(cert);
    if (added != 1) return base::fail("HTTPS client: a root certificate could not be added");
    ++count;
  }
  // An empty text, or one with no readable certificate, is an error rather than an empty store.
  if (count == 0) return base::fail("HTTPS client: no root certificates");
  return store;
}

// The proxy from the conventional environment variables, in the form WinHTTP takes, or none.
// The Windows proxy settings are never read.
struct Proxy {
  std::wstring server;
  // A semicolon-separated list of names for WinHTTP to reach directly. It is empty when NO_PROXY
  // has no usable names.
  std::wstring bypass;
};

// The first set variable wins, checked in the order https_proxy, HTTPS_PROXY, all_proxy,
// ALL_PROXY. no_proxy likewise comes before NO_PROXY.
base::Result<std::optional<Proxy>> proxy_from_environment() {
  std::optional<std::string> proxy;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if ((proxy = base::env_var(name))) break;
  }
  if (!proxy) return std::nullopt;
  std::optional<std::string> no_proxy = base::env_var("no_proxy");
  if (!no_proxy) no_proxy = base::env_var("NO_PROXY");
  // A NO_PROXY of "*" turns the proxy off altogether instead of being passed to WinHTTP as a
  // pattern.
  if (no_proxy == "*") return std::nullopt;

  std::string_view server = *proxy;
  if (size_t scheme_end = server.find("://"); scheme_end != std::string_view::npos) {
    if (ascii_lower(server.substr(0, scheme_end)) != "http")
      return base::fail(fmt::format("HTTPS client: proxy \"{}\": only http:// proxies are supported", *proxy));
    server.remove_prefix(scheme_end + 3);
  }
  while (server.ends_with('/')) server.remove_suffix(1);
  // User info such as "user@" and any path are refused. The port itself is not checked here.
  if (server.empty() || server.find_first_of("@/") != std::string_view::npos)
    return base::fail(fmt::format("HTTPS client: proxy \"{}\" is not HOST:PORT", *proxy));

  // NO_PROXY's names cover their subdomains too.
  std::string bypass;
  // Each comma-separated name, trimmed of spaces and leading dots, adds itself and its wildcard.
  // For example, " a.example, .corp" becomes "a.example;*.a.example;corp;*.corp".
  std::string_view names = no_proxy.value_or("");
  while (!names.empty()) {
    size_t comma = names.find(',');
    std::string_view name = names.substr(0, comma);
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    while (name.starts_with(' ')) name.remove_prefix(1);
    while (name.ends_with(' ')) name.remove_suffix(1);
    while (name.starts_with('.')) name.remove_prefix(1);
    // Empty entries, such as the middle one in "a,,b", are skipped without adding a separator.
    if (name.empty()) continue;
    bypass += fmt::format("{}{};*.{}", bypass.empty() ? "" : ";", name, name);
  }
  return Proxy{base::to_wide(server), base::to_wide(bypass)};
}

// What the certificate check of one request needs, and what it found.
struct ServerCheck {
  // Borrowed from the session, which outlives every request.
  X509_STORE* roots = nullptr;
  // The URL's host, never the connect-to target, so the certificate must name the host the caller
  // asked for.
  std::string host;
  // Set by the first send notification, so the check runs at most once per request. get refuses to
  // go on if it is still false after the send.
  bool done = false;
  // Filled by the callback when verification fails. get reads it once WinHttpSendRequest returns.
  std::optional<base::Error> refusal;
};

// Runs inside the send callback once the handshake is done. It takes the leaf certificate WinHTTP
// received, adds the other certificates that came with it as untrusted intermediates, and has
// OpenSSL build a path to one of the session's roots that also matches the URL's host.
base::Result<void> verify_server(HINTERNET request, const ServerCheck& check) {
  PCCERT_CONTEXT leaf_context = nullptr;
  // The option writes a pointer, so the size given is that of a pointer. The context it returns is
  // owned here and freed by leaf_owner.
  DWORD size = sizeof(leaf_context);
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &leaf_context, &size) ||
      leaf_context == nullptr)
    return base::fail(last_error("the server's certificate is unavailable"));
  std::unique_ptr<const CERT_CONTEXT, decltype(&::CertFreeCertificateContext)> leaf_owner(leaf_context,
                                                                                         &::CertFreeCertificateContext);
  // d2i_X509 advances the pointer it is given, so a local copy of pbCertEncoded is passed.
  const auto to_x509 = [](PCCERT_CONTEXT context) {
    const unsigned char* bytes = context->pbCertEncoded;
    return d2i_X509(nullptr, &bytes, static_cast<long>(context->cbCertEncoded));
  };
  std::unique_ptr<X509, decltype(&X509_free)> leaf(to_x509(leaf_context), &X509_free);
  if (!leaf) return base::fail("HTTPS client: the server's certificate cannot be read");

  // The other certificates the server sent, as untrusted links of its chain.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
      sk_X509_new_null(), [](STACK_OF(X509)* stack) { sk_X509_pop_free(stack, X509_free); });
  if (!chain) return base::fail("HTTPS client: out of memory");
  // Walks the store that came with the leaf's context. The leaf itself is recognised by comparing
  // certificate info, so it is not added again as an untrusted link.
  if (leaf_context->hCertStore != nullptr) {
    PCCERT_CONTEXT other = nullptr;
    while ((other = ::CertEnumCertificatesInStore(leaf_context->hCertStore, other)) != nullptr) {
      if (::CertCompareCertificate(X509_ASN_ENCODING, other->pCertInfo, leaf_context->pCertInfo)) continue;
      // A certificate that cannot be decoded is left out. One that cannot be pushed is freed here;
      // otherwise the stack owns it.
      if (X509* link = to_x509(other); link != nullptr && !sk_X509_push(chain.get(), link)) X509_free(link);
    }
  }

  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (!context || X509_STORE_CTX_init(context.get(), check.roots, leaf.get(), chain.get()) != 1)
    return base::fail("HTTPS client: out of memory");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  std::string host = check.host;
  // A bracketed IPv6 host such as "[::1]" is unwrapped to "::1" so it can parse as an address.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  // An address in the URL is checked as an address, a name as a name.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1 &&
      X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1)
    return base::fail("HTTPS client: out of memory");
  // Requires the certificate to be fit for TLS server use, on top of the chain and host checks.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // On failure, OpenSSL's reason, such as an unknown issuer or a host mismatch, goes into the
  // error text.
  if (X509_verify_cert(context.get()) != 1) {
    return base::fail(fmt::format("HTTPS client: the server's certificate is refused: {}",
                                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()))));
  }
  return {};
}

// Registered for the send-request notification only. context is the address of get's ServerCheck,
// which lives on get's stack through the whole synchronous send.
void CALLBACK on_request_status(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* check = reinterpret_cast<ServerCheck*>(context);
  // Only the first notification runs the check; any later one returns here.
  if (check->done) return;
  check->done = true;
  auto verified = verify_server(request, *check);
  if (verified) return;
  check->refusal = std::move(verified).error();
  // Cancels the send: the refused server gets no request. The request's owner lets go of the
  // handle afterwards.
  ::WinHttpCloseHandle(request);
}

}  // namespace

// What create sets up once and every get reuses: the WinHTTP session handle, the parsed roots, the
// time-out for each wait and the connect-to entries.
struct HttpsClient::Session {
  Internet session;
  std::unique_ptr<X509_STORE, FreeStore> roots;
  std::chrono::milliseconds timeout{};
  std::vector<ConnectTo> connect_to;
};

// All settings are parsed before WinHTTP is opened, so a bad root set, connect-to entry or proxy
// variable fails without a handle. A later failure drops session, and its handle with it.
base::Result<std::unique_ptr<HttpsClient>> HttpsClient::create(const HttpsSettings& settings) {
  auto session = std::make_unique<Session>();
  session->roots = TRY(load_roots(settings.root_certificates));
  // Parts below a millisecond are truncated. next_wait later raises any result below 1 ms to 1.
  session->timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings.timeout);
  for (const std::string& entry : settings.connect_to) session->connect_to.push_back(TRY(parse_connect_to(entry)));

  std::optional<Proxy> proxy = TRY(proxy_from_environment());
  // No agent name: the request carries no headers of the updater's own.
  session->session.reset(
      proxy ? ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy->server.c_str(),
                            proxy->bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy->bypass.c_str(), 0)
            : ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session->session) return base::fail(last_error("could not be created"));
  HINTERNET handle = session->session.get();

  // TLS 1.2 at least; a system without TLS 1.3 in WinHTTP takes 1.2 alone.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  // The fallback runs only when WinHTTP rejects the combined flags. If TLS 1.2 alone is refused
  // too, create fails.
  if (!::WinHttpSetOption(handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!::WinHttpSetOption(handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols)))
      return base::fail(last_error("could not be limited to TLS 1.2 and later"));
  }
  // Redirects are refused for the whole session, and get disables them per request as well.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!::WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never)))
    return base::fail(last_error("could not be configured"));

  // Built with new because the constructor is private. The client owns the session from here.
  std::unique_ptr<HttpsClient> client(new HttpsClient());
  client->session_ = std::move(session);
  return client;
}

HttpsClient::~HttpsClient() = default;

// Sends one GET and streams the body to read. It resolves the connect-to target, opens the
// connection and request, sets the options and the callback, and sends, which is when the
// certificate check runs. It then takes the status and reads the body in waits bounded by
// next_wait. It succeeds when read returns Stop or when the body ends at the announced length.
base::Result<void> HttpsClient::get(const ParsedUrl& url, const BodyReader& read, RequestDeadline deadline) {
  const Session& session = *session_;
  if (ascii_lower(url.scheme()) != "https")
    return base::fail(fmt::format("HTTPS client: protocol \"{}\" is not supported", url.scheme()));
  if (!url.port()) return base::fail("HTTPS client: the address has no port");

  // The connection target, which a connect-to entry may send elsewhere while the host name the
  // certificate must carry stays the URL's.
  std::string connect_host = url.host();
  auto connect_port = static_cast<INTERNET_PORT>(*url.port());
  bool redirected = false;
  for (const ConnectTo& entry : session.connect_to) {
    if (entry.host == url.host() && entry.port == *url.port()) {
      connect_host = entry.to_host;
      connect_port = entry.to_port;
      redirected = true;
      break;
    }
  }

  const auto start = Clock::now();
  // The longest the next wait may take: the time-out, and never past the deadline.
  const auto next_wait = [&]() -> std::optional<int> {
    auto wait = session.timeout;
    if (deadline > RequestDeadline::zero()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - (Clock::now() - start));
      if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
      wait = std::min(wait, left);
    }
    // Clamped to 1..INT32_MAX because the WinHTTP time-outs take an int, so even a zero time-out
    // yields a positive value.
    return static_cast<int>(std::clamp<int64_t>(wait.count(), 1, INT32_MAX));
  };
  const auto timed_out = [&] {
    return base::Error(fmt::format("HTTPS client: the request timed out after {} ms",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  };

  Internet connection(::WinHttpConnect(session.session.get(), base::to_wide(connect_host).c_str(), connect_port, 0));
  if (!connection) return base::fail(last_error("could not connect"));
  Internet request(::WinHttpOpenRequest(connection.get(), L"GET", base::to_wide(url.target()).c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request) return base::fail(last_error("could not set the request"));
  HINTERNET handle = request.get();

  // Holds the roots and the URL's host for the callback. It must stay alive until
  // WinHttpSendRequest returns.
  ServerCheck check{session.roots.get(), url.host()};
  // WinHTTP's own verdict on an unknown authority or a wrong name is switched off. The OpenSSL
  // check in the callback decides those instead. Other certificate faults not named in these flags
  // are left to WinHTTP.
  DWORD ignore_system_trust = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  // No cookies, redirects, authentication or kept-alive connection: each get stands alone.
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION |
                   WINHTTP_DISABLE_KEEP_ALIVE;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&check);
  // This first bound covers resolving, connecting, sending and receiving the headers. Each body
  // read later gets a fresh bound.
  auto first_wait = next_wait();
  if (!first_wait) return base::fail(timed_out());
  // The && chain stops at the first failing call, so last_error reports that call's error.
  bool ok =
      ::WinHttpSetOption(handle, WINHTTP_OPTION_SECURITY_FLAGS, &ignore_system_trust, sizeof(ignore_system_trust)) &&
      ::WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features)) &&
      ::WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)) &&
      ::WinHttpSetStatusCallback(handle, &on_request_status, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) !=
          WINHTTP_INVALID_STATUS_CALLBACK &&
      ::WinHttpSetTimeouts(handle, *first_wait, *first_wait, *first_wait, *first_wait);
  if (ok && redirected) {
    // Names the URL's host rather than the connect-to target, leaving out port 443. For example,
    // the header is "Host: a.example", but "Host: a.example:8443" for another port. A length of -1
    // tells WinHTTP the text ends at its terminator.
    std::string host = *url.port() == 443 ? url.host() : fmt::format("{}:{}", url.host(), *url.port());
    std::wstring host_header = base::to_wide(fmt::format("Host: {}\r\n", host));
    ok = ::WinHttpAddRequestHeaders(handle, host_header.c_str(), static_cast<DWORD>(-1L),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
  }
  if (!ok) return base::fail(last_error("could not set the request"));

  const bool sent = ::WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
  // Saved at once so that the checks below can see the send's own error.
  const DWORD send_error = ::GetLastError();
  // Checked before sent: a refused certificate closes the handle inside the callback, so the
  // send's own error does not give the reason, and only the refusal holds it.
  if (check.refusal) {
    request.release();  // closed by the check
    return base::fail(std::move(*check.refusal));
  }
  if (!sent) {
    ::SetLastError(send_error);
    // A WinHTTP time-out is reported as the request's own time-out only when a deadline is set and
    // has run out. Otherwise the WinHTTP text is used.
    if (send_error == ERROR_WINHTTP_TIMEOUT && deadline > RequestDeadline::zero() && !next_wait())
      return base::fail(timed_out());
    return base::fail(last_error("the request failed"));
  }
  // A request that went out without the check would trust whatever answered.
  if (!check.done) return base::fail("HTTPS client: the server's certificate was not checked");

  // Waits for the status line and headers within the first bound set before the send.
  if (!::WinHttpReceiveResponse(handle, nullptr)) return base::fail(last_error("no answer"));
  DWORD status = 0;
  DWORD status_size = sizeof(status);
  if (!::WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &status_size, WINHTTP_NO_HEADER_INDEX))
    return base::fail(last_error("the answer has no status"));
  if (is_failure_status(status)) return base::fail(status_error(status));
  std::optional<uint64_t> announced;
  // The size is in bytes, as WinHttpQueryHeaders expects. A header too long for 32 wide characters
  // fails the query and leaves announced empty.
  wchar_t length_text[32] = {};
  DWORD length_size = sizeof(length_text);
  if (::WinHttpQueryHeaders(handle, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length_text,
                            &length_size, WINHTTP_NO_HEADER_INDEX)) {
    std::string text = base::from_wide(length_text);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value that is not a whole number, such as "abc", or one beyond uint64_t leaves announced
    // empty, so the length check at the end is skipped.
    if (ec == std::errc() && end == text.data() + text.size()) announced = value;
  }

  std::vector<uint8_t> buffer(kBufferSize);
  uint64_t received = 0;
  while (true) {
    auto wait = next_wait();
    if (!wait) return base::fail(timed_out());
    // Each read gets its own receive time-out, shrunk to what is left of the deadline.
    if (!::WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_TIMEOUT, &*wait, sizeof(*wait)))
      return base::fail(last_error("could not set the time-out"));
    // Waits for some bytes, then takes only those: a read of a whole buffer may wait for the
    // buffer to fill while a slow body keeps arriving, past the deadline.
    DWORD available = 0;
    DWORD n = 0;
    if (!::WinHttpQueryDataAvailable(handle, &available) ||
        !::WinHttpReadData(handle, buffer.data(), std::clamp<DWORD>(available, 1, kBufferSize), &n)) {
      if (::GetLastError() == ERROR_WINHTTP_TIMEOUT && deadline > RequestDeadline::zero() && !next_wait())
        return base::fail(timed_out());
      return base::fail(last_error("reading the answer failed"));
    }
    // A read of zero bytes marks the end of the body.
    if (n == 0) break;
    received += n;
    auto flow = read(std::span<const uint8_t>(buffer.data(), n));
    if (!flow) return base::fail(std::move(flow).error());
    // Stop ends the transfer successfully, without the length check below. The handles close as
    // get returns.
    if (*flow == BodyFlow::Stop) return {};
  }
  // A connection that ends before the announced length is a failed transfer, not a short body.
  if (announced && received != *announced)
    return base::fail(fmt::format("HTTPS client: the connection ended after {} of {} bytes", received, *announced));
  return {};
}

}  // namespace update
