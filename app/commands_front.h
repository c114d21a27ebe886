// The launcher front as the page's commands, the dialogs and the art scheme reach it.
//
// `FrontCommands` hands each command's operation to the shared `front::Front`, unchanged. The
// page's `shown` (its first view is drawn) is also written to the launcher log, so that the time
// to the first painted view can be read from outside.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/art.h"
#include "app/commands_handler.h"
#include "front/front.h"

namespace app {

class FrontCommands final : public CommandFront {
 public:
  explicit FrontCommands(std::shared_ptr<front::Front> front) : front_(std::move(front)) {}

  front::View view() override;
  void shown(bool shown) override;

  void press(front::Kind kind) override;
  void act(front::ActId id) override;
  void login(std::string username, platform::Secret password) override;
  void register_account(std::string invite, std::string username, platform::Secret password,
                        bool accept_terms, bool accept_consent) override;
  void reset(std::string username, std::string code, platform::Secret password) override;
  void logout() override;
  void account_act(front::AccountAct act) override;
  void link_telegram(platform::Secret password) override;
  void change_password(std::string code, platform::Secret password) override;
  void confirm(bool yes) override;
  void verify() override;
  void set_memory(std::uint32_t mb) override;
  void set_preset(front::PresetId preset) override;
  void diagnose() override;
  void old_root(bool remove) override;
  void crash_act(front::CrashAct act) override;
  std::optional<std::string> update_act(front::UpdateAct act) override;
  std::optional<PlaceToOpen> open_place(front::Place place) override;
  std::string report_file_name() override;
  std::optional<std::string> log_file_name() override;
  void root_chosen(std::filesystem::path path) override;
  void save_report(std::filesystem::path path) override;
  void save_log(std::filesystem::path path) override;

 private:
  std::shared_ptr<front::Front> front_;
};

namespace main {

// The front once it is registered with the shell; null before.
using RegisteredFront = std::function<std::shared_ptr<front::Front>()>;

// The art of the shown world, as the front serves it: the hash text compared byte for byte
// with the selected world's poster and then its video under the state lock, then, with the lock
// released, the kept file read and checked against its hash. None while no front is registered,
// so the scheme may be registered before the front is made.
[[nodiscard]] art::Lookup front_art(RegisteredFront registered);

}  // namespace main
}  // namespace app
