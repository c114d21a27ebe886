// A launcher front that only records what the page's commands and the dialogs ask of it, one line
// per operation (its name and its arguments), and a dialog host that only records the owners of
// the dialogs it is asked to open. For the command table's and the handler's tests.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/dialogs.h"
#include "front/commands.h"

namespace app::testing {

using Lines = std::vector<std::string>;

// Each override turns its call into one line of text and hands it to note(), which appends it
// under a mutex, so calls may come from several threads. A test drives the code that holds the
// front, then compares lines() with the sequence it expects. The overrides that return something
// give fixed answers, whatever was called before, so the front keeps no state but the list.
class RecordingFront final : public front::Commands {
 public:
  front::View view() override {
    note("view");
    front::View view;
    // Fixed values a test can look for in what is made from the view; the other fields stay as
    // front::View initialises them.
    view.seq = 7;
    view.version = "0.3.2";
    return view;
  }
  void press(front::Kind kind) override { note("press " + word(kind)); }
  void act(front::ActId id) override { note("act " + word(id)); }
  void login(std::string username, platform::Secret password) override {
    // The password is written out as given, so a test can tell which secret arrived: "ann" and
    // "pw" give "login ann pw".
    note(fmt("login {} {}", username, password.view()));
  }
  void register_account(std::string invite, std::string username, platform::Secret password,
                        bool terms, bool consent) override {
    // The flags print as true or false, terms before consent, so swapped arguments show up in the
    // line.
    note(fmt("register {} {} {} {} {}", invite, username, password.view(), terms, consent));
  }
  void reset(std::string username, std::string code, platform::Secret password) override {
    note(fmt("reset {} {} {}", username, code, password.view()));
  }
  void logout() override { note("logout"); }
  void account_act(front::AccountAct act) override { note("account_act " + word(act)); }
  void link_telegram(platform::Secret password) override {
    note(fmt("link_telegram {}", password.view()));
  }
  void shown(bool shown) override { note(fmt("shown {}", shown)); }
  void change_password(std::string code, platform::Secret password) override {
    note(fmt("change_password {} {}", code, password.view()));
  }
  void confirm(bool yes) override { note(fmt("confirm {}", yes)); }
  void verify() override { note("verify"); }
  void set_memory(std::uint32_t mb) override { note(fmt("set_memory {}", mb)); }
  void set_preset(front::PresetId preset) override { note("set_preset " + word(preset)); }
  void diagnose() override { note("diagnose"); }
  void old_root(bool remove) override { note(fmt("old_root {}", remove)); }
  void crash_act(front::CrashAct act) override { note("crash_act " + word(act)); }
  std::optional<std::string> update_act(front::UpdateAct act) override {
    note("update_act " + word(act));
    // Only kSite yields an address; every other act is recorded and answered with nullopt.
    if (act == front::UpdateAct::kSite) return "https://orteg.example/download";
    return std::nullopt;
  }
  std::optional<std::pair<std::filesystem::path, bool>> open_place(front::Place place) override {
    note("open_place " + word(place));
    // The two places that open differ in the flag, true here and false for kFolder, so both values
    // reach the caller; any other place gives nullopt.
    if (place == front::Place::kReport)
      return std::pair<std::filesystem::path, bool>{"/data/report.zip", true};
    if (place == front::Place::kFolder)
      return std::pair<std::filesystem::path, bool>{"/games/orteg", false};
    return std::nullopt;
  }
  void open_failed(front::Place place, std::filesystem::path path, std::string why) override {
    note(fmt("open_failed {} {}: {}", word(place), path.string(), why));
  }
  void update_open_failed(std::string target, std::string why) override {
    note(fmt("update_open_failed {}: {}", target, why));
  }
  std::string report_file_name() const override {
    note("report_file_name");
    return "report.zip";
  }
  std::optional<std::string> log_file_name() override {
    note("log_file_name");
    return std::nullopt;
  }
  void root_chosen(std::filesystem::path path) override { note("root_chosen " + path.string()); }
  void save_report(std::filesystem::path path) override { note("save_report " + path.string()); }
  void save_log(std::filesystem::path path) override { note("save_log " + path.string()); }

  // Returns a copy made while the lock is held, so the caller can read it while other threads go
  // on recording.
  Lines lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  template <class E>
  static std::string word(E value) {
    // The qualification matters: a bare word(value) would find this member and call itself without
    // end.
    return std::string(front::word(value));
  }
  template <class... A>
  static std::string fmt(std::string_view format, const A&... args) {
    // The format arrives as a parameter, so it cannot be checked at compile time; a placeholder
    // without an argument throws when the call runs.
    return ::fmt::format(::fmt::runtime(format), args...);
  }
  // Const because report_file_name() is const and records too, which is why the mutex and the list
  // are mutable.
  void note(std::string line) const {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }

  mutable std::mutex mutex_;
  mutable Lines lines_;
};

// Both dialog calls add to the same list in call order and return at once, dropping the completion
// uncalled, so no dialog result ever comes back.
class RecordingDialogHost final : public desktop::dialogs::Host {
 public:
  void pick_folder(desktop::dialogs::Owner owner, const desktop::dialogs::FolderPicker&,
                   desktop::dialogs::Completion) override {
    owners.push_back(owner.native);
  }
  void save_file(desktop::dialogs::Owner owner, const desktop::dialogs::SaveDialog&,
                 desktop::dialogs::Completion) override {
    owners.push_back(owner.native);
  }
  std::vector<std::filesystem::path> start_folders() const override { return {}; }
  // Not guarded by a lock, so read it only once the calls that fill it are done.
  std::vector<void*> owners;
};

}  // namespace app::testing
