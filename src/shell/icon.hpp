#pragma once

#include <cstdint>
#include <vector>

namespace dovrel::shell {

// An image as rows of RGBA pixels, 4 bytes a pixel, top row first.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The application's 16 by 16 default window icon: a receipt printer with a slip coming out.
Icon default_window_icon();

}  // namespace dovrel::shell
