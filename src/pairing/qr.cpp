/*
 * Turns a pairing code and its expiry into a PNG image carried in a data URL. The payload is
 * compact JSON, encoded as a QR symbol at level M, then painted as a greyscale square with a white
 * quiet zone. The image is written through libpng into memory and base64-encoded. One PngOutput
 * serves libpng as both its error pointer and its write pointer, so the bytes, an out-of-memory
 * flag and the error text all meet there. libpng errors longjmp back into write_png_rows.
 */
#include "pairing/qr.hpp"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/base64.hpp"
#include "core/os_error.hpp"
#include "json/write.hpp"

namespace dovrel::pairing {

namespace {

constexpr int kQuietZoneModules = 4;
constexpr int kMinimumSidePixels = 240;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// ---- the symbol -------------------------------------------------------------------------

Result<std::unique_ptr<QRcode, QrFree>> encode_symbol(const std::string& payload) {
  // Cleared so that an errno read after a null result comes from this call, not from an earlier
  // one.
  errno = 0;
  // Version 0 lets the encoder pick the smallest that holds the data; with QR_MODE_8 as the
  // hint and case kept, it splits the text into numeric, alphanumeric and byte segments.
  std::unique_ptr<QRcode, QrFree> code(
      QRcode_encodeString(payload.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) {
    // libqrencode sets ERANGE when the input exceeds what a version 40 symbol at this level holds.
    if (errno == ERANGE)
      return fail("data too long");
    return fail(os_error_text(errno));
  }
  return code;
}

struct Image {
  std::uint32_t side = 0;
  std::vector<std::uint8_t> pixels;  // side * side, row by row
};

Image render(const QRcode& code) {
  const int n = code.width;
  const int with_quiet_zone = n + 2 * kQuietZoneModules;
  // Ceiling division so each module gets enough pixels to reach at least 240 per side. For
  // example, width 21 gives 29 modules with the quiet zone, unit (240+28)/29 = 9 and a side of
  // 261. Width 177 gives 185, unit 2 and a side of 370.
  const int unit = std::max(1, (kMinimumSidePixels + with_quiet_zone - 1) / with_quiet_zone);
  Image image;
  image.side = static_cast<std::uint32_t>(unit * with_quiet_zone);
  // Every pixel starts white (255), so only the dark modules need painting and the quiet zone
  // stays white.
  image.pixels.assign(static_cast<std::size_t>(image.side) * image.side, 255);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      // The lowest bit of each module says dark (1) or light (0); the others are the
      // encoder's bookkeeping.
      if ((code.data[r * n + c] & 1) == 0)
        continue;
      // Shifted by the quiet zone so the symbol sits 4 modules in from each edge.
      const std::size_t top = static_cast<std::size_t>((r + kQuietZoneModules) * unit);
      const std::size_t left = static_cast<std::size_t>((c + kQuietZoneModules) * unit);
      for (int y = 0; y < unit; ++y) {
        std::uint8_t* row = image.pixels.data() + (top + static_cast<std::size_t>(y)) * image.side;
        // Blackens a unit-wide run in each of the module's unit rows.
        std::fill_n(row + left, unit, std::uint8_t{0});
      }
    }
  }
  return image;
}

// ---- the PNG file -----------------------------------------------------------------------

struct PngOutput {
  std::vector<std::uint8_t> bytes;
  // Set when the write callback fails to grow the buffer, so that failure is reported as a libpng
  // error.
  bool out_of_memory = false;
  // snprintf truncates a longer libpng message to fit.
  char error[256] = {};
};

// Must not return to libpng: it records the message, then jumps to the setjmp in write_png_rows.
void on_png_error(png_structp png, png_const_charp message) {
  auto* output = static_cast<PngOutput*>(png_get_error_ptr(png));
  std::snprintf(output->error, sizeof output->error, "%s", message ? message : "PNG error");
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* output = static_cast<PngOutput*>(png_get_io_ptr(png));
  try {
    // bad_alloc is caught here so that no C++ exception passes through libpng's C frames.
    output->bytes.insert(output->bytes.end(), data, data + length);
  } catch (const std::bad_alloc&) {
    output->out_of_memory = true;
  }
  // Outside the try block: the error handler leaves this function by longjmp.
  if (output->out_of_memory)
    png_error(png, "Out of memory writing the PNG image");
}

// Nothing to flush, since the bytes only accumulate in memory.
void on_png_flush(png_structp) {}

// libpng reports errors by longjmp back here; nothing in this frame has a destructor, so
// the jump skips none.
bool write_png_rows(png_structp png, png_infop info, png_bytepp rows, std::uint32_t side) {
  // Nonzero only when on_png_error jumps back here.
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows);
  // With the identity transform, one call writes the header, every row and the end of the file.
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

Result<std::vector<std::uint8_t>> encode_png(Image& image) {
  PngOutput output;
  // &output becomes the error pointer here and the I/O pointer below, so both callbacks see the
  // same object.
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &output, on_png_error, on_png_warning);
  if (png == nullptr)
    return fail("Out of memory creating the PNG encoder");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return fail("Out of memory creating the PNG encoder");
  }
  png_set_write_fn(png, &output, on_png_write, on_png_flush);

  // The row pointers point into image.pixels, so the image must stay alive until the write is
  // done.
  std::vector<png_bytep> rows(image.side);
  for (std::uint32_t y = 0; y < image.side; ++y) {
    rows[y] = image.pixels.data() + static_cast<std::size_t>(y) * image.side;
  }
  const bool written = write_png_rows(png, info, rows.data(), image.side);
  // The encoder is destroyed on both success and failure before the result is checked.
  png_destroy_write_struct(&png, &info);
  if (!written)
    return fail(output.error);
  return std::move(output.bytes);
}

}  // namespace

std::string pairing_qr_payload(std::string_view pairing_code, std::int64_t expires_at_ms) {
  // ordered_json keeps insertion order, so the keys come out in the order set here.
  nlohmann::ordered_json payload;
  payload["kind"] = "dovrel-print-agent-pairing";
  payload["version"] = 1;
  payload["pairingCode"] = pairing_code;
  payload["expiresAtMs"] = expires_at_ms;
  return json::write_compact(payload);
}

Result<std::string> pairing_qr_data_url(std::string_view pairing_code, std::int64_t expires_at_ms) {
  const std::string payload = pairing_qr_payload(pairing_code, expires_at_ms);
  // DOVREL_TRY returns the failure, such as "data too long", at once.
  const auto symbol = DOVREL_TRY(encode_symbol(payload));
  Image image = render(*symbol);
  const auto png = DOVREL_TRY(encode_png(image));
  return "data:image/png;base64," + base64_encode(png);
}

}  // namespace dovrel::pairing
