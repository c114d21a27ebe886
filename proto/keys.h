// The edition's trusted build keys: the Ed25519 public keys that may sign the server catalog,
// their text forms, their ids, and strict signature verification.
//
// Texts. A key is the Base64 text (standard alphabet, canonical padding; see base64.h) of its
// 32-byte compressed encoding, so 44 characters ending in "="; a signature is the Base64 text
// of its 64 bytes, R's encoding then S little-endian, so 88 characters ending in "==".
//
// Keys. A `PublicKey` exists only once `TrustedKeys::decode_public_key` has accepted it: the
// canonical encoding of a point of the curve that is not of small order (its multiple by the
// cofactor 8 is not the neutral point). Points of mixed order are keys like any other.
//
// Key ids. The first 8 bytes of the SHA-256 of the key's 32 bytes as 16 lower-case
// hexadecimal digits; catalogs name their signers by it and remembered sequences are keyed by
// it. Key ids order by their text, byte by byte.
//
// Verification. RFC 8032 Ed25519 with the strict checks: S below the group order L, R on the
// curve and not of small order, A not of small order, and [S]B = R + [k]A without the
// cofactor.
//
// Threads. A `TrustedKeys` is built once and not changed afterwards; any number of threads may
// then look keys up and verify signatures at the same time.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace proto {

class TrustedKeys;

// 16 characters of "0123456789abcdef".
class KeyId {
 public:
  static constexpr std::size_t kLength = 16;

  [[nodiscard]] std::string_view str() const { return {text_.data(), text_.size()}; }
  [[nodiscard]] std::string string() const { return std::string(str()); }

  friend bool operator==(const KeyId&, const KeyId&) = default;
  friend std::strong_ordering operator<=>(const KeyId& a, const KeyId& b) {
    return a.str().compare(b.str()) <=> 0;
  }

 private:
  friend class TrustedKeys;
  KeyId() = default;
  std::array<char, kLength> text_{};
};

// An accepted Ed25519 public key. The point it encodes is decoded again where a signature is
// verified; only the encoding is kept.
class PublicKey {
 public:
  static constexpr std::size_t kSize = 32;

  [[nodiscard]] std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  friend class TrustedKeys;
  explicit PublicKey(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, kSize> bytes_;
};

// Any 64 bytes; whether they are a valid signature is for `TrustedKeys::verify_signature`.
struct Signature {
  static constexpr std::size_t kSize = 64;
  std::array<std::uint8_t, kSize> bytes{};
  friend bool operator==(const Signature&, const Signature&) = default;
};

class TrustedKeys {
 public:
  using Map = std::map<KeyId, PublicKey>;

  // None unless `text` is the canonical Base64 of 32 bytes encoding a curve point that is not
  // of small order.
  [[nodiscard]] static std::optional<PublicKey> decode_public_key(std::string_view text);
  [[nodiscard]] static KeyId key_id(const PublicKey& key);
  // Present when `text` is exactly 16 bytes of "0123456789abcdef".
  [[nodiscard]] static std::optional<KeyId> parse_key_id(std::string_view text);
  // None unless `text` is the canonical Base64 of exactly 64 bytes.
  [[nodiscard]] static std::optional<Signature> decode_signature(std::string_view text);
  // True only when `signature` is a valid signature of exactly `message` by `key` under the
  // strict rules above.
  [[nodiscard]] static bool verify_signature(const PublicKey& key,
                                             std::span<const std::uint8_t> message,
                                             const Signature& signature);
  [[nodiscard]] static bool verify_signature(const PublicKey& key, std::string_view message,
                                             const Signature& signature);

  // Stores `key` under its id, replacing a key with the same id, and gives the id.
  KeyId add(const PublicKey& key);
  [[nodiscard]] std::optional<PublicKey> find_key(const KeyId& id) const;

  [[nodiscard]] const Map& keys() const { return keys_; }
  [[nodiscard]] std::size_t size() const { return keys_.size(); }
  [[nodiscard]] bool empty() const { return keys_.empty(); }

 private:
  Map keys_;
};

}  // namespace proto
