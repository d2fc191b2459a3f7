// The three documents the program carries and writes out for the user to read, and the
// product's support address. The texts are stored byte for byte as UTF-8.
#pragma once

#include <string_view>

namespace settings {

// "PRIVACY.txt": what the program does with the user's data.
std::string_view privacy_text();
// "LICENSE.txt": the end-user licence agreement.
std::string_view license_text();
// "THIRD_PARTY_NOTICES.txt": the licences of the open-source components the program ships.
std::string_view third_party_notices_text();

inline constexpr std::string_view kSupportAddress = "https://tovra.example/support";

}  // namespace settings
