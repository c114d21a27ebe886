// Writing a PNG file for the build's own tools: 8 bits per channel, RGB or RGBA, no filter,
// compressed at zlib's best level. The same pixels always give the same bytes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/tools/tool_files.h"

namespace app::tools {

inline void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

inline void put_chunk(std::string& out, std::string_view type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
}

// `bytes`: `height` rows of `width` pixels of `channels` (3 or 4) bytes each.
inline Result<std::string> encode_png(int width, int height, int channels,
                                      const std::uint8_t* bytes) {
  const std::size_t row = static_cast<std::size_t>(width) * channels;
  std::string raw;
  raw.reserve((row + 1) * height);
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    const auto* line = bytes + row * y;
    raw.append(reinterpret_cast<const char*>(line), row);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                9) != Z_OK) {
    return fail("cannot compress a picture");
  }
  packed.resize(size);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  header += '\x08';                           // 8 bits per channel
  header += channels == 4 ? '\x06' : '\x02';  // RGBA or RGB
  header += std::string("\0\0\0", 3);         // deflate, adaptive, no interlace
  std::string out = "\x89PNG\r\n\x1a\n";
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", "");
  return out;
}

}  // namespace app::tools
