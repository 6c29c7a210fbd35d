#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "pairing/qr.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::pairing {
namespace {

using ::testing::StartsWith;

constexpr std::string_view kPrefix = "data:image/png;base64,";

struct Png {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int colour_type = -1;
  std::vector<std::uint8_t> pixels;  // one byte per pixel, row by row

  std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
};

std::vector<std::uint8_t> png_bytes(const std::string& data_url) {
  if (!data_url.starts_with(kPrefix))
    return {};
  return base64_decode_strict(std::string_view(data_url).substr(kPrefix.size()))
      .value_or(std::vector<std::uint8_t>{});
}

// Reads the file back with libpng; the header's own fields say how it was written.
std::optional<Png> read_png(const std::vector<std::uint8_t>& file) {
  constexpr std::array<std::uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (file.size() < 33 || !std::equal(signature.begin(), signature.end(), file.begin())) {
    return std::nullopt;
  }
  Png png;
  png.bit_depth = file[24];  // IHDR: width, height, bit depth, colour type, ...
  png.colour_type = file[25];

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size()))
    return std::nullopt;
  image.format = PNG_FORMAT_GRAY;
  png.width = image.width;
  png.height = image.height;
  png.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, png.pixels.data(), 0, nullptr))
    return std::nullopt;
  return png;
}

// What zbarimg reads from the image, with its trailing line feed.
std::string scan(const std::vector<std::uint8_t>& file) {
  test::TempDir dir;
  const auto path = dir / "qr.png";
  test::write_file(path, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  const std::string command =
      std::string(DOVREL_ZBARIMG) + " --raw -q '" + path.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return "(zbarimg did not start)";
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The module grid that the size rule gives for this side, if the image is drawn on one:
// every module a uniform square of 0 or 255, a quiet zone of four light modules, and the
// finder pattern in the top-left corner of the symbol.
std::optional<int> modules_per_side(const Png& png) {
  for (int n = 21; n <= 177; n += 4) {
    const int unit = std::max(1, (240 + n + 8 - 1) / (n + 8));
    if (static_cast<std::uint32_t>(unit * (n + 8)) == png.width)
      return n;
  }
  return std::nullopt;
}

void expect_drawn_by_the_rule(const Png& png) {
  ASSERT_EQ(png.width, png.height);
  EXPECT_GE(png.width, 240u);
  EXPECT_EQ(png.bit_depth, 8);
  EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_GRAY);
  const auto n = modules_per_side(png);
  ASSERT_TRUE(n) << "no symbol size gives " << png.width << " pixels";
  const std::uint32_t unit = png.width / static_cast<std::uint32_t>(*n + 8);

  for (const std::uint8_t pixel : png.pixels)
    ASSERT_TRUE(pixel == 0 || pixel == 255);
  const auto module = [&](int r, int c) {  // of the symbol, quiet zone excluded
    return png.at(static_cast<std::uint32_t>(c + 4) * unit,
                  static_cast<std::uint32_t>(r + 4) * unit);
  };
  for (std::uint32_t y = 0; y < png.height; ++y) {
    for (std::uint32_t x = 0; x < png.width; ++x) {
      const std::uint32_t mr = y / unit;
      const std::uint32_t mc = x / unit;
      if (mr < 4 || mc < 4 || mr >= static_cast<std::uint32_t>(*n) + 4 ||
          mc >= static_cast<std::uint32_t>(*n) + 4) {
        ASSERT_EQ(png.at(x, y), 255) << "quiet zone at " << x << "," << y;
      } else {
        ASSERT_EQ(png.at(x, y), png.at(mc * unit, mr * unit))
            << "module not uniform at " << x << "," << y;
      }
    }
  }
  for (int r = 0; r < 7; ++r) {
    for (int c = 0; c < 7; ++c) {
      const bool ring = r == 0 || r == 6 || c == 0 || c == 6;
      const bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
      EXPECT_EQ(module(r, c), ring || core ? 0 : 255) << "finder pattern at " << r << "," << c;
    }
  }
  for (int i = 0; i < 8; ++i) {  // the separator around it
    EXPECT_EQ(module(7, i), 255);
    EXPECT_EQ(module(i, 7), 255);
  }
}

TEST(PairingQrPayload, IsCompactWithItsKeysInOrder) {
  const std::string payload = pairing_qr_payload("ABCD-EFGH", 1'700'000'000'000);
  EXPECT_EQ(payload,
            R"({"kind":"dovrel-print-agent-pairing","version":1,"pairingCode":"ABCD-EFGH",)"
            R"("expiresAtMs":1700000000000})");
  EXPECT_EQ(payload.size(), 103u);
  EXPECT_EQ(pairing_qr_payload("say \"hi\" \\ caf\u00e9\n\x01", -1),
            R"({"kind":"dovrel-print-agent-pairing","version":1,)"
            R"("pairingCode":"say \"hi\" \\ caf)"
            "\u00e9"
            R"(\n\u0001","expiresAtMs":-1})");
}

TEST(PairingQr, ScansBackToExactlyThePayload) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"7KQM-X2WZ", 1'765'000'000'000},
      {"he said \"hi\"", 1'765'000'000'000},  // not a pending code: encoded all the same
      {"", 0},
      {"ABCD-EFGH", -5},
  };
  for (const auto& [code, expires] : cases) {
    SCOPED_TRACE(code);
    const auto url = pairing_qr_data_url(code, expires);
    ASSERT_TRUE(url) << url.error();
    EXPECT_THAT(*url, StartsWith(kPrefix));
    const auto file = png_bytes(*url);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(scan(file), pairing_qr_payload(code, expires) + "\n");
  }
}

TEST(PairingQr, IsDrawnByTheModuleSizeRule) {
  // The usual 103-character payload takes version 6: 41 modules of 5 pixels, 245 in all.
  const auto url = pairing_qr_data_url("7KQM-X2WZ", 1'765'000'000'000);
  ASSERT_TRUE(url) << url.error();
  const auto png = read_png(png_bytes(*url));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 245u);
  EXPECT_EQ(modules_per_side(*png), 41);
  expect_drawn_by_the_rule(*png);
}

TEST(PairingQr, TheLargestSymbolStillFollowsTheRule) {
  // 2,200 lower-case letters are byte-mode data that only version 40 holds: 177 modules of
  // 2 pixels, 370 in all.
  const std::string code(2200, 'q');
  const auto url = pairing_qr_data_url(code, 1'765'000'000'000);
  ASSERT_TRUE(url) << url.error();
  const auto png = read_png(png_bytes(*url));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 370u);
  EXPECT_EQ(modules_per_side(*png), 177);
  expect_drawn_by_the_rule(*png);
  EXPECT_EQ(scan(png_bytes(*url)), pairing_qr_payload(code, 1'765'000'000'000) + "\n");
}

TEST(PairingQr, APayloadBeyondVersion40IsTooLong) {
  EXPECT_EQ(pairing_qr_data_url(std::string(3000, 'a'), 1'765'000'000'000).error(),
            "data too long");
}

}  // namespace
}  // namespace dovrel::pairing
