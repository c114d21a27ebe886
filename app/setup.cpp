// Setup; see setup.h.
#include "app/setup.h"

#include <fmt/format.h>

#include "app/brand.h"
#include "app/main_open.h"
#include "app/update_hook.h"
#include "core/brand_text.h"
#include "core/version.h"
#include "front/update/upgrade.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace app::main {
namespace {

// Gathers what the front is built from. `system_facts` collects this program's own inputs into one
// struct, which a caller may alter before passing it on, and `find_setup` turns them into a
// `Found` or stops at the first error. The order matters: the data folder's name and the key that
// `hook_allowed` tests both come from the brand, so the brand is loaded before either. A hook that
// fails to build is the one failure printed here instead of returned.
constexpr std::string_view kVersionsDiffer =
    "версия окна {} и ядра {} разошлись: соберите app/tools/bundle";
constexpr std::string_view kNoDataFolder = "система не назвала папку для данных программ";
constexpr std::string_view kHookNotReady = "Ортег: модуль обновлений не готов: {}";
constexpr std::string_view kUninstaller = "uninstall.exe";
constexpr std::string_view kSpaces = " \t\n\v\f\r";

// Only macOS runs a program from a temporary copy; elsewhere nobody asks.
#if defined(__APPLE__)
constexpr bool kTemporaryCopies = true;
#else
constexpr bool kTemporaryCopies = false;
#endif

// The result is a view into `text` and copies nothing. For "  ab " the first kept index is 2 and
// the last is 3, so the length is 3 - 2 + 1 = 2.
std::string_view trimmed(std::string_view text) {
  const auto from = text.find_first_not_of(kSpaces);
  // Text of nothing but white space has to leave here: `substr` throws when its start is npos.
  if (from == std::string_view::npos) return {};
  return text.substr(from, text.find_last_not_of(kSpaces) - from + 1);
}

}  // namespace

SetupFacts system_facts(const Context& context) {
  return SetupFacts{
      .window_version = context.identity.version,
      .brand_text = core::brand_text::embedded(),
      .updater = context.updater,
      .env = &core::Env::system(),
      .program = platform::host::program_path(),
      .leave = {},
      .restart = {},
  };
}

bool hook_allowed(const core::Env& env, std::string_view update_key,
                  const std::filesystem::path& program) {
  // A bare program name such as "orteg" has no parent path; joined to an empty one, the
  // uninstaller's name would be looked up in the current directory.
  if (trimmed(update_key).empty() || !program.has_parent_path()) return false;
  const auto status =
      env.files.status(program.parent_path() / kUninstaller, platform::files::Links::Follow);
  // A status that could not be read counts as no uninstaller, so the answer is false and not an
  // error.
  return status && status->type == platform::files::Status::Type::File;
}

std::expected<Found, SetupError> find_setup(const SetupFacts& facts) {
  // The versions are compared as text, so the window's must be spelled exactly as the core formats
  // its own.
  const std::string core_version = fmt::format("{}", core::version::launcher_version());
  if (facts.window_version != core_version) {
    return std::unexpected(
        SetupError{fmt::format(kVersionsDiffer, facts.window_version, core_version)});
  }

  auto loaded = load_brand(facts.brand_text);
  if (!loaded) return std::unexpected(SetupError{std::move(loaded.error().text)});

  auto data_dir = core::DataDir::locate(*facts.env, loaded->brand.folder);
  if (!data_dir) {
    return std::unexpected(SetupError{std::string(kNoDataFolder), StartFault::kNoDataFolder});
  }

  std::string target(platform::kPlatformName);

  // This comes after the brand and the data folder, so a failure in either of those is reported in
  // its place. The fault stays `kOther`.
  if (!facts.program) return std::unexpected(SetupError{facts.program.error()});
  const std::filesystem::path& program = *facts.program;
  const bool translocated = kTemporaryCopies && front::upgrade::is_translocated(program);

  std::shared_ptr<front::UpdateHook> hook;
  if (hook_allowed(*facts.env, loaded->brand.update_key, program)) {
    // The gate tested the brand's key, while the hook takes its settings from `facts.updater`.
    // `target` is copied here because `Found` still needs it below.
    auto made = AppUpdateHook::make({.settings = facts.updater,
                                     .target = target,
                                     .current = core::version::launcher_version(),
                                     .installer = nullptr,
                                     .program = program,
                                     .leave = facts.leave,
                                     .restart = facts.restart});
    if (made) {
      hook = std::move(*made);
    } else {
      print_error_line(fmt::format(kHookNotReady, made.error()));
    }
  }

  // The brand is moved out only now, since the folder lookup and the hook's gate read it above.
  return Found{.brand = std::move(loaded->brand),
               .data_dir = std::move(*data_dir),
               .target = std::move(target),
               .build_keys = std::move(loaded->build_keys),
               .update_hook = std::move(hook),
               .translocated = translocated};
}

}  // namespace app::main
