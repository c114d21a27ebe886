// The stand-in site seen by a plain HTTP client: range answers, every fault's shape on the
// wire, the request log, folder serving and the TLS listener.
#include "devnet/site.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "devnet/authority.h"

namespace devnet {
namespace {

using ::testing::ElementsAre;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Site::start({});
    ASSERT_TRUE(started) << started.error();
    site_ = std::move(*started);
    site_->put("/object", pattern(1000));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", site_->port());
    // Generous, so that a busy machine never makes a read run out.
    client_->set_read_timeout(std::chrono::seconds(60));
    client_->set_connection_timeout(std::chrono::seconds(60));
  }

  httplib::Result get(const std::string& path, const std::string& range = {}) {
    httplib::Headers headers;
    if (!range.empty()) headers.emplace("Range", range);
    return client_->Get(path, headers);
  }

  std::unique_ptr<Site> site_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(SiteTest, RangeAnswers) {
  auto whole = get("/object");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, pattern(1000));
  EXPECT_TRUE(whole->has_header("Date"));

  auto tail = get("/object", "bytes=600-");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->get_header_value("Content-Range"), "bytes 600-999/1000");
  EXPECT_EQ(tail->body, pattern(1000).substr(600));

  auto middle = get("/object", "bytes=10-19");
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->status, 206);
  EXPECT_EQ(middle->body, pattern(1000).substr(10, 10));

  auto past = get("/object", "bytes=1000-");
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 416);
  EXPECT_EQ(past->get_header_value("Content-Range"), "bytes */1000");

  auto missing = get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// One kept-alive connection read byte by byte, as a client that trusts the answer's framing
// does: each answer's head, then exactly the body its length names.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Only turns a hang into a failure: a framed answer never meets it.
    const timeval bound{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { ::close(fd_); }

  struct Answer {
    int status = 0;
    std::optional<std::uint64_t> length;  // the Content-Length, when named
    bool chunked = false;
    std::string body;
  };

  // Sends one request and reads its answer; an answer without framing is given back after its
  // head, since its body would end only with the connection.
  std::optional<Answer> ask(std::string_view method, std::string_view path,
                            std::string_view extra_headers = {}) {
    if (!connected_) return std::nullopt;
    std::string request = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) +
                          (method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return std::nullopt;
    }
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      char c = 0;
      if (::recv(fd_, &c, 1, 0) != 1) return std::nullopt;
      head += c;
    }
    Answer answer;
    answer.status = std::atoi(head.substr(head.find(' ') + 1, 3).c_str());
    std::string lower = head;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      answer.length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    }
    answer.chunked = lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
    if (!answer.length || method == "HEAD") return answer;
    answer.body.resize(*answer.length);
    std::size_t got = 0;
    while (got < answer.body.size()) {
      const ssize_t n = ::recv(fd_, answer.body.data() + got, answer.body.size() - got, 0);
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return answer;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A reader that takes the answer's length at its word waits for ever on an answer that names
// none and keeps the connection: every answer that is not a fault of framing names its length,
// the empty ones "0", and the connection serves the next request.
TEST_F(SiteTest, EveryAnswerNamesItsLengthTheEmptyOnesToo) {
  core::testing::TempDir temp;
  std::filesystem::create_directories(temp.path() / "objects");
  std::ofstream(temp.path() / "objects" / "empty-file");  // made empty
  site_->serve_folder(temp.path());
  site_->put("/empty", "");
  site_->put("/one", "1");
  site_->route("POST", "/api/nothing", [](const Asked&) { return Reply{.status = 204}; });
  site_->route("GET", "/api/empty", [](const Asked&) { return Reply{}; });

  struct Case {
    std::string_view name;
    std::optional<Fault> fault;  // queued on `path` first
    std::string_view method, path, headers;
    int status;
    std::uint64_t length;
  };
  const Case cases[] = {
      {"an empty object", {}, "GET", "/empty", "", 200, 0},
      {"an empty object's head", {}, "HEAD", "/empty", "", 200, 0},
      {"an empty file of the folder", {}, "GET", "/objects/empty-file", "", 200, 0},
      {"an empty object from its start", {}, "GET", "/empty", "Range: bytes=0-\r\n", 416, 0},
      {"one byte", {}, "GET", "/one", "", 200, 1},
      {"a range", {}, "GET", "/object", "Range: bytes=10-19\r\n", 206, 10},
      {"the whole object", {}, "GET", "/object", "", 200, 1000},
      {"a missing object", {}, "GET", "/nothing", "", 404, 0},
      {"a method objects do not take", {}, "POST", "/object", "", 405, 0},
      {"a status fault", Fault::answer(503), "GET", "/object", "", 503, 0},
      {"a dated fault", Fault::dated(404, ""), "GET", "/object", "", 404, 0},
      {"wrong bytes of nothing", Fault::of(Fault::Kind::WrongBytes), "GET", "/empty", "", 200, 0},
      {"nothing shortened", Fault::of(Fault::Kind::Shorter, 5), "GET", "/empty", "", 200, 0},
      {"nothing dripped", Fault::drip(1, std::chrono::milliseconds(1)), "GET", "/empty", "", 200,
       0},
      {"nothing stalled", Fault::of(Fault::Kind::Stall, 0), "GET", "/empty", "", 200, 0},
      {"a route's empty answer", {}, "GET", "/api/empty", "", 200, 0},
      {"a route's answer of no content", {}, "POST", "/api/nothing", "", 204, 0},
  };
  RawConnection connection(site_->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) site_->fault(std::string(c.path), *c.fault);
    const auto answer = connection.ask(c.method, c.path, c.headers);
    ASSERT_TRUE(answer) << "the connection ended";
    EXPECT_EQ(answer->status, c.status);
    ASSERT_TRUE(answer->length) << "the answer names no length";
    EXPECT_EQ(*answer->length, c.length);
    EXPECT_FALSE(answer->chunked);
  }
  site_->release_stalls();
}

