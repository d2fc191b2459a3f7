/*
 * Checks a signed update document and turns it into an offer. The body must be a JSON object whose
 * manifest string carries a hex Ed25519 signature. Only after the signature over the manifest's
 * bytes verifies is the manifest parsed. Its expiry, version, URL origin, size and hash are then
 * checked in that order. Each step returns base::fail with a short reason, and the first failure
 * ends the check.
 */
#include "app/src/update/document.h"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/src/update/semver.h"
#include "base/hex.h"

namespace update {

namespace {

using nlohmann::json;

// One JSON value and nothing else: nlohmann would take a NUL byte as the end of the text
// (letting anything follow a valid value) and skip a leading byte order mark, and JSON has
// neither.
base::Result<json> parse_json(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF"))
    return base::fail("JSON reader: not a single valid JSON value");
  // With exceptions off, a parse error comes back as a discarded value, tested next, instead of
  // throwing.
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return base::fail("JSON reader: not a single valid JSON value");
  return value;
}

// A member of the wrong JSON type counts as missing, and so does any member of a value that
// is not an object.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer aims into `object`, so it is only good while that value lives.
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A non-negative integer written without fraction or exponent that fits in 64 bits; the JSON
// reader keeps exactly those as unsigned numbers.
std::optional<uint64_t> whole_number_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  // A negative number or one written with a fraction or an exponent, such as -5, 1.0 or 1e3, is
  // not stored as unsigned and counts as missing.
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<uint64_t>();
}

base::Result<std::vector<uint8_t>> decode_hex(std::string_view text) {
  auto bytes = base::from_hex(text);
  if (!bytes) return base::fail("hexadecimal decoder: invalid hexadecimal text");
  return std::move(*bytes);
}

base::Result<void> check_origin(const ParsedUrl& url, const DocumentRules& rules) {
  auto invalid = [] { return base::fail("invalid update origin"); };
  // Scheme and host compare without regard to ASCII case, so "HTTPS" and an upper-case host still
  // match.
  if (ascii_lower(url.scheme()) != "https") return invalid();
  if (ascii_lower(url.host()) != ascii_lower(rules.update_host)) return invalid();
  // An empty user or password is let through; only a non-empty one refuses the origin.
  if (auto user = url.user(); user && !user->empty()) return invalid();
  if (auto password = url.password(); password && !password->empty()) return invalid();
  if (url.port() != 443) return invalid();
  return {};
}

}  // namespace

base::Result<UpdateOffer> check_update_document(std::string_view body, const UnixClock& now,
                                                const DocumentRules& rules) {
  // The size limit comes before the clock read and any parsing, so an oversized body fails even
  // when the clock would.
  if (body.size() > kDocumentLimit) return base::fail("update manifest is too large");
  uint64_t now_unix = TRY(now());

  UpdateEnvelope envelope = TRY(parse_envelope(body));
  std::vector<uint8_t> signature = TRY(decode_hex(envelope.signature));
  // The signed bytes are the manifest string as decoded from the JSON envelope. An escape written
  // in the body therefore does not change what is verified.
  auto signed_bytes = std::span(reinterpret_cast<const uint8_t*>(envelope.manifest.data()), envelope.manifest.size());
  // Verification comes before the manifest is parsed, so no manifest field is read from an
  // unsigned text.
  if (!ed25519_verify(rules.public_key, signed_bytes, signature)) return base::fail("update signature is invalid");
  return check_manifest(envelope.manifest, now_unix, rules);
}

base::Result<UpdateEnvelope> parse_envelope(std::string_view body) {
  json envelope_json = TRY(parse_json(body));
  UpdateEnvelope envelope;
  auto manifest_text = string_member(envelope_json, "manifest");
  if (!manifest_text) return base::fail("missing signed manifest");
  envelope.manifest = std::move(*manifest_text);
  auto signature_text = string_member(envelope_json, "signature");
  if (!signature_text) return base::fail("missing release signature");
  envelope.signature = std::move(*signature_text);
  return envelope;
}

base::Result<UpdateOffer> check_manifest(std::string_view text, uint64_t now_unix, const DocumentRules& rules) {
  json manifest_json = TRY(parse_json(text));
  UpdateManifest manifest;
  auto expires = whole_number_member(manifest_json, "expires_unix");
  if (!expires) return base::fail("missing expiration");
  manifest.expires_unix = *expires;
  // Expiry is exclusive: with expires_unix 1000, a clock of 999 passes and a clock of 1000 fails.
  if (now_unix >= manifest.expires_unix) return base::fail("update manifest has expired");

  auto version_text = string_member(manifest_json, "version");
  if (!version_text) return base::fail("missing version");
  manifest.version = std::move(*version_text);
  SemVer offered = TRY(parse_semver(manifest.version));
  // The context marks a failure as coming from the built-in version rather than from the document.
  SemVer current = TRY_CONTEXT(parse_semver(rules.current_version), "built-in release version");
  // An equal version fails too, e.g. 1.2.0 offered to 1.2.0, with the kNoNewerVersion text as the
  // reason.
  if (compare_semver(offered, current) <= 0) return base::fail(std::string(kNoNewerVersion));

  auto url_text = string_member(manifest_json, "url");
  if (!url_text) return base::fail("missing URL");
  manifest.url = std::move(*url_text);
  ParsedUrl url = TRY(ParsedUrl::parse(manifest.url));
  TRY(check_origin(url, rules));

  auto size = whole_number_member(manifest_json, "size");
  if (!size) return base::fail("missing package size");
  // Zero bytes is refused, and so is anything above kPackageLimit.
  if (*size == 0 || *size > kPackageLimit) return base::fail("invalid update size");
  manifest.size = *size;

  auto sha256 = string_member(manifest_json, "sha256");
  if (!sha256) return base::fail("missing package hash");
  manifest.sha256 = std::move(*sha256);
  // Bad hex fails first with the decoder's message; valid hex must still decode to exactly 32
  // bytes, i.e. 64 digits.
  if (TRY(decode_hex(manifest.sha256)).size() != 32) return base::fail("invalid package hash");

  return UpdateOffer{std::move(manifest), std::move(url)};
}

base::Result<uint64_t> system_unix_time() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count means the clock is set before 1970. Otherwise the time is cut to whole
  // seconds.
  if (since_epoch.count() < 0) return base::fail("clock: system time is before 1970");
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace update
