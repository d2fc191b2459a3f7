// An absolute URL parsed once: by libcurl's URL API on Linux, by the updater's own strict
// parser on Windows (url_win.cpp). The same parsed value answers the origin checks and is
// handed to the request, so what was checked is what is fetched.
#pragma once

#ifndef _WIN32
#include <curl/curl.h>
#endif

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace update {

class ParsedUrl {
 public:
  [[nodiscard]] static base::Result<ParsedUrl> parse(std::string_view text);

  // The scheme and host as written, the port written or implied by the scheme, and the user
  // name and password (none when absent; an empty one is dropped when parsed, so that no
  // credentials are sent).
  std::string scheme() const;
  std::string host() const;
  std::optional<long> port() const;
  std::optional<std::string> user() const;
  std::optional<std::string> password() const;

#ifdef _WIN32
  // The path and query as the request line carries them ("/" when the path is empty); the
  // fragment is dropped.
  const std::string& target() const { return target_; }

 private:
  ParsedUrl() = default;

  std::string scheme_;
  std::string host_;
  std::optional<long> port_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::string target_;
#else
  CURLU* handle() const { return handle_.get(); }

 private:
  struct Free {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  explicit ParsedUrl(std::unique_ptr<CURLU, Free> handle) : handle_(std::move(handle)) {}
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const;

  std::unique_ptr<CURLU, Free> handle_;
#endif
};

// ASCII lower case, as the URL standard writes schemes and host names.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace update
