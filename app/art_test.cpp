// The art scheme: its answers as a table over a real data folder. The page's own fetch() through
// a real web view is linux/art_scheme_test.cpp.
#include "app/art.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/channel.h"
#include "app/context.h"
#include "app/testing/art_world.h"
#include "core/files/data_dir.h"
#include "core/testing/temp_dir.h"
#include "front/front.h"
#include "front/testing/front_probe.h"
#include "front/testing/front_world.h"
#include "proto/hash.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Both failures are compared as whole answers, so a stray header or a body left behind with the
// right status also fails a test.
const art::Answer kNotFound{.status = 404, .headers = {}, .body = {}};
const art::Answer kFailed{.status = 500, .headers = {}, .body = {}};

using testing::ArtWorld;
using testing::digest_of;

// The headers stand in the order in which `art_protocol` adds them; vectors compare in order, so a
// reordering there fails the table.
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
  const std::string page(channel::page_origin());
  // Picks whichever form this build does not use, so the case for the other form's origin holds
  // under either value of `kSchemeForm`.
  const std::string other_form(channel::page_origin(
      kSchemeForm == SchemeForm::kOwnScheme ? SchemeForm::kLocalHost : SchemeForm::kOwnScheme));
  const art::Answer& not_found = kNotFound;
  const art::Answer poster_to_page{200, file_headers("image/png", page), world.poster};
  const art::Answer poster_to_anyone{200, file_headers("image/png", std::nullopt), world.poster};

  struct Case {
    std::string what;
    std::optional<std::string> path, origin;
    art::Answer expected;
  };
  // A path that names no shown file gives a bare 404 even for the page's origin. An origin that is
  // not exactly the page's still gets the file, only without the last header. For example, the
  // page's origin with "\n" added has a character no header may hold, so it is treated like any
  // foreign origin and the status stays 200.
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
      {"the page origin in upper case (local host)", "/" + poster, "HTTP://ORTEG.LOCALHOST",
       poster_to_anyone},
      {"the page origin of the other form", "/" + poster, other_form, poster_to_anyone},
      {"a control character", "/" + poster, page + "\n", poster_to_anyone},
      {"an empty origin", "/" + poster, "", poster_to_anyone},
  };
  const art::Lookup lookup = world.lookup();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(main::art_protocol(lookup, {c.path, c.origin}), c.expected);
  }
}

// The origin that gets "Access-Control-Allow-Origin": the page's own in the view's form, whole.
TEST(ArtProtocol, ThePageOriginOfEachForm) {
  struct OriginCase {
    SchemeForm form;
    std::string_view origin;
    bool page;
  };
  const OriginCase cases[] = {
      {SchemeForm::kOwnScheme, "orteg://page", true},
      {SchemeForm::kOwnScheme, "http://orteg.localhost", false},
      {SchemeForm::kOwnScheme, "orteg://page/", false},
      {SchemeForm::kLocalHost, "http://orteg.localhost", true},
      {SchemeForm::kLocalHost, "orteg://page", false},
      {SchemeForm::kLocalHost, "http://orteg.localhost/", false},
      {SchemeForm::kLocalHost, "http://orteg.localhost:80", false},
      {SchemeForm::kLocalHost, "https://orteg.localhost", false},
      {SchemeForm::kLocalHost, "http://art.localhost", false},
      {SchemeForm::kLocalHost, "http://localhost", false},
      {SchemeForm::kLocalHost, "null", false},
      {SchemeForm::kLocalHost, "", false},
  };
  for (const OriginCase& c : cases)
    EXPECT_EQ(art::is_page_origin(c.origin, c.form), c.page) << c.origin;
}

