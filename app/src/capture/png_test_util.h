// Reading PNG files back in tests, through libpng's simplified interface.
#pragma once

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.h"

namespace capture {

struct ReadPng {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t file_format = 0;  // the PNG_FORMAT_* the file itself holds
  std::vector<uint8_t> rgba;
};

inline base::Result<ReadPng> read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.string().c_str())) return base::fail(image.message);
  ReadPng out{image.width, image.height, image.format, {}};
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return base::fail(image.message);
  }
  return out;
}

}  // namespace capture
