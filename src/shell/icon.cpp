/*
 * Builds the default window icon from the character picture above. Each row is checked for width,
 * and each character becomes four RGBA bytes through colour(). The bytes are appended in reading
 * order, so the result is 16 rows of 16 pixels, top row first, as Icon expects.
 */
#include "shell/icon.hpp"

#include <array>
#include <string_view>

#include "core/fatal.hpp"

namespace dovrel::shell {

namespace {

// One character a pixel, so that the picture can be read (and fixed) here.
constexpr std::array<std::string_view, 16> kPicture{
    "....KKKKKKKK....",  //
    "....KWWWWWWK....",  //
    "....KWLLLLWK....",  //
    "....KWWWWWWK....",  //
    ".KKKKKKKKKKKKKK.",  //
    "KGGGGGGGGGGGGGGK",  //
    "KGGGGGGGGGGBBGGK",  //
    "KGGGGGGGGGGGGGGK",  //
    "KGGGGGGGGGGGGGGK",  //
    "KGGKKKKKKKKKKGGK",  //
    "KGGKWWWWWWWWKGGK",  //
    ".KKKWLLLLLLWKKK.",  //
    "...KWWWWWWWWK...",  //
    "...KWLLLLLWWK...",  //
    "...KWWWWWWWWK...",  //
    "...KKKKKKKKKK...",  //
};

// Maps one picture character to its RGBA bytes; '.' is the only transparent one. Any other letter
// goes to fatal, so a mistyped pixel is caught on the first call instead of being drawn.
std::array<std::uint8_t, 4> colour(char c) {
  switch (c) {
    case 'K':  // outline
      return {0x1e, 0x29, 0x3b, 0xff};
    case 'G':  // body
      return {0x47, 0x55, 0x69, 0xff};
    case 'W':  // paper
      return {0xff, 0xff, 0xff, 0xff};
    case 'L':  // printed lines
      return {0x94, 0xa3, 0xb8, 0xff};
    case 'B':  // status light
      return {0x25, 0x63, 0xeb, 0xff};
    case '.':
      return {0, 0, 0, 0};
    default:
      fatal("the default icon's picture holds an unknown colour");
  }
}

}  // namespace

Icon default_window_icon() {
  Icon icon{16, 16, {}};
  // 16 by 16 pixels at 4 bytes each is 1024 bytes, so the appends below never reallocate.
  icon.rgba.reserve(16 * 16 * 4);
  for (std::string_view row : kPicture) {
    // A row of another width would shift every later pixel and leave rgba a different size from
    // width times height times 4.
    if (row.size() != 16)
      fatal("the default icon's picture must be 16 pixels wide");
    for (char c : row) {
      const auto pixel = colour(c);
      icon.rgba.insert(icon.rgba.end(), pixel.begin(), pixel.end());
    }
  }
  return icon;
}

}  // namespace dovrel::shell
