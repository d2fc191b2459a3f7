/*
 * Runs a table of response bodies through check_update_document with a fixed clock and one shared
 * signer. Each case expects either an offer or a failure: the failure's outer text must start with
 * the case's text, and the box text from the report must match. Passing cases are marked with
 * kOffered. Further tests check that the accepted manifest keeps its fields exactly as written,
 * when the clock is read, which cause picks the box text, and how semver parses and ranks
 * versions.
 */
#include "app/src/update/document.h"

#include <gtest/gtest.h>

#include "app/src/update/report.h"
#include "app/src/update/semver.h"
#include "app/src/update/testing/signer.h"

namespace update {
namespace {

using nlohmann::json;
using testing::TestSigner;

// The fixed "now" for every table case. ExpiresAtExactlyNow fails and kNow + 1 passes, so a
// manifest counts as live only when its expiry is strictly later than this value.
constexpr uint64_t kNow = 2000000000;
constexpr std::string_view kOffered = "(offered)";

// The manifest text with `key` written as the raw JSON text `raw` (for number forms that a
// JSON writer would not produce, such as 1.9e9).
std::string manifest_with_raw(std::string_view key, std::string_view raw) {
  // The placeholder is stored as a JSON string, so the dump holds it in quotes; the nine
  // characters `"@@raw@@"` (7 plus 2 quotes) are then swapped for `raw`. For example, "1.9e9"
  // comes out unquoted, as a number in a form the writer would not produce.
  json manifest = testing::good_manifest();
  manifest[std::string(key)] = "@@raw@@";
  std::string text = manifest.dump();
  text.replace(text.find("\"@@raw@@\""), 9, raw);
  return text;
}

// A key that is absent is added and one that is present is replaced; a string value yields the
// quoted variants, such as ExpirationQuoted.
std::string manifest_with(std::string_view key, json value) {
  json manifest = testing::good_manifest();
  manifest[std::string(key)] = std::move(value);
  return manifest.dump();
}

// Removes one member so that check's "missing" branch can be reached with every other field still
// good.
std::string manifest_without(std::string_view key) {
  json manifest = testing::good_manifest();
  manifest.erase(std::string(key));
  return manifest.dump();
}

// One row of the table; `body` builds the response from the shared signer, so signatures match the
// public key in the test's rules.
struct DocumentCase {
  std::string name;
  std::function<std::string(const TestSigner&)> body;
  // The failure's outermost text, or a prefix of a component's text; kOffered when it passes.
  std::string failure;
  // Expected failure_box_text; empty for passing cases. It is a view, so the rows point into the
  // namespace-scope strings kTry and kUpToDate, which outlive the table.
  std::string_view box;
};

// Makes gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

auto signed_manifest(std::string text) {
  return [text = std::move(text)](const TestSigner& signer) { return signer.document(text); };
}
auto raw_body(std::string text) {
  return [text = std::move(text)](const TestSigner&) { return text; };
}
auto envelope(json members) {
  return [members = std::move(members)](const TestSigner&) { return members.dump(); };
}
// A good document padded with trailing whitespace to exactly `size` bytes.
auto padded(size_t size) {
  return [size](const TestSigner& signer) {
    std::string body = signer.document(testing::good_manifest().dump());
    body.resize(size, ' ');
    return body;
  };
}

// std::string copies of the report texts, used as the box column of the failure rows.
const std::string kTry(kTryLaterText);
const std::string kUpToDate(kUpToDateText);

std::vector<DocumentCase> document_cases() {
  // Most rows sign this exact text. Later rows change one field of it, or pair it with a signature
  // that does not match.
  std::string good = testing::good_manifest().dump();
  // Rows follow the order of the checks. A signature with 127 digits (substr(1)) fails in the hex
  // decoder. 126 or 130 digits decode but fail verification. Every non-plain form of expires_unix
  // reports "missing expiration": exponent, fraction, negative, quoted, or 2^64. Build metadata on
  // the same version ("0.4.8+2") is offered, while a pre-release of it is not. An empty user name
  // and an explicit :443 pass; port 8443 does not.
  return {
      {"Good", signed_manifest(good), std::string(kOffered), ""},
      {"BodyOfExactLimit", padded(65536), std::string(kOffered), ""},
      {"BodyOneOverLimit", padded(65537), "update manifest is too large", kTry},
      {"BodyNotJson", raw_body("{\"manifest\":"), "JSON reader", kTry},
      {"BodyWithTrailingText", [](const TestSigner& s) { return s.document(testing::good_manifest().dump()) + " x"; },
       "JSON reader", kTry},
      // A NUL byte does not end the text, and JSON has no byte order mark, in either layer.
      {"BodyWithNulAndTextAfterTheDocument",
       [](const TestSigner& s) { return s.document(testing::good_manifest().dump()) + std::string("\0 not JSON", 10); },
       "JSON reader", kTry},
      {"BodyWithByteOrderMark",
       [](const TestSigner& s) { return "\xEF\xBB\xBF" + s.document(testing::good_manifest().dump()); }, "JSON reader",
       kTry},
      {"ManifestWithNulAndTextAfterIt", signed_manifest(good + std::string("\0{}", 3)), "JSON reader", kTry},
      {"ManifestWithByteOrderMark", signed_manifest("\xEF\xBB\xBF" + good), "JSON reader", kTry},
      {"BodyIsArray", raw_body("[1,2]"), "missing signed manifest", kTry},
      {"BodyIsString", raw_body("\"text\""), "missing signed manifest", kTry},
      {"ManifestNotString", envelope({{"manifest", json::object()}, {"signature", "00"}}), "missing signed manifest", kTry},
      {"SignatureMissing", envelope({{"manifest", good}}), "missing release signature", kTry},
      {"SignatureNotString", envelope({{"manifest", good}, {"signature", 5}}), "missing release signature", kTry},
      {"SignatureOddDigits",
       [good](const TestSigner& s) { return json{{"manifest", good}, {"signature", s.sign_hex(good).substr(1)}}.dump(); },
       "hexadecimal decoder", kTry},
      {"SignatureNotHex",
       [good](const TestSigner& s) {
         // Index 10 becomes a non-hex digit while the length stays at 128, so the failure comes
         // from the hex decoder, not from the length check.
         std::string sig = s.sign_hex(good);
         sig[10] = 'g';
         return json{{"manifest", good}, {"signature", sig}}.dump();
       },
       "hexadecimal decoder", kTry},
      {"SignatureOf126Digits",
       [good](const TestSigner& s) { return json{{"manifest", good}, {"signature", s.sign_hex(good).substr(2)}}.dump(); },
       "update signature is invalid", kTry},
      {"SignatureOf130Digits",
       [good](const TestSigner& s) { return json{{"manifest", good}, {"signature", s.sign_hex(good) + "00"}}.dump(); },
       "update signature is invalid", kTry},
      {"SignatureInUpperCase",
       [good](const TestSigner& s) {
         // Upper-casing every digit must still verify, so the hex decoder accepts both cases.
         std::string sig = s.sign_hex(good);
         for (char& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return json{{"manifest", good}, {"signature", sig}}.dump();
       },
       std::string(kOffered), ""},
      {"ManifestOneCharacterChanged",
       [good](const TestSigner& s) {
         // This relies on the good manifest containing "0.5.0". Its first character becomes '9'
         // ("9.5.0"), and the signature still covers the unchanged text.
         std::string changed = good;
         changed[changed.find("0.5.0")] = '9';
         return json{{"manifest", changed}, {"signature", s.sign_hex(good)}}.dump();
       },
       "update signature is invalid", kTry},
      {"SignedByAnotherKey",
       [good](const TestSigner&) { return TestSigner().document(good); }, "update signature is invalid", kTry},
      {"ManifestNotJson", signed_manifest("{\"version\":"), "JSON reader", kTry},
      {"ManifestIsArray", signed_manifest("[1]"), "missing expiration", kTry},
      {"ExpirationMissing", signed_manifest(manifest_without("expires_unix")), "missing expiration", kTry},
      {"ExpirationInExponentForm", signed_manifest(manifest_with_raw("expires_unix", "1.9e9")), "missing expiration", kTry},
      {"ExpirationWithFraction", signed_manifest(manifest_with_raw("expires_unix", "4102444800.0")), "missing expiration", kTry},
      {"ExpirationNegative", signed_manifest(manifest_with_raw("expires_unix", "-1")), "missing expiration", kTry},
      {"ExpirationQuoted", signed_manifest(manifest_with("expires_unix", "4102444800")), "missing expiration", kTry},
      {"ExpirationBeyond64Bits", signed_manifest(manifest_with_raw("expires_unix", "18446744073709551616")),
       "missing expiration", kTry},
      {"ExpiresAtExactlyNow", signed_manifest(manifest_with("expires_unix", kNow)), "update manifest has expired", kTry},
      {"ExpiresOneSecondAfterNow", signed_manifest(manifest_with("expires_unix", kNow + 1)), std::string(kOffered), ""},
      {"VersionMissing", signed_manifest(manifest_without("version")), "missing version", kTry},
      {"VersionNotString", signed_manifest(manifest_with("version", 5)), "missing version", kTry},
      {"VersionSame", signed_manifest(manifest_with("version", "0.4.8")), std::string(kNoNewerVersion), kUpToDate},
      {"VersionPreReleaseOfSame", signed_manifest(manifest_with("version", "0.4.8-beta")), std::string(kNoNewerVersion),
       kUpToDate},
      {"VersionOlder", signed_manifest(manifest_with("version", "0.4.7")), std::string(kNoNewerVersion), kUpToDate},
      {"VersionSameWithBuild", signed_manifest(manifest_with("version", "0.4.8+2")), std::string(kOffered), ""},
      {"VersionNewer", signed_manifest(manifest_with("version", "0.5.0")), std::string(kOffered), ""},
      {"VersionWithLetterV", signed_manifest(manifest_with("version", "v0.5.0")), "version", kTry},
      {"UrlMissing", signed_manifest(manifest_without("url")), "missing URL", kTry},
      {"UrlNotAUrl", signed_manifest(manifest_with("url", "not a url")), "URL parser", kTry},
      {"UrlHttp", signed_manifest(manifest_with("url", "http://updates.tovra.test/a.exe")), "invalid update origin", kTry},
      {"UrlOtherHost", signed_manifest(manifest_with("url", "https://evil.test/a.exe")), "invalid update origin", kTry},
      {"UrlHostSuffix", signed_manifest(manifest_with("url", "https://updates.tovra.test.evil.test/a.exe")),
       "invalid update origin", kTry},
      {"UrlUserName", signed_manifest(manifest_with("url", "https://user@updates.tovra.test/a.exe")),
       "invalid update origin", kTry},
      {"UrlPassword", signed_manifest(manifest_with("url", "https://:secret@updates.tovra.test/a.exe")),
       "invalid update origin", kTry},
      {"UrlPort8443", signed_manifest(manifest_with("url", "https://updates.tovra.test:8443/a.exe")),
       "invalid update origin", kTry},
      {"UrlEmptyUserName", signed_manifest(manifest_with("url", "https://@updates.tovra.test/a.exe")),
       std::string(kOffered), ""},
      {"UrlExplicitPort443", signed_manifest(manifest_with("url", "https://updates.tovra.test:443/a.exe")),
       std::string(kOffered), ""},
      {"UrlUpperCaseHost", signed_manifest(manifest_with("url", "https://UPDATES.Tovra.TEST/a.exe")),
       std::string(kOffered), ""},
      {"SizeMissing", signed_manifest(manifest_without("size")), "missing package size", kTry},
      {"SizeQuoted", signed_manifest(manifest_with("size", "1024")), "missing package size", kTry},
      {"SizeZero", signed_manifest(manifest_with("size", 0u)), "invalid update size", kTry},
      {"SizeOneOverLimit", signed_manifest(manifest_with("size", 209715201u)), "invalid update size", kTry},
      {"SizeAtLimit", signed_manifest(manifest_with("size", 209715200u)), std::string(kOffered), ""},
      {"HashMissing", signed_manifest(manifest_without("sha256")), "missing package hash", kTry},
      {"HashNotHex", signed_manifest(manifest_with("sha256", std::string(63, 'a'))), "hexadecimal decoder", kTry},
      {"HashOf62Digits", signed_manifest(manifest_with("sha256", std::string(62, 'a'))), "invalid package hash", kTry},
      {"HashOf66Digits", signed_manifest(manifest_with("sha256", std::string(66, 'a'))), "invalid package hash", kTry},
      {"HashInUpperCase", signed_manifest(manifest_with("sha256", std::string(64, 'A'))), std::string(kOffered), ""},
  };
}

// A single static signer for all rows, so every body and the rules in each row share one key pair.
class DocumentChecks : public ::testing::TestWithParam<DocumentCase> {
 protected:
  static const TestSigner& signer() {
    static const TestSigner instance;
    return instance;
  }
};

TEST_P(DocumentChecks, EndsInTheExpectedBox) {
  const DocumentCase& c = GetParam();
  // current_version takes its default, kReleaseVersion ("0.4.8"), which the VersionSame,
  // VersionOlder and pre-release rows are measured against.
  DocumentRules rules{"updates.tovra.test", signer().public_key()};
  std::string body = c.body(signer());
  auto offer = check_update_document(body, [] { return base::Result<uint64_t>(kNow); }, rules);
  if (c.failure == kOffered) {
    ASSERT_TRUE(offer) << failure_line(offer.error());
    return;
  }
  ASSERT_FALSE(offer) << "offered " << offer->manifest.version;
  // rfind with position 0 is a prefix test. For example, "JSON reader" matches any outer text that
  // begins with it, whatever detail follows.
  EXPECT_EQ(offer.error().text().rfind(c.failure, 0), 0u) << failure_line(offer.error());
  EXPECT_EQ(failure_box_text(offer.error()), c.box) << failure_line(offer.error());
}

// Case names become test names, so each must be unique and made only of characters gtest allows in
// a name.
INSTANTIATE_TEST_SUITE_P(Cases, DocumentChecks, ::testing::ValuesIn(document_cases()),
                         [](const auto& info) { return info.param.name; });

// Uses its own signer, so the rules take that signer's key. The size of 1024 and the 64 'a' hash
// come from good_manifest unchanged. The upper-case host and the explicit :443 in the URL pass the
// origin check yet stay as written.
TEST(DocumentChecks, KeepsTheManifestAsWritten) {
  TestSigner signer;
  json manifest = testing::good_manifest();
  manifest["version"] = "0.5.0+7";
  manifest["url"] = "https://UPDATES.tovra.test:443/x.exe";
  auto offer = check_update_document(signer.document(manifest.dump()), [] { return base::Result<uint64_t>(kNow); },
                                     {"updates.tovra.test", signer.public_key()});
  ASSERT_TRUE(offer) << failure_line(offer.error());
  EXPECT_EQ(offer->manifest.version, "0.5.0+7");
  EXPECT_EQ(offer->manifest.url, "https://UPDATES.tovra.test:443/x.exe");
  EXPECT_EQ(offer->manifest.size, 1024u);
  EXPECT_EQ(offer->manifest.sha256, std::string(64, 'a'));
}

// A 65537-byte body fails before the clock is read. "[]" passes the size check, so the clock is
// read exactly once before the envelope check refuses it.
TEST(DocumentChecks, ReadsTheClockOnlyAfterTheSizeCheck) {
  int reads = 0;
  auto clock = [&] {
    ++reads;
    return base::Result<uint64_t>(kNow);
  };
  DocumentRules rules{"updates.tovra.test", {}};
  EXPECT_FALSE(check_update_document(std::string(65537, ' '), clock, rules));
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(check_update_document("[]", clock, rules));
  EXPECT_EQ(reads, 1);
}

// The body is not JSON, yet the clock's own text is the whole error, so the clock failure must end
// the run before parsing begins.
TEST(DocumentChecks, ClockFailureEndsTheCheckBeforeParsing) {
  auto offer = check_update_document("not json", [] { return base::Result<uint64_t>(base::fail("clock: broken")); },
                                     {"updates.tovra.test", {}});
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().text(), "clock: broken");
}

// The box follows only the innermost cause. kNoNewerVersion under an outer context still yields
// the up-to-date text, but used as the outer context of another error it yields the try-later
// text. failure_line prefixes "update check: " and joins the chain with ": ".
TEST(FailureReport, UsesTheInnermostCauseForTheBox) {
  base::Error up_to_date = base::Error(std::string(kNoNewerVersion)).context("outer");
  EXPECT_EQ(failure_box_text(up_to_date), kUpToDateText);
  EXPECT_EQ(failure_line(up_to_date), "update check: outer: no newer version is available");
  base::Error wrapped = base::Error("connection refused").context(std::string(kNoNewerVersion));
  EXPECT_EQ(failure_box_text(wrapped), kTryLaterText);
}

struct VersionOrder {
  std::string lower;
  std::string higher;
};
void PrintTo(const VersionOrder& c, std::ostream* os) { *os << c.lower << " < " << c.higher; }

class SemVerOrder : public ::testing::TestWithParam<VersionOrder> {};

// Each pair is checked in both directions, so a comparison that returns less for every pair would
// not pass.
TEST_P(SemVerOrder, RanksLowerBelowHigher) {
  auto lower = parse_semver(GetParam().lower);
  auto higher = parse_semver(GetParam().higher);
  ASSERT_TRUE(lower && higher);
  EXPECT_EQ(compare_semver(*lower, *higher), std::strong_ordering::less);
  EXPECT_EQ(compare_semver(*higher, *lower), std::strong_ordering::greater);
}

// Build metadata takes part in the ranking here: 0.4.8 ranks below 0.4.8+1, and +2 below +10 by
// number. Numeric pre-release identifiers compare as numbers (beta.2 below beta.11), and a major
// of 2^64 - 1 still parses.
INSTANTIATE_TEST_SUITE_P(Precedence, SemVerOrder,
                         ::testing::Values(VersionOrder{"0.4.8", "0.4.9"}, VersionOrder{"0.4.8", "0.4.8+1"},
                                           VersionOrder{"0.4.8-rc.1", "0.4.8"}, VersionOrder{"0.9.9", "0.10.0"},
                                           VersionOrder{"1.0.0-alpha", "1.0.0-alpha.1"},
                                           VersionOrder{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                                           VersionOrder{"1.0.0-alpha.beta", "1.0.0-beta"},
                                           VersionOrder{"1.0.0-beta.2", "1.0.0-beta.11"},
                                           VersionOrder{"1.0.0-rc.1", "1.0.0"},
                                           VersionOrder{"1.0.0-rc.1+9", "1.0.0"},
                                           VersionOrder{"1.0.0+2", "1.0.0+10"},
                                           VersionOrder{"18446744073709551614.0.0", "18446744073709551615.0.0"}));

// Refused: a leading 'v', two or four parts, leading zeros in core or numeric pre-release parts,
// empty identifiers, '_', surrounding spaces, an empty string and a part beyond 2^64 - 1.
// Accepted: leading zeros in build metadata ("0.5.0+001") and a lone "0" pre-release.
TEST(SemVer, RefusesWhatTheGrammarRefuses) {
  for (std::string_view text : {"v0.5.0", "0.5", "0.5.0.1", "01.0.0", "0.05.0", "0.5.0-", "0.5.0+", "0.5.0-a..b",
                                "0.5.0-01", "0.5.0+a_b", "", " 0.5.0", "0.5.0 ", "18446744073709551616.0.0", "0.5.x"})
    EXPECT_FALSE(parse_semver(text)) << text;
  for (std::string_view text : {"0.0.0", "0.5.0-0", "0.5.0-x-y.1", "0.5.0+001", "0.5.0-rc.1+build.7"})
    EXPECT_TRUE(parse_semver(text)) << text;
}

TEST(SemVer, EqualVersionsCompareEqual) {
  auto a = parse_semver("1.2.3-rc.1+b.2");
  auto b = parse_semver("1.2.3-rc.1+b.2");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(compare_semver(*a, *b), std::strong_ordering::equal);
}

}  // namespace
}  // namespace update
