// The HTTP layer against the stand-in network's sites on 127.0.0.1: every failure kind, every
// resume case, the TLS refusals from real handshakes and a real alert, time-outs, redirects,
// the proxy choice, and the address helpers.
//
// Load: the durations of every test are generous, so a busy machine cannot make one run out.
// The per-read time-out is shown with a clock the test moves by hand against a stand-in answer
// that provably holds (a stall the test releases), never by racing two real durations.
#include "core/net/http.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/brand_text.h"
#include "core/net/web_roots.h"
#include "core/testing/faulty_env.h"
#include "core/testing/os_error.h"
#include "core/testing/temp_dir.h"
#include "platform/process.h"
#ifndef _WIN32
#include "devnet/authority.h"
#include "devnet/site.h"
#include "platform/testing/self_process.h"
#endif

namespace core {

using namespace std::chrono_literals;

namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = NetError::Kind;

#ifdef _WIN32
TEST(NetStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests drive the stand-in sites from inside this process (routes, "
                  "faults, stalls, a TLS authority, a real proxy) and the crash test sets "
                  "POSIX limits; the stand-in network is built on the Linux side only "
                  "(core/net/remote_network_test.cpp downloads from it on Windows)";
}
#else
using devnet::Fault;

// Durations no busy machine runs out of; no test waits for them.
AgentOptions generous(std::string extra_roots = {}) {
  AgentOptions options;
  options.connect_timeout = 60s;
  options.read_timeout = 60s;
  options.call_timeout = 120s;
  options.account_timeout = 120s;
  options.get_timeout = 120s;
  options.extra_roots = std::move(extra_roots);
  return options;
}

// A clock that stands still until the test moves it.
class ManualClock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point now() const {
    return start_ + std::chrono::milliseconds(offset_.load());
  }
  void advance(std::chrono::milliseconds by) { offset_ += by.count(); }
  // Agent options that measure the per-read time-out, `read_timeout`, by this clock.
  [[nodiscard]] AgentOptions options(std::chrono::milliseconds read_timeout) const {
    AgentOptions options = generous();
    options.read_timeout = read_timeout;
    options.clock = [this] { return now(); };
    return options;
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

// A partial download file on disk, open for the download through the system's file system.
class Partial {
 public:
  Partial(const std::filesystem::path& path, std::string_view held)
      : path_(path), open_(open_holding(path, held)), file_(platform::files::system(), open_) {}
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;

  DescriptorFile& file() { return file_; }
  [[nodiscard]] std::string content() const { return testing::read_file(path_); }

 private:
  static OpenFile open_holding(const std::filesystem::path& path, std::string_view held) {
    testing::write_file(path, held);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return OpenFile(fd);
  }

  std::filesystem::path path_;
  OpenFile open_;
  DescriptorFile file_;
};

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devnet::Site::start({});
    ASSERT_TRUE(started) << started.error();
    site_ = std::move(*started);
  }

  // Declared before the agents: the agents close their connections first.
  std::unique_ptr<devnet::Site> site_;
  Agents agents_{generous()};
  testing::TempDir temp_;
};
#endif

TEST(NetAddress, AgentChoiceByExactHost) {
  const Agents agents;
  struct Case {
    std::string_view url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:8080/x", true},    {"http://[::1]/x", true},
      {"https://127.0.0.1/x", true},        {"http://LOCALHOST/x", false},
      {"http://127.0.0.2/x", false},        {"https://example.org/x", false},
      {"http://localhost.example/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(&agents.for_url(c.url) == &agents.loopback(), c.loopback) << c.url;
  }
  EXPECT_EQ(agents.remote().proxy(), Proxy::FromEnvironment);
  EXPECT_EQ(agents.loopback().proxy(), Proxy::None);
}

TEST(NetAddress, DateHeader) {
  EXPECT_EQ(net::date_header("Sun, 06 Nov 1994 08:49:37 GMT"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(net::date_header("a\tb"), "a\tb");
  EXPECT_EQ(net::date_header(std::nullopt), std::nullopt);
  EXPECT_EQ(net::date_header("\xd0\xb0"), std::nullopt);
  EXPECT_EQ(net::date_header("a\x01"), std::nullopt);
}

TEST(NetError, Texts) {
  EXPECT_EQ(NetError::status_of(404).text(), "server answered 404");
  EXPECT_EQ(NetError::too_large().text(), "the body is larger than named");
  EXPECT_EQ(NetError::tls("bad certificate").text(), "secure connection refused: bad certificate");
  EXPECT_EQ(NetError::no_answer("timed out").text(), "no answer: timed out");
  const auto full = NetError::from_io(IoError::from_errno(testing::os_error::kNoSpace));
  EXPECT_EQ(full.kind, Kind::File);
  EXPECT_EQ(full.io.kind, IoKind::StorageFull);
#ifdef _WIN32
  EXPECT_EQ(full.text(), "file not written: " + full.io.text);
#else
  EXPECT_EQ(full.text(), "file not written: No space left on device");
#endif
  EXPECT_EQ(NetError::cancelled().text(), "cancelled");
}

TEST(NetBuiltIn, RootsAndBrandAreCompiledIn) {
  const auto roots = web_roots::pem();
  std::size_t count = 0;
  for (auto at = roots.find("BEGIN CERTIFICATE"); at != std::string_view::npos;
       at = roots.find("BEGIN CERTIFICATE", at + 1)) {
    ++count;
  }
  EXPECT_GT(count, 50U);
  EXPECT_THAT(std::string(brand_text::embedded()), HasSubstr("catalog_urls = "));
}

#ifndef _WIN32
TEST_F(NetTest, GetBytesLimitIsInclusive) {
  site_->put("/ten", std::string(10, 'x'));
  site_->put("/eleven", std::string(11, 'x'));
  EXPECT_EQ(net::get_bytes(agents_, site_->url("/ten"), 10), std::string(10, 'x'));
  auto eleven = net::get_bytes(agents_, site_->url("/eleven"), 10);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, Kind::TooLarge);
  // Without a length the limit is counted as the body comes.
  site_->fault("/eleven", Fault::of(Fault::Kind::Unframed));
  eleven = net::get_bytes(agents_, site_->url("/eleven"), 10);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, Kind::TooLarge);
}

TEST_F(NetTest, GetBytesStatusesAndAgentHeader) {
  auto missing = net::get_bytes(agents_, site_->url("/missing"), 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), NetError::status_of(404));
  EXPECT_EQ(missing.error().text(), "server answered 404");

  site_->put("/x", "x");
  site_->fault("/x", Fault::answer(503));
  EXPECT_EQ(net::get_bytes(agents_, site_->url("/x"), 100).error(), NetError::status_of(503));
  // A 3xx without a place to go is a final answer with its body.
  site_->fault("/x", Fault::answer(304));
  EXPECT_EQ(net::get_bytes(agents_, site_->url("/x"), 100), "");
  EXPECT_EQ(net::get_bytes(agents_, site_->url("/x"), 100), "x");

  const auto log = site_->requests();
  ASSERT_FALSE(log.empty());
  for (const auto& request : log) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.user_agent, "launcher/0.1.0");
    EXPECT_EQ(request.range, "");
  }
}

