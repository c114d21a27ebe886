// The self-update state and the kept files; see upgrade.h.
#include "front/update/upgrade.h"

#include <fmt/format.h>

#include <type_traits>

#include "core/files/files.h"
#include "platform/text_path.h"

namespace front {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSpaces = " \t\n\r\f\v";
constexpr std::string_view kTemporaryCopy = "the launcher runs from a temporary copy of macOS";
constexpr std::string_view kNoUpdates = "this launcher does not update itself";

// Text of nothing but white space returns early, so the second search always finds a character.
// For " 0.3.3\n" the first is at 1 and the last at 5, which gives a length of 5.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpaces) - first + 1);
}

fs::path kept_file(const core::DataDir& data, std::string_view name) {
  return upgrade::updates_dir(data) / platform::text_path::to_path(name);
}

// The name of each variant, in the order of `UpdateState::Value`.
constexpr std::string_view kNames[] = {"Off",       "Unknown",   "Asking",     "Latest",
                                       "Unreached", "Fetching",  "Fetched",    "Installing",
                                       "Installed", "Unfetched", "Uninstalled"};
// Checks the count only. `debug` picks the name by the variant's index, so two names in the wrong
// order would build and log the wrong state.
static_assert(std::size(kNames) == std::variant_size_v<UpdateState::Value>);

std::string fields_of(const UpdateState::Latest& s) { return fmt::format("at: {}", s.at); }

std::string fields_of(const UpdateState::Fetching& s) {
  const std::string total = s.total ? fmt::format("Some({})", *s.total) : "None";
  return fmt::format("newer: {}, done: {}, total: {}, speed: {}", core::version::debug(s.newer),
                     s.done, total, s.speed);
}

std::string fields_of(const UpdateState::Uninstalled& s) {
  return fmt::format("newer: {}, no_write: {}", core::version::debug(s.newer), s.no_write);
}

// Serves the variants without an overload of their own: those with `newer` show it and the rest
// give an empty text. A new variant with other fields needs its own overload, or the log leaves
// them out.
template <class S>
std::string fields_of(const S& s) {
  if constexpr (requires { s.newer; }) {
    return fmt::format("newer: {}", core::version::debug(s.newer));
  } else {
    return {};
  }
}

}  // namespace

// The pointer leads into this state's own value and holds only until that value is changed or
// destroyed.
const Newer* UpdateState::newer() const {
  return std::visit(
      [](const auto& s) -> const Newer* {
        if constexpr (requires { s.newer; }) {
          return &s.newer;
        } else {
          return nullptr;
        }
      },
      value);
}

namespace upgrade {

std::string debug(const UpdateState& state) {
  const std::string fields = std::visit([](const auto& s) { return fields_of(s); }, state.value);
  const std::string_view name = kNames[state.value.index()];
  // An empty text means a variant without fields, which is logged as its bare name, without
  // braces.
  if (fields.empty()) return std::string(name);
  return fmt::format("{} {{ {} }}", name, fields);
}

InitialUpdate initial_state(bool has_hook, std::string_view update_key, bool translocated) {
  // Tested first, so a temporary copy is the reason logged even when the hook or the key is
  // missing too.
  if (translocated) return {{UpdateState::Off{}}, kTemporaryCopy};
  if (!has_hook || trimmed(update_key).empty()) return {{UpdateState::Off{}}, kNoUpdates};
  return {{UpdateState::Unknown{}}, std::nullopt};
}

fs::path updates_dir(const core::DataDir& data) { return data.path() / kUpdatesFolder; }

std::expected<void, core::IoError> keep_package(const core::DataDir& data, std::string_view answer,
                                                std::string_view package) {
  const core::Env& env = data.env();
  if (auto made = env.files.make_dirs(updates_dir(data)); !made) return made;
  if (auto removed = core::files::remove(env, kept_file(data, kAnswerFile)); !removed)
    return removed;
  // A mark left from an earlier package would make `read_kept` report the new one as already
  // handed to its installer.
  if (auto removed = core::files::remove(env, kept_file(data, kTriedFile)); !removed)
    return removed;
  if (auto written = core::files::write_atomic(env, kept_file(data, kPackageFile), package);
      !written) {
    return written;
  }
  // Written only once the package is whole. If this fails, the package lies there without an
  // answer and `read_kept` gives none.
  return core::files::write_atomic(env, kept_file(data, kAnswerFile), answer);
}

std::optional<KeptUpdate> read_kept(const core::DataDir& data) {
  const core::Env& env = data.env();
  auto answer = core::files::read_all(env, kept_file(data, kAnswerFile));
  if (!answer) return std::nullopt;
  auto package = core::files::read_all(env, kept_file(data, kPackageFile));
  if (!package) return std::nullopt;
  // A failed look at the mark counts as not tried; the kept version is still given.
  const auto tried = core::files::entry_kind(env, kept_file(data, kTriedFile));
  return KeptUpdate{.answer = std::move(*answer),
                    .package = std::move(*package),
                    .tried = tried && tried->type != core::EntryKind::Type::Missing};
}

std::expected<void, core::IoError> mark_tried(const core::DataDir& data) {
  // The content does not matter, as `read_kept` asks only whether the file exists.
  return core::files::write_atomic(data.env(), kept_file(data, kTriedFile), "");
}

std::expected<void, core::IoError> write_failed(const core::DataDir& data,
                                                const proto::Version& version) {
  return core::files::write_atomic(data.env(), kept_file(data, kFailedFile),
                                   proto::to_string(version));
}

// A missing file, an unreadable one and a text that is no version all give none, and `check` then
// holds no version back.
std::optional<proto::Version> read_failed(const core::DataDir& data) {
  const auto text = core::files::read_all(data.env(), kept_file(data, kFailedFile));
  if (!text) return std::nullopt;
  return proto::catalog::parse_version(trimmed(*text));
}

bool is_translocated(const std::filesystem::path& program) {
  // The slashes on both sides make it match a whole folder name: a folder "AppTranslocation2" does
  // not count.
  return program.string().find("/AppTranslocation/") != std::string::npos;
}

}  // namespace upgrade
}  // namespace front
