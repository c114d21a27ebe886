#include "proto/keys.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "proto/base64.h"
#include "proto/hash.h"

namespace proto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

Bytes from_hex(std::string_view hex) {
  if (hex.empty()) return {};  // libsodium wants a real buffer
  Bytes out(hex.size() / 2);
  std::size_t length = 0;
  EXPECT_EQ(
      sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, nullptr), 0);
  EXPECT_EQ(length, out.size());
  return out;
}

Point point(std::string_view hex) {
  const Bytes bytes = from_hex(hex);
  Point p{};
  std::copy(bytes.begin(), bytes.end(), p.begin());
  return p;
}

std::optional<PublicKey> decode(std::span<const std::uint8_t> bytes) {
  return TrustedKeys::decode_public_key(base64::encode(bytes));
}

PublicKey key_of(std::span<const std::uint8_t> bytes) {
  auto key = decode(bytes);
  EXPECT_TRUE(key) << hash::to_hex(bytes);
  return *key;
}

Signature signature_of(std::string_view hex) {
  const Bytes bytes = from_hex(hex);
  Signature s;
  std::copy(bytes.begin(), bytes.end(), s.bytes.begin());
  return s;
}

// The standard base point B and the eight points of order dividing 8 (neutral, order 2, two of
// order 4, four of order 8), each as its canonical encoding.
const Point kBase = point("5866666666666666666666666666666666666666666666666666666666666666");
const Point kSmallOrder[] = {
    point("0100000000000000000000000000000000000000000000000000000000000000"),
    point("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
    point("0000000000000000000000000000000000000000000000000000000000000000"),
    point("0000000000000000000000000000000000000000000000000000000000000080"),
    point("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
    point("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
    point("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
    point("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
};

// RFC 8032 section 7.1: TEST 1, TEST 2, TEST 3 and TEST SHA(abc).
struct Vector {
  std::string_view seed;
  std::string_view key;
  std::string_view message;
  std::string_view signature;
};
constexpr Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

// A key made from a fixed seed, as the catalog signing tools make theirs.
struct SeedKey {
  Point public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};

  explicit SeedKey(std::uint8_t fill) {
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(fill);
    crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
  }
  Signature sign(std::string_view message) const {
    Signature s;
    crypto_sign_detached(s.bytes.data(), nullptr,
                         reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                         secret.data());
    return s;
  }
};

// Signing with a raw secret scalar, so that tests can build signatures that honest signers
// never make. k = SHA-512(R || A || M) mod L and S = r + k*a mod L.
Scalar scalar_from(std::uint8_t fill) {
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
  wide.fill(fill);
  Scalar s{};
  crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
  return s;
}

Point times_base(const Scalar& s) {
  Point p{};
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data()), 0);
  return p;
}

Scalar challenge(const Point& r, const Point& a, std::string_view message) {
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r.data(), r.size());
  crypto_hash_sha512_update(&state, a.data(), a.size());
  crypto_hash_sha512_update(&state, reinterpret_cast<const std::uint8_t*>(message.data()),
                            message.size());
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> digest{};
  crypto_hash_sha512_final(&state, digest.data());
  Scalar k{};
  crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
  return k;
}

Signature raw_sign(const Point& r_point, const Scalar& r, const Point& a_point, const Scalar& a,
                   std::string_view message) {
  const Scalar k = challenge(r_point, a_point, message);
  Scalar ka{};
  Scalar s{};
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
  crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
  Signature signature;
  std::copy(r_point.begin(), r_point.end(), signature.bytes.begin());
  std::copy(s.begin(), s.end(), signature.bytes.begin() + 32);
  return signature;
}

TEST(TrustedKeys, DecodesKeyTextsStrictly) {
  const SeedKey signer(7);
  const std::string text = base64::encode(signer.public_key);
  ASSERT_EQ(text.size(), 44u);
  const auto key = TrustedKeys::decode_public_key(text);
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::equal(key->bytes().begin(), key->bytes().end(), signer.public_key.begin()));

  // 43 data characters hold 258 bits, so the last one carries 2 unused bits; turning on the
  // lowest of them keeps the alphabet but breaks the canonical form.
  std::string tail_bits = text;
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  tail_bits[42] = alphabet[alphabet.find(tail_bits[42]) | 1];
  std::string url_safe = text;
  url_safe[0] = '-';
  std::string underscore = text;
  underscore[1] = '_';
  // libsodium alone reads any byte above 0x7F as "/": a key whose text holds one, under
  // another text.
  std::string high_byte;
  for (std::uint8_t seed = 1; high_byte.find('/') == std::string::npos; ++seed) {
    ASSERT_NE(seed, 0) << "no key of a seed holds a \"/\"";
    high_byte = base64::encode(SeedKey(seed).public_key);
  }
  ASSERT_TRUE(TrustedKeys::decode_public_key(high_byte));
  high_byte[high_byte.find('/')] = '\xB0';

  const std::string refused[] = {
      text.substr(0, 43),                                      // padding left out
      tail_bits,                                               // non-zero unused bits
      url_safe,                                                // "-" from the URL-safe set
      underscore,                                              // "_" likewise
      high_byte,                                               // a byte above 0x7F
      text + "=",                                              // padding where none is due
      " " + text,                                              // white space
      text + "\n",                                             // a line break
      base64::encode(std::span{signer.public_key}.first(31)),  // 31 bytes
      base64::encode(Bytes(33, 0x42)),                         // 33 bytes
      base64::encode(Bytes(64, 0x42)),                         // a signature's length
      "",                                                      // nothing
  };
  for (const auto& bad : refused) {
    EXPECT_FALSE(TrustedKeys::decode_public_key(bad)) << testing::PrintToString(bad);
  }
}

