// The front behind the page's commands; see commands_front.h.
#include "app/commands_front.h"

#include <string_view>
#include <utility>

#include "game/catalog_refresh.h"

namespace app {
namespace {

namespace text {
// Forwards the page's commands to one shared `front::Front` and builds the lookup through which
// the art scheme reads its files. Text, passwords and paths arrive by value and are moved on, so
// no further copy is made here, and refusals stay the front's business. `front_` is used without a
// check, so the object must be made with a live front. The art lookup, by contrast, asks for the
// front on each call and copes with there being none.
constexpr std::string_view kPageShown = "the page is shown";
}  // namespace text

}  // namespace

front::View FrontCommands::view() { return front_->view(); }

// The log line goes first, so it is written before the front acts on the news. Each call with true
// writes it again; a call with false writes nothing.
void FrontCommands::shown(bool shown) {
  if (shown) front_->log.write(text::kPageShown);
  front_->shown(shown);
}

void FrontCommands::press(front::Kind kind) { front_->press(kind); }
void FrontCommands::act(front::ActId id) { front_->act(id); }
void FrontCommands::login(std::string username, platform::Secret password) {
  front_->login(std::move(username), std::move(password));
}
// `terms` and `consent` are both plain flags, as `invite` and `username` are both strings:
// swapping either pair would still compile, so the order must follow the front's.
void FrontCommands::register_account(std::string invite, std::string username,
                                     platform::Secret password, bool terms, bool consent) {
  front_->register_account(std::move(invite), std::move(username), std::move(password), terms,
                           consent);
}
void FrontCommands::reset(std::string username, std::string code, platform::Secret password) {
  front_->reset(std::move(username), std::move(code), std::move(password));
}
void FrontCommands::logout() { front_->logout(); }
void FrontCommands::account_act(front::AccountAct act) { front_->account_act(act); }
void FrontCommands::link_telegram(platform::Secret password) {
  front_->link_telegram(std::move(password));
}
void FrontCommands::change_password(std::string code, platform::Secret password) {
  front_->change_password(std::move(code), std::move(password));
}
void FrontCommands::confirm(bool yes) { front_->confirm(yes); }
void FrontCommands::verify() { front_->verify(); }
void FrontCommands::set_memory(std::uint32_t mb) { front_->set_memory(mb); }
void FrontCommands::set_preset(front::PresetId preset) { front_->set_preset(preset); }
void FrontCommands::diagnose() { front_->diagnose(); }
void FrontCommands::old_root(bool remove) { front_->old_root(remove); }
void FrontCommands::crash_act(front::CrashAct act) { front_->crash_act(act); }
std::optional<std::string> FrontCommands::update_act(front::UpdateAct act) {
  return front_->update_act(act);
}
// The front gives a pair of path and select flag, renamed here into `PlaceToOpen`. An empty result
// means there is nothing to open and is passed on as none.
std::optional<CommandFront::PlaceToOpen> FrontCommands::open_place(front::Place place) {
  auto found = front_->open_place(place);
  if (!found) return std::nullopt;
  return PlaceToOpen{.path = std::move(found->first), .select = found->second};
}
std::string FrontCommands::report_file_name() { return front_->report_file_name(); }
std::optional<std::string> FrontCommands::log_file_name() { return front_->log_file_name(); }
void FrontCommands::root_chosen(std::filesystem::path picked) {
  front_->root_chosen(std::move(picked));
}
void FrontCommands::save_report(std::filesystem::path path) {
  front_->save_report(std::move(path));
}
void FrontCommands::save_log(std::filesystem::path path) { front_->save_log(std::move(path)); }

namespace main {

// Keeps the function that finds the front, not the front itself, so the lookup neither prolongs
// the front's life nor misses one registered later.
art::Lookup front_art(RegisteredFront registered) {
  return
      [registered = std::move(registered)](std::string_view hash) -> std::optional<core::ArtFile> {
        // The local shared pointer keeps the front alive until `art` returns, even if its owner
        // lets go meanwhile. An empty function counts as no front.
        const auto front = registered ? registered() : nullptr;
        if (!front) return std::nullopt;
        return front->art(hash);
      };
}

}  // namespace main
}  // namespace app
