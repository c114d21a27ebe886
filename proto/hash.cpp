// SHA-256 digests and content paths; see hash.h.
#include "proto/hash.h"

#include "proto/json.h"
#include "proto/sha256_engine.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace proto {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Without a branch per character: a digest's characters are random, so a test that branches on
// digit or letter is mispredicted at every other one, which made this the largest part of
// reading a manifest of 20 000 files.
bool is_lower_hex(std::string_view text) {
  if (text.size() != Sha256::kLength) return false;
  bool hex = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The cast back to unsigned char wraps what lies below '0', so one comparison tests both ends:
    // '/' gives 255, not -1, which would pass as less than 10.
    const bool digit = static_cast<unsigned char>(byte - '0') < 10;
    const bool letter = static_cast<unsigned char>(byte - 'a') < 6;
    hex &= digit | letter;
  }
  return hex;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using hash::engine::Digest;

// The parse cannot fail: 32 bytes give 64 lower-case digits.
Sha256 hex_digest(const Digest& digest) { return *Sha256::parse(hash::to_hex(digest)); }

}  // namespace

Sha256::Sha256() { text_.fill('0'); }

std::optional<Sha256> Sha256::parse(std::string_view text) {
  if (!is_lower_hex(text)) return std::nullopt;
  Sha256 digest;
  // is_lower_hex has already required exactly kLength characters, so the copy stays inside both
  // buffers.
  std::memcpy(digest.text_.data(), text.data(), kLength);
  return digest;
}

std::optional<Sha256> Sha256::from_string(std::string&& text) {
  // Moving into a local takes the caller's text even when parse refuses it; parse itself only
  // copies.
  std::string owned = std::move(text);
  return parse(owned);
}

void read_value(json::Reader& reader, Sha256& digest) {
  reader.read_converted(
      digest, [](std::string_view text) { return Sha256::parse(text); },
      BadHash::kText);
}

void read_value(json::Reader& reader, FileRef& ref) {
  reader.read_record("struct FileRef", json::Form::kObject, json::required("sha256", ref.sha256),
                     json::required("size", ref.size));
}

namespace hash {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high half comes first, so 0x1f becomes '1' then 'f'.
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string to_hex(std::string_view bytes) { return to_hex(as_bytes(bytes)); }

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  Digest digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return digest;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

std::expected<Sha256, HashError> sha256_hex(std::span<const std::uint8_t> bytes) {
  Digest digest{};
  // The result is tested before the conversion, since a digest left at zeros would still make a
  // valid Sha256.
  if (!engine::digest(bytes, digest)) return std::unexpected(HashError{});
  return hex_digest(digest);
}

std::expected<Sha256, HashError> sha256_hex(std::string_view bytes) {
  return sha256_hex(as_bytes(bytes));
}

bool check_file(const FileRef& ref, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != ref.size) return false;
  const auto digest = sha256_hex(bytes);
  // A failed digest stops at the first operand, before it is dereferenced.
  return digest && *digest == ref.sha256;
}

bool check_file(const FileRef& ref, std::string_view bytes) {
  return check_file(ref, as_bytes(bytes));
}

std::string object_path(const Sha256& digest) {
  std::string path = "objects/";
  // The folder's two digits are repeated in the file name: a digest starting "ab" gives
  // "objects/ab/ab...".
  path.append(digest.str().substr(0, 2));
  path.push_back('/');
  path.append(digest.str());
  return path;
}

std::string manifest_path(const Sha256& digest) {
  std::string path = "manifests/";
  path.append(digest.str());
  path.append(".json");
  return path;
}

// The engine's state and whether it can still be relied on. `state` must stay declared before
// `good`, whose initial value reads it.
struct Sha256Stream::Context {
  engine::StatePtr state = engine::start();
  bool good = state != nullptr;  // every step so far succeeded

  // Clears an earlier failure if the restart succeeds; without a state the stream stays failed for
  // good.
  void start() { good = state != nullptr && engine::restart(*state); }
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {}
// Defaulted here, where Context is complete, because unique_ptr needs the full type to delete it.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  // A moved-from stream has no context and ignores the bytes. After a failed step later pieces are
  // skipped, so the failure lasts until `finish` reports it.
  if (context_ && context_->good) {
    context_->good = engine::update(*context_->state, bytes);
  }
}

void Sha256Stream::update(std::string_view bytes) { update(as_bytes(bytes)); }

std::expected<Sha256, HashError> Sha256Stream::finish() {
  if (!context_) return std::unexpected(HashError{});
  Digest digest{};
  // The outcome is kept in `made` before the restart below overwrites `good`; otherwise a failed
  // stream could be reported as a digest of zeros.
  const bool made = context_->good && engine::finish(*context_->state, digest);
  context_->start();
  if (!made) return std::unexpected(HashError{});
  return hex_digest(digest);
}

}  // namespace hash
}  // namespace proto
