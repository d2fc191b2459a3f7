#include "app/src/capture/png_writer.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "base/file.h"

namespace capture {

namespace {

// The file side of the encoder: an 8 KiB buffer in front of the file. The first failed write
// is kept and stops the encoder.
struct BufferedFile {
  base::OutputFile* file = nullptr;
  size_t used = 0;
  std::optional<base::Error> error;  // of the first failed write
  uint8_t buffer[8192];

  bool flush() {
    if (used == 0) return true;
    auto written = file->write({buffer, used});
    if (!written) {
      error = std::move(written).error();
      return false;
    }
    used = 0;
    return true;
  }

  bool write(const uint8_t* data, size_t size) {
    while (size > 0) {
      if (used == sizeof buffer && !flush()) return false;
      size_t take = std::min(size, sizeof buffer - used);
      std::memcpy(buffer + used, data, take);
      used += take;
      data += take;
      size -= take;
    }
    return true;
  }
};

// What libpng's callbacks reach through their pointers.
struct EncodeState {
  BufferedFile file;
  char message[256] = {};  // libpng's text of a failure
};

void on_png_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<EncodeState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_write(png_structp png, png_bytep data, size_t size) {
  auto* state = static_cast<EncodeState*>(png_get_io_ptr(png));
  if (!state->file.write(data, size)) png_error(png, "write failed");
}

void on_png_flush(png_structp png) {
  auto* state = static_cast<EncodeState*>(png_get_io_ptr(png));
  if (!state->file.flush()) png_error(png, "write failed");
}

// libpng reports failures by a long jump back here. No object with a destructor lives in
// this frame or in the libpng frames the jump skips, and nothing here changes after setjmp.
bool encode(png_structp png, png_infop info, EncodeState* state, const uint8_t* rgba, uint32_t width,
            uint32_t height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, state, on_png_write, on_png_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  size_t stride = static_cast<size_t>(width) * 4;
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, rgba + y * stride);
  png_write_end(png, info);
  return true;
}

struct PngWriteStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriteStruct() {
    if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  }
};

base::Result<void> write_to(base::OutputFile& file, std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  auto state = std::make_unique<EncodeState>();
  state->file.file = &file;

  PngWriteStruct writer;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state.get(), on_png_error, on_png_warning);
  if (writer.png == nullptr) return base::fail("encode PNG: out of memory");
  writer.info = png_create_info_struct(writer.png);
  if (writer.info == nullptr) return base::fail("encode PNG: out of memory");

  if (!encode(writer.png, writer.info, state.get(), rgba.data(), width, height)) {
    if (state->file.error) return base::fail(std::move(*state->file.error));
    return base::fail(fmt::format("encode PNG: {}", state->message));
  }
  if (!state->file.flush()) return base::fail(std::move(*state->file.error));
  return {};
}

}  // namespace

base::Result<void> write_png_rgba(const std::filesystem::path& path, std::span<const uint8_t> rgba, uint32_t width,
                                  uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() != static_cast<size_t>(width) * height * 4) {
    return base::fail(fmt::format("encode PNG: {} bytes do not make a {}x{} RGBA picture", rgba.size(), width, height));
  }

  base::OutputFile file = TRY(base::OutputFile::create(path));
  auto written = write_to(file, rgba, width, height);
  if (written) written = file.close();
  // A truncated PNG under a photo's name would look like a photo that does not open.
  if (!written) file.discard();
  return written;
}

}  // namespace capture
