// Reading the manifest's records with the strict JSON reader; see manifest.h for the rules.
//
// Every record is read with `Form::kObject`, every member with a default with
// `Presence::kDefaulted` (which refuses null), and no member is optional, so null is never
// accepted in place of a member. A `Source` is read in one pass over its object: `kind` is
// decoded where it stands, the other members are held aside and decoded as the kind's record
// once the object has ended.
#include <string>
#include <vector>

#include "proto/json.h"
#include "proto/manifest.h"

namespace proto {
namespace {

using json::defaulted;
using json::Form;
using json::required;

constexpr std::string_view kSourceExpected = "internally tagged enum Source";
// Used to match the tag, to name it in the duplicate and missing errors, and handed to
// `read_held_record` with the held members.
constexpr std::string_view kKindKey = "kind";

}  // namespace

// `read_variant` yields the position of the text in `kPresetIds`, and the cast turns it into the
// enumerator: "medium" is 1, `kMedium`. The table and the enumeration must therefore keep the same
// order.
void read_value(json::Reader& r, PresetId& v) {
  v = static_cast<PresetId>(r.read_variant(manifest::kPresetIds));
}

void read_value(json::Reader& r, Policy& v) {
  v = static_cast<Policy>(r.read_variant(manifest::kPolicies));
}

// With `urls` written before `kind`, `urls` is held with its offset, `kind` then yields 0, and
// only after the closing brace is `urls` decoded as a download.
void read_value(json::Reader& r, Source& v) {
  using Next = json::Reader::Next;
  if (!r.begin_container('{', kSourceExpected)) return;
  std::vector<json::HeldMember> held;
  bool have_kind = false;
  std::size_t kind = 0;
  bool first = true;
  std::string key;
  Next next;
  while ((next = r.next_member(first, key)) == Next::kValue) {
    // Only a repeated `kind` is refused in this loop; other repeated keys are simply held, one
    // entry each.
    if (key == kKindKey && have_kind) {
      r.fail_in_container(json::detail::duplicate_field(kKindKey));
      break;
    }
    if (!r.member_colon()) break;
    if (key == kKindKey) {
      have_kind = true;
      kind = r.read_variant(manifest::kSourceKinds);
    } else {
      // The offset is taken after the colon and before `skip` moves past the value, so it leads
      // back to the value. `key` is moved from here and must not be read until `next_member` fills
      // it again.
      held.push_back(json::HeldMember{std::move(key), r.end_offset()});
      r.skip();
    }
    if (!r.ok()) break;
  }
  // After a `break`, `next` is still `kValue`, so a missing `kind` is not reported on top of an
  // earlier failure.
  if (next == Next::kEnd && !have_kind) r.fail_in_container(json::detail::missing_field(kKindKey));
  r.end_container('}');
  // Without this return, a failed read could leave `kind` at 0 and be decoded as a download.
  if (!r.ok()) return;

  const std::size_t end = r.end_offset();
  // The cases follow the order of `kSourceKinds`; `default` stands for 2, "derived", so a further
  // kind needs its own case.
  switch (kind) {
    case 0: {
      Source::Download download;
      r.read_held_record(held, kKindKey, "struct variant Source::Download", end,
                         required("urls", download.urls));
      v.kind = std::move(download);
      break;
    }
    // Held members are dropped undecoded: `{"kind": "dist", "urls": 5}` reads as `Dist`.
    case 1:
      v.kind = Source::Dist{};
      break;
    default: {
      Source::Derived derived;
      r.read_held_record(held, kKindKey, "struct variant Source::Derived", end,
                         required("step", derived.step));
      v.kind = std::move(derived);
      break;
    }
  }
}

void read_value(json::Reader& r, BuildRef& v) {
  r.read_record("struct BuildRef", Form::kObject, required("id", v.id),
                required("version", v.version));
}

// Only the types are checked here; a `min_mb` above `max_mb` still decodes.
void read_value(json::Reader& r, Memory& v) {
  r.read_record("struct Memory", Form::kObject, required("min_mb", v.min_mb),
                required("recommended_mb", v.recommended_mb), required("max_mb", v.max_mb));
}

void read_value(json::Reader& r, Preset& v) {
  r.read_record("struct Preset", Form::kObject, required("id", v.id),
                required("options", v.options));
}

void read_value(json::Reader& r, FileEntry& v) {
  r.read_record("struct FileEntry", Form::kObject, required("path", v.path),
                required("size", v.size), required("sha256", v.sha256),
                required("policy", v.policy), defaulted("exec", v.exec),
                required("source", v.source));
}

void read_value(json::Reader& r, Nested& v) {
  r.read_record("struct Nested", Form::kObject, required("name", v.name),
                required("sha256", v.sha256));
}

void read_value(json::Reader& r, ForcedConfig& v) {
  r.read_record("struct ForcedConfig", Form::kObject, required("path", v.path),
                required("keys", v.keys));
}

void read_value(json::Reader& r, StepOutput& v) {
  r.read_record("struct StepOutput", Form::kObject, required("path", v.path),
                required("size", v.size), required("sha256", v.sha256));
}

// `jvm_args` may be left out here, whereas `Launch` requires it; `args`, `inputs` and `outputs`
// must be written even when empty.
void read_value(json::Reader& r, Step& v) {
  r.read_record("struct Step", Form::kObject, required("id", v.id), required("tool", v.tool),
                defaulted("jvm_args", v.jvm_args), required("args", v.args),
                required("inputs", v.inputs), required("outputs", v.outputs));
}

void read_value(json::Reader& r, Launch& v) {
  r.read_record("struct Launch", Form::kObject, required("java", v.java),
                required("main_class", v.main_class), required("classpath", v.classpath),
                required("jvm_args", v.jvm_args), required("game_args", v.game_args));
}

void read_value(json::Reader& r, Platform& v) {
  r.read_record("struct Platform", Form::kObject, required("strict_dirs", v.strict_dirs),
                required("files", v.files), defaulted("nested", v.nested),
                defaulted("forced_config", v.forced_config), defaulted("steps", v.steps),
                required("launch", v.launch));
}

// `format` is stored like any other number; `verify_manifest` compares it before the full
// decoding.
void read_value(json::Reader& r, Manifest& v) {
  r.read_record("struct Manifest", Form::kObject, required("format", v.format),
                required("build", v.build), required("memory", v.memory),
                defaulted("presets", v.presets), defaulted("forced_options", v.forced_options),
                defaulted("packs", v.packs), required("platforms", v.platforms));
}

}  // namespace proto
