// The updater's HTTPS client (libcurl on Linux, WinHTTP on Windows): plain GETs, redirects never followed, statuses 400 to
// 599 taken as failures, and only the built-in root certificates trusted.
//
// Time-outs: the connection (with its TLS handshake) must finish within the time-out, and a
// transfer fails once it has moved less than one byte per second for that long, so no read
// waits longer than the time-out. A request may also carry a deadline for the whole of it, so
// that a server dripping bytes cannot keep it going for ever.
//
// TLS 1.2 is the least version the client accepts, whatever OpenSSL's configuration allows,
// and it never writes TLS secrets to a key log file (SSLKEYLOGFILE).
//
// On Windows, WinHTTP carries the connection and OpenSSL decides whether the server is
// trusted: the server's chain is checked against the built-in roots and the URL's host before
// the request is sent, never against the Windows certificate store (https_client_win.cpp).
//
// Main thread only; one request at a time.
#pragma once

#ifndef _WIN32
#include <curl/curl.h>
#endif

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/src/update/url.h"
#include "base/error.h"

namespace update {

struct HttpsSettings {
  // PEM certificates of the trusted roots.
  std::string root_certificates;
  std::chrono::seconds timeout{120};
  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries (libcurl's form); empty in the shipping
  // program. Tests send the update host to a loopback server with them, while the URL, the
  // server name and the certificate check keep the real host.
  std::vector<std::string> connect_to;
};

// The longest a request may take from its start to the body's end; zero for no limit.
using RequestDeadline = std::chrono::milliseconds;

// What a body reader wants after a piece of the body.
enum class BodyFlow { Continue, Stop };
using BodyReader = std::function<base::Result<BodyFlow>(std::span<const uint8_t>)>;

class HttpsClient {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<HttpsClient>> create(const HttpsSettings& settings);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // GETs `url` and hands the body to `read` piece by piece (at most 65,536 bytes each), until
  // its end or until `read` stops or fails; a failure of `read` is the request's failure. A
  // request still going at `deadline` fails as a time-out.
  [[nodiscard]] base::Result<void> get(const ParsedUrl& url, const BodyReader& read,
                                       RequestDeadline deadline = RequestDeadline::zero());

 private:
  HttpsClient() = default;
#ifdef _WIN32
  struct Session;
  std::unique_ptr<Session> session_;
#else
  static size_t on_write(char* data, size_t size, size_t count, void* self);

  CURL* easy_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE]{};
  // The request in progress.
  const BodyReader* reader_ = nullptr;
  std::optional<base::Error> reader_error_;
  bool stopped_ = false;
#endif
};

}  // namespace update
