// Windows has no libcurl: the updater parses its few addresses itself, strictly. Anything the
// URL standard would repair or reinterpret (spaces, control characters, backslashes, percent
// escapes or non-ASCII in the host, a missing "//") is refused rather than guessed at, so that
// the host the origin check sees is the host the request connects to.
#include "app/src/update/url.h"

#include <charconv>

namespace update {

namespace {

base::Error url_error(std::string_view why) { return base::Error(fmt::format("URL parser: {}", why)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The unreserved characters only: '%' is missing, so a percent-escaped host name is refused here.
bool is_host_character(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Only http and https have a default; any other scheme without a written port has no port at all.
std::optional<long> default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

}  // namespace

base::Result<ParsedUrl> ParsedUrl::parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return base::fail("URL parser: URL contains a NUL character");
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // The cast keeps bytes above 0x7F from reading as negative; up to 0x20 covers controls and
    // space, 0x7F and above covers DEL and non-ASCII.
    if (byte <= 0x20 || byte >= 0x7F) return base::fail(url_error("URL contains a space, a control or a non-ASCII character"));
    if (c == '\\') return base::fail(url_error("URL contains a backslash"));
  }

  ParsedUrl url;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return base::fail(url_error("no scheme"));
  for (char c : text.substr(0, colon))
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return base::fail(url_error("bad scheme"));
  url.scheme_ = ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // "mailto:x" and "https:host" are refused here.
  if (!rest.starts_with("//")) return base::fail(url_error("not an absolute URL with a host"));
  rest.remove_prefix(2);

  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // User information runs to the last "@" of the authority; an empty user name or password is
  // none, as on Linux.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The first colon splits the user information, so "a:b:c@h" gives user "a" and password "b:c".
    size_t split = userinfo.find(':');
    std::string_view user = userinfo.substr(0, split);
    if (!user.empty()) url.user_ = std::string(user);
    // "u:@h" leaves the password absent, and ":p@h" gives a password with no user.
    if (split != std::string_view::npos && split + 1 < userinfo.size())
      url.password_ = std::string(userinfo.substr(split + 1));
  }

  std::string_view host;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::fail(url_error("unclosed IPv6 address"));
    // The host keeps its brackets; the loop below checks only what lies between them, and "[]" is
    // refused afterwards as empty.
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2))
      if (!is_hex_digit(c) && c != ':' && c != '.') return base::fail(url_error("bad IPv6 address"));
    std::string_view tail = authority.substr(close + 1);
    // After ']' only ":port" may follow: "[::1]x" is refused, while "[::1]:" leaves an empty port
    // that takes the default.
    if (!tail.empty() && !tail.starts_with(':')) return base::fail(url_error("bad text after the IPv6 address"));
    if (!tail.empty()) port_text = tail.substr(1);
    if (host.size() <= 2) return base::fail(url_error("empty host"));
  } else {
    size_t port_colon = authority.find(':');
    host = authority.substr(0, port_colon);
    // A second colon stays in the port text, so "h:80:90" fails the number check below.
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
    if (host.empty()) return base::fail(url_error("empty host"));
    for (char c : host)
      if (!is_host_character(c)) return base::fail(url_error("bad host name"));
  }
  url.host_ = ascii_lower(host);

  // Reached both when no port is written and when it is written empty, as in "host:".
  if (port_text.empty()) {
    url.port_ = default_port(url.scheme_);
  } else {
    long port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole text must be consumed, hold at most five characters and give 1 to 65535: "0",
    // "65536" and "000080" are refused.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.size() > 5 || port == 0 || port > 65535)
      return base::fail(url_error("bad port number"));
    url.port_ = port;
  }

  std::string_view target = after.substr(0, after.find('#'));
  url.target_ = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  return url;
}

std::string ParsedUrl::scheme() const { return scheme_; }
std::string ParsedUrl::host() const { return host_; }
std::optional<long> ParsedUrl::port() const { return port_; }
std::optional<std::string> ParsedUrl::user() const { return user_; }
std::optional<std::string> ParsedUrl::password() const { return password_; }

}  // namespace update
