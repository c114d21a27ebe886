// The art scheme: its answers as a table over a real data folder, then the page's own fetch()
// through a real WebKitGTK view (under xvfb-run in CI).
#include "app/art.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/channel.h"
#include "app/context.h"
#include "app/generated.h"
#include "app/page_window.h"
#include "app/testing/window_driver.h"
#include "core/files/data_dir.h"
#include "core/testing/temp_dir.h"
#include "front/front.h"
#include "front/testing/front_probe.h"
#include "front/testing/front_world.h"
#include "proto/hash.h"

namespace app::generated {
std::span<const page::PageFile> fixture_files();
}  // namespace app::generated

namespace app {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

const art::Answer kNotFound{.status = 404, .headers = {}, .body = {}};
const art::Answer kFailed{.status = 500, .headers = {}, .body = {}};

std::string digest_of(std::string_view bytes) { return proto::hash::sha256_hex(bytes)->string(); }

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
    fs::create_directories(data.art_path(*digest).parent_path());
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

Headers file_headers(std::string_view type, std::optional<std::string_view> origin) {
  Headers headers = {{"Content-Type", std::string(type)},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Vary", "Origin"}};
  if (origin) headers.emplace_back("Access-Control-Allow-Origin", *origin);
  return headers;
}

TEST(ArtProtocol, Table) {
  ArtWorld world;
  const std::string poster = digest_of(world.poster);
  const std::string video = digest_of(world.video);
  std::string upper = poster;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string page(channel::kPageOrigin);
  const art::Answer& not_found = kNotFound;
  const art::Answer poster_to_page{200, file_headers("image/png", page), world.poster};
  const art::Answer poster_to_anyone{200, file_headers("image/png", std::nullopt), world.poster};

  struct Case {
    std::string what;
    std::optional<std::string> path, origin;
    art::Answer expected;
  };
  const Case cases[] = {
      {"the poster to the page", "/" + poster, page, poster_to_page},
      {"two leading slashes", "//" + poster, page, poster_to_page},
      {"no slash", poster, page, poster_to_page},
      {"the video", "/" + video, page, {200, file_headers("video/mp4", page), world.video}},
      {"upper case", "/" + upper, page, not_found},
      {"a hash of no shown world", "/" + digest_of(world.other), page, not_found},
      {"a trailing slash", "/" + poster + "/", page, not_found},
      {"an encoded slash", "/%2F" + poster, page, not_found},
      {"a path outside the folder", "/../settings.json", page, not_found},
      {"no path", std::nullopt, page, not_found},
      {"the root", "/", page, not_found},
      {"no origin", "/" + poster, std::nullopt, poster_to_anyone},
      {"another origin", "/" + poster, "https://example.com", poster_to_anyone},
      {"the page origin with a slash", "/" + poster, page + "/", poster_to_anyone},
      {"the page origin in upper case", "/" + poster, "ORTEG://page", poster_to_anyone},
      {"a control character", "/" + poster, page + "\n", poster_to_anyone},
      {"an empty origin", "/" + poster, "", poster_to_anyone},
  };
  const art::Lookup lookup = world.lookup();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(main::art_protocol(lookup, {c.path, c.origin}), c.expected);
  }
}

TEST(ArtProtocol, AnswersChangeWithTheShownWorld) {
  ArtWorld world;
  const art::Lookup lookup = world.lookup();
  const std::string path = "/" + digest_of(world.poster);
  EXPECT_EQ(main::art_protocol(lookup, {path, std::nullopt}).status, 200);
  world.show(digest_of(world.other), std::nullopt);
  EXPECT_EQ(main::art_protocol(lookup, {path, std::nullopt}).status, 404);
  EXPECT_EQ(main::art_protocol(lookup, {"/" + digest_of(world.other), std::nullopt}).status, 200);
  world.show(std::nullopt, std::nullopt);  // no world selected
  EXPECT_EQ(main::art_protocol(lookup, {"/" + digest_of(world.other), std::nullopt}).status, 404);
}

TEST(ArtProtocol, DamagedOrMissingFileIsNotFound) {
  ArtWorld world;
  const art::Lookup lookup = world.lookup();
  const std::string hash = digest_of(world.poster);
  const fs::path kept = world.data.art_path(*proto::Sha256::parse(hash));
  core::testing::write_file(kept, world.poster + "x");
  EXPECT_EQ(main::art_protocol(lookup, {"/" + hash, std::nullopt}), kNotFound);
  fs::remove(kept);
  EXPECT_EQ(main::art_protocol(lookup, {"/" + hash, std::nullopt}), kNotFound);
}

TEST(ArtProtocol, NoFrontIsNotFound) {
  EXPECT_EQ(main::art_protocol(art::Lookup(), {"/" + std::string(64, 'a'), "orteg://page"}),
            kNotFound);
}

// A file whose type no header can carry gives an error, not an empty success.
TEST(ArtProtocol, AnAnswerThatCannotBeMadeIsAnError) {
  for (std::string type : {"image/png\r\nSet-Cookie: x=1", "", "image/\x7f"}) {
    const art::Lookup lookup = [&](std::string_view) {
      return game::ArtFile{.bytes = "bytes", .mime = type};
    };
    EXPECT_EQ(main::art_protocol(lookup, {"/x", std::nullopt}), kFailed);
  }
}

TEST(ArtProtocol, ServeFinishesOnceWithTheAnswer) {
  ArtWorld world;
  int finished = 0;
  art::Answer got;
  main::serve_art_request(world.lookup(), {"/" + digest_of(world.video), "orteg://page"},
                          [&](art::Answer answer) {
                            ++finished;
                            got = std::move(answer);
                          });
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, world.video);
}

class ArtSchemeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { displayed_ = gtk_init_check(nullptr, nullptr); }

  void SetUp() override {
    if (!displayed_) GTEST_SKIP() << "no display: the window tests run under xvfb-run";
    context_ = main::generated_context();
    context_.page_files = generated::fixture_files();
    auto made = PageWindow::create(context_, context_.windows.front());
    ASSERT_TRUE(made) << made.error().text;
    window_ = std::move(*made);
    window_->set_command_handler([this](std::string_view name, std::string_view, Reply reply) {
      if (name == "loaded") loaded_ = true;
      reply.value("null");
    });
    main::register_art_scheme(*window_, world_.lookup());
    window_->load();
    ASSERT_TRUE(testing::run_until([&] { return loaded_; }));
  }

  // What the page's fetch() of the art address of `hash` gives: the status, the type and the
  // body's length and SHA-256, or the text of the error it threw.
  nlohmann::json fetch(const std::string& hash) {
    const auto got = testing::run_js(
        window_->web_view(),
        "try {"
        "  const r = await fetch(shell.address(" +
            nlohmann::json(hash).dump() +
            ", 'art'));"
            "  const body = await r.arrayBuffer();"
            "  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', body));"
            "  return {status: r.status, type: r.headers.get('content-type'), size: "
            "body.byteLength,"
            "          sha256: [...digest].map((b) => b.toString(16).padStart(2, '0')).join('')};"
            "} catch (e) { return {error: String(e)}; }");
    return got ? *got : nlohmann::json{{"error", got.error()}};
  }

  static inline bool displayed_ = false;
  ArtWorld world_;
  Context context_;
  std::unique_ptr<PageWindow> window_;
  bool loaded_ = false;
};

TEST_F(ArtSchemeTest, PageFetchesTheShownWorldsPosterAndVideo) {
  for (const std::string* bytes : {&world_.poster, &world_.video}) {
    const std::string hash = digest_of(*bytes);
    const auto got = fetch(hash);
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_EQ(got["status"], 200);
    EXPECT_EQ(got["type"], bytes == &world_.poster ? "image/png" : "video/mp4");
    EXPECT_EQ(got["size"], bytes->size());
    EXPECT_EQ(got["sha256"], hash);
  }
  // Read on a thread of the request's own, not on the event loop.
  EXPECT_NE(world_.looked_from.load(), std::this_thread::get_id());
}

// A 404 carries no permission for the page's origin, so its fetch() fails.
TEST_F(ArtSchemeTest, PageCannotFetchAnotherWorldsArt) {
  EXPECT_EQ(fetch(digest_of(world_.poster))["status"], 200);
  world_.show(digest_of(world_.other), std::nullopt);
  EXPECT_TRUE(fetch(digest_of(world_.poster)).contains("error"));
  EXPECT_EQ(fetch(digest_of(world_.other))["status"], 200);
}

// Many requests at once each get their answer.
TEST_F(ArtSchemeTest, ManyRequestsAtOnce) {
  const std::string hash = digest_of(world_.video);
  const auto got = testing::run_js(
      window_->web_view(), "const url = shell.address(" + nlohmann::json(hash).dump() +
                               ", 'art');"
                               "const all = await Promise.all([...Array(24)].map(() => fetch(url)"
                               "    .then((r) => r.arrayBuffer()).then((b) => b.byteLength)));"
                               "return all.filter((n) => n === " +
                               std::to_string(world_.video.size()) + ").length;");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 24);
}

// The front as the scheme reaches it, on a real front made in a fresh data folder.
TEST(FrontArt, ServesOnlyTheSelectedWorldsKeptFiles) {
  front::testing::FrontWorld world;
  auto front = world.make();
  const std::string poster = std::string("\x89PNG\r\n\x1A\n", 8) + "poster";
  const std::string video = std::string("\0\0\0\x18", 4) + "ftypisom video";
  const std::string poster_hash = proto::hash::sha256_hex(poster)->string();
  const std::string video_hash = proto::hash::sha256_hex(video)->string();
  for (const std::string* bytes : {&poster, &video}) {
    const auto path = world.data.art_path(*proto::hash::sha256_hex(*bytes));
    fs::create_directories(path.parent_path());
    core::testing::write_file(path, *bytes);
  }
  std::weak_ptr<front::Front> registered;
  const art::Lookup lookup = main::front_art([&] { return registered.lock(); });
  EXPECT_FALSE(lookup(poster_hash));  // no front registered yet
  registered = front;
  EXPECT_FALSE(lookup(poster_hash));  // no world selected yet
  front::testing::FrontProbe::set_up(*front, [&](front::FrontState& s) {
    s.poster = poster_hash;
    s.video = video_hash;
  });
  EXPECT_EQ(lookup(poster_hash), (game::ArtFile{poster, "image/png"}));
  EXPECT_EQ(lookup(video_hash), (game::ArtFile{video, "video/mp4"}));
  EXPECT_EQ(main::art_protocol(lookup, {"//" + video_hash, std::nullopt}).status, 200);
  front::testing::FrontProbe::set_up(*front,
                                     [](front::FrontState& s) { s.poster = std::string(64, 'a'); });
  EXPECT_FALSE(lookup(poster_hash));  // the previous world's poster
  front.reset();
  EXPECT_FALSE(lookup(video_hash));  // the front is gone
}

}  // namespace
}  // namespace app