TEST_F(NetTest, RefusedConnectionIsNoAnswer) {
  auto other = devnet::Site::start({});
  ASSERT_TRUE(other);
  const auto url = (*other)->url("/x");
  (*other)->stop();
  auto got = net::get_bytes(agents_, url, 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::NoAnswer);
  EXPECT_THAT(got.error().text(), HasSubstr("no answer: "));
}

TEST_F(NetTest, RequestJsonReturnsEveryStatusWithBody) {
  devnet::Asked seen;
  site_->route("POST", "/api/v1/auth/login", [&](const devnet::Asked& asked) {
    seen = asked;
    return devnet::Reply{.status = 401,
                         .headers = {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}},
                         .body = R"({"error":"bad"})"};
  });
  const std::string body = R"({"login":"a","password":"b"})";
  auto reply = net::request_json(agents_, net::Method::Post, site_->url("/api/v1/auth/login"),
                                 "token-1", body);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->body, R"({"error":"bad"})");
  EXPECT_EQ(reply->date, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.headers["authorization"], "Bearer token-1");
  EXPECT_EQ(seen.headers["content-type"], "application/json");
  EXPECT_EQ(seen.headers["user-agent"], "launcher/0.1.0");
}

TEST_F(NetTest, RequestJsonWithoutBodyOrToken) {
  devnet::Asked seen;
  auto echo = [&](const devnet::Asked& asked) {
    seen = asked;
    return devnet::Reply{.body = "{}"};
  };
  site_->route("POST", "/logout", echo);
  site_->route("GET", "/me", echo);

  auto posted = net::request_json(agents_, net::Method::Post, site_->url("/logout"), std::nullopt,
                                  std::nullopt);
  ASSERT_TRUE(posted) << posted.error().text();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "");
  EXPECT_FALSE(seen.headers.contains("authorization"));
  EXPECT_FALSE(seen.headers.contains("content-type"));

  auto got = net::request_json(agents_, net::Method::Get, site_->url("/me"), "t", std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.headers["authorization"], "Bearer t");
  EXPECT_EQ(got->date.has_value(), true);  // httplib dates every answer
}

TEST_F(NetTest, RequestJsonLimitAndNoRedirect) {
  site_->route("GET", "/max",
               [](const devnet::Asked&) { return devnet::Reply{.body = std::string(65536, 'x')}; });
  site_->route("GET", "/over",
               [](const devnet::Asked&) { return devnet::Reply{.body = std::string(65537, 'x')}; });
  site_->route("GET", "/moved", [&](const devnet::Asked&) {
    return devnet::Reply{.status = 302, .headers = {{"Location", site_->url("/max")}}};
  });
  auto max = net::request_json(agents_, net::Method::Get, site_->url("/max"), {}, {});
  ASSERT_TRUE(max);
  EXPECT_EQ(max->body.size(), 65536U);
  // The answer was read into a buffer reserved whole, so it never moved while growing: no
  // earlier copy of a token or link is left for the caller's wipe to miss.
  EXPECT_GE(max->body.capacity(), 65536U);
  auto small = net::request_json(agents_, net::Method::Get, site_->url("/moved"), {}, {});
  ASSERT_TRUE(small);
  EXPECT_GE(small->body.capacity(), 65536U);
  auto over = net::request_json(agents_, net::Method::Get, site_->url("/over"), {}, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::TooLarge);
  auto moved = net::request_json(agents_, net::Method::Get, site_->url("/moved"), "secret", {});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(site_->requests().back().path, "/moved");
}

TEST_F(NetTest, ProbeGivesStatusWithoutReadingTheBody) {
  site_->put("/big", pattern(1 << 20));
  // The body never comes: a probe that read it would wait for the per-read time-out.
  site_->fault("/big", Fault::of(Fault::Kind::Stall, 0));
  auto probed = net::probe(agents_, site_->url("/big"));
  ASSERT_TRUE(probed) << probed.error().text();
  EXPECT_EQ(probed->status, 200);
  EXPECT_TRUE(probed->date.has_value());
  site_->release_stalls();

  site_->fault("/big", Fault::answer(500));
  auto failed = net::probe(agents_, site_->url("/big"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
}

// Every resume case of a download into a file, against one content of 2000 bytes.
TEST_F(NetTest, DownloadToFileResumeCases) {
  const std::string content = pattern(2000);
  site_->put("/object", content);
  const std::string held = content.substr(0, 1000);
  const std::string garbage(1000, '#');

  struct Case {
    std::string name;
    std::optional<Fault> fault;
    std::string held;
    std::uint64_t from;
    std::optional<NetError> error;
    std::string after;  // the file's content afterwards
    std::uint64_t first_progress;
  };
  const auto other_place = NetError::no_answer("the server continued the file from another place");
  const std::vector<Case> cases = {
      {"whole file", {}, "", 0, {}, content, 0},
      {"206 from the asked place appends", {}, held, 1000, {}, content, 1000},
      {"206 from another place leaves the file", Fault::of(Fault::Kind::WrongContentRange), held,
       1000, other_place, held, 0},
      {"206 from another place without range", Fault::of(Fault::Kind::WrongContentRange), "", 0,
       other_place, "", 0},
      {"200 after a range restarts from 0",
       Fault::of(Fault::Kind::IgnoreRange),
       garbage,
       1000,
       {},
       content,
       0},
      {"416 leaves the file", {}, content, 2000, NetError::status_of(416), content, 0},
      {"404 leaves the file", Fault::answer(404), held, 1000, NetError::status_of(404), held, 0},
      {"short body with a length succeeds",
       Fault::of(Fault::Kind::Shorter, 500),
       "",
       0,
       {},
       content.substr(0, 1500),
       0},
      {"short chunked body succeeds",
       Fault::of(Fault::Kind::Chunked, 500),
       "",
       0,
       {},
       content.substr(0, 1500),
       0},
      {"short body without a length fails", Fault::of(Fault::Kind::Unframed, 1500), "", 0,
       NetError::no_answer("the answer ended at 500 of 2000 bytes"), content.substr(0, 500), 0},
      {"whole body without a length succeeds",
       Fault::of(Fault::Kind::Unframed, 0),
       "",
       0,
       {},
       content,
       0},
      {"longer body is too large", Fault::of(Fault::Kind::Longer, 1), "", 0, NetError::too_large(),
       "", 0},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_->clear_faults();
    if (c.fault) site_->fault("/object", *c.fault);
    Partial partial(temp_.path() / ("part" + std::to_string(index++)), c.held);
    std::vector<std::uint64_t> progress;
    TransferHooks hooks{.progress = [&](std::uint64_t n) { progress.push_back(n); }};
    auto done =
        net::download_to_file(agents_, site_->url("/object"), partial.file(), c.from, 2000, hooks);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.error) << done.error().text();
    } else {
      ASSERT_TRUE(done) << done.error().text();
    }
    const auto after = partial.content();
    EXPECT_EQ(after.size(), c.after.size());
    EXPECT_TRUE(after == c.after);
    if (!c.error) {
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.front(), c.first_progress);
      EXPECT_EQ(progress.back(), c.after.size());
    }
  }
  // The resumed requests asked for the rest of the file.
  bool asked_rest = false;
  for (const auto& request : site_->requests()) asked_rest |= request.range == "bytes=1000-";
  EXPECT_TRUE(asked_rest);
}

