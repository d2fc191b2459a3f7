// PNG files from 8-bit RGBA pictures, written with libpng.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.h"

namespace capture {

// Creates `path` (replacing a file of that name) and writes `rgba`, `width` × `height`
// pixels of 8-bit RGBA, rows top to bottom and packed, as an RGBA PNG with the encoder's
// default compression and filtering. The file goes out through an 8 KiB buffer. On failure
// the partly written file is removed.
[[nodiscard]] base::Result<void> write_png_rgba(const std::filesystem::path& path, std::span<const uint8_t> rgba,
                                                uint32_t width, uint32_t height);

}  // namespace capture
