/*
 * Parses version text by taking build metadata after the first "+", then a pre-release after the
 * first "-" of what is left, then exactly three core numbers. Comparison goes core numbers first,
 * then pre-release, then build metadata, with identifiers compared one by one.
 */
#include "app/src/update/semver.h"

#include <charconv>

namespace update {

namespace {

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "0" passes, "01" fails for its leading zero, and a value past 64 bits fails when from_chars
// reports it out of range.
base::Result<uint64_t> parse_number(std::string_view text, std::string_view what) {
  if (!is_digits(text)) return base::fail(fmt::format("version {} is not a number", what));
  if (text.size() > 1 && text.front() == '0') return base::fail(fmt::format("version {} has a leading zero", what));
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return base::fail(fmt::format("version {} is too large", what));
  return value;
}

// Always returns at least one part: "" gives one empty part and "a..b" gives an empty middle one,
// which is_identifier later rejects, so empty identifiers fail.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Numeric identifiers compare numerically (by length first, as they carry no leading zeros
// in a pre-release; build metadata may, so equal values fall back to the text) and rank below
// alphanumeric ones, which compare in ASCII order.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_numeric = is_digits(a);
  bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Leading zeros are dropped before comparing; "000" becomes empty. Build "007" against "7" has
    // equal digits and falls back to the text, where "007" ranks first.
    std::string_view a_digits = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    std::string_view b_digits = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    if (auto c = a_digits.size() <=> b_digits.size(); c != 0) return c;
    if (auto c = a_digits <=> b_digits; c != 0) return c;
    return a <=> b;
  }
  // A numeric identifier ranks below an alphanumeric one: "1" before "alpha".
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // When one list is a prefix of the other, the shorter ranks lower: "alpha" before "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

base::Result<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  std::string_view rest = text;
  // The "+" is handled first because build metadata may itself contain "-"; for "1.0.0-rc-1+b-2"
  // the pre-release is "rc-1" and the build is "b-2".
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (std::string_view part : split_dots(rest.substr(plus + 1))) {
      if (!is_identifier(part)) return base::fail("invalid build metadata in version");
      version.build.emplace_back(part);
    }
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view part : split_dots(rest.substr(dash + 1))) {
      if (!is_identifier(part)) return base::fail("invalid pre-release in version");
      // Only pre-release numbers refuse leading zeros; build metadata keeps them.
      if (is_digits(part) && part.size() > 1 && part.front() == '0')
        return base::fail("version pre-release number has a leading zero");
      version.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return base::fail("version is not major.minor.patch");
  version.major = TRY(parse_number(core[0], "major"));
  version.minor = TRY(parse_number(core[1], "minor"));
  version.patch = TRY(parse_number(core[2], "patch"));
  return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_identifiers(a.build, b.build);
}

}  // namespace update