TEST_F(NetTest, DownloadToFileDroppedConnectionIsNoAnswerAndKeepsWhatCame) {
  const std::string content = pattern(300000);
  site_->put("/object", content);
  site_->fault("/object", Fault::of(Fault::Kind::Drop, 100000));
  Partial partial(temp_.path() / "part", "");
  auto done =
      net::download_to_file(agents_, site_->url("/object"), partial.file(), 0, content.size(), {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, Kind::NoAnswer);
  const auto kept = partial.content();
  EXPECT_GT(kept.size(), 0U);
  EXPECT_EQ(kept, content.substr(0, kept.size()));

  // The next attempt resumes from what the file holds.
  Partial resumed(temp_.path() / "part", kept);
  ASSERT_TRUE(net::download_to_file(agents_, site_->url("/object"), resumed.file(), kept.size(),
                                    content.size(), {}));
  EXPECT_EQ(resumed.content(), content);
}

TEST_F(NetTest, DownloadToFileCancelledAtOnceHasCutTheFile) {
  const std::string content = pattern(2000);
  site_->put("/object", content);
  Partial partial(temp_.path() / "part", content.substr(0, 1000) + std::string(500, '#'));
  std::vector<std::uint64_t> progress;
  TransferHooks hooks{.cancelled = [] { return true; },
                      .progress = [&](std::uint64_t n) { progress.push_back(n); }};
  auto done =
      net::download_to_file(agents_, site_->url("/object"), partial.file(), 1000, 2000, hooks);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), NetError::cancelled());
  EXPECT_EQ(partial.content(), content.substr(0, 1000));
  EXPECT_THAT(progress, ElementsAre(1000));
}

TEST_F(NetTest, DownloadToFileCancelledMidwayKeepsWhatWasWritten) {
  const std::string content = pattern(1 << 20);
  site_->put("/object", content);
  Partial partial(temp_.path() / "part", "");
  std::uint64_t written = 0;
  TransferHooks hooks{.cancelled = [&] { return written >= 100000; },
                      .progress = [&](std::uint64_t n) { written = n; }};
  auto done = net::download_to_file(agents_, site_->url("/object"), partial.file(), 0,
                                    content.size(), hooks);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, Kind::Cancelled);
  EXPECT_EQ(partial.content(), content.substr(0, written));
  EXPECT_LT(written, content.size());
}

TEST_F(NetTest, DownloadToFileOnAFullDiskIsFile) {
  site_->put("/object", pattern(256 * 1024));
  testing::Tmpfs small(temp_ / "small", 64 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges";
  Partial partial(temp_ / "small" / "part", "");
  auto done =
      net::download_to_file(agents_, site_->url("/object"), partial.file(), 0, 256 * 1024, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, Kind::File);
  EXPECT_EQ(done.error().io.kind, IoKind::StorageFull);
  EXPECT_EQ(done.error().text(), "file not written: No space left on device");
}

// The download reaches the disk through the environment it is handed, so a fault set there is
// the download's file error.
TEST_F(NetTest, DownloadToFileWritesThroughTheEnvironment) {
  site_->put("/object", pattern(100));
  testing::FaultyEnv env;
  auto dir = env.env().files.open_dir(temp_.path());
  ASSERT_TRUE(dir);
  auto open = env.env().files.create_at(*dir, "part", platform::files::Create::Truncate);
  ASSERT_TRUE(open);
  // The first turn is the cut to the start, the second the first write.
  env.files().fail(testing::Op::Write, "part", IoError::from_errno(EIO), {.nth = 2});
  DescriptorFile file(env.env().files, *open);
  auto done = net::download_to_file(agents_, site_->url("/object"), file, 0, 100, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, Kind::File);
  EXPECT_EQ(done.error().io, IoError::from_errno(EIO));
  EXPECT_EQ(env.files().calls(testing::Op::Write), 2);
  EXPECT_EQ(testing::read_file(temp_.path() / "part"), "");
}

// A bare descriptor stays the caller's: written through the system's file system, left open
// when the file value (moved or not) is gone.
TEST_F(NetTest, ADescriptorFileLeavesABareDescriptorOpen) {
  site_->put("/object", pattern(100));
  const auto path = temp_.path() / "bare";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    DescriptorFile first(fd);
    DescriptorFile moved = std::move(first);
    ASSERT_TRUE(net::download_to_file(agents_, site_->url("/object"), moved, 0, 100, {}));
  }
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  ::close(fd);
  EXPECT_EQ(testing::read_file(path), pattern(100));
}

TEST_F(NetTest, DownloadToFileThatCannotBeCutIsFile) {
  site_->put("/object", pattern(100));
  Partial partial(temp_.path() / "part", "");
  auto read_only = platform::files::system().open_read(temp_.path() / "part");
  ASSERT_TRUE(read_only);
  DescriptorFile file(platform::files::system(), *read_only);
  auto cut = net::download_to_file(agents_, site_->url("/object"), file, 0, 100, {});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Kind::File);
  EXPECT_EQ(site_->requests().size(), 1U);
}

TEST_F(NetTest, DownloadToMemoryLimits) {
  site_->put("/hundred", pattern(100));
  site_->put("/more", pattern(101));
  std::vector<std::optional<std::uint64_t>> sizes;
  auto size = [&](std::optional<std::uint64_t> n) { sizes.push_back(n); };
  std::vector<std::uint64_t> progress;
  TransferHooks hooks{.progress = [&](std::uint64_t n) { progress.push_back(n); }};

  auto exact = net::download_to_memory(agents_, site_->url("/hundred"), 100, size, hooks);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(*exact, pattern(100));
  EXPECT_THAT(sizes, ElementsAre(std::optional<std::uint64_t>(100)));
  EXPECT_EQ(progress.back(), 100U);

  sizes.clear();
  auto named = net::download_to_memory(agents_, site_->url("/more"), 100, size, hooks);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().kind, Kind::TooLarge);
  EXPECT_TRUE(sizes.empty());  // refused before the size function

  site_->fault("/more", Fault::of(Fault::Kind::Unframed));
  auto unnamed = net::download_to_memory(agents_, site_->url("/more"), 100, size, hooks);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().kind, Kind::TooLarge);
  EXPECT_THAT(sizes, ElementsAre(std::nullopt));

  site_->fault("/hundred", Fault::answer(404));
  EXPECT_EQ(net::download_to_memory(agents_, site_->url("/hundred"), 100, size, hooks).error(),
            NetError::status_of(404));

  TransferHooks cancel{.cancelled = [] { return true; }};
  EXPECT_EQ(net::download_to_memory(agents_, site_->url("/hundred"), 100, size, cancel).error(),
            NetError::cancelled());
}

