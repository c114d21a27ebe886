// The `devnet` program starts the whole stand-in with one command, prints its addresses, serves
// a signed catalog and the build it names, and stops cleanly on SIGTERM and SIGINT. Its request
// log grows as requests come, and its throttle holds the build's files until SIGUSR1.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/net/http.h"
#include "core/testing/temp_dir.h"
#include "devnet/catalog.h"
#include "game/checks/ping.h"
#include "proto/brand.h"
#include "proto/catalog.h"

extern char** environ;

namespace devnet {
namespace {

using namespace std::chrono_literals;

// The program started with free ports, its output read line by line.
class Program {
 public:
  // With free ports and `options` besides; its error output goes to that of the test.
  explicit Program(std::vector<std::string> options = {}) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<std::string> args = {ORTEG_DEVNET_PROGRAM, "--ports", "0"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, ORTEG_DEVNET_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The next line of output; empty at its end or after 20 s without one.
  std::string line() {
    while (true) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      pollfd wait{.fd = out_, .events = POLLIN, .revents = 0};
      if (::poll(&wait, 1, 20000) <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends `signal` and gives the exit status.
  int stop(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // Waits for the program's end by itself and gives its exit status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// "devnet: catalog  http://…" → {"catalog", "http://…"}, until the line that asks to stop; every
// line read is kept in `lines` when given.
std::map<std::string, std::string> addresses(Program& program,
                                             std::vector<std::string>* lines = nullptr) {
  std::map<std::string, std::string> found;
  for (std::string text = program.line(); !text.empty(); text = program.line()) {
    if (lines != nullptr) lines->push_back(text);
    if (text.find("stop with Ctrl-C") != std::string::npos) break;
    if (!text.starts_with("devnet: ")) continue;
    text.erase(0, 8);
    const auto space = text.find(' ');
    const auto start = text.find_first_not_of(' ', space);
    const auto end = text.find(' ', start);
    found[text.substr(0, space)] = text.substr(start, end - start);
  }
  return found;
}

std::pair<std::string, std::string> split_url(const std::string& url) {
  const auto host_start = url.find("://") + 3;
  const auto path_start = url.find('/', host_start);
  return {url.substr(0, path_start),
          path_start == std::string::npos ? "/" : url.substr(path_start)};
}

TEST(DevnetProgram, ServesTheSignedDemoAndStopsOnSigterm) {
  Program program;
  ASSERT_TRUE(program.started());
  auto found = addresses(program);
  ASSERT_TRUE(found.contains("catalog"));
  ASSERT_TRUE(found.contains("dist"));
  ASSERT_TRUE(found.contains("dist-tls"));
  EXPECT_TRUE(found["dist-tls"].starts_with("https://127.0.0.1:"));
  ASSERT_TRUE(found.contains("updates"));
  {
    const auto [updates_origin, updates_path] = split_url(found["updates"]);
    httplib::Client updates(updates_origin);
    auto answer = updates.Get(updates_path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body.starts_with("{\"version\":\"0.0.1\"")) << answer->body;
  }

  const auto [origin, path] = split_url(found["catalog"]);
  EXPECT_EQ(path, "/catalog.signed.json");
  httplib::Client client(origin);
  auto copy = client.Get(path);
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->status, 200);

  // The copy passes the launcher's own verification under the development edition's key.
  proto::Brand brand;
  brand.build_keys = {catalog::development_key().public_key_text()};
  auto keys = proto::load_build_keys(brand);
  ASSERT_TRUE(keys);
  auto verified = proto::catalog::verify_catalog(copy->body, *keys);
  ASSERT_TRUE(verified) << verified.error().text();
  const auto* record = &verified->catalog;
  ASSERT_EQ(record->dist_urls, std::vector<std::string>{found["dist"]});
  const auto& build = record->servers.at(0).build;
  httplib::Client dist(found["dist"]);
  auto manifest = dist.Get("/" + proto::hash::manifest_path(build.manifest.sha256));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->body.size(), build.manifest.size);
  EXPECT_EQ(proto::hash::sha256_hex(manifest->body), build.manifest.sha256);
  auto poster = dist.Get("/" + proto::hash::object_path(record->servers[0].art.poster.sha256));
  ASSERT_TRUE(poster);
  EXPECT_EQ(poster->body.size(), record->servers[0].art.poster.size);
#ifdef ORTEG_DEV_ART_FOLDER
  // The development edition's poster as the build drew it, and the fragmented video made from
  // it, small enough for the launcher to keep.
  const std::filesystem::path art = ORTEG_DEV_ART_FOLDER;
  EXPECT_EQ(poster->body, core::testing::read_file(art / "poster.png"));
  if (std::filesystem::exists(art / "video.mp4")) {
    ASSERT_TRUE(record->servers[0].art.video);
    auto video = dist.Get("/" + proto::hash::object_path(record->servers[0].art.video->sha256));
    ASSERT_TRUE(video);
    EXPECT_EQ(video->body, core::testing::read_file(art / "video.mp4"));
    EXPECT_EQ(video->body.substr(4, 4), "ftyp");
    EXPECT_NE(video->body.find("moof"), std::string::npos);
    EXPECT_LT(video->body.size(), 16u << 20);
  }
#endif

  // The world's address is the status port the program started, and it answers the ping.
  ASSERT_TRUE(found.contains("ping"));
  const auto& address = record->servers[0].address;
  EXPECT_EQ(found["ping"], address.host + ":" + std::to_string(address.port));
  auto pinged = game::ping::ping(core::Env::system(), address.host, address.port, 30s);
  ASSERT_TRUE(pinged) << pinged.error().text;
  EXPECT_EQ(pinged->max, 20U);

  const int status = program.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(program.line(), "devnet: stopping");
  EXPECT_FALSE(client.Get(path));  // the port is closed
}

// The account service starts with a development account whose password is made for this run
// only: it is printed, and it signs in.
TEST(DevnetProgram, ServesTheAccountServiceWithARandomDevelopmentAccount) {
  Program program;
  ASSERT_TRUE(program.started());
  std::string accounts_url;
  std::string sign_in;
  for (std::string text = program.line(); !text.empty(); text = program.line()) {
    if (text.find("stop with Ctrl-C") != std::string::npos) break;
    if (text.starts_with("devnet: accounts ")) accounts_url = text.substr(17);
    if (text.starts_with("devnet: sign-in  ")) sign_in = text.substr(17);
  }
  ASSERT_TRUE(accounts_url.starts_with("http://127.0.0.1:")) << accounts_url;
  // "dev / PASSWORD, invite …"
  ASSERT_TRUE(sign_in.starts_with("dev / ")) << sign_in;
  const std::string password = sign_in.substr(6, sign_in.find(',') - 6);
  ASSERT_GE(password.size(), 12u);

  httplib::Client client(accounts_url);
  const std::string device = R"(,"device":{"name":"pc","os":"Linux"}})";
  auto good = client.Post("/api/v1/auth/login",
                          R"({"username":"dev","password":")" + password + "\"" + device,
                          "application/json");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  EXPECT_NE(good->body.find("\"refresh_token\""), std::string::npos);
  auto bad = client.Post("/api/v1/auth/login", R"({"username":"dev","password":"x")" + device,
                         "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 401);
  auto status = client.Get("/api/v1/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);

  // The invite and the reset code come in the shape the sign-in forms show and send, capitals
  // and digits in groups of four, and the service takes them as printed.
  const std::smatch codes = [&] {
    std::smatch found;
    static const std::regex kCodes(
        R"(, invite ([A-Z0-9]{4}(?:-[A-Z0-9]{4}){3}), reset code ([A-Z0-9]{4}-[A-Z0-9]{4}) \()");
    EXPECT_TRUE(std::regex_search(sign_in, found, kCodes)) << sign_in;
    return found;
  }();
  ASSERT_EQ(codes.size(), 3u);
  auto registered =
      client.Post("/api/v1/auth/register",
                  R"({"username":"newcomer","password":"long enough","invite":")" + codes[1].str() +
                      R"(","accept_terms":true,"accept_consent":true)" + device,
                  "application/json");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->status, 200) << registered->body;
  auto reset = client.Post(
      "/api/v1/auth/reset",
      R"({"username":"dev","password":"another one","code":")" + codes[2].str() + "\"" + device,
      "application/json");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 200) << reset->body;
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

// Without a bot of its own the network links the account whose link the launcher asks for, so
// that the password change, which needs a linked Telegram, is reached; the printed reset code
// is the bot's code there, and a new one is printed once it is used, so a run can change the
// password again, or reset it.
TEST(DevnetProgram, LinksTheTelegramItIsAskedForAndPrintsANewCodeForEachUsedOne) {
  Program program;
  ASSERT_TRUE(program.started());
  std::vector<std::string> lines;
  const auto found = addresses(program, &lines);
  std::smatch sign_in;
  const auto signed_line = std::ranges::find_if(
      lines, [](const std::string& line) { return line.starts_with("devnet: sign-in  "); });
  ASSERT_NE(signed_line, lines.end());
  ASSERT_TRUE(std::regex_search(*signed_line, sign_in,
                                std::regex(R"(dev / ([^,]+), .*reset code ([A-Z0-9-]+) )")));
  const std::string password = sign_in[1].str();
  std::string code = sign_in[2].str();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.starts_with("devnet: telegram a link the launcher asks for is made at once");
  }));

  httplib::Client client(found.at("accounts"));
  const std::string device = R"(,"device":{"name":"pc","os":"Linux"}})";
  const auto token_of = [](const std::string& body) {
    std::smatch token;
    EXPECT_TRUE(std::regex_search(body, token, std::regex(R"re("access_token":"([^"]+)")re")))
        << body;
    return token.size() > 1 ? token[1].str() : std::string();
  };
  auto signed_in = client.Post("/api/v1/auth/login",
                               R"({"username":"dev","password":")" + password + "\"" + device,
                               "application/json");
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 200);
  httplib::Headers bearer = {{"Authorization", "Bearer " + token_of(signed_in->body)}};

  auto me = client.Get("/api/v1/me", bearer);
  ASSERT_TRUE(me);
  EXPECT_NE(me->body.find(R"("telegram":null)"), std::string::npos) << me->body;
  auto link = client.Post("/api/v1/me/telegram", bearer, R"({"password":")" + password + "\"}",
                          "application/json");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->status, 200) << link->body;
  EXPECT_NE(link->body.find("https://t.me/orteg_dev_bot?start=link-"), std::string::npos);
  me = client.Get("/api/v1/me", bearer);
  ASSERT_TRUE(me);
  EXPECT_NE(me->body.find(R"("via":"launcher")"), std::string::npos) << me->body;

  // The password changed twice by the bot's code, each time with the code printed last.
  for (const char* changed : {"a new password", "another new one"}) {
    SCOPED_TRACE(changed);
    auto reset = client.Post("/api/v1/auth/reset", bearer,
                             R"({"username":"dev","password":")" + std::string(changed) +
                                 R"(","code":")" + code + "\"" + device,
                             "application/json");
    ASSERT_TRUE(reset);
    ASSERT_EQ(reset->status, 200) << reset->body;
    bearer = {{"Authorization", "Bearer " + token_of(reset->body)}};
    std::smatch printed;
    const std::string next = program.line();
    ASSERT_TRUE(std::regex_match(
        next, printed,
        std::regex(
            R"(devnet: reset code ([A-Z0-9]{4}-[A-Z0-9]{4}) for dev \(the last one was used\))")))
        << next;
    EXPECT_NE(printed[1].str(), code);
    code = printed[1].str();
  }
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

