// The release signer; see release_signer.h.
#include "proto/testing/release_signer.h"

#include <fmt/format.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>

namespace proto::testing {
namespace {

// A view in the type libsodium takes, without a copy; the text must outlive the use of the
// pointer.
const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The size is passed explicitly, so zero bytes inside a key or signature are kept. The view points
// into `bytes` and is good only while that array lives.
std::string_view text_of(const auto& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // minisign shows the id as a little-endian number in upper-case hex.
  std::string text;
  // Runs from the last byte to the first, so an id stored as 01 02 03 04 05 06 07 08 reads
  // "0807060504030201". Two digits per byte keep leading zeros, giving 16 digits in every case.
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

}  // namespace

std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating zero: 3 bytes need 5 places and leave 4 characters,
  // and empty input needs 1 and leaves none.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes_of(bytes), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

ReleaseSigner::ReleaseSigner() {
  // Without a working random source the stand-in cannot do its job at all.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(public_.data(), secret_.data());
  // The id is drawn separately and is not derived from the key. It is stored in the public key and
  // in each signature blob, which is how the two are matched.
  randombytes_buf(id_.data(), id_.size());
}

ReleaseSigner::~ReleaseSigner() { sodium_memzero(secret_.data(), secret_.size()); }

std::string ReleaseSigner::public_key_text() const {
  // The blob is 2 + 8 + 32 = 42 bytes, which makes 56 Base64 characters without padding. The tag
  // here stays "Ed" whichever form the signatures use.
  std::string blob = "Ed";
  blob += text_of(id_);
  blob += text_of(public_);
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_text(id_),
                     base64(blob));
}

// Base64 is applied twice: the key blob is already encoded inside the text, and the whole text,
// comment line and line feeds included, is encoded again.
std::string ReleaseSigner::update_key() const { return base64(public_key_text()); }

std::string ReleaseSigner::signature_text(std::string_view file, std::string_view trusted_comment,
                                          Form form) const {
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  if (form == Form::Prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    // The null key of length 0 selects the unkeyed hash, here at its largest size of 64 bytes.
    crypto_generichash(digest.data(), digest.size(), bytes_of(file), file.size(), nullptr, 0);
    // The digest is signed as an ordinary message with plain Ed25519, not with the separate
    // Ed25519ph variant.
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_.data());
  } else {
    crypto_sign_detached(signature.data(), nullptr, bytes_of(file), file.size(), secret_.data());
  }
  // The tag must agree with the branch taken above, because it tells a verifier whether to hash
  // the file first. With the id and signature the blob is 74 bytes, or 100 Base64 characters.
  std::string blob = form == Form::Prehashed ? "ED" : "Ed";
  blob += text_of(id_);
  blob += text_of(signature);

  // The second signature covers the 64 raw signature bytes followed by the comment text, without
  // the "trusted comment: " label or the line feed. This ties the comment to this one signature,
  // so neither can be exchanged alone.
  std::string signed_comment(text_of(signature));
  signed_comment += trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, bytes_of(signed_comment), signed_comment.size(),
                       secret_.data());
  // The format is read line by line, so a line feed inside `trusted_comment` would break the
  // four-line layout.
  return fmt::format(
      "untrusted comment: signature from the devnet signer\n{}\ntrusted comment: "
      "{}\n{}\n",
      base64(blob), trusted_comment, base64(text_of(global)));
}

std::string ReleaseSigner::sign_release(std::string_view package, std::string_view version,
                                        std::string_view target) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The package signature covers only the package bytes; version and target are bound through the
  // trusted comment and its second signature. The time makes the result differ from one second to
  // the next, even for equal arguments.
  return base64(signature_text(
      package,
      fmt::format("timestamp:{}\tfile:package\tversion:{}\ttarget:{}", now, version, target)));
}

}  // namespace proto::testing