TEST(TrustedKeys, RefusesExactlyTheSmallOrderPoints) {
  for (const auto& weak : kSmallOrder) EXPECT_FALSE(decode(weak)) << hash::to_hex(weak);
  // x = 0 with the sign bit set, which RFC 8032 refuses to decode, names the same two points.
  EXPECT_FALSE(decode(point("0100000000000000000000000000000000000000000000000000000000000080")));
  EXPECT_FALSE(decode(point("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")));

  // A point of the prime-order subgroup plus any small-order point is a point of mixed order:
  // a valid key, which libsodium's own point test would refuse.
  EXPECT_TRUE(decode(kBase));
  for (const auto& weak : kSmallOrder) {
    Point mixed{};
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), kBase.data(), weak.data()), 0);
    EXPECT_TRUE(decode(mixed)) << hash::to_hex(weak);
    if (weak != kSmallOrder[0]) {
      EXPECT_EQ(crypto_core_ed25519_is_valid_point(mixed.data()), 0);
    }
  }
}

TEST(TrustedKeys, RefusesPointsOffTheCurveAndNonCanonicalEncodings) {
  // y = 3 lies on the curve (outside the prime-order subgroup); y = 2 does not.
  EXPECT_TRUE(decode(point("0300000000000000000000000000000000000000000000000000000000000000")));
  EXPECT_FALSE(decode(point("0200000000000000000000000000000000000000000000000000000000000000")));
  // y = p + 3 names the same point as y = 3 but is not its canonical encoding; y = p and
  // y = p + 1 are the non-canonical forms of small-order points.
  const Point non_canonical[] = {
      point("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      point("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
      point("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      point("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
  };
  Point sum{};
  ASSERT_EQ(crypto_core_ed25519_add(sum.data(), non_canonical[0].data(), non_canonical[0].data()),
            0);  // libsodium's point arithmetic takes it
  for (const auto& p : non_canonical) EXPECT_FALSE(decode(p)) << hash::to_hex(p);
}

TEST(TrustedKeys, KeyIdIsTheStartOfTheKeysSha256) {
  const auto key = key_of(from_hex(kVectors[0].key));
  // SHA-256 of the key's 32 bytes is 21fe31dfa154a261626bf854046fd227...
  EXPECT_EQ(TrustedKeys::key_id(key).str(), "21fe31dfa154a261");
  EXPECT_EQ(TrustedKeys::key_id(key), TrustedKeys::key_id(key));
  for (std::uint8_t fill = 0; fill < 16; ++fill) {
    const auto id = TrustedKeys::key_id(key_of(SeedKey(fill).public_key));
    EXPECT_EQ(TrustedKeys::parse_key_id(id.str()), id);
  }
}

TEST(TrustedKeys, ParsesKeyIds) {
  const auto id = TrustedKeys::parse_key_id("0123456789abcdef");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->str(), "0123456789abcdef");
  for (std::string_view bad :
       {"0123456789ABCDEF", "0123456789abcdeF", "0123456789abcdef0", "0123456789abcde", "",
        "0123456789abcdeg", "0123456789abcde ", "0123456789abcdé"}) {
    EXPECT_FALSE(TrustedKeys::parse_key_id(bad)) << bad;
  }
}

TEST(TrustedKeys, MapHoldsOneEntryPerIdInIdOrder) {
  TrustedKeys keys;
  const auto first = key_of(SeedKey(1).public_key);
  const auto second = key_of(SeedKey(2).public_key);
  const KeyId first_id = keys.add(first);
  EXPECT_EQ(first_id, TrustedKeys::key_id(first));
  EXPECT_EQ(keys.add(first), first_id);
  EXPECT_EQ(keys.size(), 1u);
  const KeyId second_id = keys.add(second);
  EXPECT_EQ(keys.size(), 2u);

  EXPECT_EQ(keys.find_key(first_id), first);
  EXPECT_EQ(keys.find_key(second_id), second);
  EXPECT_FALSE(keys.find_key(*TrustedKeys::parse_key_id("0000000000000000")));

  std::vector<std::string> ids;
  for (const auto& [id, key] : keys.keys()) ids.push_back(id.string());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_NE(ids.front(), ids.back());
}

TEST(TrustedKeys, DecodesSignatureTexts) {
  const Bytes bytes = from_hex(kVectors[0].signature);
  const std::string text = base64::encode(bytes);
  ASSERT_EQ(text.size(), 88u);
  ASSERT_TRUE(text.ends_with("=="));
  const auto signature = TrustedKeys::decode_signature(text);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), signature->bytes.begin()));

  // libsodium alone reads any byte above 0x7F as "/": the same bytes under another text.
  std::string high_byte = base64::encode(Bytes(64, 0xFF));
  ASSERT_TRUE(TrustedKeys::decode_signature(high_byte));
  high_byte[10] = '\xFF';

  const std::string refused[] = {
      text.substr(0, 86),                          // "==" left out
      text.substr(0, 87),                          // one "=" left out
      base64::encode(std::span{bytes}.first(63)),  // 63 bytes
      base64::encode(Bytes(65, 0x01)),             // 65 bytes
      base64::encode(std::span{bytes}.first(32)),  // a key's length
      text + "AAAA",                               // data after the padding
      high_byte,                                   // a byte above 0x7F for "/"
  };
  for (const auto& bad : refused) EXPECT_FALSE(TrustedKeys::decode_signature(bad)) << bad;
}

