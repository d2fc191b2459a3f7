/*
 * Makes GET requests through one libcurl easy handle per client, set up once in create and reused
 * by every call to get. Trust is limited to the PEM roots from the settings, only https is
 * allowed, redirects are not followed, and a per-context callback raises the TLS floor again and
 * removes any key log callback. get stores the caller's reader in the object, and on_write feeds
 * each piece of the body to it, recording a stop or a failure before returning 0 to abort the
 * transfer. After the transfer, get turns that state, libcurl's code and the response status into
 * a single result.
 */
#include "app/src/update/https_client.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace update {

namespace {

constexpr long kBufferSize = 65536;

// Inclusive range: 404 and 503 fail, but 302 does not, so a redirect's own body is returned as a
// success.
bool is_failure_status(long status) { return status >= 400 && status <= 599; }

base::Error status_error(long status) { return base::Error(fmt::format("HTTPS client: server answered status {}", status)); }

// Each TLS context the client makes: the version floor once more (a configuration file can
// lower libcurl's own), and no key log, even when libcurl was started with one.
CURLcode harden_context(CURL*, void* context, void*) {
  // libcurl passes the OpenSSL SSL_CTX through the void pointer because the build uses OpenSSL.
  // Any other return value than CURLE_OK makes libcurl fail the connection.
  auto* ssl = static_cast<SSL_CTX*>(context);
  SSL_CTX_set_keylog_callback(ssl, nullptr);
  return SSL_CTX_set_min_proto_version(ssl, TLS1_2_VERSION) == 1 ? CURLE_OK : CURLE_SSL_CIPHER;
}

}  // namespace

base::Result<std::unique_ptr<HttpsClient>> HttpsClient::create(const HttpsSettings& settings) {
  // Process-wide setup runs once. If it fails, every later create returns the same stored error.
  static std::once_flag global_init;
  static CURLcode global_result = CURLE_OK;
  std::call_once(global_init, [] {
    // libcurl opens the key log file named here when it starts; it must never be written.
    ::unsetenv("SSLKEYLOGFILE");
    global_result = curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  if (global_result != CURLE_OK)
    return base::fail(fmt::format("HTTPS client: {}", curl_easy_strerror(global_result)));

  // new rather than make_unique, because the constructor is private. From here on, any early
  // return hands the partial client to its destructor, which frees the handle and the list.
  std::unique_ptr<HttpsClient> client(new HttpsClient());
  client->easy_ = curl_easy_init();
  if (client->easy_ == nullptr) return base::fail("HTTPS client: could not be created");
  for (const std::string& entry : settings.connect_to) {
    // A null return leaves the earlier list intact in connect_to_, where the destructor still
    // frees it.
    curl_slist* list = curl_slist_append(client->connect_to_, entry.c_str());
    if (list == nullptr) return base::fail("HTTPS client: out of memory");
    client->connect_to_ = list;
  }

  // CURL_BLOB_COPY makes libcurl copy the bytes, so the local blob and the settings' string need
  // not outlive this call.
  curl_blob roots{const_cast<char*>(settings.root_certificates.data()), settings.root_certificates.size(),
                  CURL_BLOB_COPY};
  // One value serves two limits: the connect time-out, and the low-speed window of 1 byte per
  // second set below.
  long timeout = static_cast<long>(settings.timeout.count());
  // The error buffer and WRITEDATA point into the heap-allocated client, so they stay valid for as
  // long as the client exists.
  CURL* easy = client->easy_;
  // The built-in roots replace every certificate file and folder libcurl would otherwise read.
  bool ok = curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &harden_context) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, timeout) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeout) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, client->error_buffer_) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpsClient::on_write) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, client.get()) == CURLE_OK &&
            (client->connect_to_ == nullptr ||
             curl_easy_setopt(easy, CURLOPT_CONNECT_TO, client->connect_to_) == CURLE_OK);
  if (!ok) return base::fail("HTTPS client: could not be configured");
  return client;
}

HttpsClient::~HttpsClient() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(connect_to_);
}

// Returning fewer bytes than given makes libcurl end the transfer with CURLE_WRITE_ERROR. get then
// tells a stop from a failure by stopped_ and reader_error_.
size_t HttpsClient::on_write(char* data, size_t size, size_t count, void* self_pointer) {
  auto* self = static_cast<HttpsClient*>(self_pointer);
  size_t bytes = size * count;
  long status = 0;
  // The status is checked before any body reaches the reader, so the body of a 4xx or 5xx response
  // never reaches it.
  curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
  if (is_failure_status(status)) {
    self->reader_error_ = status_error(status);
    return 0;
  }
  auto flow = (*self->reader_)(std::span(reinterpret_cast<const uint8_t*>(data), bytes));
  if (!flow) {
    self->reader_error_ = std::move(flow).error();
    return 0;
  }
  if (*flow == BodyFlow::Stop) {
    self->stopped_ = true;
    return 0;
  }
  return bytes;
}

// Clears per-request state left by the previous call, including a stale error message, before the
// handle is reused.
base::Result<void> HttpsClient::get(const ParsedUrl& url, const BodyReader& read, RequestDeadline deadline) {
  reader_ = &read;
  reader_error_.reset();
  stopped_ = false;
  error_buffer_[0] = '\0';
  if (curl_easy_setopt(easy_, CURLOPT_CURLU, url.handle()) != CURLE_OK ||
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L) != CURLE_OK ||
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count())) != CURLE_OK)
    return base::fail("HTTPS client: could not set the request");
  CURLcode code = curl_easy_perform(easy_);
  reader_ = nullptr;
  // A reader or status failure recorded in on_write wins over libcurl's own code, which would only
  // say the write failed.
  if (reader_error_) return base::fail(std::move(*reader_error_));
  // A stop requested by the reader is a success, even though libcurl reports the abort as a write
  // error.
  if (code == CURLE_WRITE_ERROR && stopped_) return {};
  if (code != CURLE_OK) {
    std::string detail = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
    return base::fail(fmt::format("HTTPS client: {}", detail));
  }
  long status = 0;
  // Checked again here because an empty body never calls on_write, so a bodiless 404 would
  // otherwise pass.
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (is_failure_status(status)) return base::fail(status_error(status));
  return {};
}

}  // namespace update
