// Feeds arbitrary bytes to the strict JSON reader through records of every member kind, and
// checks that well-formedness does not depend on how a value is read: skipped or kept, a value
// is held to the same rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/hash.h"
#include "proto/json.h"
#include "proto/version.h"

namespace {

using namespace proto;

constexpr std::string_view kKinds[] = {"low", "medium", "high"};

struct Inner {
  FileRef ref;
  std::optional<Version> version;
  std::int64_t delta = 0;
};

void read_value(json::Reader& r, Inner& v) {
  r.read_record("struct Inner", json::Form::kObjectOrArray, json::required("ref", v.ref),
                json::optional("version", v.version), json::defaulted("delta", v.delta));
}

struct Outer {
  std::string name;
  std::uint16_t port = 0;
  std::size_t kind = 0;
  bool flag = false;
  std::vector<Inner> items;
  std::map<std::string, std::string> options;
};

void read_value(json::Reader& r, Outer& v) {
  r.read_record("struct Outer", json::Form::kObject, json::required("name", v.name),
                json::required("port", v.port),
                json::member("kind", json::Presence::kDefaulted,
                             [&v](json::Reader& in) { v.kind = in.read_variant(kKinds); }),
                json::defaulted("flag", v.flag), json::defaulted("items", v.items),
                json::defaulted("options", v.options));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  (void)json::decode<Outer>(doc);
  (void)json::decode<std::map<std::string, std::vector<std::uint64_t>>>(doc);

  // A document that reads as a typed value is well-formed, so skipping it must succeed too.
  const bool skipped = json::decode_with(doc, [](json::Reader& r) { r.skip(); }).has_value();
  if (json::decode<Outer>(doc).has_value() && !skipped) std::abort();
  const bool string = json::decode<std::string>(doc).has_value();
  if (string && !skipped) std::abort();
  // And the other way: a string that can be skipped is one that can be read.
  const std::size_t start = doc.find_first_not_of(" \t\r\n");
  if (skipped && start != std::string_view::npos && doc[start] == '"' && !string) std::abort();
  return 0;
}
