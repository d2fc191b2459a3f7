// Feeds arbitrary input to the update document checks: the first byte picks the whole
// document (envelope and signature) or the manifest layer as if its signature had passed,
// which random input would otherwise never reach. A failure must carry a text, and an offer
// must hold what the checks promise: a download address on the update host over HTTPS at
// port 443 without credentials, a strictly newer version, the limits on expiry, size and
// digest, the manifest's own values, and JSON texts without a NUL byte or a byte order mark.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/src/update/document.h"
#include "app/src/update/semver.h"
#include "base/hex.h"

namespace {

constexpr uint64_t kNow = 2000000000;
constexpr std::string_view kHost = "updates.tovra.test";

void require(bool holds) {
  if (!holds) std::abort();
}

// A text the checks took as JSON: no raw NUL (the parser would stop there) and no byte order
// mark (JSON has none).
void require_plain_json_text(std::string_view text) {
  require(text.find('\0') == std::string_view::npos);
  require(!text.starts_with("\xEF\xBB\xBF"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool manifest_layer = (data[0] & 1) != 0;
  update::DocumentRules rules{std::string(kHost), {}};
  auto offer = manifest_layer
                   ? update::check_manifest(text, kNow, rules)
                   : update::check_update_document(text, [] { return base::Result<uint64_t>(kNow); }, rules);
  if (!offer) {
    require(!offer.error().text().empty());
    return 0;
  }

  require_plain_json_text(text);
  std::string manifest_text(text);
  if (!manifest_layer) {
    auto envelope = update::parse_envelope(text);
    require(envelope.has_value());
    manifest_text = envelope->manifest;
    require_plain_json_text(manifest_text);
  }

  const auto& manifest = offer->manifest;
  require(manifest.expires_unix > kNow);
  require(manifest.size != 0 && manifest.size <= update::kPackageLimit);
  auto digest = base::from_hex(manifest.sha256);
  require(digest && digest->size() == 32);

  auto offered = update::parse_semver(manifest.version);
  auto current = update::parse_semver(update::kReleaseVersion);
  require(offered && current && update::compare_semver(*offered, *current) > 0);

  const update::ParsedUrl& url = offer->url;
  require(update::ascii_lower(url.scheme()) == "https");
  require(update::ascii_lower(url.host()) == kHost);
  require(!url.user().has_value() && !url.password().has_value());
  require(url.port() == 443);

  // The offer carries the manifest's own values.
  const auto json = nlohmann::json::parse(manifest_text, nullptr, false);
  require(!json.is_discarded() && json.is_object());
  require(json.value("version", std::string()) == manifest.version);
  require(json.value("url", std::string()) == manifest.url);
  require(json.value("sha256", std::string()) == manifest.sha256);
  require(json.value("size", uint64_t{0}) == manifest.size);
  require(json.value("expires_unix", uint64_t{0}) == manifest.expires_unix);
  return 0;
}
