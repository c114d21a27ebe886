/*
 * Builds the fronts that tests run against and reads their launcher logs back. `make` goes through
 * `config`, which lays the test's options over the fixed `brand`, so fronts made from one world
 * are given the same data folder and shell. A front comes back from `make` not yet started.
 */
#include "front/testing/front_world.h"

#include <sstream>
#include <string_view>

namespace front::testing {
namespace {

// An update hook that refuses everything: only its presence matters to the front's start.
class RefusingHook final : public UpdateHook {
 public:
  std::expected<std::optional<ReleaseInfo>, std::string> check(std::string_view) const override {
    return std::unexpected("refused");
  }
  std::expected<void, std::string> verify(const ReleaseInfo&, std::string_view) const override {
    return std::unexpected("refused");
  }
  InstallOutcome install(const ReleaseInfo&, std::string_view) const override {
    return {InstallOutcome::Code::kFailed, "refused"};
  }
  void restart() const override {}
  bool uses_installer() const override { return true; }
};

}  // namespace

// Members are built in the order the class declares them, not the order written here: `data` needs
// both `env` and `temp`, so it must stay declared after them.
FrontWorld::FrontWorld(core::testing::Keyring keyring)
    : env(keyring), data(env.env(), temp / "data") {}

proto::Brand FrontWorld::brand() {
  return proto::Brand{.name = "Ортег",
                      .folder = "orteg",
                      .app_id = "org.example.orteg",
                      .catalog_urls = {"https://catalog.example/catalog.json"},
                      .update_urls = {},
                      .build_keys = {},
                      .update_key = "",
                      .telegram_bot = "orteg_bot",
                      .rules_url = "https://orteg.example/rules",
                      .consent_url = "https://orteg.example/consent",
                      .privacy_url = "https://orteg.example/privacy"};
}

FrontConfig FrontWorld::config(const FrontOptions& options) const {
  proto::Brand brand_ = brand();
  brand_.update_key = options.update_key;
  return FrontConfig{
      .brand = std::move(brand_),
      .data_dir = data,
      .target = std::string(platform::kPlatformName),
      .game_root = options.game_root,
      .build_keys = {},
      .update_hook = options.update_hook ? std::make_shared<RefusingHook>() : nullptr,
      .translocated = options.translocated};
}

std::shared_ptr<Front> FrontWorld::make(const FrontOptions& options) {
  return Front::create(config(options), shell);
}

// Reads the whole file anew on each call; a front without a log path gives an empty list, just as
// an empty log does.
std::vector<std::string> FrontWorld::log_texts(const Front& front) {
  std::vector<std::string> out;
  if (!front.log.path()) return out;
  std::istringstream lines(core::testing::read_file(*front.log.path()));
  for (std::string line; std::getline(lines, line);) {
    // "%8.1f" and a blank come first.
    const std::size_t blank = line.find(' ', line.find_first_not_of(' '));
    // The search starts past the padding: in "    12.3 ready" the time begins at 4, the blank is
    // at 8, and "ready" is kept from 9. A line with no such blank, even an empty one, is kept
    // whole.
    out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return out;
}

}  // namespace front::testing
