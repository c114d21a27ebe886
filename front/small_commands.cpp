// The small commands the shell calls directly and that finish on the calling thread: the
// window's shown state, the player's memory and preset, the places shown in the file manager
// and the lookup behind the art scheme.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "front/front.h"
#include "platform/text_path.h"
#include "proto/hash.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kNotSaved = "the settings are not saved: {}";
constexpr std::string_view kNotOpened = "the desktop did not open {}: {}";
}  // namespace text

}  // namespace

void Front::shown(bool visible) {
  const bool was = flags.shown.exchange(visible);
  if (visible && !was) background_.refresh_at_once();
}

void Front::save_settings(FrontState& locked, const std::function<void(core::Settings&)>& change) {
  // Written under the state lock, so two quick changes reach the file in their order. Only the
  // changed setting is written over the file's current content: a second launcher on this data
  // folder may have chosen the others since this one read them.
  if (auto saved = config.data_dir.change_settings(change); !saved) {
    log.write(fmt::format(text::kNotSaved, saved.error().text));
    return;
  }
  change(locked.settings);
}

void Front::set_memory(std::uint32_t mb) {
  {
    auto s = state.lock();
    if (!s->nick || !s->build_info) return;
    const proto::Memory& limits = s->build_info->memory;
    // The limits come from a verified manifest, but a minimum above the maximum must not make
    // the clamp undefined.
    const std::uint32_t value =
        std::min(std::max(mb, limits.min_mb), std::max(limits.min_mb, limits.max_mb));
    save_settings(*s, [value](core::Settings& settings) { settings.memory_mb = value; });
  }
  publish();
}

void Front::set_preset(proto::PresetId preset) {
  {
    auto s = state.lock();
    if (!s->nick) return;
    save_settings(*s, [preset](core::Settings& settings) { settings.preset = preset; });
  }
  publish();
}

std::optional<std::pair<std::filesystem::path, bool>> Front::open_place(Place place) {
  bool took_back = false;
  auto found = [&]() -> std::optional<std::pair<std::filesystem::path, bool>> {
    const auto s = state.lock();
    // The player asks again: what the screen said of the last place that did not open goes.
    took_back = s->unopened.has_value();
    s->unopened.reset();
    return place_of(*s, place);
  }();
  if (took_back) publish();
  return found;
}

void Front::open_failed(Place place, std::filesystem::path path, std::string why) {
  log.write(fmt::format(text::kNotOpened, platform::text_path::to_text(path), why));
  change([&](FrontState& s) { s.unopened = Unopened{place, std::move(path)}; });
}

void Front::update_open_failed(std::string target, std::string why) {
  log.write(fmt::format(text::kNotOpened, target, why));
  change([&](FrontState& s) {
    s.unopened_link = UnopenedLink{.place = LinkPlace::kUpdate, .address = WipedText(target)};
  });
}

std::optional<std::pair<std::filesystem::path, bool>> Front::place_of(const FrontState& s,
                                                                      Place place) const {
  const auto saved_path = [](const SaveStatus& progress) -> std::optional<std::string> {
    if (const auto* saved = std::get_if<SaveStatus::Saved>(&progress.value)) return saved->path;
    return std::nullopt;
  };
  switch (place) {
    case Place::kLog:
      if (log.path()) return std::pair{*log.path(), false};
      return std::nullopt;
    case Place::kReport:
      if (auto path = saved_path(s.report))
        return std::pair{platform::text_path::to_path(*path), true};
      return std::nullopt;
    case Place::kCrashLog:
      if (!s.crash) return std::nullopt;
      if (auto path = saved_path(s.crash->log_save)) {
        return std::pair{platform::text_path::to_path(*path), true};
      }
      return std::nullopt;
    case Place::kFolder:
      return std::pair{s.root, false};
  }
  return std::nullopt;
}

std::optional<game::ArtFile> Front::art(std::string_view hash) {
  {
    // Only the selected world's two pictures, and only once their files are present.
    const auto s = state.lock();
    if (hash != s->poster && hash != s->video) return std::nullopt;
  }
  if (!proto::Sha256::parse(hash)) return std::nullopt;
  return game::catalog_refresh::read_art(config.data_dir, hash);
}

}  // namespace front
