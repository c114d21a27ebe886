// The computer checks: the pure rules (HTTP dates, the clock's verdict, origins, space and path)
// as tables, the rows of a whole run against the stand-in network (catalog mirrors answering,
// missing, refused by TLS or gone; the account service; distribution and download hosts) with
// the clock held by the test, and the Java row with the stand-in Java.
#include "game/checks/diag.h"

#include <fmt/args.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/testing/faulty_env.h"
#include "core/testing/glob.h"
#include "core/testing/system_probe.h"
#include "core/testing/temp_dir.h"
#include "core/version.h"
#include "game/testing/probe_java.h"
#include "platform/text_path.h"
#ifndef _WIN32
#include "core/testing/standin_java.h"
#include "devnet/network.h"
#include "devnet/site.h"
#endif

namespace game {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using core::testing::FaultyEnv;
using core::testing::glob;
using core::testing::TempDir;

// The messages write this binary unit as "MB": 70 * kMiB shows as "70 MB".
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::string_view kJava = "jre/bin/java";

// "kind subject: verdict", the verdict "passed", "skipped {reason}" or "{code} {detail}".
std::string describe(const Check& check) {
  std::string verdict;
  if (std::holds_alternative<CheckOutcome::Passed>(check.outcome.verdict)) {
    verdict = "passed";
  } else if (const auto* skipped = std::get_if<CheckOutcome::Skipped>(&check.outcome.verdict)) {
    verdict = "skipped " + skipped->reason;
  } else {
    // `std::get` throws if the verdict is none of the three, so a new alternative of the variant
    // breaks the tests here instead of printing as a wrong row.
    const auto& failure = std::get<CheckOutcome::Failed>(check.outcome.verdict).failure;
    verdict = fmt::format("{} {}", failure.code, failure.detail);
  }
  return fmt::format("{} {}: {}", diag::kind_name(check.kind), check.subject, verdict);
}

// The HTTP date of Unix seconds.
std::string http_date(std::uint64_t seconds) {
  const auto when = static_cast<std::time_t>(seconds);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &when);
#else
  gmtime_r(&when, &utc);
#endif
  char text[64];
  // `strftime` returns the count without the ending zero, which is what the string is built from.
  // The names of the day and the month come from the C locale, English until a program calls
  // `setlocale`; another locale would write dates the parser refuses.
  const auto n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return {text, n};
}

