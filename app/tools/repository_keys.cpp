// The keys whose secrets lie in this repository; see repository_keys.h.
#include "app/tools/repository_keys.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

#include "proto/base64.h"

namespace app::tools {
namespace {

// Matches a public key against known seeds, and unpacks the key from an update key's text. The
// first lookup compares the key with a short fixed table, then with keys derived on the spot from
// 256 one-byte patterns, and answers with a phrase a person can read. The second peels two layers
// of Base64 and returns nothing at the first part that does not fit. Neither keeps state between
// calls.
struct Listed {
  std::string_view key;  // Base64 of the public key
  std::string_view where;
};

// The public keys of the explicit seeds, each with where its seed lies.
constexpr Listed kListed[] = {
    {"7+bJ3ZgOJsq0n9Myk98L09355r/BP6VRcl4N70FRhpY=",
     "the stand-in network's development key, whose seed is in devnet/catalog.cpp"},
    {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
     "RFC 8032's test key 1, whose seed is in the RFC and in proto/keys_test.cpp"},
    {"PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=",
     "RFC 8032's test key 2, whose seed is in the RFC and in proto/keys_test.cpp"},
    {"/FHNjmIYoaONpH7QAjDwWAgW7RO6MwOsXeuRFUiQgCU=",
     "RFC 8032's test key 3, whose seed is in the RFC and in proto/keys_test.cpp"},
    {"7Bcrk61eVjv0kyxw4SRQNMNUZ+8u/U1k6/gZaDRn4r8=",
     "RFC 8032's test key SHA(abc), whose seed is in the RFC and in proto/keys_test.cpp"},
};

// The width of 4 counts the "0x", so a fill of 7 prints as 0x07.
constexpr std::string_view kEqualBytes =
    "a test key, made from a seed of 32 bytes {:#04x} as the tests in proto/ make theirs";

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::size_t kKeyIdSize = 8;

}  // namespace

std::optional<std::string> repository_secret(const Ed25519Key& key) {
  for (const Listed& listed : kListed) {
    Ed25519Key bytes{};
    if (proto::base64::decode_exact(listed.key, bytes) && bytes == key) {
      return std::string(listed.where);
    }
  }
  // The counter is wider than a byte on purpose: an 8-bit one would wrap from 0xff to 0 and the
  // loop would never end.
  for (unsigned fill = 0; fill <= 0xff; ++fill) {
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(static_cast<std::uint8_t>(fill));
    Ed25519Key derived{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_seed_keypair(derived.data(), secret.data(), seed.data());
    sodium_memzero(secret.data(), secret.size());
    if (derived == key) return fmt::format(kEqualBytes, fill);
  }
  return std::nullopt;
}

// The form that the update hook reads (UpdateKey::decode, app/update_hook.cpp): Base64 of
// "untrusted comment: …\n" and a line of Base64 holding "Ed", the 8-byte key id and the key.
std::optional<Ed25519Key> update_key_of(std::string_view text) {
  constexpr std::string_view kSpaces = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return std::nullopt;
  // One character that is not a space exists by now, so the search from the end finds one too.
  text = text.substr(first, text.find_last_not_of(kSpaces) - first + 1);
  const auto decoded = proto::base64::decode(text);
  if (!decoded) return std::nullopt;
  const std::string_view lines(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (!lines.starts_with(kUntrusted)) return std::nullopt;
  const std::size_t end = lines.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view second = lines.substr(end + 1);
  // The line feed must go first: with "\r\n" the carriage return is last only after that.
  if (second.ends_with('\n')) second.remove_suffix(1);
  if (second.ends_with('\r')) second.remove_suffix(1);
  const auto blob = proto::base64::decode(second);
  // The blob must be 2 + 8 + 32 = 42 bytes, which is 56 characters of Base64. Checking the size
  // first keeps the comparison here and the copy below within it.
  if (!blob || blob->size() != kKeyAlgorithm.size() + kKeyIdSize + Ed25519Key{}.size() ||
      !std::equal(kKeyAlgorithm.begin(), kKeyAlgorithm.end(), blob->begin())) {
    return std::nullopt;
  }
  Ed25519Key key{};
  std::copy_n(blob->begin() + static_cast<std::ptrdiff_t>(kKeyAlgorithm.size() + kKeyIdSize),
              key.size(), key.begin());
  return key;
}

}  // namespace app::tools