TEST_F(NetTest, StalledAnswerHitsThePerReadTimeout) {
  site_->put("/object", pattern(100000));
  // The site holds after 50,000 bytes until released; once they are in, the test's clock
  // passes the per-read time-out.
  site_->fault("/object", Fault::of(Fault::Kind::Stall, 50000));
  ManualClock clock;
  const Agents agents(clock.options(30s));
  Partial partial(temp_.path() / "part", "");
  TransferHooks hooks{.progress = [&](std::uint64_t n) {
    if (n == 50000) clock.advance(30s);
  }};
  auto done =
      net::download_to_file(agents, site_->url("/object"), partial.file(), 0, 100000, hooks);
  site_->release_stalls();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), NetError::no_answer("no byte for 30 s"));
  EXPECT_EQ(partial.content(), pattern(100000).substr(0, 50000));
}

// The same on the real clock: the site holds from the first byte of the body, so the only end
// the call can have is the per-read time-out, whenever the head came.
TEST_F(NetTest, StalledAnswerEndsOnTheRealClock) {
  site_->put("/object", pattern(1000));
  site_->fault("/object", Fault::of(Fault::Kind::Stall, 0));
  AgentOptions options = generous();
  options.read_timeout = 200ms;
  const Agents agents(options);
  auto got = net::get_bytes(agents, site_->url("/object"), 1000);
  site_->release_stalls();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), NetError::no_answer("no byte for 200 ms"));
}

TEST_F(NetTest, SlowDripWithinThePerReadTimeoutCompletes) {
  site_->put("/object", pattern(4000));
  site_->fault("/object", Fault::drip(400, 20ms));
  // Each read moves the clock by most of the per-read time-out, so the whole answer takes
  // longer than one time-out (unless a busy machine brings it in one read) while no wait
  // between reads does.
  ManualClock clock;
  const Agents agents(clock.options(10s));
  TransferHooks hooks{.progress = [&](std::uint64_t) { clock.advance(6s); }};
  auto got = net::download_to_memory(agents, site_->url("/object"), 4000, {}, hooks);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, pattern(4000));
}

// A body that keeps coming, but slower than the floor by the agent's clock, ends after a window
// with what came kept in the file; one at the floor's speed or faster completes. The clock moves
// by the bytes that arrive, so the speed it shows is exact however the pieces come together; the
// per-read time-out is far off, as the clock may leap a minute at a read that brings several
// pieces. A slow body is sent in part (more than a window's worth by the clock) and then held
// until the test releases it, so however late the reads come, the rest cannot arrive before the
// floor has looked.
TEST_F(NetTest, ADownloadSlowerThanTheFloorEndsAfterAWindow) {
  struct Case {
    std::string name;
    std::uint64_t speed;  // bytes a second by the agent's clock
    bool ends;
  };
  constexpr std::size_t kSize = 60000;
  site_->put("/object", pattern(kSize));
  for (const auto& [name, speed, ends] : std::vector<Case>{{"trickle", 100, true},
                                                           {"just below", 1000, true},
                                                           {"at the floor", 1024, false},
                                                           {"fast", 50000, false}}) {
    site_->fault("/object",
                 ends ? Fault::of(Fault::Kind::Stall, kSize / 2) : Fault::drip(2000, 1ms));
    ManualClock clock;
    AgentOptions options = clock.options(3600s);
    options.min_speed = 1024;
    options.speed_window = 20s;
    const Agents agents(options);
    Partial partial(temp_.path() / name, "");
    std::uint64_t seen = 0;
    TransferHooks hooks{.progress = [&](std::uint64_t n) {
      clock.advance(std::chrono::milliseconds((n - seen) * 1000 / speed));
      seen = n;
    }};
    auto done =
        net::download_to_file(agents, site_->url("/object"), partial.file(), 0, kSize, hooks);
    if (!ends) {
      EXPECT_TRUE(done) << name << ": " << done.error().text();
      EXPECT_EQ(partial.content(), pattern(kSize)) << name;
      continue;
    }
    site_->release_stalls();
    ASSERT_FALSE(done) << name;
    // Told apart from a source that sends nothing: this one answered, slowly.
    EXPECT_EQ(done.error().kind, Kind::TooSlow) << name;
    EXPECT_EQ(done.error().text(), "too slow: under 1024 bytes a second for 20 s") << name;
    const std::string kept = partial.content();
    EXPECT_GE(kept.size(), 2000U) << name;
    EXPECT_LT(kept.size(), kSize) << name;
    EXPECT_EQ(kept, pattern(kSize).substr(0, kept.size())) << name;
  }
}

TEST_F(NetTest, WholeCallTimeout) {
  site_->put("/object", pattern(4000));
  // The site holds and the per-read clock stands still: only the whole call's time-out can end
  // the call.
  site_->fault("/object", Fault::of(Fault::Kind::Stall, 100));
  ManualClock clock;
  const Agents agents(clock.options(1s));
  auto got = net::get_bytes_timed(agents, site_->url("/object"), 4000, 250ms);
  site_->release_stalls();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::NoAnswer);
  // On a busy machine the time may run out before the answer is under way, while the address
  // is still being resolved or the connection made; libcurl's text names the phase.
  EXPECT_THAT(got.error().text(), ContainsRegex("time(d)? ?out"));
}

TEST_F(NetTest, RedirectsFollowTheRule) {
  site_->put("/target", "here");
  auto to = [&](std::string location) {
    return [location](const devnet::Asked&) {
      return devnet::Reply{.status = 302, .headers = {{"Location", location}}};
    };
  };
  site_->route("GET", "/relative", to("/target"));
  site_->route("GET", "/localhost",
               to("http://localhost:" + std::to_string(site_->port()) + "/target"));
  site_->route("GET", "/loop", to("/loop"));
  site_->route("GET", "/away", to("http://127.0.0.2:" + std::to_string(site_->port()) + "/target"));
  site_->route("GET", "/ftp", to("ftp://127.0.0.1/target"));

  EXPECT_EQ(net::get_bytes(agents_, site_->url("/relative"), 100), "here");
  EXPECT_EQ(net::get_bytes(agents_, site_->url("/localhost"), 100), "here");

  auto loop = net::get_bytes(agents_, site_->url("/loop"), 100);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), NetError::no_answer("the server redirected more than 5 times"));
  const auto refused =
      NetError::no_answer("the server redirected to an address that is not allowed");
  EXPECT_EQ(net::get_bytes(agents_, site_->url("/away"), 100).error(), refused);
  EXPECT_EQ(net::get_bytes(agents_, site_->url("/ftp"), 100).error(), refused);
  site_->route("GET", "/user",
               to("http://user:pw@127.0.0.1:" + std::to_string(site_->port()) + "/target"));
  EXPECT_EQ(net::get_bytes(agents_, site_->url("/user"), 100).error(), refused);
}

