// The shell's update hook; see update_hook.h.
#include "app/update_hook.h"

#include <fmt/format.h>
#include <sodium.h>

#include <map>
#include <span>
#include <vector>

#include "proto/base64.h"
#include "proto/json.h"

namespace app {
namespace {

// --- texts ----------------------------------------------------------------------------------

constexpr std::string_view kNotNewer = "the version is not newer than this one";
constexpr std::string_view kNoUrl = "the `url` field was not set on the updater response";
constexpr std::string_view kNoSignature =
    "the `signature` field was not set on the updater response";
// The braces are filled in by fmt::format with the target asked for. The text has to stay
// constexpr, because fmt checks a format string while compiling; the two texts with braces further
// down follow the same rule.
constexpr std::string_view kNoPlatform =
    "the platform `{}` was not found on the response `platforms` object";
constexpr std::string_view kBadVersion =
    "invalid value for `version`: expected a version of three numbers separated by dots";
constexpr std::string_view kBadDate =
    "invalid value for `pub_date`: expected an RFC 3339 date and time, such as "
    "2024-05-01T12:00:00Z";
constexpr std::string_view kNoSodium = "libsodium could not be started";
constexpr std::string_view kKeyNotBase64 = "the update key is not Base64 text";
constexpr std::string_view kKeyShape = "the update key is not a public key of the minisign format";
constexpr std::string_view kSigNotBase64 = "the signature is not Base64 text";
constexpr std::string_view kSigNoComment = "the signature has no untrusted comment line";
constexpr std::string_view kSigShape =
    "the signature line is not a signature of the minisign format";
constexpr std::string_view kSigNoTrusted = "the signature has no trusted comment line";
constexpr std::string_view kSigNoGlobal = "the signature has no global signature line";
constexpr std::string_view kSigGlobalShape = "the global signature line is not a signature";
constexpr std::string_view kSigExtra = "the signature has lines after its global signature";
constexpr std::string_view kSigLegacy =
    "the signature is of the legacy form, which signs the whole package; only prehashed "
    "signatures are taken";
constexpr std::string_view kSigAlgorithm = "the signature is of an unknown algorithm";
constexpr std::string_view kSigOtherKey = "the signature was made with another key";
constexpr std::string_view kSigFails = "the signature does not hold for the package";
constexpr std::string_view kSigGlobalFails = "the signature of the trusted comment does not hold";
constexpr std::string_view kSigNoVersion = "the trusted comment does not name the version {}";
constexpr std::string_view kSigNoTarget = "the trusted comment does not name the target {}";

// This prefix and the next include the space after the colon, so a line without that space does
// not count as the comment line looked for.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::string_view kVersionItem = "version:";
constexpr std::string_view kTargetItem = "target:";
// These two letters open the key's bytes, and they also mark a legacy signature. decode therefore
// requires them, while check_signature refuses them.
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashed = "ED";
constexpr std::string_view kSpaces = " \t\n\r\f\v";

constexpr std::size_t kIdSize = 8;
constexpr std::size_t kAlgorithmSize = 2;
// Two letters, eight bytes of id and the 32-byte key make 42 bytes; with a 64-byte signature in
// place of the key, the next line gives 74. Checking these exact sizes is what keeps the fixed
// offsets used later within the decoded bytes.
constexpr std::size_t kKeyBlob = kAlgorithmSize + kIdSize + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBlob = kAlgorithmSize + kIdSize + crypto_sign_BYTES;
constexpr std::size_t kDigestSize = crypto_generichash_BYTES_MAX;  // BLAKE2b-512

// --- the release answer ---------------------------------------------------------------------

struct PlatformEntry {
  std::string url;
  std::string signature;
};

// Both members are required in an entry, so a matching entry never reaches find_update without its
// url or signature. The top-level form has to check for them itself.
void read_value(proto::json::Reader& r, PlatformEntry& v) {
  using proto::json::required;
  r.read_record("struct RemoteReleaseInner", proto::json::Form::kObject, required("url", v.url),
                required("signature", v.signature));
}

struct RemoteRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::string> name;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// Only `version` is required while decoding. Whether `url` and `signature` are needed depends on
// `platforms`, so find_update decides that afterwards.
void read_value(proto::json::Reader& r, RemoteRelease& v) {
  using proto::json::optional;
  using proto::json::required;
  r.read_record("struct RemoteRelease", proto::json::Form::kObject, required("version", v.version),
                optional("notes", v.notes), optional("pub_date", v.pub_date),
                optional("name", v.name), optional("platforms", v.platforms),
                optional("url", v.url), optional("signature", v.signature));
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", every field in its range.
bool is_rfc3339(std::string_view text) {
  // Both lambdas below share this position: each reads at it and moves it on, so the calls have to
  // follow the order of the text.
  std::size_t at = 0;
  const auto number = [&](std::size_t digits, unsigned low,
                          unsigned high) -> std::optional<unsigned> {
    // The length is checked before any character is read, so a text that ends early is refused,
    // not read past its end.
    if (text.size() < at + digits) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    at += digits;
    if (value < low || value > high) return std::nullopt;
    return value;
  };
  // The position moves only on a match. A failed take can thus be followed by another try at the
  // same character, as happens below with the dot, the Z and the sign.
  const auto take = [&](std::string_view choices) {
    if (at >= text.size() || choices.find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  const auto year = number(4, 0, 9999);
  if (!year || !take("-")) return false;
  const auto month = number(2, 1, 12);
  if (!month || !take("-")) return false;
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The index relies on the month having passed its range of 1 to 12. February 2024 gives 28 + 1 =
  // 29 days, and so does 2000, while 1900 divides by 100 but not by 400 and keeps 28.
  const unsigned days = kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
  if (!number(2, 1, days) || !take("Tt")) return false;
  // What is tested is whether a number came back, not its value, so 00:00:00 passes. Hour 24 and
  // second 60 are out of range.
  if (!number(2, 0, 23) || !take(":") || !number(2, 0, 59) || !take(":") || !number(2, 0, 59)) {
    return false;
  }
  if (take(".")) {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A dot needs at least one digit after it, while more digits are taken without limit, since
    // they are never turned into a number.
    if (at == start) return false;
  }
  // Nothing may follow the zone: with one more space after the Z, the position is one short of the
  // size and the text is refused.
  if (take("Zz")) return at == text.size();
  if (!take("+-") || !number(2, 0, 23) || !take(":") || !number(2, 0, 59)) return false;
  return at == text.size();
}

// The release the answer describes for `target`; none when it is not newer than `current`.
std::expected<std::optional<UpdateDescription>, std::string> find_update(
    std::string_view answer, const proto::Version& current, std::string_view target) {
  auto release = proto::json::decode<RemoteRelease>(answer);
  if (!release) return std::unexpected(std::move(release.error().message));
  // The version and the date are checked before the comparison, so an answer with a malformed date
  // is an error even when its release is old.
  const auto version = proto::catalog::parse_version(release->version);
  if (!version) return std::unexpected(std::string(kBadVersion));
  if (release->pub_date && !is_rfc3339(*release->pub_date)) {
    return std::unexpected(std::string(kBadDate));
  }
  // This comes before the search for the target, so an old release without an entry for it is
  // nothing newer, not an error.
  if (*version <= current) return std::nullopt;

  // The version moves on as text, not as the parsed numbers, because check_signature later
  // compares the trusted comment with it character by character.
  UpdateDescription update{.version = std::move(release->version),
                           .notes = release->notes.value_or(""),
                           .pub_date = std::move(release->pub_date)};
  // Once `platforms` is there, it alone decides: a target missing from it is an error, and a
  // top-level `url` or `signature` is not used instead.
  if (release->platforms) {
    const auto entry = release->platforms->find(std::string(target));
    if (entry == release->platforms->end()) {
      return std::unexpected(fmt::format(kNoPlatform, target));
    }
    update.url = std::move(entry->second.url);
    update.signature = std::move(entry->second.signature);
    return update;
  }
  if (!release->url) return std::unexpected(std::string(kNoUrl));
  if (!release->signature) return std::unexpected(std::string(kNoSignature));
  update.url = std::move(*release->url);
  update.signature = std::move(*release->signature);
  return update;
}

// --- signatures -----------------------------------------------------------------------------

std::string_view trimmed(std::string_view text) {
  // When this search finds a character, the one for the last cannot fail. For " ab " the first is
  // at 1 and the last at 2, so 2 - 1 + 1 = 2 characters remain.
  const auto first = text.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpaces) - first + 1);
}

// Strict Base64 (padding required, nothing ignored, nothing after the end), by the protocol's
// one decoder.
std::optional<std::string> from_base64(std::string_view text) {
  const auto bytes = proto::base64::decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The lines of a text; one line end after the last line is allowed, and a carriage return
// before a line feed belongs to the line end.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text`, so the caller has to keep the decoded string alive for as
  // long as it uses them. For "a\r\nb\n" the result is "a" and "b", and an empty text has no
  // lines. An empty line between others still counts, which matters to the callers' exact line
  // counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Whether the trusted comment holds the item `name` (with its colon) with exactly `value`.
bool names(std::string_view comment, std::string_view name, std::string_view value) {
  // Each item is cut at the next tab or space; two separators in a row only make an empty item,
  // which matches no name. The whole rest of an item has to equal `value`: "version:0.3.33" leaves
  // "0.3.33", which is not "0.3.3". The same item given twice agrees with itself and still names
  // the value.
  bool named = false;
  while (!comment.empty()) {
    const auto end = comment.find_first_of(" \t");
    const std::string_view item = comment.substr(0, end);
    if (item.starts_with(name)) {
      // Two items of the name that disagree name nothing.
      if (item.substr(name.size()) != value) return false;
      named = true;
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return named;
}

std::unexpected<std::string> refused(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool sodium_ready() {
  // sodium_init returns 0 on the first start, 1 when the library already runs and -1 on failure,
  // so both good results count. The static makes this happen once, even with several threads, and
  // a failure is remembered too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

// Two layers of Base64 are undone: the outer one gives two lines, and the second line gives 42
// bytes, with the letters at 0, the id at 2 and the key at 10. Only the outer text is trimmed.
std::expected<UpdateKey, std::string> UpdateKey::decode(std::string_view text) {
  if (!sodium_ready()) return refused(kNoSodium);
  const auto decoded = from_base64(trimmed(text));
  if (!decoded) return refused(kKeyNotBase64);
  const auto lines = lines_of(*decoded);
  // An empty text is valid Base64 of nothing and gives no lines, so it is refused here for its
  // shape. The count is tested first because lines[0] needs a line to exist.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return refused(kKeyShape);
  const auto blob = from_base64(lines[1]);
  if (!blob || blob->size() != kKeyBlob || !blob->starts_with(kKeyAlgorithm)) {
    return refused(kKeyShape);
  }
  UpdateKey key;
  std::copy_n(bytes_of(*blob) + kAlgorithmSize, kIdSize, key.id.begin());
  std::copy_n(bytes_of(*blob) + kAlgorithmSize + kIdSize, key.key.size(), key.key.begin());
  return key;
}

namespace updater {

// The checks run from the outside in: the shape of the text, the algorithm, the key id, the
// package's signature, the trusted comment's signature, and only then the items of that comment.
// Its items thus count only once the key is known to have signed them. Unlike the key's text,
// `signature` is not trimmed.
std::expected<void, std::string> check_signature(const UpdateKey& key, std::string_view signature,
                                                 std::string_view package,
                                                 const SignedFor& signed_for) {
  if (!sodium_ready()) return refused(kNoSodium);
  const auto text = from_base64(signature);
  if (!text) return refused(kSigNotBase64);
  const auto lines = lines_of(*text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return refused(kSigNoComment);
  const auto blob = from_base64(lines[1]);
  if (!blob || blob->size() != kSignatureBlob) return refused(kSigShape);
  if (lines.size() < 3 || !lines[2].starts_with(kTrusted)) return refused(kSigNoTrusted);
  if (lines.size() < 4) return refused(kSigNoGlobal);
  if (lines.size() > 4) return refused(kSigExtra);
  const auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return refused(kSigGlobalShape);

  const std::string_view algorithm = std::string_view(*blob).substr(0, kAlgorithmSize);
  if (algorithm == kKeyAlgorithm) return refused(kSigLegacy);
  if (algorithm != kPrehashed) return refused(kSigAlgorithm);
  // The id only tells which key a signature claims to come from, which allows a clearer text than
  // a failed check. The signatures themselves are still checked below.
  if (!std::equal(key.id.begin(), key.id.end(), bytes_of(*blob) + kAlgorithmSize)) {
    return refused(kSigOtherKey);
  }
  const unsigned char* package_signature = bytes_of(*blob) + kAlgorithmSize + kIdSize;

  std::array<unsigned char, kDigestSize> digest{};
  // The null key of length 0 asks for a plain, unkeyed hash. The signature is made over these 64
  // bytes, not over the package itself.
  crypto_generichash(digest.data(), digest.size(), bytes_of(package), package.size(), nullptr, 0);
  if (crypto_sign_verify_detached(package_signature, digest.data(), digest.size(),
                                  key.key.data()) != 0) {
    return refused(kSigFails);
  }

  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The signed message is the 64 raw bytes of the first signature and then the comment without its
  // prefix or line end; "version:0.3.3" would make 64 + 13 = 77 bytes. This ties the comment to
  // one package signature, so a comment taken from another release does not hold.
  std::string signed_comment(reinterpret_cast<const char*>(package_signature), crypto_sign_BYTES);
  signed_comment += comment;
  if (crypto_sign_verify_detached(bytes_of(*global), bytes_of(signed_comment),
                                  signed_comment.size(), key.key.data()) != 0) {
    return refused(kSigGlobalFails);
  }
  if (signed_for.version && !names(comment, kVersionItem, *signed_for.version)) {
    return std::unexpected(fmt::format(kSigNoVersion, *signed_for.version));
  }
  if (!names(comment, kTargetItem, signed_for.target)) {
    return std::unexpected(fmt::format(kSigNoTarget, signed_for.target));
  }
  return {};
}

}  // namespace updater

namespace main {

// The result of find_update has two layers, an error or perhaps a release. Here nothing newer
// becomes an error as well, since the callers need a release to go on with, whereas check reports
// it as a success without a value.
std::expected<UpdateDescription, std::string> update_for_version(std::string_view answer,
                                                                 const proto::Version& current,
                                                                 std::string_view target) {
  auto found = find_update(answer, current, target);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return refused(kNotNewer);
  return std::move(**found);
}

}  // namespace main

std::expected<std::shared_ptr<AppUpdateHook>, std::string> AppUpdateHook::make(Parts parts) {
  auto key = UpdateKey::decode(parts.settings.public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  // The key text is not kept: it is decoded once, and the view may not outlive this call.
  parts.settings.public_key = {};
  // After this line the pointer is set for the hook's whole life, and install uses it without a
  // test. The hook does not own the installer, so one passed in has to outlive it.
  if (parts.installer == nullptr) parts.installer = &desktop::installer::system();
  // The constructor is private, which std::make_shared could not call, hence the plain new.
  return std::shared_ptr<AppUpdateHook>(new AppUpdateHook(std::move(parts), *key));
}

std::expected<std::optional<front::ReleaseInfo>, std::string> AppUpdateHook::check(
    std::string_view answer) const {
  auto found = find_update(answer, parts_.current, parts_.target);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  // The signature is not checked here and is not a member of its own. The whole answer travels
  // along instead, and verify reads the signature from it again.
  return front::ReleaseInfo{.version = std::move((*found)->version),
                            .notes = std::move((*found)->notes),
                            .url = std::move((*found)->url),
                            .answer = std::string(answer)};
}

std::expected<void, std::string> AppUpdateHook::verify(const front::ReleaseInfo& release,
                                                       std::string_view package) const {
  // Everything is read afresh from the answer; the release's own version and url play no part in
  // the check.
  auto update = main::update_for_version(release.answer, parts_.current, parts_.target);
  if (!update) return std::unexpected(std::move(update.error()));
  // SignedFor holds views, into parts_ for the target and into `update` for the version. Both live
  // until the check returns.
  updater::SignedFor signed_for{.target = parts_.target};
  if (parts_.settings.signed_version_required) signed_for.version = update->version;
  return updater::check_signature(key_, update->signature, package, signed_for);
}

front::InstallOutcome AppUpdateHook::install(const front::ReleaseInfo& release,
                                             std::string_view package) const {
  using Code = front::InstallOutcome::Code;
  // The package is verified here again, whether or not the caller did so before, and the installer
  // is not reached when that fails.
  if (auto checked = verify(release, package); !checked) {
    return {Code::kFailed, std::move(checked.error())};
  }
  auto started = parts_.installer->start(package, parts_.program.parent_path());
  if (!started) {
    const auto& error = started.error();
    // A refused elevation, a denied permission and a read-only disk are told apart from other
    // failures, such as a full disk, which give kFailed.
    const bool no_rights = error.authentication ||
                           error.io == platform::files::IoKind::PermissionDenied ||
                           error.io == platform::files::IoKind::ReadOnlyFilesystem;
    return {no_rights ? Code::kNoRights : Code::kFailed, error.text};
  }
  // This runs only after the installer has started, since it may end the program and never come
  // back. The return below is reached when no function was set or when it returns, as a test's
  // does.
  if (parts_.leave) parts_.leave();
  return {Code::kStarted, {}};
}

void AppUpdateHook::restart() const {
  if (parts_.restart) parts_.restart();
}

}  // namespace app
