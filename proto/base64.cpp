// Strict Base64; see base64.h.
//
// libsodium's decoder enforces most of what the strict rule asks (it refuses non-zero unused
// bits and, with padding variants, missing or extra "="), provided it is given no characters to
// ignore and no end pointer: with an end pointer it stops at the first character it cannot use
// and reports success for the part before it, accepting trailing garbage. It does not refuse
// bytes above 0x7F: it reads each of them as "/", so another text than the one stored or signed
// would decode to the same bytes. Those are refused here first, without a branch on the text,
// which may be a secret.
#include "proto/base64.h"

#include <sodium.h>

namespace proto::base64 {
namespace {

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;

// libsodium asks to be initialised once before use; sodium_init is itself thread-safe and the
// static makes later calls free.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Decodes into at most `out.size()` bytes; gives the number written, or none.
std::optional<std::size_t> decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.empty()) return 0;
  // No non-empty text is the encoding of no bytes; libsodium also wants a real buffer.
  if (out.empty() || !sodium_ready()) return std::nullopt;
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  if ((high & 0x80) != 0) return std::nullopt;
  std::size_t written = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), /*ignore=*/nullptr,
                        &written, /*b64_end=*/nullptr, kVariant) != 0) {
    return std::nullopt;
  }
  return written;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // libsodium writes a terminating NUL, which the buffer holds and the result drops.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), kVariant);
  text.resize(encoded_size(bytes.size()));
  return text;
}

std::string encode(std::string_view bytes) {
  return encode(std::span{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  // A canonical text has a multiple of four characters and three bytes per four of them, less
  // the padding; anything else is refused by the decoder anyway.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  const auto written = decode_into(text, bytes);
  if (!written) return std::nullopt;
  bytes.resize(*written);
  return bytes;
}

bool decode_exact(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != encoded_size(out.size())) return false;
  const auto written = decode_into(text, out);
  return written && *written == out.size();
}

}  // namespace proto::base64