TEST(TrustedKeys, VerifiesTheRfc8032Vectors) {
  for (const auto& v : kVectors) {
    const auto key = key_of(from_hex(v.key));
    const Bytes message = from_hex(v.message);
    const Signature signature = signature_of(v.signature);
    EXPECT_TRUE(TrustedKeys::verify_signature(key, message, signature)) << v.key;

    // The key is the one the seed makes, so the vectors were typed in right.
    Point derived{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_seed_keypair(derived.data(), secret.data(), from_hex(v.seed).data());
    EXPECT_TRUE(std::equal(derived.begin(), derived.end(), key.bytes().begin()));
  }
}

TEST(TrustedKeys, RefusesAnyChangeToMessageOrSignature) {
  const SeedKey signer(3);
  const auto key = key_of(signer.public_key);
  const std::string message = "{\"servers\":[]}";
  const Signature good = signer.sign(message);
  ASSERT_TRUE(TrustedKeys::verify_signature(key, message, good));

  for (std::size_t i = 0; i < message.size(); ++i) {
    std::string changed = message;
    changed[i] ^= 0x01;
    EXPECT_FALSE(TrustedKeys::verify_signature(key, changed, good)) << "message byte " << i;
  }
  EXPECT_FALSE(TrustedKeys::verify_signature(key, message + " ", good));
  EXPECT_FALSE(TrustedKeys::verify_signature(key, message.substr(1), good));
  for (std::size_t i = 0; i < Signature::kSize; ++i) {
    Signature changed = good;
    changed.bytes[i] ^= 0x80;
    EXPECT_FALSE(TrustedKeys::verify_signature(key, message, changed)) << "signature byte " << i;
  }
  EXPECT_FALSE(TrustedKeys::verify_signature(key_of(SeedKey(4).public_key), message, good));
  EXPECT_FALSE(TrustedKeys::verify_signature(key, message, Signature{}));
}

TEST(TrustedKeys, RefusesNonCanonicalS) {
  // L, the order of the prime subgroup, little-endian.
  const Bytes order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::array<std::uint8_t, 64> wide{};
  std::copy(order.begin(), order.end(), wide.begin());
  Scalar reduced{};
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
  ASSERT_EQ(reduced, Scalar{});  // the constant is L

  const auto& v = kVectors[0];
  const auto key = key_of(from_hex(v.key));
  Signature signature = signature_of(v.signature);
  ASSERT_TRUE(TrustedKeys::verify_signature(key, std::string_view{}, signature));
  // S + L satisfies the same equation, since [L]B is the neutral point.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    carry += signature.bytes[32 + i] + order[i];
    signature.bytes[32 + i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(TrustedKeys::verify_signature(key, std::string_view{}, signature));
}

TEST(TrustedKeys, RefusesSmallOrderR) {
  const Scalar a = scalar_from(0x31);
  const Point a_point = times_base(a);
  const auto key = key_of(a_point);
  const std::string_view message = "catalog";

  // An honest signature made the same way verifies...
  const Scalar r = scalar_from(0x52);
  ASSERT_TRUE(
      TrustedKeys::verify_signature(key, message, raw_sign(times_base(r), r, a_point, a, message)));
  // ...and so would R = neutral point with S = k*a by the equation alone: [S]B = R + [k]A.
  EXPECT_FALSE(TrustedKeys::verify_signature(
      key, message, raw_sign(kSmallOrder[0], Scalar{}, a_point, a, message)));
  for (const auto& weak : kSmallOrder) {
    EXPECT_FALSE(
        TrustedKeys::verify_signature(key, message, raw_sign(weak, r, a_point, a, message)));
  }
}

TEST(TrustedKeys, VerifiesUnderMixedOrderKeysWithoutTheCofactor) {
  // A = aB + T, T of order 8. [S]B = R + [k]A holds exactly when [k]T is neutral, that is
  // when k is a multiple of 8: a valid signature by the cofactorless equation, and one that
  // only a cofactored verifier would accept.
  const Scalar a = scalar_from(0x17);
  Point a_point{};
  ASSERT_EQ(crypto_core_ed25519_add(a_point.data(), times_base(a).data(), kSmallOrder[4].data()),
            0);
  const auto key = decode(a_point);
  ASSERT_TRUE(key);
  const Scalar r = scalar_from(0x29);
  const Point r_point = times_base(r);

  bool saw_valid = false;
  bool saw_invalid = false;
  for (int i = 0; i < 64 && !(saw_valid && saw_invalid); ++i) {
    const std::string message = "message " + std::to_string(i);
    const bool multiple_of_8 = challenge(r_point, a_point, message)[0] % 8 == 0;
    EXPECT_EQ(
        TrustedKeys::verify_signature(*key, message, raw_sign(r_point, r, a_point, a, message)),
        multiple_of_8)
        << message;
    (multiple_of_8 ? saw_valid : saw_invalid) = true;
  }
  EXPECT_TRUE(saw_valid);
  EXPECT_TRUE(saw_invalid);
}

}  // namespace
}  // namespace proto