// The accepted form is six fields parted by white space, the last exactly "GMT", and month names
// match by case. 784111777 is 9075 whole days (784080000 s) plus 08:49:37 (31777 s).
TEST(Diag, ParsesHttpDates) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> seconds;
  };
  // The edges to keep: one plus sign before a number is taken, two are not; second 60 is taken, 61
  // is not. With second 60 the last minute of 9999 gives 253402300800, the first second of the
  // year 10000, though that year is refused when written out. A date before 1970 has no unsigned
  // value and gives nothing.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08::37 GMT", std::nullopt},
      {" Sun,\t06 \r\n Nov\f1994  08:49:37 GMT ", 784111777},  // runs of white space
      {"x +06 Nov +1994 +08:+49:+37 GMT", 784111777},          // the weekday is not read
      {"Sun, 06 Nov 1994 08:49:37 GMT extra", std::nullopt},
      {"06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:60 GMT", 253402300800},
      {"Sat, 01 Jan 10000 00:00:00 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:-1 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:++1 GMT", std::nullopt},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(diag::parse_http_date(text), seconds) << text;
  }
  // The count of days starts at 0 on 1970-01-01 and goes negative before it. 2000-03-01 checks the
  // leap day: noon of 29 February 2000 is 951825600 s, which is 11016 and a half days, so the next
  // day is 11017.
  EXPECT_EQ(diag::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(diag::days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(diag::days_from_civil(2000, 3, 1), 11017);
}

// The number is the computer's time minus the service's, so a positive one means the computer is
// ahead. Up to 300 s either way passes, the limit included.
TEST(Diag, JudgesTheClockByTheServicesDate) {
  // A fixed "now" is handed to `clock_outcome`, so the result does not hang on when the test runs.
  constexpr std::uint64_t kNow = 1'800'000'000;
  struct Case {
    std::optional<std::string> date;
    std::string verdict;
    std::optional<std::int64_t> number;
  };
  // A service date of kNow - 301 is older than the computer's time, hence "ahead". A date that is
  // absent and one that does not parse give the same skipped row, without a number.
  const std::vector<Case> cases = {
      {http_date(kNow), "passed", 0},
      {http_date(kNow - 300), "passed", 300},
      {http_date(kNow + 300), "passed", -300},
      {http_date(kNow - 301), "CLK-01 the clock of the computer is 301 s ahead of the service",
       301},
      {http_date(kNow + 301), "CLK-01 the clock of the computer is 301 s behind the service", -301},
      {std::nullopt, "skipped the service did not tell the time", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", "skipped the service did not tell the time", std::nullopt},
  };
  for (const auto& [date, verdict, number] : cases) {
    const auto row = diag::clock_outcome(date, kNow);
    EXPECT_EQ(describe(row), "clock the clock of the computer: " + verdict) << date.value_or("-");
    EXPECT_EQ(row.number, number) << date.value_or("-");
  }
  // A "now" beyond what a signed number holds still gets a verdict, without a number.
  const auto far = diag::clock_outcome(http_date(kNow), ~std::uint64_t{0});
  // The difference, near 2^64, does not fit the signed number of the row; the number is left out,
  // not wrapped into a small or negative one.
  EXPECT_EQ(far.number, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<CheckOutcome::Failed>(far.outcome.verdict));
}

// An origin is the address up to the first "/", "?" or "#" after the scheme's "://". Letter case,
// port and user name are kept as written, with no normalising. An address without a scheme or with
// nothing for a host has no origin.
TEST(Diag, OriginsOfDownloadAddresses) {
  struct Case {
    std::string_view address;
    std::optional<std::string> origin;
  };
  const std::vector<Case> cases = {
      {"https://cdn.example/a/b.jar", "https://cdn.example"},
      {"HTTPS://CDN.example:8443?x", "HTTPS://CDN.example:8443"},
      {"https://user:pw@cdn.example#x", "https://user:pw@cdn.example"},
      {"cdn.example/a", std::nullopt},
      {"://cdn.example/a", std::nullopt},
      {"https:///a", std::nullopt},
      {"https://", std::nullopt},
      {"https://?q", std::nullopt},
  };
  for (const auto& [address, origin] : cases) EXPECT_EQ(diag::origin(address), origin) << address;

  proto::Platform platform;
  auto download = [](std::vector<std::string> urls) {
    proto::FileEntry file;
    file.source.kind = proto::Source::Download{std::move(urls)};
    return file;
  };
  // The second address has no origin, so it must add nothing to the list, not an empty entry.
  platform.files.push_back(download({"https://cdn.example/a", "cdn.example/none"}));
  platform.files.push_back(proto::FileEntry{});  // from the distribution
  platform.files.push_back(download({"HTTPS://cdn.example/c", "https://cdn.example/b?x"}));
  EXPECT_EQ(diag::source_origins(platform),
            (std::vector<std::string>{"HTTPS://cdn.example", "https://cdn.example"}));
}

TEST(Diag, SpaceCountsTheMarginAndRoundsUp) {
  TempDir temp;
  const fs::path root = temp / "game";
  struct Case {
    std::uint64_t needed;
    std::uint64_t free;
    std::string verdict;
  };
  // The margin is 64 MB: 10 MB needed asks for 74, and exactly 74 free is enough. One byte more
  // rounds up, to 75 needed and 71 free. When nothing is needed the margin is dropped, so a single
  // free byte passes. In the last row the sum with the margin must stop at the largest value; if
  // it wrapped round, the check would pass. There both sides round up to the same count of MB, yet
  // one byte is lacking and the row fails.
  const std::vector<Case> cases = {
      {10 * kMiB, 70 * kMiB, "DSK-01 needed 74 MB, free 70 MB in " + root.string()},
      {10 * kMiB + 1, 70 * kMiB + 1, "DSK-01 needed 75 MB, free 71 MB in " + root.string()},
      {10 * kMiB, 74 * kMiB, "passed"},
      {0, 1, "passed"},
      {~std::uint64_t{0}, ~std::uint64_t{0} - 1,
       fmt::format("DSK-01 needed {} MB, free {} MB in {}", (~std::uint64_t{0}) / kMiB + 1,
                   (~std::uint64_t{0}) / kMiB + 1, root.string())},
  };
  for (const auto& [needed, free, verdict] : cases) {
    // A new environment for each row keeps the disk state of one row out of the next.
    FaultyEnv env;
    env.files().fill_disk(platform::files::IoError::from_errno(ENOSPC), free);
    const auto row = diag::check_space(env, root, needed);
    EXPECT_EQ(describe(row), "space " + root.string() + ": " + verdict) << needed;
    // The bound is 2^60 bytes, which only the last row exceeds. Its free space does not fit a
    // signed 64-bit number, so the row must carry the largest one instead.
    EXPECT_EQ(row.number, free > 1 * kMiB * kMiB * kMiB ? std::numeric_limits<std::int64_t>::max()
                                                        : static_cast<std::int64_t>(free));
  }
}

TEST(Diag, SpaceOfAFolderNotMadeYetIsItsParentsSpace) {
  TempDir temp;
  // Neither `not` nor `yet` exists, so looking at the direct parent alone would find nothing; the
  // space has to come from a folder further up.
  const fs::path root = temp / "not" / "yet";
  const auto row = diag::check_space(core::Env::system(), root, 0);
  EXPECT_EQ(describe(row), "space " + root.string() + ": passed");
  // The real disk is asked here, so its free space is unknown and the test can require no more
  // than that a number is there.
  EXPECT_TRUE(row.number.has_value());
}

// None of these folders is made, so the verdict rests on the text of the path. A refused path
// appears twice in the row, once as the subject and once in the failure's detail, because
// `describe` prints both.
TEST(Diag, PathMustBeLatin) {
  using platform::text_path::to_path;
  EXPECT_EQ(describe(diag::check_path(to_path("C:\\Игры"))),
            "path C:\\Игры: DSK-02 C:\\Игры: the path has letters other than Latin");
  EXPECT_EQ(describe(diag::check_path("C:\\Games")), "path C:\\Games: passed");
  // Ill-formed bytes on Linux, and U+FFFD already on Windows, whose names are Unicode.
  EXPECT_EQ(describe(diag::check_path(to_path("/tmp/\xff"))),
            "path /tmp/\xef\xbf\xbd: DSK-02 /tmp/\xef\xbf\xbd: the path has letters other than "
            "Latin");
}

TEST(Diag, AccountsAreAskedForTheirStatus) {
  // The slashes at the end of the address are dropped, however many of the three there are, so the
  // joined address has no double slash. `online` relies on this when it adds "//" to the account
  // service's address.
  EXPECT_EQ(diag::accounts_status_url("https://acc.example"), "https://acc.example/api/v1/status");
  EXPECT_EQ(diag::accounts_status_url("https://acc.example///"),
            "https://acc.example/api/v1/status");
}

#ifdef _WIN32
// On Windows a single skipped test stands for the whole group, so the report gives the reason
// instead of just lacking the tests.
TEST(ChecksStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests steer catalog mirrors, the account service and distribution "
                  "sites of the stand-in network from inside this process (dates, faults, TLS "
                  "sites); the stand-in network is built on the Linux side only";
}
#else
using devnet::Fault;
using devnet::Times;

// The stand-in network of a run: two catalog mirrors and one over TLS, the account service, a
// distribution host and one over TLS, a download host, and an address where nothing listens.
// The agents trust no test authority, so the TLS sites are refused by a real handshake.
class Checks : public ::testing::Test {
 public:
  void SetUp() override {
    auto made = devnet::Network::create();
    ASSERT_TRUE(made) << made.error();
    network_ = std::move(*made);
    for (const auto& [role, tls] : std::vector<std::pair<std::string, bool>>{{"catalog-1", false},
                                                                             {"catalog-2", false},
                                                                             {"catalog-tls", true},
                                                                             {"accounts", false},
                                                                             {"dist", false},
                                                                             {"dist-tls", true},
                                                                             {"cdn", false},
                                                                             {"gone", false}}) {
      auto site = network_->add(role, 0, tls);
      ASSERT_TRUE(site) << site.error();
    }
    // Of the plain mirrors "catalog-1" alone gets a catalog; "catalog-2" has nothing at that path
    // and answers 404, which the expected rows count on. "dist" is left empty too, for the row
    // where a 404 still passes.
    site("catalog-1")->put(std::string(devnet::kCatalogPath), "{}");
    site("accounts")->put("/api/v1/status", "{}");
    // The address is read while the site stands, then the site is stopped, which leaves a
    // well-formed address that nobody answers.
    gone_ = site("gone")->url();
    site("gone")->stop();
    // The test's clock stands still unless a test moves it, so this moment stays the "now" of the
    // run and dates reckoned from it are exact to the second.
    now_ = core::version::unix_seconds(env_.clock().wall());
  }

  [[nodiscard]] devnet::Site* site(std::string_view role) const { return network_->find(role); }

  // The input of a run online: the three mirrors, the catalog's addresses and a build whose
  // Java is not there.
  [[nodiscard]] ChecksInput online() const {
    proto::Platform platform;
    proto::FileEntry file;
    // Three addresses, one expected `source` row: the first two share an origin, and "nowhere" has
    // none.
    file.source.kind = proto::Source::Download{
        {site("cdn")->url("/libraries/a.jar"), site("cdn")->url("/b?x"), "nowhere"}};
    platform.files.push_back(file);
    platform.launch.java = std::string(kJava);
    return {
        .agents = agents_,
        .catalog_urls = {mirror("catalog-1"), mirror("catalog-2"), mirror("catalog-tls")},
        .game_root = temp_ / "game",
        .catalog = ChecksInput::CatalogAddresses{site("accounts")->url() + "//",
                                                 {site("dist")->url(), site("dist-tls")->url()}},
        .build = ChecksInput::Build{temp_ / "instance", platform},
        .now = now_};
  }

  [[nodiscard]] std::string mirror(std::string_view role) const {
    return site(role)->url(devnet::kCatalogPath);
  }

  // The rows of a run, each as `describe` gives it.
  [[nodiscard]] std::vector<std::string> run(const ChecksInput& input) const {
    // The order of `run_checks` is kept, since `expect_rows` compares by position.
    std::vector<std::string> rows;
    for (const auto& row : diag::run_checks(env_, input)) rows.push_back(describe(row));
    return rows;
  }

  // Names in the expected rows: {c1} {c2} {ct} (the mirrors' catalog addresses), {acc} {dist}
  // {dt} {cdn} {gone} (the sites), {root} {java}.
  [[nodiscard]] std::string expand(std::string_view pattern) const {
    // The store keeps its own copies of the strings pushed into it, so the temporaries made in
    // these calls may be gone by the time the pattern is formatted.
    fmt::dynamic_format_arg_store<fmt::format_context> names;
    names.push_back(fmt::arg("c1", mirror("catalog-1")));
    names.push_back(fmt::arg("c2", mirror("catalog-2")));
    names.push_back(fmt::arg("ct", mirror("catalog-tls")));
    names.push_back(fmt::arg("acc", site("accounts")->url()));
    names.push_back(fmt::arg("dist", site("dist")->url()));
    names.push_back(fmt::arg("dt", site("dist-tls")->url()));
    names.push_back(fmt::arg("cdn", site("cdn")->url()));
    names.push_back(fmt::arg("gone", gone_));
    names.push_back(fmt::arg("root", (temp_ / "game").string()));
    names.push_back(fmt::arg("java", (temp_ / "instance" / kJava).string()));
    // Braces in a pattern are read as names. One that was not pushed above makes fmt throw, so a
    // new placeholder has to be added here first.
    return fmt::vformat(pattern, names);
  }

  void expect_rows(const std::vector<std::string>& rows, const std::vector<std::string>& patterns,
                   std::string_view name) const {
    // A wrong count ends this function before the loop could index past the shorter list, and
    // prints the rows for comparison. It leaves this function alone, so the later cases of the
    // calling test still run.
    ASSERT_EQ(rows.size(), patterns.size()) << name << "\n"
                                            << fmt::format("{}", fmt::join(rows, "\n"));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The row is matched against a pattern: "*" stands for text the tests do not fix, such as
      // the reason a TLS handshake or a connection failed.
      EXPECT_TRUE(glob(rows[i], expand(patterns[i])))
          << name << ": row " << i << "\n  " << rows[i] << "\n  " << expand(patterns[i]);
    }
  }

  // The members are public because the set-up functions in the tables reach them through a
  // `Checks&`. The test bodies belong to classes derived from `Checks`, and C++ does not let those
  // use protected members through a reference to the base.
  TempDir temp_;
  FaultyEnv env_;
  core::Agents agents_{[] {
    core::AgentOptions options;
    options.connect_timeout = 10s;
    options.read_timeout = 10s;
    return options;
  }()};
  std::unique_ptr<devnet::Network> network_;
  std::string gone_;
  std::uint64_t now_ = 0;
};

TEST_F(Checks, RowsOfARunAgainstTheNetwork) {
  const std::string local = "space {root}: passed";
  const std::string clock = "clock the clock of the computer: ";
  struct Case {
    std::string name;
    std::function<void(Checks&, ChecksInput&)> setup;
    std::vector<std::string> rows;
  };
  // The first catalog answer is dated `off` seconds before the computer's clock; the account
  // service's answer carries `accounts` as its date ("" for none).
  auto dated = [](std::int64_t off, std::optional<std::string> accounts) {
    // The values are captured by copy, as the returned function runs from the table long after
    // this call has ended.
    return [off, accounts](Checks& t, ChecksInput&) {
      // The subtraction is signed because `off` may be negative: 301 dates the answer at now -
      // 301, so the computer looks ahead, and -301 dates it at now + 301.
      const auto when = static_cast<std::uint64_t>(static_cast<std::int64_t>(t.now_) - off);
      t.site("catalog-1")
          ->fault(std::string(devnet::kCatalogPath), Fault::dated(200, http_date(when)),
                  Times::Always);
      // Without a value the account service keeps its ordinary answer. An empty string is
      // different: it takes the date away, so that the catalog's date decides the clock row.
      if (accounts) {
        t.site("accounts")->fault("/api/v1/status", Fault::dated(200, *accounts), Times::Always);
      }
    };
  };
  const std::vector<std::string> middle = {
      "list {c1}: passed",
      "list {c2}: NET-01 {c2}: server answered 404",
      "list {ct}: TLS-01 {ct}: *",
      "accounts {acc}/api/v1/status: passed",
      "dist {dist}: passed",  // its 404 is an answer
      "dist {dt}: TLS-01 {dt}: *",
      "source {cdn}: passed",
      "java {java}: skipped the build is not installed yet",
  };
  // Twelve rows: three local ones, the eight of `middle`, and the clock last. The cases below that
  // replace a row by its index depend on this order.
  auto rows = [&](std::string last) {
    std::vector<std::string> all = {local, "writing {root}: passed", "path {root}: passed"};
    all.insert(all.end(), middle.begin(), middle.end());
    all.push_back(clock + last);
    return all;
  };
  // The case with 1000 s proves the replacement: the catalog's date alone would fail the clock,
  // the account service's, 10 s old, passes. In the next case the catalog's date alone would pass,
  // but a date that does not parse still takes its place and the row is skipped.
  const std::vector<Case> cases = {
      {"a clock 300 s ahead passes", dated(300, ""), rows("passed")},
      {"a clock 301 s ahead fails", dated(301, ""),
       rows("CLK-01 the clock of the computer is 301 s ahead of the service")},
      {"a clock 301 s behind fails", dated(-301, ""),
       rows("CLK-01 the clock of the computer is 301 s behind the service")},
      {"the account service's date replaces the catalog's", dated(1000, http_date(now_ - 10)),
       rows("passed")},
      {"a date that does not parse is skipped", dated(0, "Sun, 06 Nov 1994 08:49 GMT"),
       rows("skipped the service did not tell the time")},
      {"an account service that fails is ACC-01; the catalog's date stays",
       [dated](Checks& t, ChecksInput& input) {
         // The shared set-up dates the catalog and, given no date, sets no fault on the account
         // service; the 503 set next is then the one fault on that path.
         dated(300, std::nullopt)(t, input);
         t.site("accounts")->fault("/api/v1/status", Fault::dated(503, ""), Times::Always);
       },
       [&] {
         auto all = rows("passed");
         // Index 6 is the account row: three local rows and three mirrors come before it. The
         // clock row still passes on the catalog's date.
         all[6] = "accounts {acc}/api/v1/status: ACC-01 {acc}/api/v1/status: server answered 503";
         return all;
       }()},
      {"the game folder that could not be prepared fails writing",
       [dated](Checks& t, ChecksInput& input) {
         // The failure is handed in with the input and must appear in the `writing` row with its
         // code and detail unchanged, while the other rows are still made.
         input.prepare_failure = core::Failure{core::FailureCode::Dsk02, "x: refused"};
         dated(0, "")(t, input);
       },
       [&] {
         auto all = rows("passed");
         all[1] = "writing {root}: DSK-02 x: refused";
         return all;
       }()},
      {"offline at the first start only the local rows and the mirrors",
       [](Checks& t, ChecksInput& input) {
         input.catalog_urls = {t.gone_ + "/catalog.signed.json"};
         // Without the catalog's addresses and a build there is nothing to ask for the accounts,
         // distribution, source and Java rows, so they are absent, not skipped. The clock row
         // stays, as no answer brought a date.
         input.catalog.reset();
         input.build.reset();
       },
       {local, "writing {root}: passed", "path {root}: passed",
        "list {gone}/catalog.signed.json: NET-01 {gone}/catalog.signed.json: no answer: *",
        clock + "skipped the service did not tell the time"}},
  };
  for (const auto& [name, setup, expected] : cases) {
    // Faults set with `Times::Always` last until cleared, so those of one case would otherwise
    // spoil the next. The input is built anew for the same reason.
    for (const auto& role : network_->roles()) site(role)->clear_faults();
    auto input = online();
    setup(*this, input);
    expect_rows(run(input), expected, name);
  }
}

TEST_F(Checks, AddressRowsTellTheTimeToTheAnswer) {
  site("dist")->put("/", "x");
  // The clock is moved before the request, so the 0 below shows that the row measures from the
  // start of the request and does not report the clock's own reading.
  env_.clock().advance(5ms);
  const auto asked = diag::check_address(env_, agents_, CheckKind::Dist, site("dist")->url("/"));
  EXPECT_EQ(asked.check.number, 0);  // the test's clock stood still during the request
  EXPECT_TRUE(asked.date.has_value());
  // Without an answer there is neither a time nor a date; the number is absent, which keeps it
  // apart from a real 0.
  const auto failed = diag::check_address(env_, agents_, CheckKind::Source, gone_);
  EXPECT_EQ(failed.check.number, std::nullopt);
  EXPECT_EQ(failed.date, std::nullopt);
}

#endif

// The Java row: the probe runs on the system's clock, as it waits for a real program.
class JavaRow : public ::testing::Test {
 protected:
  Check check() {
    proto::Platform platform;
    platform.launch.java = std::string(kJava);
    return diag::check_java(env_, temp_.path(), platform);
  }
  // The row names the Java with the system's separators; the probe's failure names the path
  // it started, the build's "/"-separated path joined to the folder.
  std::string java() const { return (temp_ / kJava).make_preferred().string(); }
  // On Linux this equals `java()`. On Windows the two differ in their separators: "jre\bin\java"
  // in the row, "jre/bin/java" in the failure.
  std::string started() const { return (temp_ / kJava).string(); }

  TempDir temp_;
  core::Env env_ = core::Env::system();
};

TEST_F(JavaRow, ProbesAnInstalledJava) {
  game::testing::place_probe_java(temp_.path(), kJava, {"-Dstandin.version=17.0.9"});
  const auto row = check();
  EXPECT_EQ(describe(row), "java " + java() + ": passed");
  // The number of the row is the major version: 17 out of 17.0.9.
  EXPECT_EQ(row.number, 17);

  // Placed at the same path, this one takes over from the Java that worked, so the second check
  // has to start the program again to see the exit code.
  game::testing::place_probe_java(temp_.path(), kJava, {"-Dstandin.exit=3"});
  const auto failed = check();
  EXPECT_EQ(describe(failed),
            "java " + java() + ": JVM-01 " + started() + ": Java ended with exit code: 3");
  EXPECT_EQ(failed.number, std::nullopt);
}

TEST_F(JavaRow, ANotInstalledJavaIsSkipped) {
  const std::string skipped = "java " + java() + ": skipped the build is not installed yet";
  EXPECT_EQ(describe(check()), skipped);
  // A folder now has the very name of the Java, so the check may not be satisfied with the path
  // existing.
  fs::create_directories(temp_ / kJava);
  EXPECT_EQ(describe(check()), skipped);
  // This removes the last folder alone. "jre/bin" stays, and the link made below needs it as its
  // parent.
  fs::remove(temp_ / kJava);
  // A link is no installed Java, even one to a program.
  if (!core::testing::links_are_seen()) GTEST_SKIP() << core::testing::kLinksUnseen;
#ifdef _WIN32
  const fs::path program = temp_ / "elsewhere.exe";
  core::testing::write_file(program, "MZ");
#else
  // The target is a Java that works, so the skipped row can be due to nothing but the link.
  const fs::path program = core::testing::standin_java();
#endif
  core::testing::make_symlink(program, temp_ / kJava);
  EXPECT_EQ(describe(check()), skipped);
}

}  // namespace
}  // namespace game
