// A launcher front as the dialogs reach it, which records what it is told, on which thread and
// whether the dialogs' flag was still raised then.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dialogs.h"

namespace app::testing {

class RecordingDialogFront final : public DialogFront {
 public:
  struct Told {
    std::string what;
    std::filesystem::path path;
    bool busy = false;  // the dialogs' flag when the front was told
    std::thread::id thread;
  };

  std::string report_file_name() const override {
    std::lock_guard lock(mutex_);
    ++names_asked;
    return "orteg-report.zip";
  }
  std::optional<std::string> log_file_name() override {
    std::lock_guard lock(mutex_);
    ++names_asked;
    return log_name;
  }
  void root_chosen(std::filesystem::path path) override { tell("root_chosen", std::move(path)); }
  void save_report(std::filesystem::path path) override { tell("save_report", std::move(path)); }
  void save_log(std::filesystem::path path) override { tell("save_log", std::move(path)); }

  std::shared_ptr<Dialogs> dialogs;  // whose flag is recorded
  std::optional<std::string> log_name = "latest.log";
  mutable int names_asked = 0;
  std::vector<Told> told;

  std::mutex& mutex() { return mutex_; }

 private:
  void tell(std::string what, std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    const bool busy = dialogs && dialogs->busy();
    told.push_back({std::move(what), std::move(path), busy, std::this_thread::get_id()});
  }
  mutable std::mutex mutex_;
};

}  // namespace app::testing
