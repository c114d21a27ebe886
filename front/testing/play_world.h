// A whole stand-in network for tests of the front's play: a catalog mirror signed with the
// development key, the distribution serving a build whose runtime is the stand-in Java, the
// account service that knows the player and the world, and a front configured to read them.
//
// The front's clock is the paced one: the play's seconds (looks, heartbeat rounds, grace) pass
// in a moment while the game and the servers run in real time. The game runs until the test lets
// it go (a file it waits for); a watchdog lets it go after a minute, so a broken case fails
// rather than hangs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/files/data_dir.h"
#include "core/testing/paced_clock.h"
#include "devnet/accounts.h"
#include "devnet/network.h"
#include "devnet/ping.h"
#include "devnet/site.h"
#include "front/front.h"
#include "front/testing/front_world.h"

namespace front::testing {

inline constexpr std::string_view kPlayer = "steve";
inline constexpr std::string_view kPlayerPassword = "correct horse";
// The world of the stand-in catalog.
inline constexpr std::string_view kWorld = "demo";

class PlayWorld {
 public:
  PlayWorld();
  ~PlayWorld();
  PlayWorld(const PlayWorld&) = delete;
  PlayWorld& operator=(const PlayWorld&) = delete;

  // Whether the network started; a test asserts it first.
  [[nodiscard]] bool ready() const { return ping_ != nullptr && error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }

  // Publishes the build (the stand-in game gets `steering` among its JVM options and, unless
  // `until_let_go` is false, runs until `let_quit`) with `extra_files` data files of
  // `file_bytes` each, and a catalog naming it. Gives an error text or nothing.
  [[nodiscard]] std::optional<std::string> publish(std::vector<std::string> steering = {},
                                                   bool until_let_go = true,
                                                   std::size_t extra_files = 0,
                                                   std::size_t file_bytes = 0);

  // The next `publish` also puts `content` at the distribution and names it as the selected
  // world's video with `announced` as its size.
  void set_video(std::string content, std::uint64_t announced) {
    video_ = std::pair{std::move(content), announced};
  }

  // A front over the network, not started.
  [[nodiscard]] std::shared_ptr<Front> make_front();

  // One background pass of `front` with marks of the world's own (the first reads the catalog).
  void pass(Front& front);

  // Signs the player in through the front and waits for the answer; false when it failed.
  [[nodiscard]] bool sign_in(const std::shared_ptr<Front>& front);

  // Whether the stand-in game has done its work and only waits now.
  [[nodiscard]] bool game_ready() const;
  void let_quit() const;

  // The paths the account service saw since the last `clear_log`, and how often one of them.
  [[nodiscard]] std::vector<std::string> paths() const;
  [[nodiscard]] std::size_t count(std::string_view path) const;

  // Stalls one data file of the published build at the distribution until released.
  void stall_one();

  [[nodiscard]] devnet::Accounts& accounts() { return *accounts_; }
  [[nodiscard]] devnet::Site& dist() { return *dist_site_; }
  [[nodiscard]] devnet::Site& catalog() { return *catalog_site_; }
  // The world's status port, which the catalog names as its address.
  [[nodiscard]] devnet::PingResponder& ping() { return *ping_; }
  [[nodiscard]] std::filesystem::path instance() const;
  [[nodiscard]] std::filesystem::path logs() const { return data_->logs(); }

  FrontWorld world;
  core::testing::PacedClock clock;

 private:
  std::string error_;
  std::filesystem::path build_ = world.temp / "build";
  std::filesystem::path dist_ = world.temp / "dist";
  std::filesystem::path quit_file_ = world.temp / "quit";
  core::Env env_;
  std::optional<core::DataDir> data_;
  std::unique_ptr<devnet::Network> network_;
  devnet::Site* catalog_site_ = nullptr;
  devnet::Site* dist_site_ = nullptr;
  devnet::Site* accounts_site_ = nullptr;
  std::unique_ptr<devnet::Accounts> accounts_;
  std::unique_ptr<devnet::Mirrors> mirrors_;
  std::unique_ptr<devnet::PingResponder> ping_;
  std::size_t file_bytes_ = 0;
  std::optional<std::pair<std::string, std::uint64_t>> video_;
  Background::Marks marks_;
  std::jthread watchdog_;
};

}  // namespace front::testing
