// An absolute URL parsed once by libcurl's URL API. The same handle answers the origin
// checks and is handed to the request, so what was checked is what is fetched.
#pragma once

#include <curl/curl.h>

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

  CURLU* handle() const { return handle_.get(); }

 private:
  struct Free {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  explicit ParsedUrl(std::unique_ptr<CURLU, Free> handle) : handle_(std::move(handle)) {}
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const;

  std::unique_ptr<CURLU, Free> handle_;
};

// ASCII lower case, as the URL standard writes schemes and host names.
std::string ascii_lower(std::string_view text);

}  // namespace update