TEST_F(NetTest, RedirectBodyIsNeverRead) {
  site_->put("/target", "here");
  // A redirect whose body never ends: following it at the end of its head is the only way the
  // call can succeed.
  for (const int status : {301, 302, 303, 307, 308}) {
    site_->fault("/endless", Fault::endless_redirect(status, "/target"));
    EXPECT_EQ(net::get_bytes(agents_, site_->url("/endless"), 100), "here") << status;
    Partial partial(temp_.path() / "part", "");
    site_->fault("/endless", Fault::endless_redirect(status, "/target"));
    ASSERT_TRUE(net::download_to_file(agents_, site_->url("/endless"), partial.file(), 0, 4, {}));
    EXPECT_EQ(partial.content(), "here");
  }
}

TEST_F(NetTest, ParallelDownloadsShareTheAgents) {
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  for (int i = 0; i < kThreads * kEach; ++i)
    site_->put("/o" + std::to_string(i), pattern(20000 + i));
  std::atomic<int> good = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
        auto got = net::get_bytes(agents_, site_->url("/o" + std::to_string(i)), 1 << 20);
        if (got && *got == pattern(20000 + i)) {
          ++good;
        } else {
          ADD_FAILURE() << (got ? "wrong bytes" : got.error().text());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

// --- downloads run together -----------------------------------------------------------------

struct GroupCase {
  std::string name;
  std::optional<Fault> fault{};  // queued on the case's own path before each run
  bool cancelled = false;
  std::string path{};     // instead of the case's own path
  std::string address{};  // instead of the site's address of the path
};

// Each download of a group ends exactly as the same download alone: its result and the bytes
// its file holds, whatever the others in the group do meanwhile.
TEST_F(NetTest, DownloadGroupEndsEachDownloadAsItsOwnCallWould) {
  constexpr std::uint64_t kSize = 60000;
  site_->put("/other", pattern(kSize));
  site_->route("GET", "/moved", [](const devnet::Asked&) {
    return devnet::Reply{.status = 302, .headers = {{"Location", "/other"}}};
  });
  const std::vector<GroupCase> cases = {
      {.name = "whole"},
      {.name = "missing", .path = "/missing"},
      {.name = "server error", .fault = Fault::answer(503)},
      {.name = "longer than named", .fault = Fault::of(Fault::Kind::Longer, 9)},
      {.name = "shorter", .fault = Fault::of(Fault::Kind::Shorter, 9)},
      {.name = "unframed", .fault = Fault::of(Fault::Kind::Unframed, 9)},
      {.name = "dropped", .fault = Fault::of(Fault::Kind::Drop, 20000)},
      {.name = "redirected", .path = "/moved"},
      {.name = "redirect body never read", .fault = Fault::endless_redirect(307, "/other")},
      {.name = "cancelled", .cancelled = true},
      {.name = "refused address",
       .address = "http://127.0.0.2:" + std::to_string(site_->port()) + "/other"},
  };
  std::vector<std::string> addresses;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    paths.push_back(cases[i].path.empty() ? "/c" + std::to_string(i) : cases[i].path);
    if (cases[i].path.empty()) site_->put(paths[i], pattern(kSize));
    addresses.push_back(cases[i].address.empty() ? site_->url(paths[i]) : cases[i].address);
  }
  auto hooks = [](const GroupCase& c) {
    TransferHooks made;
    if (c.cancelled) made.cancelled = [] { return true; };
    return made;
  };
  auto queue_faults = [&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].fault) site_->fault(paths[i], *cases[i].fault);
    }
  };

  // Alone, one after another: what each must come to.
  queue_faults();
  std::vector<std::expected<void, NetError>> alone;
  std::vector<std::string> alone_bytes;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Partial partial(temp_.path() / ("alone " + cases[i].name), "old bytes");
    alone.push_back(
        net::download_to_file(agents_, addresses[i], partial.file(), 0, kSize, hooks(cases[i])));
    alone_bytes.push_back(partial.content());
  }

  // Together, in one group.
  queue_faults();
  std::vector<std::unique_ptr<Partial>> partials;
  std::vector<GroupDownload> downloads(cases.size());
  DownloadGroup group(agents_);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    partials.push_back(
        std::make_unique<Partial>(temp_.path() / ("together " + cases[i].name), "old bytes"));
    downloads[i] = {.url = addresses[i],
                    .file = &partials[i]->file(),
                    .size = kSize,
                    .hooks = hooks(cases[i])};
    group.start(downloads[i]);
  }
  std::vector<bool> back(cases.size(), false);
  while (group.running() > 0) {
    const auto ended = group.wait();
    ASSERT_FALSE(ended.empty());
    for (GroupDownload* download : ended) back[download - downloads.data()] = true;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(back[i]);
    EXPECT_EQ(downloads[i].result.has_value(), alone[i].has_value());
    if (!downloads[i].result && !alone[i]) {
      EXPECT_EQ(downloads[i].result.error(), alone[i].error());
    }
    const std::string together = partials[i]->content();
    EXPECT_TRUE(together == alone_bytes[i])
        << together.size() << " bytes together, " << alone_bytes[i].size() << " alone";
  }
  EXPECT_TRUE(downloads[0].result);
  EXPECT_TRUE(partials[0]->content() == pattern(kSize));
}

