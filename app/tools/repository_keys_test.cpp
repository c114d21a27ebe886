#include "app/tools/repository_keys.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "devnet/catalog.h"
#include "proto/base64.h"
#include "proto/testing/catalog_signer.h"
#include "proto/testing/release_signer.h"

namespace app::tools {
namespace {

class RepositoryKeys : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

Ed25519Key key_of(std::string_view base64) {
  Ed25519Key key{};
  EXPECT_TRUE(proto::base64::decode_exact(base64, key)) << base64;
  return key;
}

Ed25519Key key_of_seed(const std::array<std::uint8_t, 32>& seed) {
  Ed25519Key key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_seed_keypair(key.data(), secret.data(), seed.data());
  return key;
}

std::array<std::uint8_t, 32> from_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> bytes{};
  EXPECT_EQ(
      sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, nullptr, nullptr),
      0);
  return bytes;
}

// The list holds the key the stand-in network signs with, as devnet makes it from its seed.
TEST_F(RepositoryKeys, HoldTheDevelopmentKey) {
  const auto where =
      repository_secret(key_of(devnet::catalog::development_key().public_key_text()));
  ASSERT_TRUE(where.has_value());
  EXPECT_NE(where->find("devnet/catalog.cpp"), std::string::npos) << *where;
}

// Every key the tests name by a number, and any other seed of 32 equal bytes.
TEST_F(RepositoryKeys, HoldEveryKeyOfEqualBytes) {
  for (unsigned n = 0; n <= 0xff; ++n) {
    const proto::testing::CatalogSigner signer(
        proto::testing::test_seed(static_cast<std::uint8_t>(n)));
    const auto where = repository_secret(key_of(signer.public_key_text()));
    ASSERT_TRUE(where.has_value()) << n;
    EXPECT_NE(where->find("32 bytes"), std::string::npos) << *where;
  }
}

// The seeds of RFC 8032's vectors, which proto/keys_test.cpp signs with.
TEST_F(RepositoryKeys, HoldTheKeysOfTheRfcVectors) {
  for (const std::string_view seed :
       {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
        "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
        "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
        "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42"}) {
    const auto where = repository_secret(key_of_seed(from_hex(seed)));
    ASSERT_TRUE(where.has_value()) << seed;
    EXPECT_NE(where->find("RFC 8032"), std::string::npos) << *where;
  }
}

// A key made here and now lies nowhere in the repository; nor does one a byte away from a listed
// one.
TEST_F(RepositoryKeys, KnowNoOtherKey) {
  Ed25519Key fresh{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_keypair(fresh.data(), secret.data());
  EXPECT_EQ(repository_secret(fresh), std::nullopt);
  Ed25519Key near = key_of(devnet::catalog::development_key().public_key_text());
  near[31] ^= 1;
  EXPECT_EQ(repository_secret(near), std::nullopt);
}

// The update key's Ed25519 key, as the update hook reads it: the minisign public key's text in
// Base64, with or without white space around it and a line end after its last line.
TEST_F(RepositoryKeys, ReadTheKeyOfAnUpdateKey) {
  const proto::testing::ReleaseSigner signer;
  const auto key = update_key_of(signer.update_key());
  ASSERT_TRUE(key.has_value());
  const std::string text = signer.public_key_text();
  const std::string blob = text.substr(text.find('\n') + 1, 56);
  const auto bytes = proto::base64::decode(blob);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(std::equal(key->begin(), key->end(), bytes->begin() + 10));
  EXPECT_EQ(update_key_of(" \n" + signer.update_key() + "\n"), key);

  const std::string crlf = text.substr(0, text.find('\n')) + "\r\n" + blob + "\r\n";
  EXPECT_EQ(update_key_of(proto::testing::base64(crlf)), key);

  for (const std::string& broken :
       {std::string(), std::string("not Base64"), proto::testing::base64("untrusted comment: x\n"),
        proto::testing::base64(blob + "\n"),
        proto::testing::base64("untrusted comment: x\n" + blob.substr(4) + "\n")}) {
    EXPECT_EQ(update_key_of(broken), std::nullopt) << broken;
  }
}

}  // namespace
}  // namespace app::tools