TEST_F(SiteTest, FaultsShapeTheAnswer) {
  const std::string content = pattern(1000);

  site_->fault("/object", Fault::answer(503));
  EXPECT_EQ(get("/object")->status, 503);
  EXPECT_EQ(get("/object")->status, 200);  // a fault serves one request by default

  site_->fault("/object", Fault::of(Fault::Kind::IgnoreRange));
  auto ignored = get("/object", "bytes=600-");
  EXPECT_EQ(ignored->status, 200);
  EXPECT_EQ(ignored->body, content);

  site_->fault("/object", Fault::of(Fault::Kind::WrongContentRange));
  auto misnamed = get("/object", "bytes=600-");
  EXPECT_EQ(misnamed->status, 206);
  EXPECT_EQ(misnamed->body, content.substr(600));
  EXPECT_FALSE(misnamed->get_header_value("Content-Range").starts_with("bytes 600-"));

  site_->fault("/object", Fault::of(Fault::Kind::Longer, 5));
  EXPECT_EQ(get("/object")->body, content + "xxxxx");

  site_->fault("/object", Fault::of(Fault::Kind::Shorter, 5));
  EXPECT_EQ(get("/object")->body, content.substr(0, 995));

  site_->fault("/object", Fault::of(Fault::Kind::WrongBytes));
  auto wrong = get("/object");
  ASSERT_EQ(wrong->body.size(), content.size());
  int differ = 0;
  for (std::size_t i = 0; i < content.size(); ++i) differ += wrong->body[i] != content[i];
  EXPECT_EQ(differ, 1);

  site_->fault("/object", Fault::of(Fault::Kind::Chunked, 10));
  auto chunked = get("/object");
  EXPECT_EQ(chunked->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked->body, content.substr(0, 990));

  site_->fault("/object", Fault::drip(100, std::chrono::milliseconds(1)));
  EXPECT_EQ(get("/object")->body, content);

  site_->fault("/object", Fault::of(Fault::Kind::Drop, 100));
  EXPECT_FALSE(get("/object"));  // the connection closes before the named length

  site_->fault("/object", Fault::answer(500), Times::Always);
  EXPECT_EQ(get("/object")->status, 500);
  EXPECT_EQ(get("/object")->status, 500);
  site_->clear_faults();
  EXPECT_EQ(get("/object")->status, 200);
}