// A held answer holds only its own download: the others of the group come back meanwhile, and
// the held one is driven on to its end when the group is waited on again.
TEST_F(NetTest, DownloadGroupGivesBackWhatEndedWhileAnotherIsHeld) {
  const std::string content = pattern(100000);
  site_->put("/held", content);
  site_->put("/a", pattern(3000));
  site_->put("/b", pattern(4000));
  site_->fault("/held", Fault::of(Fault::Kind::Stall, 1000));
  Partial held(temp_.path() / "held", "");
  Partial a(temp_.path() / "a", "");
  Partial b(temp_.path() / "b", "");
  const std::string urls[] = {site_->url("/held"), site_->url("/a"), site_->url("/b")};
  GroupDownload downloads[] = {{.url = urls[0], .file = &held.file(), .size = content.size()},
                               {.url = urls[1], .file = &a.file(), .size = 3000},
                               {.url = urls[2], .file = &b.file(), .size = 4000}};
  DownloadGroup group(agents_);
  for (auto& download : downloads) group.start(download);

  std::vector<GroupDownload*> back;
  while (back.size() < 2) {
    for (GroupDownload* download : group.wait()) back.push_back(download);
  }
  EXPECT_THAT(back, ::testing::UnorderedElementsAre(&downloads[1], &downloads[2]));
  EXPECT_EQ(group.running(), 1U);
  EXPECT_TRUE(a.content() == pattern(3000));
  EXPECT_TRUE(b.content() == pattern(4000));

  ASSERT_TRUE(site_->wait_for_stalls(1, 600s));
  site_->release_stalls();
  EXPECT_THAT(group.wait(), ElementsAre(&downloads[0]));
  // Released, the stand-in closes the connection.
  ASSERT_FALSE(downloads[0].result);
  EXPECT_EQ(downloads[0].result.error().kind, Kind::NoAnswer);
  EXPECT_TRUE(held.content() == content.substr(0, 1000));
  EXPECT_EQ(group.running(), 0U);
  EXPECT_THAT(group.wait(), ::testing::IsEmpty());
}

// The per-read time-out counts for each download of a group by itself.
TEST_F(NetTest, DownloadGroupTimesOutAHeldDownloadAlone) {
  site_->put("/held", pattern(100000));
  site_->put("/fine", pattern(5000));
  site_->fault("/held", Fault::of(Fault::Kind::Stall, 50000));
  ManualClock clock;
  const Agents agents(clock.options(30s));
  Partial held(temp_.path() / "held", "");
  Partial fine(temp_.path() / "fine", "");
  const std::string urls[] = {site_->url("/held"), site_->url("/fine")};
  // The clock jumps once the held download has stopped at its stall and the other has ended,
  // whichever of the two comes last; both are seen on this thread.
  bool stalled = false;
  bool fine_ended = false;
  GroupDownload downloads[] = {
      {.url = urls[0],
       .file = &held.file(),
       .size = 100000,
       .hooks = {.progress = [&](std::uint64_t n) {
         if (n != 50000) return;
         stalled = true;
         if (fine_ended) clock.advance(30s);
       }}},
      {.url = urls[1], .file = &fine.file(), .size = 5000}};
  DownloadGroup group(agents);
  for (auto& download : downloads) group.start(download);
  while (group.running() > 0) {
    for (const GroupDownload* ended : group.wait()) {
      if (ended != &downloads[1]) continue;
      fine_ended = true;
      if (stalled) clock.advance(30s);
    }
  }
  site_->release_stalls();
  EXPECT_EQ(downloads[0].result, std::unexpected(NetError::no_answer("no byte for 30 s")));
  EXPECT_TRUE(held.content() == pattern(100000).substr(0, 50000));
  EXPECT_TRUE(downloads[1].result);
  EXPECT_TRUE(fine.content() == pattern(5000));
}

// A handle that carried a token or a body for an account request is cleared before it serves a
// plain download again; one that served plain downloads keeps serving them as the first did.
TEST_F(NetTest, HandlesCarryNothingFromOneRequestToTheNext) {
  std::vector<devnet::Asked> asked;
  std::mutex mutex;
  site_->route("POST", "/account", [&](const devnet::Asked& request) {
    std::lock_guard lock(mutex);
    asked.push_back(request);
    return devnet::Reply{.status = 200, .body = "{}"};
  });
  site_->route("GET", "/plain", [&](const devnet::Asked& request) {
    std::lock_guard lock(mutex);
    asked.push_back(request);
    return devnet::Reply{.status = 200, .body = "plain"};
  });
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(net::get_bytes(agents_, site_->url("/plain"), 100));
    ASSERT_TRUE(net::request_json(agents_, net::Method::Post, site_->url("/account"), "token",
                                  std::string_view("{\"a\":1}")));
    ASSERT_TRUE(net::get_bytes(agents_, site_->url("/plain"), 100));
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(asked.size(), 6U);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(i);
    const bool account = i % 3 == 1;
    EXPECT_EQ(asked[i].method, account ? "POST" : "GET");
    EXPECT_EQ(asked[i].body, account ? "{\"a\":1}" : "");
    EXPECT_EQ(asked[i].headers.contains("authorization"), account);
    EXPECT_EQ(asked[i].headers.contains("content-type"), account);
    EXPECT_EQ(asked[i].headers.at("user-agent"), net::kUserAgent);
  }
}

// Sets an environment variable for one test and restores it.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The remote agent speaks https alone, as every caller does: a plain http address of a remote
// host, or one of an unsafe form, is refused before anything is sent, even with a proxy named.
TEST_F(NetTest, RemoteAgentRefusesWhatCallersRefuse) {
  EnvVar no_proxy("no_proxy", "");
  EnvVar no_proxy_upper("NO_PROXY", "");
  EnvVar proxy("http_proxy", site_->url());
  EnvVar proxy_upper("HTTP_PROXY", site_->url());
  const NetError refused =
      NetError::no_answer("the address is neither secure nor of this computer");
  const std::string port = std::to_string(site_->port());
  for (const std::string& url :
       {"http://127.0.0.2:" + port + "/x", "http://LOCALHOST:" + port + "/x",
        std::string("http://orteg.example/x"), "https://user@127.0.0.2:" + port + "/x",
        "https://127.0.0.2:" + port + "/a b"}) {
    EXPECT_EQ(net::get_bytes(agents_, url, 100).error(), refused) << url;
    EXPECT_EQ(net::probe(agents_, url).error(), refused) << url;
    EXPECT_EQ(net::request_json(agents_, net::Method::Get, url, std::nullopt, std::nullopt).error(),
              refused)
        << url;
    EXPECT_EQ(net::download_to_memory(agents_, url, 100, {}, {}).error(), refused) << url;
  }
  EXPECT_TRUE(site_->requests().empty()) << "nothing reached the proxy";

  // The loopback agent ignores the proxy even when it points nowhere.
  EnvVar dead("http_proxy", "http://127.0.0.1:1");
  EnvVar dead_upper("HTTP_PROXY", "http://127.0.0.1:1");
  site_->put("/direct", "direct");
  EXPECT_EQ(net::get_bytes(agents_, site_->url("/direct"), 100), "direct");
}
#endif

