// The front behind the page's commands; see commands_front.h.
#include "app/commands_front.h"

#include <fmt/format.h>

#include <utility>

#include "core/lists.h"

namespace app {
namespace {

namespace text {
constexpr std::string_view kLacks = "the command's operation {} is not in the front yet";
}  // namespace text

}  // namespace

front::View FrontCommands::view() { return front_->view(); }

void FrontCommands::shown(bool shown) {
  // Only a change from hidden to shown makes the background loop refresh at once.
  const bool was = front_->flags.shown.exchange(shown);
  if (shown && !was) front_->flags.just_shown.store(true);
}

void FrontCommands::front_lacks(std::string_view operation) {
  front_->log.write(fmt::format(text::kLacks, operation));
}

void FrontCommands::press(front::Kind kind) { front_->press(kind); }
void FrontCommands::act(front::ActId id) { front_->act(id); }
void FrontCommands::login(std::string username, platform::Secret password) {
  front_->login(std::move(username), std::move(password));
}
void FrontCommands::register_account(std::string invite, std::string username,
                                     platform::Secret password, bool terms, bool consent) {
  front_->register_account(std::move(invite), std::move(username), std::move(password), terms,
                           consent);
}
void FrontCommands::reset(std::string username, std::string code, platform::Secret password) {
  front_->reset(std::move(username), std::move(code), std::move(password));
}
void FrontCommands::logout() { front_->logout(); }
void FrontCommands::account_act(front::AccountAct) { front_lacks("account_act"); }
void FrontCommands::link_telegram(platform::Secret) { front_lacks("link_telegram"); }
void FrontCommands::change_password(std::string, platform::Secret) {
  front_lacks("change_password");
}
void FrontCommands::confirm(bool yes) { front_->confirm(yes); }
void FrontCommands::verify() { front_->verify(); }
void FrontCommands::set_memory(std::uint32_t) { front_lacks("set_memory"); }
void FrontCommands::set_preset(front::PresetId) { front_lacks("set_preset"); }
void FrontCommands::diagnose() { front_lacks("diagnose"); }
void FrontCommands::old_root(bool) { front_lacks("old_root"); }
void FrontCommands::crash_act(front::CrashAct) { front_lacks("crash_act"); }
std::optional<std::string> FrontCommands::update_act(front::UpdateAct) {
  front_lacks("update_act");
  return std::nullopt;
}
std::optional<CommandFront::PlaceToOpen> FrontCommands::open_place(front::Place) {
  front_lacks("open_place");
  return std::nullopt;
}
std::string FrontCommands::report_file_name() {
  front_lacks("report_file_name");
  return {};
}
std::optional<std::string> FrontCommands::log_file_name() {
  front_lacks("log_file_name");
  return std::nullopt;
}
void FrontCommands::root_chosen(std::filesystem::path) { front_lacks("root_chosen"); }
void FrontCommands::save_report(std::filesystem::path) { front_lacks("save_report"); }
void FrontCommands::save_log(std::filesystem::path) { front_lacks("save_log"); }

namespace main {

art::Lookup front_art(RegisteredFront registered) {
  return
      [registered = std::move(registered)](std::string_view hash) -> std::optional<core::ArtFile> {
        const auto front = registered ? registered() : nullptr;
        if (!front) return std::nullopt;
        {
          const auto state = front->state.lock();
          if (hash != state->poster && hash != state->video) return std::nullopt;
        }
        return core::lists::read_art(front->config.data_dir, hash);
      };
}

}  // namespace main
}  // namespace app
