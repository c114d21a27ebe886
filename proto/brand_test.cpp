/*
 * Checks the brand rules by damaging a valid brand and comparing the field that check_brand names
 * with the expected one. A table drives the first test: each row edits a fresh copy of the same
 * valid brand, so rows do not affect one another and may stand in any order. Many rows come in
 * pairs on both sides of a limit, such as 32 and 33 characters. The build keys are real Ed25519
 * public keys made by libsodium from fixed seeds, so each run sees the same ones. The second test
 * covers the error text and the key set that load_build_keys returns.
 */
#include "proto/brand.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <functional>

#include "proto/base64.h"

namespace proto {
namespace {

// The key pair follows from the seed alone, so the same byte gives the same text each time and
// different bytes give different keys. The secret half is made only because libsodium writes both.
std::string key_text(std::uint8_t seed_byte) {
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
  seed.fill(seed_byte);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return base64::encode(pk);
}

// This brand must pass every rule. If it broke one, check_brand would name that field in rows
// meant for a later field, and the rows that expect a pass would fail.
Brand valid_brand() {
  Brand b;
  b.name = "Ортег";
  b.folder = "Orteg";
  b.app_id = "net.orteg.launcher";
  b.catalog_urls = {"https://dl.example.net/catalog.signed.json"};
  b.update_urls = {"https://dl.example.net/launcher/latest.json"};
  b.build_keys = {key_text(1)};
  b.update_key = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWdu";
  b.telegram_bot = "orteg_bot";
  b.rules_url = "https://orteg.example.net/rules/";
  b.consent_url = "https://orteg.example.net/consent/";
  b.privacy_url = "https://orteg.example.net/privacy/";
  return b;
}

// `what` is printed when a row fails, and `change` edits the brand in place before it is checked.
struct Case {
  const char* what;
  std::function<void(Brand&)> change;
  std::optional<std::string_view> field;  // none: the brand passes
};

TEST(Brand, EachFieldHasItsRule) {
  // The rows that use these texts capture them by reference, so they are declared before the table
  // and live until the loop has run.
  const std::string k1 = key_text(1), k2 = key_text(2), k3 = key_text(3), k4 = key_text(4),
                    k5 = key_text(5);
  // The 32-byte encoding of the curve's neutral point: y = 1 in little-endian order, hence a 1
  // followed by 31 zero bytes. Its Base64 and its length are right, so only a check of the point
  // itself can refuse it.
  const std::string neutral = base64::encode(std::string("\x01") + std::string(31, '\0'));
  const Case cases[] = {
      {"valid", [](Brand&) {}, std::nullopt},
      {"empty name", [](Brand& b) { b.name = ""; }, "name"},
      {"32 Cyrillic",
       [](Brand& b) {
         // Each letter takes two bytes in UTF-8, so the name is 64 bytes long and passes only
         // because the limit counts characters.
         b.name.clear();
         for (int i = 0; i < 32; ++i) b.name += "Ж";
       },
       std::nullopt},
      {"33 Cyrillic",
       [](Brand& b) {
         b.name.clear();
         for (int i = 0; i < 33; ++i) b.name += "Ж";
       },
       "name"},
      {"name with line feed", [](Brand& b) { b.name = "Ор\nтег"; }, "name"},
      {"folder of 32", [](Brand& b) { b.folder = std::string(32, 'a'); }, std::nullopt},
      {"folder of 33", [](Brand& b) { b.folder = std::string(33, 'a'); }, "folder"},
      {"folder digit first", [](Brand& b) { b.folder = "1Orteg"; }, "folder"},
      {"folder underscore first", [](Brand& b) { b.folder = "_Orteg"; }, "folder"},
      {"folder with space", [](Brand& b) { b.folder = "Or teg"; }, "folder"},
      {"folder with dot", [](Brand& b) { b.folder = "Or.teg"; }, "folder"},
      {"folder non-ASCII", [](Brand& b) { b.folder = "Orteé"; }, "folder"},
      {"folder with - and _", [](Brand& b) { b.folder = "Or-t_eg9"; }, std::nullopt},
      {"folder a device name", [](Brand& b) { b.folder = "con"; }, "folder"},
      {"folder a device name in capitals", [](Brand& b) { b.folder = "NUL"; }, "folder"},
      {"folder a numbered device name", [](Brand& b) { b.folder = "Com7"; }, "folder"},
      {"folder lpt0", [](Brand& b) { b.folder = "lpt0"; }, "folder"},
      {"folder that only begins like a device", [](Brand& b) { b.folder = "Console"; },
       std::nullopt},
      {"folder com10", [](Brand& b) { b.folder = "com10"; }, std::nullopt},
      {"app_id of 2", [](Brand& b) { b.app_id = "a."; }, "app_id"},
      {"app_id without dot", [](Brand& b) { b.app_id = "orteg"; }, "app_id"},
      {"app_id upper", [](Brand& b) { b.app_id = "net.Orteg"; }, "app_id"},
      {"app_id underscore", [](Brand& b) { b.app_id = "net.or_teg"; }, "app_id"},
      {"app_id leading dot", [](Brand& b) { b.app_id = ".net.orteg"; }, "app_id"},
      {"app_id trailing dot", [](Brand& b) { b.app_id = "net.orteg."; }, "app_id"},
      {"app_id double dot", [](Brand& b) { b.app_id = "net..orteg"; }, "app_id"},
      {"app_id two pieces", [](Brand& b) { b.app_id = "ab.cd"; }, std::nullopt},
      {"app_id piece with -", [](Brand& b) { b.app_id = "-ab.cd"; }, std::nullopt},
      {"app_id of 65", [](Brand& b) { b.app_id = "a." + std::string(63, 'b'); }, "app_id"},
      {"no catalog", [](Brand& b) { b.catalog_urls.clear(); }, "catalog_urls"},
      {"9 catalogs", [](Brand& b) { b.catalog_urls.assign(9, b.catalog_urls[0]); }, "catalog_urls"},
      {"8 catalogs", [](Brand& b) { b.catalog_urls.assign(8, b.catalog_urls[0]); }, std::nullopt},
      {"bad catalog", [](Brand& b) { b.catalog_urls = {"ftp://x"}; }, "catalog_urls"},
      {"no update url", [](Brand& b) { b.update_urls.clear(); }, std::nullopt},
      {"9 update urls", [](Brand& b) { b.update_urls.assign(9, b.update_urls[0]); }, "update_urls"},
      {"local update url", [](Brand& b) { b.update_urls = {"http://127.0.0.1:8080/u"}; },
       std::nullopt},
      {"empty update key", [](Brand& b) { b.update_key = ""; }, std::nullopt},
      {"update key of 513", [](Brand& b) { b.update_key = std::string(513, 'k'); }, "update_key"},
      {"update key with line feed", [](Brand& b) { b.update_key = "a\nb"; }, "update_key"},
      {"bot of 4", [](Brand& b) { b.telegram_bot = "abot"; }, "telegram_bot"},
      {"bot digit first", [](Brand& b) { b.telegram_bot = "1_bot"; }, "telegram_bot"},
      {"bot underscore first", [](Brand& b) { b.telegram_bot = "_abot"; }, "telegram_bot"},
      {"bot with -", [](Brand& b) { b.telegram_bot = "or-bot"; }, "telegram_bot"},
      {"bot not ending in bot", [](Brand& b) { b.telegram_bot = "orteg_bo"; }, "telegram_bot"},
      {"bot 32 ending Bot", [](Brand& b) { b.telegram_bot = std::string(29, 'a') + "Bot"; },
       std::nullopt},
      {"bot 33", [](Brand& b) { b.telegram_bot = std::string(30, 'a') + "bot"; }, "telegram_bot"},
      {"rules on localhost", [](Brand& b) { b.rules_url = "http://localhost/x"; }, "rules_url"},
      {"consent on localhost", [](Brand& b) { b.consent_url = "http://localhost/x"; },
       "consent_url"},
      {"privacy not a url", [](Brand& b) { b.privacy_url = "https://"; }, "privacy_url"},
      {"no build key", [](Brand& b) { b.build_keys.clear(); }, "build_keys"},
      {"two equal keys",
       [&](Brand& b) {
         // Both texts decode, so the refusal comes from comparing the size of the set with that of
         // the list.
         b.build_keys = {k1, k1};
       },
       "build_keys"},
      {"four keys",
       [&](Brand& b) {
         b.build_keys = {k1, k2, k3, k4};
       },
       std::nullopt},
      {"five keys",
       [&](Brand& b) {
         // All five are valid and distinct, which leaves the upper limit of four as the only
         // reason to refuse.
         b.build_keys = {k1, k2, k3, k4, k5};
       },
       "build_keys"},
      {"neutral point",
       [&](Brand& b) {
         // The first key is good, so this shows that one bad entry refuses the whole list,
         // wherever it stands.
         b.build_keys = {k1, neutral};
       },
       "build_keys"},
      {"not Base64", [&](Brand& b) { b.build_keys = {"not a key"}; }, "build_keys"},
      {"bad name and keys",
       [](Brand& b) {
         // With two fields broken, the expected "name" pins the order of the checks: the name is
         // judged before the build keys.
         b.name = "";
         b.build_keys.clear();
       },
       "name"},
  };
  for (const Case& c : cases) {
    Brand brand = valid_brand();
    c.change(brand);
    const auto error = check_brand(brand);
    if (c.field) {
      // ASSERT ends the whole test here, because the next line would read an empty optional; later
      // rows then do not run. A mismatch under EXPECT lets the loop go on.
      ASSERT_TRUE(error) << c.what;
      EXPECT_EQ(error->field, *c.field) << c.what;
    } else {
      // The message is built only when the expectation fails, that is, when an error is present,
      // so error->text() never reads an empty optional.
      EXPECT_FALSE(error) << c.what << ": " << error->text();
    }
  }
}

TEST(Brand, ErrorTextAndKeys) {
  EXPECT_EQ(BrandFieldError{"telegram_bot"}.text(), "brand field breaks the rules: telegram_bot");
  Brand brand = valid_brand();
  brand.build_keys = {key_text(7), key_text(8)};
  auto keys = load_build_keys(brand);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 2u);
  // Looks up the second key by an id worked out afresh from its text, which shows that the set
  // holds more than the first entry.
  EXPECT_TRUE(keys->find_key(TrustedKeys::key_id(*TrustedKeys::decode_public_key(key_text(8)))));
  brand.build_keys.clear();
  // With no entries the loop is skipped and both sizes are 0, so it is the keys.empty() test that
  // refuses.
  EXPECT_EQ(load_build_keys(brand).error(), BrandFieldError{"build_keys"});
}

}  // namespace
}  // namespace proto
