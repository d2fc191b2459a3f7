// Feeds arbitrary input to the update document checks: the first byte picks the whole
// document (envelope and signature) or the manifest layer as if its signature had passed,
// which random input would otherwise never reach. A failure must carry a text, and an offer
// must hold the limits the checks promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/src/update/document.h"
#include "base/hex.h"

namespace {
constexpr uint64_t kNow = 2000000000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  update::DocumentRules rules{"updates.tovra.test", {}};
  auto offer = (data[0] & 1) ? update::check_manifest(text, kNow, rules)
                             : update::check_update_document(text, [] { return base::Result<uint64_t>(kNow); }, rules);
  if (!offer) {
    if (offer.error().text().empty()) std::abort();
    return 0;
  }
  const auto& manifest = offer->manifest;
  if (manifest.size == 0 || manifest.size > update::kPackageLimit) std::abort();
  if (manifest.expires_unix <= kNow) std::abort();
  auto digest = base::from_hex(manifest.sha256);
  if (!digest || digest->size() != 32) std::abort();
  if (offer->url.port() != 443) std::abort();
  return 0;
}