TEST(DevnetProgram, StopsCleanlyOnSigint) {
  Program program;
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(addresses(program).contains("catalog"));
  const int status = program.stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The request log holds each request as soon as it is answered, while the network runs: a run
// that is watched, or ended without its stop, still has it.
TEST(DevnetProgram, TheRequestLogIsWrittenAsRequestsCome) {
  core::testing::TempDir dir;
  const auto log = dir / "requests.log";
  Program program({"--request-log", log.string()});
  ASSERT_TRUE(program.started());
  auto found = addresses(program);
  const auto [origin, path] = split_url(found["catalog"]);
  httplib::Client client(origin);
  ASSERT_TRUE(client.Get(path + "?fresh=1"));
  ASSERT_TRUE(httplib::Client(found["dist"]).Get("/nothing-here"));
  EXPECT_EQ(core::testing::read_file(log),
            "catalog-1 GET /catalog.signed.json\n"
            "dist GET /nothing-here\n");
  EXPECT_EQ(program.stop(SIGTERM), 0);
  EXPECT_EQ(core::testing::read_file(log),
            "catalog-1 GET /catalog.signed.json\n"
            "dist GET /nothing-here\n");
}

// A request log that cannot be written stops the start, before any address is printed, instead
// of the end of a run that then has none.
TEST(DevnetProgram, ARequestLogThatCannotBeWrittenStopsTheStart) {
  core::testing::TempDir dir;
  core::testing::write_file(dir / "file", "a file where a folder must be");
  Program program({"--request-log", (dir / "file" / "requests.log").string()});
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.line(), "");  // nothing printed on its output
  const int status = program.wait();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(DevnetProgram, RefusesAThrottleOutOfItsBounds) {
  for (const char* value : {"0", "-1", "1x", "", "1048577", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    Program program({"--throttle", value});
    ASSERT_TRUE(program.started());
    const int status = program.wait();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}

// scripts/run takes only throttles the launcher takes: its least is twice the launcher's speed
// floor (the network sends a little under the rate it is given, so the floor itself would be
// given up), and the same number is what the script names.
TEST(DevnetProgram, TheRunScriptsLeastThrottleIsTwiceTheLaunchersFloor) {
  const std::string common =
      core::testing::read_file(std::filesystem::path(ORTEG_SOURCE_DIR) / "scripts" / "run-common");
  std::smatch least;
  ASSERT_TRUE(
      std::regex_search(common, least, std::regex("\nreadonly run_throttle_least=([0-9]+)\n")));
  const core::AgentOptions launcher;
  EXPECT_EQ(std::stoull(least[1].str()) * 1024, 2 * launcher.min_speed);
}

// Throttled, the distribution sends a build's file a piece at a time and never whole; SIGUSR1
// lifts the throttle and the rest comes at once. At 1 KiB/s the file of 64 KiB takes a minute,
// so a reader that sees it unfinished at each of its first pieces sees the throttle, not a slow
// machine. The world's pictures are not held: the launcher gives them a short time only.
TEST(DevnetProgram, TheThrottleHoldsTheBuildsFilesUntilSigusr1) {
  core::testing::TempDir dir;
  std::string big(64 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::filesystem::create_directories(dir / "build");
  core::testing::write_file(dir / "build" / "big.bin", big);
  Program program({"--throttle", "1", "--build", (dir / "build").string(), "--java", "big.bin",
                   "--main-class", "net.orteg.Big"});
  ASSERT_TRUE(program.started());
  std::vector<std::string> lines;
  auto found = addresses(program, &lines);
  const std::string said =
      fmt::format("devnet: throttle 1 KiB/s on the build's files, until SIGUSR1 (kill -USR1 {})",
                  program.pid());
  EXPECT_NE(std::ranges::find(lines, said), lines.end()) << said;

  const auto [origin, path] = split_url(found["catalog"]);
  auto copy = httplib::Client(origin).Get(path);
  ASSERT_TRUE(copy);
  proto::Brand brand;
  brand.build_keys = {catalog::development_key().public_key_text()};
  auto keys = proto::load_build_keys(brand);
  ASSERT_TRUE(keys);
  auto verified = proto::catalog::verify_catalog(copy->body, *keys);
  ASSERT_TRUE(verified) << verified.error().text();
  httplib::Client dist(found["dist"]);
  dist.set_read_timeout(std::chrono::seconds(60));
  const auto& poster = verified->catalog.servers.at(0).art.poster;
  auto picture = dist.Get("/" + proto::hash::object_path(poster.sha256));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->body.size(), poster.size);

  const auto digest = proto::hash::sha256_hex(big);
  ASSERT_TRUE(digest);
  std::string body;
  int pieces = 0;
  bool unfinished = true;
  auto got =
      dist.Get("/" + proto::hash::object_path(*digest), [&](const char* data, std::size_t length) {
        body.append(data, length);
        if (++pieces <= 3) unfinished = unfinished && body.size() < big.size();
        if (pieces == 3) ::kill(program.pid(), SIGUSR1);
        return true;
      });
  ASSERT_TRUE(got);
  EXPECT_TRUE(unfinished);
  EXPECT_EQ(body, big);
  EXPECT_EQ(program.line(), "devnet: the build's files are sent at full speed");
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace devnet
