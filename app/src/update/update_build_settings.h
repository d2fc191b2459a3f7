// Values fixed when the updater is built (see the TOVRA_UPDATE_* build settings).
#pragma once

#include <string_view>

namespace update {

extern const std::string_view kBuiltInDocumentUrl;
// 64 hexadecimal digits of the release key's Ed25519 public half.
extern const std::string_view kBuiltInPublicKeyHex;
// The public root certificates the client trusts, PEM.
extern const std::string_view kBuiltInRootCertificates;

}  // namespace update
