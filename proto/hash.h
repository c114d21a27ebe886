// SHA-256 digests in their one accepted text form, content references, and the
// content-addressed paths under which the distribution serves objects and manifests.
//
// A `Sha256` always holds exactly 64 characters of "0123456789abcdef"; the only ways to
// make one are `Sha256::parse`, `Sha256::from_string` and `hash::sha256_hex` (the default
// value is the all-zero text, which satisfies the same rule).
//
// Content (`sha256_hex`, `Sha256Stream`, `check_file`) is hashed by the system's fastest
// digest (sha256_engine.h): OpenSSL's EVP interface here, which uses the CPU's SHA extensions
// where present, and BCrypt on Windows. Every call into it is checked, and a failure is a
// `HashError`, never a digest. OpenSSL is initialised here without reading a configuration
// file: the file OPENSSL_CONF names is chosen by whoever starts the program, and one that loads
// no provider leaves OpenSSL with no SHA-256 at all. (Another part of the program that
// initialises OpenSSL first with its configuration still makes the digests fail with a
// `HashError`, not give a wrong one.)
//
// `sha256`, the raw digest of small inputs (key ids, token fingerprints, names), is computed
// by libsodium, which cannot fail, so those callers need no error path.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace proto {

namespace json {
class Reader;
}

class Sha256 {
 public:
  static constexpr std::size_t kLength = 64;

  Sha256();

  // Present when `text` is exactly 64 bytes of lower-case hexadecimal digits.
  [[nodiscard]] static std::optional<Sha256> parse(std::string_view text);
  // The same rule on an owned text, which is consumed either way.
  [[nodiscard]] static std::optional<Sha256> from_string(std::string&& text);

  [[nodiscard]] std::string_view str() const { return {text_.data(), text_.size()}; }
  [[nodiscard]] std::string string() const { return std::string(str()); }

  friend bool operator==(const Sha256&, const Sha256&) = default;
  friend auto operator<=>(const Sha256&, const Sha256&) = default;

 private:
  std::array<char, kLength> text_;
};

// The error of a text that is not a `Sha256`.
struct BadHash {
  static constexpr std::string_view kText = "expected 64 lowercase hex digits";
  [[nodiscard]] std::string_view text() const { return kText; }
  friend bool operator==(const BadHash&, const BadHash&) = default;
};

// The error of a digest that could not be made: the crypto library failed.
struct HashError {
  static constexpr std::string_view kText = "SHA-256 is not available";
  [[nodiscard]] std::string_view text() const { return kText; }
  friend bool operator==(const HashError&, const HashError&) = default;
};

// A content reference: the digest and length of some bytes.
struct FileRef {
  Sha256 sha256;
  std::uint64_t size = 0;
  friend bool operator==(const FileRef&, const FileRef&) = default;
};

// A JSON string holding a digest text; anything else fails with the `BadHash` text.
void read_value(json::Reader& reader, Sha256& digest);
// An object with the members `sha256` and `size`, both required ("struct FileRef").
void read_value(json::Reader& reader, FileRef& ref);

namespace hash {

// Two lower-case hexadecimal digits per byte, high half first.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string to_hex(std::string_view bytes);

[[nodiscard]] std::expected<Sha256, HashError> sha256_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<Sha256, HashError> sha256_hex(std::string_view bytes);

// The raw 32-byte SHA-256 digest of a small input; never fails.
[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// True when `bytes` has the reference's size and digest; the size is compared first, so
// bytes of the wrong length are never hashed. False when the digest cannot be made: bytes
// are never accepted unhashed.
[[nodiscard]] bool check_file(const FileRef& ref, std::span<const std::uint8_t> bytes);
[[nodiscard]] bool check_file(const FileRef& ref, std::string_view bytes);

// "objects/{first two digits}/{digest}" and "manifests/{digest}.json".
[[nodiscard]] std::string object_path(const Sha256& digest);
[[nodiscard]] std::string manifest_path(const Sha256& digest);

// Incremental SHA-256 for data that arrives in pieces (files, downloads). A failure of the
// crypto library at any step is kept and reported by `finish`.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything given so far, or the error of a step that failed; the stream
  // starts over afterwards either way.
  [[nodiscard]] std::expected<Sha256, HashError> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace hash
}  // namespace proto
