// A poster and a video kept in a fresh data folder, and the world the front shows, for the art
// scheme's tests.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/art.h"
#include "core/files/data_dir.h"
#include "core/testing/temp_dir.h"
#include "game/catalog_refresh.h"
#include "proto/hash.h"

namespace app::testing {

inline std::string digest_of(std::string_view bytes) {
  return proto::hash::sha256_hex(bytes)->string();
}

// A poster and a video kept in a data folder, and the world the front shows: the lookup answers
// as the front does, the shown world's two hashes only, read and checked from the art folder.
class ArtWorld {
 public:
  ArtWorld() {
    poster = std::string("\x89PNG\r\n\x1A\n", 8) + "poster of the first world";
    video = std::string("\0\0\0\x18", 4) + "ftypisom" + std::string(3000, 'v');
    other = std::string("\x89PNG\r\n\x1A\n", 8) + "poster of the second world";
    for (const std::string* bytes : {&poster, &video, &other}) keep(*bytes);
    show(digest_of(poster), digest_of(video));
  }

  void keep(std::string_view bytes) {
    const auto digest = proto::hash::sha256_hex(bytes);
    std::filesystem::create_directories(data.art_path(*digest).parent_path());
    core::testing::write_file(data.art_path(*digest), bytes);
  }

  void show(std::optional<std::string> poster_hash, std::optional<std::string> video_hash) {
    std::lock_guard lock(mutex_);
    shown_poster_ = std::move(poster_hash);
    shown_video_ = std::move(video_hash);
  }

  art::Lookup lookup() {
    return [this](std::string_view hash) -> std::optional<game::ArtFile> {
      looked_from = std::this_thread::get_id();
      {
        std::lock_guard lock(mutex_);
        if (hash != shown_poster_ && hash != shown_video_) return std::nullopt;
      }
      return game::catalog_refresh::read_art(data, hash);
    };
  }

  core::testing::TempDir temp;
  core::DataDir data{core::Env::system(), temp / "Orteg"};
  std::string poster, video, other;
  std::atomic<std::thread::id> looked_from;

 private:
  std::mutex mutex_;
  std::optional<std::string> shown_poster_, shown_video_;
};

}  // namespace app::testing