TEST_F(SiteTest, ADatedFaultNamesItsOwnDateOrNone) {
  site_->fault("/object", Fault::dated(404, "Sun, 06 Nov 1994 08:49:37 GMT"));
  auto dated = get("/object");
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->status, 404);
  EXPECT_EQ(dated->get_header_value("Date"), "Sun, 06 Nov 1994 08:49:37 GMT");

  site_->fault("/object", Fault::dated(200, ""));
  auto undated = get("/object");
  ASSERT_TRUE(undated);
  EXPECT_EQ(undated->status, 200);
  EXPECT_FALSE(undated->has_header("Date"));
}

TEST_F(SiteTest, UnframedBodyEndsWithTheConnection) {
  site_->fault("/object", Fault::of(Fault::Kind::Unframed, 100));
  auto unframed = get("/object");
  ASSERT_TRUE(unframed);
  EXPECT_FALSE(unframed->has_header("Content-Length"));
  EXPECT_FALSE(unframed->has_header("Transfer-Encoding"));
  EXPECT_EQ(unframed->body, pattern(900));
}

TEST_F(SiteTest, StallHoldsUntilReleasedAndStopWakesIt) {
  site_->fault("/object", Fault::of(Fault::Kind::Stall, 10));
  std::thread release([&] {
    // The log shows the request once the stalled answer is under way.
    while (site_->requests().empty()) std::this_thread::yield();
    site_->release_stalls();
  });
  EXPECT_FALSE(get("/object"));  // released, the stalled answer closes early
  release.join();

  // A stall still waiting when the site stops does not hold the stop.
  site_->fault("/object", Fault::of(Fault::Kind::Stall, 10));
  std::thread reader([&] { (void)get("/object"); });
  while (site_->requests().size() < 2) std::this_thread::yield();
  site_->stop();
  reader.join();
}

TEST_F(SiteTest, StalledAnswersAreCountedUntilReleased) {
  site_->fault("/object", Fault::of(Fault::Kind::Stall, 10));
  EXPECT_EQ(site_->stalled(), 0u);
  std::thread reader([&] { (void)get("/object"); });
  ASSERT_TRUE(site_->wait_for_stalls(1, std::chrono::seconds(60)));
  EXPECT_EQ(site_->stalled(), 1u);
  site_->release_stalls();
  reader.join();
  EXPECT_TRUE(site_->wait_for_stalls(0, std::chrono::seconds(60)));
  EXPECT_EQ(site_->stalled(), 0u);
}

TEST_F(SiteTest, QueuedStatusesAnswerInTurnThenTheContent) {
  site_->fault("/object", Fault::answer(503));
  site_->fault("/object", Fault::answer(429));
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto got = get("/object");
    ASSERT_TRUE(got);
    statuses.push_back(got->status);
  }
  EXPECT_THAT(statuses, ElementsAre(503, 429, 200));
}

TEST_F(SiteTest, LogsEveryRequest) {
  httplib::Headers headers{{"User-Agent", "launcher/0.1.0"}, {"Range", "bytes=5-"}};
  (void)client_->Get("/object", headers);
  (void)client_->Post("/x", "{}", "application/json");
  EXPECT_THAT(site_->requests(),
              ElementsAre(LoggedRequest{"GET", "/object", "bytes=5-", "launcher/0.1.0"},
                          LoggedRequest{"POST", "/x", "", "cpp-httplib/0.11.4"}));
  site_->clear_requests();
  EXPECT_TRUE(site_->requests().empty());
}

