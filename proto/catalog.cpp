// The catalog's records and their JSON readers; see catalog.h.
#include "proto/catalog.h"

#include <array>

#include "proto/json.h"

namespace proto {
namespace {

using json::defaulted;
using json::Form;
using json::optional;
using json::required;

// Wire spellings of `ServerState`, in the order of the enumeration.
constexpr std::array<std::string_view, 2> kServerStates = {"online", "maintenance"};

// The view shares the caller's bytes without copying them, so it must not outlive the span.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void read_value(json::Reader& r, CatalogSig& v) {
  r.read_record("struct CatalogSig", Form::kObject, required("key", v.key), required("sig", v.sig));
}

// The payload stays Base64 text at this stage, and the number of signatures is not limited by this
// reader.
void read_value(json::Reader& r, SignedCatalog& v) {
  r.read_record("struct SignedCatalog", Form::kObject, required("payload", v.payload),
                required("sigs", v.sigs));
}

void read_value(json::Reader& r, Head& v) {
  r.read_record("struct Head", Form::kObject, required("format", v.format));
}

void read_value(json::Reader& r, LauncherInfo& v) {
  r.read_record("struct LauncherInfo", Form::kObject, required("min_version", v.min_version),
                defaulted("update_urls", v.update_urls), defaulted("notice", v.notice));
}

void read_value(json::Reader& r, Address& v) {
  r.read_record("struct Address", Form::kObject, required("host", v.host),
                required("port", v.port));
}

void read_value(json::Reader& r, ServerState& v) {
  // The index of the matched spelling becomes the enumerator: "maintenance" is at index 1, which
  // is kMaintenance. A new state must therefore take the same place in kServerStates and in the
  // enumeration, or states would be swapped without any error.
  v = static_cast<ServerState>(r.read_variant(kServerStates));
}

void read_value(json::Reader& r, Status& v) {
  r.read_record("struct Status", Form::kObject, required("state", v.state),
                defaulted("message", v.message), optional("until", v.until));
}

void read_value(json::Reader& r, Art& v) {
  r.read_record("struct Art", Form::kObject, required("poster", v.poster),
                optional("video", v.video));
}

void read_value(json::Reader& r, AcceptedBuild& v) {
  r.read_record("struct AcceptedBuild", Form::kObject, required("version", v.version),
                required("manifest", v.manifest));
}

void read_value(json::Reader& r, Build& v) {
  r.read_record("struct Build", Form::kObject, required("id", v.id), required("version", v.version),
                required("manifest", v.manifest), defaulted("also_accepted", v.also_accepted));
}

void read_value(json::Reader& r, News& v) {
  r.read_record("struct News", Form::kObject, required("date", v.date), required("title", v.title),
                defaulted("body", v.body));
}

// The quoted names are the wire format, so a field of the struct can be renamed freely but its
// text here cannot. The nested records have overloads of their own above.
void read_value(json::Reader& r, Server& v) {
  r.read_record("struct Server", Form::kObject, required("id", v.id), required("title", v.title),
                defaulted("tagline", v.tagline), required("address", v.address),
                required("discovery_url", v.discovery_url), required("accent", v.accent),
                required("status", v.status), required("art", v.art), required("build", v.build),
                defaulted("news", v.news));
}

// Every member here is required, so adding another required one would refuse catalogs already
// issued without it. A defaulted or optional member keeps them readable, and readers that do not
// know it skip it.
void read_value(json::Reader& r, Catalog& v) {
  r.read_record("struct Catalog", Form::kObject, required("format", v.format),
                required("sequence", v.sequence), required("issued_at", v.issued_at),
                required("expires_at", v.expires_at), required("accounts_url", v.accounts_url),
                required("dist_urls", v.dist_urls), required("launcher", v.launcher),
                required("servers", v.servers));
}

namespace catalog {

std::optional<std::uint64_t> probe_sequence(std::string_view payload) {
  // Filled by the callback below, since the result of decode_with is used only to tell whether the
  // whole payload was read.
  std::optional<std::uint64_t> sequence;
  const auto read = json::decode_with(payload, [&sequence](json::Reader& r) {
    // kDefaulted makes a missing `sequence` no error: the callback leaves nothing behind and the
    // result is none.
    r.read_record(
        "struct Probe", Form::kObject,
        json::member("sequence", json::Presence::kDefaulted, [&sequence](json::Reader& in) {
          std::uint64_t value = 0;
          in.read(value);
          // The value goes through a local and is kept only after a good read, so text or a number
          // too wide for 64 bits is not reported as sequence 0.
          if (in.ok()) sequence = value;
        }));
  });
  // The callback may have stored a number before the reader met a fault further on, as in
  // {"sequence": 7, "x": }. Returning none here discards that 7.
  if (!read) return std::nullopt;
  return sequence;
}

// Only the view of the bytes differs; the reading is that of the text overload.
std::optional<std::uint64_t> probe_sequence(std::span<const std::uint8_t> payload) {
  return probe_sequence(as_text(payload));
}

}  // namespace catalog
}  // namespace proto
