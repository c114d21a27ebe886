// Verification of one catalog copy; see catalog.h.
//
// The order is part of the contract: the size is tested before any byte is read as JSON, only
// the envelope and the Base64 text are handled until a signature by a trusted key has verified
// over the exact decoded payload bytes, and only then is the payload read as JSON. Each
// signature entry is verified at most once, in entry order.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <type_traits>

#include "proto/base64.h"
#include "proto/catalog.h"
#include "proto/json.h"

namespace proto {
namespace {

// The sentence of each refusal.
constexpr std::string_view kTooLargeText = "catalog is larger than the limit";
constexpr std::string_view kMalformedText = "catalog envelope is malformed";
constexpr std::string_view kNoValidSignatureText = "no valid signature by a trusted key";
constexpr std::string_view kDoesNotParseText = "catalog payload does not parse: {}";
constexpr std::string_view kUnknownFormatText = "unknown catalog format {}";
constexpr std::string_view kBreaksRulesText = "catalog field breaks the rules: {}";

// The only payload format this launcher reads.
constexpr std::uint32_t kFormat = 1;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::unexpected<CatalogError> refuse(CatalogError::Kind kind) {
  return std::unexpected(CatalogError{std::move(kind)});
}

// The trusted signers of `payload` among `sigs`, each once, in order of first valid entry.
std::vector<KeyId> verified_signers(const std::vector<CatalogSig>& sigs,
                                    std::span<const std::uint8_t> payload,
                                    const TrustedKeys& keys) {
  std::vector<KeyId> signers;
  for (const CatalogSig& entry : sigs) {
    const auto id = TrustedKeys::parse_key_id(entry.key);
    if (!id) continue;
    const auto key = keys.find_key(*id);
    if (!key) continue;
    const auto signature = TrustedKeys::decode_signature(entry.sig);
    if (!signature) continue;
    if (!TrustedKeys::verify_signature(*key, payload, *signature)) continue;
    if (std::find(signers.begin(), signers.end(), *id) == signers.end()) signers.push_back(*id);
  }
  return signers;
}

}  // namespace

std::string CatalogError::text() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, TooLarge>) {
          return std::string(kTooLargeText);
        } else if constexpr (std::is_same_v<K, Malformed>) {
          return std::string(kMalformedText);
        } else if constexpr (std::is_same_v<K, NoValidSignature>) {
          return std::string(kNoValidSignatureText);
        } else if constexpr (std::is_same_v<K, DoesNotParse>) {
          return fmt::format(kDoesNotParseText, k.message);
        } else if constexpr (std::is_same_v<K, UnknownFormat>) {
          return fmt::format(kUnknownFormatText, k.format);
        } else {
          static_assert(std::is_same_v<K, BreaksRules>);
          return fmt::format(kBreaksRulesText, k.path);
        }
      },
      kind);
}

namespace catalog {

std::optional<std::vector<std::uint8_t>> decode_payload(std::string_view text) {
  static constexpr std::uint8_t kNone = 0xff;
  static constexpr auto kValues = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(kNone);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return values;
  }();
  const auto value = [&](std::size_t at) { return kValues[static_cast<unsigned char>(text[at])]; };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  if (text.empty()) return bytes;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  bytes.reserve(text.size() / 4 * 3);
  const std::size_t last = text.size() - 4;  // the last group, which may be padded
  for (std::size_t at = 0; at < last; at += 4) {
    const std::uint8_t a = value(at), b = value(at + 1), c = value(at + 2), d = value(at + 3);
    if (a == kNone || b == kNone || c == kNone || d == kNone) return std::nullopt;
    const std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                                (std::uint32_t{c} << 6) | std::uint32_t{d};
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    bytes.push_back(static_cast<std::uint8_t>(group));
  }
  const std::uint8_t a = value(last), b = value(last + 1);
  const std::uint8_t c = padding == 2 ? 0 : value(last + 2);
  const std::uint8_t d = padding >= 1 ? 0 : value(last + 3);
  if (a == kNone || b == kNone || c == kNone || d == kNone) return std::nullopt;
  const std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                              (std::uint32_t{c} << 6) | std::uint32_t{d};
  // The bits the padding leaves over must be zero: otherwise two texts would give one payload.
  if (padding == 2 && (b & 0x0f) != 0) return std::nullopt;
  if (padding == 1 && (c & 0x03) != 0) return std::nullopt;
  bytes.push_back(static_cast<std::uint8_t>(group >> 16));
  if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
  if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
  return bytes;
}

std::expected<VerifiedCatalog, CatalogError> verify_catalog(std::string_view file,
                                                            const TrustedKeys& keys) {
  if (file.size() > kMaxFileSize) return refuse(CatalogError::TooLarge{});

  auto envelope = json::decode<SignedCatalog>(file);
  if (!envelope || envelope->sigs.size() > kMaxSignatures) {
    return refuse(CatalogError::Malformed{});
  }
  auto payload = decode_payload(envelope->payload);
  if (!payload) return refuse(CatalogError::Malformed{});

  std::vector<KeyId> signers = verified_signers(envelope->sigs, *payload, keys);
  if (signers.empty()) return refuse(CatalogError::NoValidSignature{});

  // From here on the payload is known to come from a trusted key.
  const std::string_view text = as_text(*payload);
  // The whole payload is read at once and its format looked at after, rather than read twice;
  // only a payload that does not read is probed for its format alone, so that a catalog of
  // another format is told as such, however its other members are shaped.
  auto catalog = json::decode<Catalog>(text);
  if (!catalog) {
    const auto head = json::decode<Head>(text);
    if (!head) return refuse(CatalogError::DoesNotParse{head.error().message});
    if (head->format != kFormat) {
      return refuse(CatalogError::UnknownFormat{head->format, probe_sequence(text)});
    }
    return refuse(CatalogError::DoesNotParse{catalog.error().message});
  }
  if (catalog->format != kFormat) {
    return refuse(CatalogError::UnknownFormat{catalog->format, probe_sequence(text)});
  }
  if (auto rules = check_catalog_rules(*catalog); !rules) return std::unexpected(rules.error());

  return VerifiedCatalog{std::move(*catalog), std::move(*payload), std::move(signers)};
}

}  // namespace catalog
}  // namespace proto
