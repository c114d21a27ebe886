// Trusted build keys; see keys.h.
//
// Verification is libsodium's crypto_sign_verify_detached, which refuses S >= L, small-order
// R and A and a non-canonical A, and compares the encoding of [S]B - [k]A with R byte for byte
// (so an R that is not a canonical curve point never matches). OpenSSL's Ed25519 is not used:
// it accepts small-order keys.
//
// Key decoding cannot use crypto_core_ed25519_is_valid_point: that also refuses points outside
// the prime-order subgroup, and keys of mixed order are valid keys. Instead a key must be a
// canonical encoding (y < 2^255 - 19), crypto_core_ed25519_add(A, A) must succeed (it decodes
// both operands and refuses a point off the curve, without a subgroup check), and 8A, made by
// three doublings, must not be the neutral point. The two encodings with x = 0 and the sign
// bit set decode to the neutral point and the point of order 2 and so are refused as weak.
#include "proto/keys.h"

#include <sodium.h>

#include <algorithm>

#include "proto/base64.h"
#include "proto/hash.h"

namespace proto {
namespace {

using Encoding = std::array<std::uint8_t, PublicKey::kSize>;

constexpr std::size_t kKeyIdBytes = KeyId::kLength / 2;
// The encoding of the neutral point: y = 1, x = 0.
constexpr Encoding kNeutral = {1};

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// y, the low 255 bits read little-endian, is below p = 2^255 - 19, whose encoding is
// ed ff ... ff 7f.
bool is_canonical(const Encoding& e) {
  if ((e[31] & 0x7f) != 0x7f) return true;
  for (std::size_t i = 30; i > 0; --i) {
    if (e[i] != 0xff) return true;
  }
  return e[0] < 0xed;
}

bool is_strong_point(const Encoding& e) {
  if (!is_canonical(e) || !sodium_ready()) return false;
  Encoding twice{};
  Encoding four{};
  Encoding eight{};
  if (crypto_core_ed25519_add(twice.data(), e.data(), e.data()) != 0) return false;
  if (crypto_core_ed25519_add(four.data(), twice.data(), twice.data()) != 0) return false;
  if (crypto_core_ed25519_add(eight.data(), four.data(), four.data()) != 0) return false;
  return eight != kNeutral;
}

bool is_key_id_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::optional<PublicKey> TrustedKeys::decode_public_key(std::string_view text) {
  Encoding bytes{};
  if (!base64::decode_exact(text, bytes) || !is_strong_point(bytes)) return std::nullopt;
  return PublicKey(bytes);
}

KeyId TrustedKeys::key_id(const PublicKey& key) {
  const auto digest = hash::sha256(key.bytes());
  const std::string hex = hash::to_hex(std::span{digest}.first<kKeyIdBytes>());
  KeyId id;
  std::copy(hex.begin(), hex.end(), id.text_.begin());
  return id;
}

std::optional<KeyId> TrustedKeys::parse_key_id(std::string_view text) {
  if (text.size() != KeyId::kLength || !std::all_of(text.begin(), text.end(), is_key_id_digit)) {
    return std::nullopt;
  }
  KeyId id;
  std::copy(text.begin(), text.end(), id.text_.begin());
  return id;
}

std::optional<Signature> TrustedKeys::decode_signature(std::string_view text) {
  Signature signature;
  if (!base64::decode_exact(text, signature.bytes)) return std::nullopt;
  return signature;
}

bool TrustedKeys::verify_signature(const PublicKey& key, std::span<const std::uint8_t> message,
                                   const Signature& signature) {
  if (!sodium_ready()) return false;
  return crypto_sign_verify_detached(signature.bytes.data(), message.data(), message.size(),
                                     key.bytes_.data()) == 0;
}

bool TrustedKeys::verify_signature(const PublicKey& key, std::string_view message,
                                   const Signature& signature) {
  return verify_signature(
      key, std::span{reinterpret_cast<const std::uint8_t*>(message.data()), message.size()},
      signature);
}

KeyId TrustedKeys::add(const PublicKey& key) {
  const KeyId id = key_id(key);
  keys_.insert_or_assign(id, key);
  return id;
}

std::optional<PublicKey> TrustedKeys::find_key(const KeyId& id) const {
  const auto found = keys_.find(id);
  if (found == keys_.end()) return std::nullopt;
  return found->second;
}

}  // namespace proto