TEST(NetProxy, EnvironmentProxyByScheme) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string name;
    Vars vars;
    std::string_view url;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {"none", {}, "https://a.example/", std::nullopt},
      {"lower https", {{"https_proxy", "http://p:1"}}, "https://a.example/", "http://p:1"},
      {"upper https", {{"HTTPS_PROXY", "http://p:2"}}, "https://a.example/", "http://p:2"},
      {"lower first",
       {{"https_proxy", "http://p:1"}, {"HTTPS_PROXY", "http://p:2"}},
       "https://a.example/",
       "http://p:1"},
      {"lower http", {{"http_proxy", "http://p:3"}}, "http://a.example/", "http://p:3"},
      {"upper http", {{"HTTP_PROXY", "http://p:4"}}, "http://a.example/", "http://p:4"},
      {"an empty lower one counts as unset",
       {{"http_proxy", ""}, {"HTTP_PROXY", "http://p:4"}},
       "http://a.example/",
       "http://p:4"},
      {"http's own is not https's",
       {{"HTTP_PROXY", "http://p:4"}},
       "https://a.example/",
       std::nullopt},
      {"https's own is not http's",
       {{"https_proxy", "http://p:1"}},
       "http://a.example/",
       std::nullopt},
      {"all, lower", {{"all_proxy", "socks5://p:5"}}, "https://a.example/", "socks5://p:5"},
      {"all, upper", {{"ALL_PROXY", "http://p:6"}}, "http://a.example/", "http://p:6"},
      {"the scheme's own before all",
       {{"ALL_PROXY", "http://p:6"}, {"HTTPS_PROXY", "http://p:2"}},
       "https://a.example/",
       "http://p:2"},
  };
  for (const auto& c : cases) {
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      const auto found = c.vars.find(name);
      if (found == c.vars.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(net::environment_proxy(c.url, lookup), c.proxy) << c.name;
  }
}

#ifndef _WIN32
// A real proxy from the system (tinyproxy) on a free loopback port with its own configuration in
// the test's folder; its log tells which tunnels it opened.
class Tinyproxy {
 public:
  static constexpr std::string_view kProgram = "/usr/bin/tinyproxy";

  // Starts it, letting it open tunnels to `port` only; false (with the reason) when it cannot.
  bool start(const std::filesystem::path& folder, std::uint16_t port, std::string& why) {
    log_ = folder / "tinyproxy.log";
    port_ = free_port();
    const auto config = folder / "tinyproxy.conf";
    testing::write_file(config, fmt::format("Port {}\nListen 127.0.0.1\nTimeout 120\n"
                                            "LogLevel Connect\nMaxClients 16\nAllow 127.0.0.1\n"
                                            "ConnectPort {}\n",
                                            port_, port));
    auto log = platform::files::system().open_dir(folder);
    if (!log) {
      why = log.error().text;
      return false;
    }
    auto output = platform::files::system().create_at(*log, "tinyproxy.log",
                                                      platform::files::Create::Truncate);
    if (!output) {
      why = output.error().text;
      return false;
    }
    auto child = platform::process::system().spawn({.program = std::string(kProgram),
                                                    .args = {"-d", "-c", config.string()},
                                                    .output = platform::process::Sink::to(*output),
                                                    .error = platform::process::Sink::to(*output)});
    if (!child) {
      why = child.error().text;
      return false;
    }
    child_ = std::move(*child);
    // Ready once it accepts a connection; a proxy that ended gives up at once.
    while (!accepts()) {
      if (child_.try_wait().value_or(std::nullopt)) {
        why = "tinyproxy ended: " + testing::read_file(log_);
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  ~Tinyproxy() {
    (void)child_.kill(platform::process::Stop::Forced);
    (void)child_.wait();
  }

  [[nodiscard]] std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  [[nodiscard]] std::string log() const { return testing::read_file(log_); }

 private:
  static std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  std::filesystem::path log_;
  std::uint16_t port_ = 0;
  platform::process::Child child_;
};

class NetTlsTest : public ::testing::Test {
 protected:
  static AgentOptions tls_options(std::string extra_roots = {}) {
    return generous(std::move(extra_roots));
  }

  void SetUp() override {
    auto authority = devnet::Authority::create();
    ASSERT_TRUE(authority) << authority.error();
    authority_ = std::make_unique<devnet::Authority>(std::move(*authority));
    auto started = devnet::Site::start({.tls = authority_.get()});
    ASSERT_TRUE(started) << started.error();
    site_ = std::move(*started);
    site_->put("/catalog.signed.json", "signed");
  }
  std::unique_ptr<devnet::Authority> authority_;
  std::unique_ptr<devnet::Site> site_;
  testing::TempDir temp_;
};

// How often `part` stands in `text`.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The remote agent tunnels through the proxy the environment names for https, in either
// spelling, and for every address; it goes direct for a host that NO_PROXY exempts, and http's
// own proxy is not https's. A real proxy (tinyproxy) carries the tunnel; its log shows each one.
TEST_F(NetTlsTest, RemoteAgentTunnelsThroughTheEnvironmentProxy) {
  if (!std::filesystem::exists(Tinyproxy::kProgram)) {
    GTEST_SKIP() << Tinyproxy::kProgram << " is missing: scripts/install installs tinyproxy-bin";
  }
  Tinyproxy proxy;
  std::string why;
  ASSERT_TRUE(proxy.start(temp_.path(), site_->port(), why)) << why;
  std::vector<std::unique_ptr<EnvVar>> cleared;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    cleared.push_back(std::make_unique<EnvVar>(name, ""));
  }
  // "LOCALHOST" is none of the agents' loopback names, so the remote agent takes it; the site's
  // certificate names localhost, which a name check takes in any case.
  const std::string port = std::to_string(site_->port());
  const std::string url = "https://LOCALHOST:" + port + "/catalog.signed.json";
  const std::string tunnel = "CONNECT LOCALHOST:" + port + " ";
  struct Case {
    std::vector<std::pair<const char*, std::string>> vars;
    bool tunnelled;
  };
  const std::vector<Case> cases = {
      {{{"https_proxy", proxy.url()}}, true},
      {{{"HTTPS_PROXY", proxy.url()}}, true},
      {{{"all_proxy", proxy.url()}}, true},
      {{{"ALL_PROXY", proxy.url()}}, true},
      {{{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "LOCALHOST"}}, false},
      {{{"https_proxy", proxy.url()}, {"no_proxy", "localhost"}}, false},
      {{{"HTTP_PROXY", proxy.url()}}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<EnvVar>> set;
    std::string name;
    for (const auto& [var, value] : c.vars) {
      set.push_back(std::make_unique<EnvVar>(var, value));
      name += std::string(var) + " ";
    }
    const std::size_t before = occurrences(proxy.log(), tunnel);
    const Agents agents(tls_options(authority_->root_pem()));  // no connection kept from before
    EXPECT_EQ(net::get_bytes(agents, url, 100), "signed") << name;
    EXPECT_EQ(occurrences(proxy.log(), tunnel), before + (c.tunnelled ? 1 : 0)) << name;
  }
}

TEST_F(NetTlsTest, UntrustedAuthorityIsRefusedByARealHandshake) {
  const Agents launcher;  // the built-in roots only
  auto got = net::get_bytes(launcher, site_->url("/catalog.signed.json"), 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Tls);
  EXPECT_THAT(got.error().text(), HasSubstr("secure connection refused: "));
  EXPECT_THAT(got.error().text(), HasSubstr("certificate"));
}

TEST_F(NetTlsTest, SystemStoreIsNeverConsulted) {
  // Even when the environment points the TLS library at a bundle holding the test authority,
  // the agents trust only their own roots.
  const auto bundle = temp_.path() / "roots.pem";
  testing::write_file(bundle, authority_->root_pem());
  EnvVar file("SSL_CERT_FILE", bundle.string());
  EnvVar dir("SSL_CERT_DIR", temp_.path().string());
  EnvVar curl_bundle("CURL_CA_BUNDLE", bundle.string());
  const Agents launcher;
  auto got = net::get_bytes(launcher, site_->url("/catalog.signed.json"), 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Tls);
}

TEST_F(NetTlsTest, ExtraRootIsTrustedAndTheNameIsChecked) {
  const Agents trusting(tls_options(authority_->root_pem()));
  EXPECT_EQ(net::get_bytes(trusting, site_->url("/catalog.signed.json"), 100), "signed");

  auto wrong_name = devnet::Site::start({.tls = authority_.get(), .tls_names = {"other.example"}});
  ASSERT_TRUE(wrong_name);
  (*wrong_name)->put("/x", "x");
  auto got = net::get_bytes(trusting, (*wrong_name)->url("/x"), 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Tls);
}

// A TLS server for one connection that answers a head and a piece of a body, then has its TLS
// library send a fatal alert: it hands the library a record that does not decrypt, as if the
// launcher had sent it, and the library answers with "bad record mac". The connection then stays
// open until the launcher closes it, so the alert is the only thing that can end the answer.
class AlertingServer {
 public:
  explicit AlertingServer(const devnet::Authority& authority) {
    auto issued = authority.issue({"127.0.0.1"});
    context_ = SSL_CTX_new(TLS_server_method());
    if (!issued || context_ == nullptr ||
        SSL_CTX_use_certificate(context_, issued->certificate()) != 1 ||
        SSL_CTX_use_PrivateKey(context_, issued->key()) != 1) {
      return;
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve_one(); });
  }
  ~AlertingServer() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    SSL_CTX_free(context_);
  }
  AlertingServer(const AlertingServer&) = delete;
  AlertingServer& operator=(const AlertingServer&) = delete;

  [[nodiscard]] std::string url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/object";
  }
  [[nodiscard]] bool ready() const { return port_ != 0; }