// A throttled answer keeps coming, a piece at a time, and never whole until the throttle is
// lifted; then the rest comes at once. At one byte a tenth of a second the 1000 bytes would
// take 100 s, so a reader that sees the answer unfinished at each of its first pieces sees the
// throttle, not a slow machine.
TEST_F(SiteTest, AThrottleHoldsItsPathsAnswersUntilItIsLifted) {
  site_->put("/other", pattern(1000));
  site_->throttle("/object", 1);
  site_->throttle("/other", 1);
  site_->throttle("/other", 0);
  auto other = get("/other");  // its throttle lifted, and the one of another path not its own
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, pattern(1000));
  std::string body;
  int pieces = 0;
  bool unfinished = true;
  auto got = client_->Get("/object", [&](const char* data, std::size_t length) {
    body.append(data, length);
    if (++pieces <= 3) unfinished = unfinished && body.size() < 1000;
    if (pieces == 3) site_->lift_throttles();
    return true;
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(unfinished);
  EXPECT_EQ(body, pattern(1000));

  // Unthrottled, the next answer comes whole; throttled again, a stop does not wait for it.
  auto whole = get("/object");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, pattern(1000));
  site_->throttle("/object", 1);
  std::thread reader([&] { (void)get("/object"); });
  while (site_->requests().size() < 4) std::this_thread::yield();
  site_->stop();
  reader.join();
}

// Each request is told as it arrives: here while its answer is still held at a stall.
TEST_F(SiteTest, TellsEachRequestAsItArrives) {
  std::mutex mutex;
  std::vector<LoggedRequest> seen;
  site_->on_request([&](const LoggedRequest& request) {
    std::lock_guard guard(mutex);
    seen.push_back(request);
  });
  site_->fault("/object", Fault::of(Fault::Kind::Stall, 10));
  std::thread reader([&] { (void)get("/object", "bytes=5-"); });
  ASSERT_TRUE(site_->wait_for_stalls(1, std::chrono::seconds(60)));
  {
    std::lock_guard guard(mutex);
    EXPECT_THAT(seen,
                ElementsAre(LoggedRequest{"GET", "/object", "bytes=5-", "cpp-httplib/0.11.4"}));
  }
  site_->release_stalls();
  reader.join();
}

TEST_F(SiteTest, RoutesAnswerForARole) {
  site_->route("POST", "/api/v1/status", [](const Asked& asked) {
    return Reply{.status = 201,
                 .headers = {{"X-Seen", asked.headers.at("content-type")}},
                 .body = asked.body};
  });
  auto answer = client_->Post("/api/v1/status", "{\"a\":1}", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "{\"a\":1}");
  EXPECT_EQ(answer->get_header_value("X-Seen"), "application/json");
}

TEST_F(SiteTest, ServesAFolderWithoutLeavingIt) {
  core::testing::TempDir temp;
  const std::filesystem::path& root = temp.path();
  std::filesystem::create_directories(root / "dist" / "objects" / "ab");
  std::ofstream(root / "dist" / "objects" / "ab" / "abc") << "object";
  std::ofstream(root / "secret") << "secret";
  site_->serve_folder(root / "dist");

  EXPECT_EQ(get("/objects/ab/abc")->body, "object");
  EXPECT_EQ(get("/objects/ab/abc", "bytes=2-")->body, "ject");
  EXPECT_EQ(get("/../secret")->status, 404);
  EXPECT_EQ(get("/objects/../../secret")->status, 404);
  EXPECT_EQ(get("/objects/ab")->status, 404);
}

TEST(SiteTls, ServesWithACertificateOfItsAuthority) {
  auto authority = Authority::create();
  ASSERT_TRUE(authority) << authority.error();
  auto site = Site::start({.tls = &*authority});
  ASSERT_TRUE(site) << site.error();
  (*site)->put("/x", "secure");
  EXPECT_TRUE((*site)->url().starts_with("https://127.0.0.1:"));

  core::testing::TempDir temp;
  const std::filesystem::path& root = temp.path();
  std::ofstream(root / "ca.pem") << authority->root_pem();

  httplib::SSLClient trusting("127.0.0.1", (*site)->port());
  trusting.set_ca_cert_path((root / "ca.pem").c_str());
  trusting.enable_server_certificate_verification(true);
  auto answer = trusting.Get("/x");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->body, "secure");

  // Another authority's client refuses the handshake.
  auto other = Authority::create();
  ASSERT_TRUE(other);
  std::ofstream(root / "other.pem") << other->root_pem();
  httplib::SSLClient refusing("127.0.0.1", (*site)->port());
  refusing.set_ca_cert_path((root / "other.pem").c_str());
  refusing.enable_server_certificate_verification(true);
  EXPECT_FALSE(refusing.Get("/x"));
}

}  // namespace
}  // namespace devnet
