/*
 * Parses an absolute URL with libcurl's URL API and keeps that one handle, so every accessor reads
 * its part from the same parsed object. parse refuses embedded NULs, lets libcurl judge the rest,
 * then removes an empty user name or password; the accessors go through part, which copies the
 * string libcurl allocates and frees it, and turns any libcurl failure into an absent value.
 */
#include "app/src/update/url.h"

#include <charconv>

namespace update {

base::Result<ParsedUrl> ParsedUrl::parse(std::string_view text) {
  std::unique_ptr<CURLU, Free> handle(curl_url());
  if (!handle) return base::fail("URL parser: out of memory");
  // curl_url_set reads a C string, so a NUL would silently cut the URL short there.
  if (text.find('\0') != std::string_view::npos) return base::fail("URL parser: URL contains a NUL character");
  // A string_view need not end in a NUL, so the text is copied before it goes to libcurl.
  std::string owned(text);
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0);
  if (code != CURLUE_OK) return base::fail(fmt::format("URL parser: {}", curl_url_strerror(code)));
  ParsedUrl url(std::move(handle));
  // An empty user name or password ("https://@host/", "https://:@host/") names nobody, but
  // libcurl would still send them as credentials: the address goes on without them.
  if (auto user = url.user(); user && user->empty()) curl_url_set(url.handle(), CURLUPART_USER, nullptr, 0);
  if (auto password = url.password(); password && password->empty())
    curl_url_set(url.handle(), CURLUPART_PASSWORD, nullptr, 0);
  return url;
}

std::optional<std::string> ParsedUrl::part(CURLUPart which, unsigned flags) const {
  char* value = nullptr;
  if (curl_url_get(handle_.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string result(value);
  curl_free(value);
  return result;
}

std::string ParsedUrl::scheme() const { return part(CURLUPART_SCHEME).value_or(""); }
std::string ParsedUrl::host() const { return part(CURLUPART_HOST).value_or(""); }
std::optional<std::string> ParsedUrl::user() const { return part(CURLUPART_USER); }
std::optional<std::string> ParsedUrl::password() const { return part(CURLUPART_PASSWORD); }

std::optional<long> ParsedUrl::port() const {
  auto text = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!text) return std::nullopt;
  long value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace update
