// The HTTPS client against a loopback server with its own certificate authority: what it
// trusts, what it sends, how it ends a body, and its time limits. The same cases hold for
// libcurl on Linux and WinHTTP on Windows.
#include "app/src/update/https_client.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "app/src/update/testing/https_test_server.h"
#include "base/env.h"

namespace update {
namespace {

using testing::HttpsTestServer;
using testing::TestResponse;
using Clock = std::chrono::steady_clock;

// The real update host; connect_to in the settings sends it to the loopback server while the URL
// and the certificate check keep this name.
constexpr const char* kHost = "https://updates.tovra.test";

// Byte i is (i*131 + i/7) & 0xFF, so pieces that are lost, repeated or out of order make the
// comparison fail.
std::string body_of(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

struct Fetched {
  base::Result<void> result;
  std::string body;
  size_t largest_piece = 0;
  std::chrono::milliseconds took{};
};

class HttpsClientRun : public ::testing::Test {
 protected:
  // Trusts the test server's own authority and maps the update host onto it; the 10-second default
  // keeps time-outs out of tests that are not about them.
  HttpsSettings settings(std::chrono::seconds timeout = std::chrono::seconds(10)) const {
    HttpsSettings s;
    s.root_certificates = server_.ca_pem();
    s.timeout = timeout;
    s.connect_to = {server_.connect_to()};
    return s;
  }

  // GETs `url`; `reader` may replace the one that keeps the whole body.
  Fetched fetch(const HttpsSettings& s, const std::string& url, RequestDeadline deadline = RequestDeadline::zero(),
                std::function<base::Result<BodyFlow>(std::span<const uint8_t>)> reader = {}) {
    Fetched fetched;
    const auto start = Clock::now();
    // Runs as a lambda so that TRY can return early; failures to create the client, parse the URL
    // or make the request all end up in fetched.result.
    fetched.result = [&]() -> base::Result<void> {
      auto client = TRY(HttpsClient::create(s));
      ParsedUrl parsed = TRY(ParsedUrl::parse(url));
      // The piece is recorded before the custom reader runs, so the collected body includes the
      // piece on which the reader stopped.
      return client->get(parsed, [&](std::span<const uint8_t> bytes) -> base::Result<BodyFlow> {
        fetched.largest_piece = std::max(fetched.largest_piece, bytes.size());
        fetched.body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return reader ? reader(bytes) : BodyFlow::Continue;
      }, deadline);
    }();
    // The time measured includes creating the client as well as the request.
    fetched.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return fetched;
  }

  std::string failure(const Fetched& fetched) const {
    return fetched.result ? std::string("(none)") : fetched.result.error().chain();
  }

  // Proxies of the machine running the tests must not take the loopback requests.
  base::ScopedEnvVar no_proxy_{"no_proxy", "*"};
  // Both spellings are set. These members come before server_, so they are set before the server
  // starts and restored only after it is gone.
  base::ScopedEnvVar no_proxy_upper_{"NO_PROXY", "*"};
  HttpsTestServer server_;
};

// 300000 bytes must arrive as several pieces. The "#part" fragment is never sent: the server sees
// only the path and the query.
TEST_F(HttpsClientRun, BodyArrivesWholeInPiecesOfAtMost64KiB) {
  const std::string body = body_of(300000);
  server_.set_response("/files/a.exe?v=1", TestResponse{200, body});
  Fetched fetched = fetch(settings(), std::string(kHost) + "/files/a.exe?v=1#part");
  ASSERT_TRUE(fetched.result) << failure(fetched);
  EXPECT_TRUE(fetched.body == body) << "a body of " << fetched.body.size() << " bytes";
  EXPECT_LE(fetched.largest_piece, 65536u);
  EXPECT_EQ(server_.requested_paths(), std::vector<std::string>{"/files/a.exe?v=1"});
  // No credentials, cookies or body of the client's own.
  ASSERT_EQ(server_.request_heads().size(), 1u);
  const std::string head = server_.request_heads()[0];
  // The head must begin with the request line itself, so nothing comes before the GET.
  EXPECT_EQ(head.rfind("GET /files/a.exe?v=1 HTTP/1.1\r\n", 0), 0u) << head;
  for (const char* header : {"Authorization", "Cookie", "Content-Length"})
    EXPECT_EQ(head.find(header), std::string::npos) << head;
}

// The 302 answer returns its own body, and /elsewhere never appears among the requested paths, so
// the Location header was not followed.
TEST_F(HttpsClientRun, FailureStatusesFailAndRedirectsAreNotFollowed) {
  server_.set_response("/missing", TestResponse{404, "no such file"});
  server_.set_response("/down", TestResponse{503, "later"});
  server_.set_response("/moved", TestResponse{302, "moved body", TestResponse::Body::Whole, "Location: /elsewhere\r\n"});
  server_.set_response("/elsewhere", TestResponse{200, "elsewhere"});
  for (const auto& [path, status] : {std::pair{"/missing", "status 404"}, std::pair{"/down", "status 503"}}) {
    Fetched fetched = fetch(settings(), std::string(kHost) + path);
    ASSERT_FALSE(fetched.result) << path;
    EXPECT_NE(failure(fetched).find(status), std::string::npos) << failure(fetched);
  }
  Fetched moved = fetch(settings(), std::string(kHost) + "/moved");
  ASSERT_TRUE(moved.result) << failure(moved);
  EXPECT_EQ(moved.body, "moved body");
  EXPECT_EQ(server_.requested_paths(), (std::vector<std::string>{"/missing", "/down", "/moved"}));
}

bool under_wine() {
#ifdef _WIN32
  // Looks for the ntdll export wine_get_version; off Windows the answer is always false.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

struct UntrustedServer {
  std::string name;
  // The server, and settings that point the client at it.
  std::function<std::pair<std::unique_ptr<HttpsTestServer>, HttpsSettings>(const HttpsSettings& usual)> make;
};

// A server the built-in roots do not vouch for, one whose certificate names another host, and
// one that speaks only TLS below 1.2.
std::vector<UntrustedServer> untrusted_servers() {
  return {
      {"OtherAuthority",
       [](const HttpsSettings& usual) {
         // The server keeps its own authority, while the client trusts another one made for the
         // same host name, so the chain cannot be verified.
         auto server = std::make_unique<HttpsTestServer>("updates.tovra.test");
         HttpsSettings s = usual;
         s.connect_to = {server->connect_to()};
         s.root_certificates = testing::make_test_certificates("updates.tovra.test").ca_pem;
         return std::pair{std::move(server), s};
       }},
      {"OtherHostName",
       [](const HttpsSettings& usual) {
         // The server's authority is trusted, but its certificate names another host while the
         // client asks for the update host, so the host name check fails.
         auto server = std::make_unique<HttpsTestServer>("elsewhere.tovra.test");
         HttpsSettings s = usual;
         s.root_certificates = server->ca_pem();
         // Port 443 matches the URL's default port; the server's real port is reached only through
         // this mapping.
         s.connect_to = {"updates.tovra.test:443:127.0.0.1:" + std::to_string(server->port())};
         return std::pair{std::move(server), s};
       }},
      {"BelowTls12",
       [](const HttpsSettings& usual) {
         // A server made with TLS1_1_VERSION, against the client's TLS 1.2 floor.
         auto server = std::make_unique<HttpsTestServer>("updates.tovra.test", TLS1_1_VERSION);
         HttpsSettings s = usual;
         s.root_certificates = server->ca_pem();
         s.connect_to = {server->connect_to()};
         return std::pair{std::move(server), s};
       }},
  };
}

TEST_F(HttpsClientRun, AnUntrustedServerIsRefused) {
  for (const UntrustedServer& untrusted : untrusted_servers()) {
    auto [server, s] = untrusted.make(settings());
    server->set_response("/a", TestResponse{200, "hello"});
    Fetched fetched = fetch(s, std::string(kHost) + "/a");
    EXPECT_FALSE(fetched.result) << untrusted.name;
    // An empty body shows that no bytes were handed to the reader before the refusal.
    EXPECT_TRUE(fetched.body.empty()) << untrusted.name;
  }
}

// The refusal comes before the request: the server never learns what was asked for.
TEST_F(HttpsClientRun, ARefusedServerGetsNoRequest) {
  if (under_wine())
    GTEST_SKIP() << "Wine's WinHTTP sends the request even when the certificate check cancels it by closing the "
                    "request handle; this needs a Windows runner";
  for (const UntrustedServer& untrusted : untrusted_servers()) {
    auto [server, s] = untrusted.make(settings());
    server->set_response("/a", TestResponse{200, "hello"});
    Fetched fetched = fetch(s, std::string(kHost) + "/a");
    EXPECT_FALSE(fetched.result) << untrusted.name;
    EXPECT_TRUE(server->requested_paths().empty()) << untrusted.name;
  }
}

TEST_F(HttpsClientRun, PlainHttpIsRefused) {
  server_.set_response("/a", TestResponse{200, "hello"});
  HttpsSettings s = settings();
  // Port 80 is mapped to the TLS test server, so the test passes only if the client refuses the
  // http URL before any request reaches the server.
  s.connect_to = {"updates.tovra.test:80:127.0.0.1:" + std::to_string(server_.port())};
  Fetched fetched = fetch(s, "http://updates.tovra.test/a");
  EXPECT_FALSE(fetched.result);
  EXPECT_TRUE(server_.requested_paths().empty());
}

TEST_F(HttpsClientRun, TheReaderStopsOrFailsTheRequest) {
  server_.set_response("/a", TestResponse{200, body_of(300000)});
  Fetched stopped = fetch(settings(), std::string(kHost) + "/a", RequestDeadline::zero(),
                          [](std::span<const uint8_t>) -> base::Result<BodyFlow> { return BodyFlow::Stop; });
  // A stop is a success with a partial body, which shows the client ended the transfer early
  // rather than reading the rest.
  ASSERT_TRUE(stopped.result) << failure(stopped);
  EXPECT_LT(stopped.body.size(), 300000u);

  Fetched failed = fetch(settings(), std::string(kHost) + "/a", RequestDeadline::zero(),
                         [](std::span<const uint8_t>) -> base::Result<BodyFlow> { return base::fail("disk full"); });
  ASSERT_FALSE(failed.result);
  // The reader's own text ends the error chain unchanged.
  EXPECT_EQ(failed.result.error().texts().back(), "disk full");
}

TEST_F(HttpsClientRun, AConnectionDroppedMidBodyFails) {
  // The server cuts the connection before the 100000 bytes are all sent; the client must report
  // that rather than return a short body as whole.
  server_.set_response("/a", TestResponse{200, body_of(100000), TestResponse::Body::CutShort});
  Fetched fetched = fetch(settings(), std::string(kHost) + "/a");
  ASSERT_FALSE(fetched.result) << "a body of " << fetched.body.size() << " bytes taken as whole";
  EXPECT_NE(failure(fetched).find("HTTPS client"), std::string::npos) << failure(fetched);
}

// A body that stands still ends after the time-out; one that trickles past the deadline ends
// at the deadline; one that moves slowly but never stands still for the time-out is whole.
TEST_F(HttpsClientRun, TimeLimits) {
  // Nothing of the body before the stall: libcurl measures its speed over the last seconds.
  server_.set_response("/stall", TestResponse{200, body_of(1), TestResponse::Body::Stall});
  server_.set_response("/drip", TestResponse{200, body_of(200), TestResponse::Body::Trickle});
  // 15 bytes at the trickle pace must finish under a 1-second low-speed window, while 200 bytes at
  // that pace cannot finish by the 1000 ms deadline.
  server_.set_response("/slow", TestResponse{200, body_of(15), TestResponse::Body::Trickle});

  // With a 1-second time-out, the stall must end well under 5 seconds.
  Fetched stalled = fetch(settings(std::chrono::seconds(1)), std::string(kHost) + "/stall");
  EXPECT_FALSE(stalled.result);
  EXPECT_LT(stalled.took, std::chrono::seconds(5));

  // The time-out stays at 10 seconds here, so only the 1000 ms deadline can end the drip within 5
  // seconds.
  Fetched dripped = fetch(settings(), std::string(kHost) + "/drip", std::chrono::milliseconds(1000));
  EXPECT_FALSE(dripped.result);
  EXPECT_NE(failure(dripped).find("HTTPS client"), std::string::npos) << failure(dripped);
  EXPECT_LT(dripped.took, std::chrono::seconds(5));

  Fetched slow = fetch(settings(std::chrono::seconds(1)), std::string(kHost) + "/slow");
  ASSERT_TRUE(slow.result) << failure(slow);
  // A slow but steady body must arrive whole, not be cut by the low-speed limit.
  EXPECT_EQ(slow.body, body_of(15));
}

}  // namespace
}  // namespace update