TEST(ArtProtocol, AnswersChangeWithTheShownWorld) {
  ArtWorld world;
  // One lookup serves the whole test. It is made before the world changes, so the later answers
  // are right only if the shown world is read at each call and not when the lookup is made.
  const art::Lookup lookup = world.lookup();
  const std::string path = "/" + digest_of(world.poster);
  EXPECT_EQ(main::art_protocol(lookup, {path, std::nullopt}).status, 200);
  // The second argument stands for no video. The first poster's file is not removed here, so its
  // 404 comes from the selection alone.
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
  // One added byte is enough: the file is still there under its name, but its content no longer
  // hashes to that name. The removal below then covers a file that is absent altogether.
  core::testing::write_file(kept, world.poster + "x");
  EXPECT_EQ(main::art_protocol(lookup, {"/" + hash, std::nullopt}), kNotFound);
  fs::remove(kept);
  EXPECT_EQ(main::art_protocol(lookup, {"/" + hash, std::nullopt}), kNotFound);
}

TEST(ArtProtocol, NoFrontIsNotFound) {
  // The hash has the full 64 characters and the path is well formed, so the 404 comes from the
  // empty lookup, which `art_protocol` must test before calling.
  EXPECT_EQ(main::art_protocol(art::Lookup(), {"/" + std::string(64, 'a'), "orteg://page"}),
            kNotFound);
}

// A file whose type no header can carry gives an error, not an empty success.
TEST(ArtProtocol, AnAnswerThatCannotBeMadeIsAnError) {
  // Each type fails a different part of the check: CR and LF are below 0x20, the empty text passes
  // `is_header_text` and needs the separate test for emptiness, and 0x7f is just above the last
  // allowed byte, 0x7e.
  for (std::string type : {"image/png\r\nSet-Cookie: x=1", "", "image/\x7f"}) {
    // Answers any hash, so the path "/x" gets past the 404 and the type alone decides the outcome.
    // `type` is held by reference, which is enough for the one call in this turn of the loop.
    const art::Lookup lookup = [&](std::string_view) {
      return game::ArtFile{.bytes = "bytes", .mime = type};
    };
    // Comparing with the whole of `kFailed` also shows that neither "bytes" nor the headers
    // already collected reach the answer.
    EXPECT_EQ(main::art_protocol(lookup, {"/x", std::nullopt}), kFailed);
  }
}

TEST(ArtProtocol, ServeFinishesOnceWithTheAnswer) {
  ArtWorld world;
  int finished = 0;
  art::Answer got;
  // `serve_art_request` starts no thread, so the counter needs no lock and the results can be read
  // as soon as it returns. The headers are left unchecked, since whether this origin is the page's
  // depends on the form in use.
  main::serve_art_request(world.lookup(), {"/" + digest_of(world.video), "orteg://page"},
                          [&](art::Answer answer) {
                            ++finished;
                            got = std::move(answer);
                          });
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, world.video);
}

// The front as the scheme reaches it, on a real front made in a fresh data folder.
TEST(FrontArt, ServesOnlyTheSelectedWorldsKeptFiles) {
  front::testing::FrontWorld world;
  auto front = world.make();
  const std::string poster = std::string("\x89PNG\r\n\x1A\n", 8) + "poster";
  // The length is given because the text begins with zero bytes; built from the pointer alone, the
  // string would end before the first of them and be empty.
  const std::string video = std::string("\0\0\0\x18", 4) + "ftypisom video";
  const std::string poster_hash = proto::hash::sha256_hex(poster)->string();
  const std::string video_hash = proto::hash::sha256_hex(video)->string();
  // Both files are in place before the first lookup, so the two early refusals below come from the
  // missing front and the missing selection, not from missing files.
  for (const std::string* bytes : {&poster, &video}) {
    const auto path = world.data.art_path(*proto::hash::sha256_hex(*bytes));
    fs::create_directories(path.parent_path());
    core::testing::write_file(path, *bytes);
  }
  std::weak_ptr<front::Front> registered;
  // `registered` is captured by reference, so the assignment below reaches the lookup already
  // made. Being a weak pointer, it does not keep the front alive, which the last step relies on.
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
  // Only the poster is changed. The video stays selected, so when its lookup fails at the end, the
  // cause is the lost front and not a change of world.
  front::testing::FrontProbe::set_up(*front,
                                     [](front::FrontState& s) { s.poster = std::string(64, 'a'); });
  EXPECT_FALSE(lookup(poster_hash));  // the previous world's poster
  front.reset();
  EXPECT_FALSE(lookup(video_hash));  // the front is gone
}

}  // namespace
}  // namespace app
