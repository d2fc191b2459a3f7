// The signed update document: the outer envelope (manifest text and its signature) and the
// manifest it carries, with every check in the order the updater runs them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/src/update/crypto.h"
#include "app/src/update/url.h"
#include "base/error.h"

namespace update {

inline constexpr std::string_view kReleaseVersion = "0.4.8";
// Largest response body taken as an update document.
inline constexpr size_t kDocumentLimit = 65536;
// Largest installer a manifest may announce (200 MiB).
inline constexpr uint64_t kPackageLimit = 209715200;
// The one failure that means "you're up to date".
inline constexpr std::string_view kNoNewerVersion = "no newer version is available";

// The whole response body.
struct UpdateEnvelope {
  // The manifest's JSON text, exactly the bytes the signature covers.
  std::string manifest;
  // 128 hexadecimal digits of the Ed25519 signature.
  std::string signature;
};

// The JSON text inside the envelope, read only after its signature has been verified.
struct UpdateManifest {
  uint64_t expires_unix = 0;
  // As written, build metadata included; this is what the prompt shows.
  std::string version;
  std::string url;
  uint64_t size = 0;
  std::string sha256;
};

// What the checks hold the document against.
struct DocumentRules {
  // The host of the update document address; the download must name the same one.
  std::string update_host;
  Ed25519PublicKey public_key{};
  std::string_view current_version = kReleaseVersion;
};

// A manifest that passed every check, with its download address as parsed for the checks.
struct UpdateOffer {
  UpdateManifest manifest;
  ParsedUrl url;
};

// Seconds since 1970-01-01 UTC, read once after the body was received.
using UnixClock = std::function<base::Result<uint64_t>()>;

// The checks from the body size to the package hash, in order; the first failure ends them.
// `now` is called once, after the size check and before any parsing.
[[nodiscard]] base::Result<UpdateOffer> check_update_document(std::string_view body, const UnixClock& now,
                                                              const DocumentRules& rules);

// The envelope layer: one JSON value whose `manifest` and `signature` are strings.
[[nodiscard]] base::Result<UpdateEnvelope> parse_envelope(std::string_view body);

// The manifest layer, for a text whose signature has been verified: expiry, version, origin,
// size and hash, in that order.
[[nodiscard]] base::Result<UpdateOffer> check_manifest(std::string_view text, uint64_t now_unix,
                                                       const DocumentRules& rules);

// The system clock in whole seconds since 1970 (fraction dropped); fails before 1970.
[[nodiscard]] base::Result<uint64_t> system_unix_time();

}  // namespace update
