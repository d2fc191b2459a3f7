// Checking UTF-8 text.
#pragma once

#include <cstddef>
#include <string_view>

namespace net {

// True when `bytes` is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool valid_utf8(std::string_view bytes);

// Length in bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t utf8_sequence_length(unsigned char lead);

}  // namespace net