 private:
  void serve_one() {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    SSL* tls = SSL_new(context_);
    SSL_set_fd(tls, connection);
    int fake[2] = {-1, -1};
    if (SSL_accept(tls) == 1 && ::pipe2(fake, O_CLOEXEC) == 0) {
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(tls, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'a');
      SSL_write(tls, head.data(), static_cast<int>(head.size()));
      // An application-data record of 32 bytes that no key decrypts.
      const unsigned char record[5 + 32] = {0x17, 0x03, 0x03, 0x00, 0x20, 0x5a, 0xa5};
      (void)::write(fake[1], record, sizeof record);
      SSL_set_rfd(tls, fake[0]);
      (void)SSL_read(tls, buffer, sizeof buffer);
      // Wait for the launcher to close its side.
      while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
      }
    }
    SSL_free(tls);
    for (int fd : fake) {
      if (fd >= 0) ::close(fd);
    }
    ::close(connection);
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(NetTlsTest, AlertWhileReadingIsTls) {
  AlertingServer server(*authority_);
  ASSERT_TRUE(server.ready());
  const Agents trusting(tls_options(authority_->root_pem()));
  Partial partial(temp_.path() / "part", "");
  auto done = net::download_to_file(trusting, server.url(), partial.file(), 0, 100000, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, Kind::Tls) << done.error().text();
  EXPECT_THAT(done.error().text(), HasSubstr("secure connection refused: "));
  // The bytes that came before the alert were written.
  EXPECT_EQ(partial.content(), std::string(1000, 'a'));
}

// A connection that ends in the middle of a TLS answer is no answer, as it is over http.
TEST_F(NetTlsTest, DroppedConnectionIsNoAnswer) {
  const Agents trusting(tls_options(authority_->root_pem()));
  site_->put("/object", pattern(300000));
  site_->fault("/object", Fault::of(Fault::Kind::Drop, 100000));
  auto got = net::get_bytes(trusting, site_->url("/object"), 300000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::NoAnswer) << got.error().text();
}

TEST_F(NetTlsTest, RedirectFromLoopbackHttpToHttpsIsFollowed) {
  const Agents trusting(tls_options(authority_->root_pem()));
  auto plain = devnet::Site::start({});
  ASSERT_TRUE(plain);
  const auto target = site_->url("/catalog.signed.json");
  (*plain)->route("GET", "/up", [target](const devnet::Asked&) {
    return devnet::Reply{.status = 301, .headers = {{"Location", target}}};
  });
  EXPECT_EQ(net::get_bytes(trusting, (*plain)->url("/up"), 100), "signed");
}

// The crashing launcher of `ProcessSetUp.ACrashWritesNoCoreDump`: a program of the core, started
// with core dumps allowed, that dies of an abort in the folder it is given.
TEST(ProcessSetUpChild, DiesOfAnAbort) {
  const char* folder = std::getenv("ORTEG_CRASH_FOLDER");
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of a ProcessSetUp test";
  ASSERT_EQ(::chdir(folder), 0);
  std::abort();
}

// Whatever secrets a launcher holds when it crashes stay out of a core file. The kernel here
// writes cores into the crashing program's folder; a shell dying the same way shows it does.
TEST(ProcessSetUp, ACrashWritesNoCoreDump) {
  if (testing::read_file("/proc/sys/kernel/core_pattern") != "core\n") {
    GTEST_SKIP() << "the kernel does not write cores into the program's folder";
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  const rlimit allowed{.rlim_cur = saved.rlim_max, .rlim_max = saved.rlim_max};
  if (saved.rlim_max == 0 || ::setrlimit(RLIMIT_CORE, &allowed) != 0) {
    GTEST_SKIP() << "core dumps cannot be allowed";
  }
  testing::TempDir temp;
  std::filesystem::create_directories(temp / "shell");
  std::filesystem::create_directories(temp / "launcher");
  const std::string shell = "cd '" + (temp / "shell").string() + "' && sh -c 'kill -ABRT $$'";
  (void)std::system(shell.c_str());
  const int status = platform::testing::run_self(
      "ProcessSetUpChild.*", {"ORTEG_CRASH_FOLDER=" + (temp / "launcher").string()});
  ::setrlimit(RLIMIT_CORE, &saved);
  if (testing::names_in(temp / "shell").empty()) GTEST_SKIP() << "a crashing shell left no core";
  EXPECT_EQ(status, 128 + SIGABRT);
  EXPECT_TRUE(testing::names_in(temp / "launcher").empty());
}
#endif

}  // namespace
}  // namespace core
