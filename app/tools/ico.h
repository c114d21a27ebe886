// Writing a Windows icon file for the build's own tools: a directory (a six-byte header and one
// sixteen-byte entry per picture, a side of 256 written as 0) followed by the pictures, each
// either a 32-bit bitmap made here or a whole PNG file given. The same pictures always give
// the same bytes.
//
// A bitmap picture is a BITMAPINFOHEADER whose height counts the picture and its mask (twice
// the side), then the pixels from the bottom row up in blue, green, red and alpha (not
// multiplied by the alpha), then the mask, one bit a pixel from the most significant bit, set
// where the pixel is wholly transparent, each row padded to four bytes. The mask serves readers
// that draw without the alpha.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/icon.h"

namespace app::tools {

inline void put_u16le(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8 & 0xff));
}

inline void put_u32le(std::string& out, std::uint32_t value) {
  put_u16le(out, value & 0xffff);
  put_u16le(out, value >> 16);
}

inline std::string encode_icon_bitmap(const app::icon::Picture& picture) {
  const auto side = static_cast<std::uint32_t>(picture.size);
  const std::uint32_t mask_row = (side + 31) / 32 * 4;
  std::string out;
  put_u32le(out, 40);        // the header's size
  put_u32le(out, side);      // width
  put_u32le(out, 2 * side);  // height: the picture and its mask
  put_u16le(out, 1);         // planes
  put_u16le(out, 32);        // bits per pixel
  put_u32le(out, 0);         // not compressed
  put_u32le(out, side * side * 4 + mask_row * side);
  for (int i = 0; i < 4; ++i) put_u32le(out, 0);  // resolution and palette: none
  for (std::uint32_t row = side; row-- > 0;) {
    const std::uint8_t* pixel = picture.rgba.data() + std::size_t{row} * side * 4;
    for (std::uint32_t x = 0; x < side; ++x, pixel += 4) {
      out.push_back(static_cast<char>(pixel[2]));
      out.push_back(static_cast<char>(pixel[1]));
      out.push_back(static_cast<char>(pixel[0]));
      out.push_back(static_cast<char>(pixel[3]));
    }
  }
  for (std::uint32_t row = side; row-- > 0;) {
    std::string bits(mask_row, '\0');
    const std::uint8_t* pixel = picture.rgba.data() + std::size_t{row} * side * 4;
    for (std::uint32_t x = 0; x < side; ++x) {
      if (pixel[x * 4 + 3] == 0) bits[x / 8] = static_cast<char>(bits[x / 8] | 0x80 >> (x % 8));
    }
    out += bits;
  }
  return out;
}

// One picture of an icon file: its side and its bytes (a bitmap or a PNG file).
struct IconPicture {
  int size = 0;
  std::string bytes;
};

inline std::string encode_ico(const std::vector<IconPicture>& pictures) {
  std::string out;
  put_u16le(out, 0);  // reserved
  put_u16le(out, 1);  // an icon
  put_u16le(out, static_cast<std::uint32_t>(pictures.size()));
  auto offset = static_cast<std::uint32_t>(6 + 16 * pictures.size());
  for (const IconPicture& picture : pictures) {
    const char side = static_cast<char>(picture.size >= 256 ? 0 : picture.size);
    out.push_back(side);  // width
    out.push_back(side);  // height
    out.push_back('\0');  // no palette
    out.push_back('\0');  // reserved
    put_u16le(out, 1);    // colour planes
    put_u16le(out, 32);   // bits per pixel
    put_u32le(out, static_cast<std::uint32_t>(picture.bytes.size()));
    put_u32le(out, offset);
    offset += static_cast<std::uint32_t>(picture.bytes.size());
  }
  for (const IconPicture& picture : pictures) out += picture.bytes;
  return out;
}

}  // namespace app::tools
