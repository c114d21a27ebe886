// The launcher's start and memory against a plain WebKitGTK window showing the same bundled page
// (plain_page) in the same run.
//
//   window_bench [ROUNDS]
//
// Runs under the current DISPLAY and session bus (for example `xvfb-run -a dbus-run-session --
// build/rel/bench/window_bench`). The stand-in network (`devnet`, at the fixed ports the
// development edition names) is started once for the whole run; the launcher needs it for its
// first view. Each round (9 unless ROUNDS says otherwise) starts three programs as fresh
// processes, the plain window and the launcher taking turns at going first:
// - `orteg` of the development edition with an empty data folder (through LOCALAPPDATA), as a
//   newcomer starts it (its first start), and then again on the folder that start left (a later
//   start);
// - the reference: `plain_page` with the login screen's view over a world showing the
//   development edition's poster and video (what the network publishes, served by the same art
//   scheme from the build's art folder).
// Time runs from the start of the process to its first view on the X screen: the later of the
// first painted frame (the window is viewable and its area holds more than one colour,
// bench/x_screen.h, sampled as fast as the server answers) and the page's `shown` (the line in
// the launcher's log, the plain window's output), which the page sends once its view is drawn
// in its fonts. The launcher's window stays off the screen until then, so for it the two are one;
// the plain window shows its page as it comes, and its first painted frame holds the page
// before its view's text is drawn (the fonts hold text back): that frame's time is printed
// beside, as is each side's `shown`. Two seconds after both, the memory is read: the proportional
// set size (PSS, /proc/PID/smaps_rollup) of the process itself and of all its descendants (the web
// engine's processes). Then the process is ended (SIGTERM) and its descendants awaited. PSS
// shares a page among every process that maps it, so other programs of the same libraries
// running meanwhile lower both sides alike: compare within a round.
// Prints the machine's load average, each side's medians, the median of the per-round ratios
// (ours / plain) and of the per-round differences, each with the lowest and highest. Goals: the
// first view on the screen at most 1.5 s on a quiet machine and at most 100 ms after the plain
// window's, and the launcher's own process holds at most 30 MB beyond the plain window's. Not a
// test: run it by hand.
//
// `window_bench --smoke` starts the plain window once and reads its first view and its memory,
// and prints them: it proves the program runs and measures nothing (the test command runs it
// so). The launcher's side is left out there: it needs the stand-in network at the fixed ports of
// the development edition, which a test run must leave free.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/summary.h"
#include "bench/window_run.h"
#include "bench/x_screen.h"
#include "core/testing/temp_dir.h"
#include "proto/hash.h"

namespace {

using namespace bench::window;

constexpr int kRounds = 9;
constexpr auto kSettle = 2s;  // from `shown` to reading the memory
constexpr std::string_view kShownLine = "the page is shown";

// The process's PSS in MB; 0 when it cannot be read.
double pss_mb(pid_t pid) {
  std::istringstream in(read_file(fmt::format("/proc/{}/smaps_rollup", pid)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Pss:")) return std::strtod(line.c_str() + 4, nullptr) / 1024;
  }
  return 0;
}

struct Round {
  double ms = 0;        // from the start to the first view on the screen
  double frame_ms = 0;  // from the start to the first painted frame on the screen
  double shown_ms = 0;  // from the start to the page's `shown`
  double own_mb = 0;    // the process's own PSS
  double web_mb = 0;    // its descendants' PSS
  int web_processes = 0;
};

// Waits for the first painted view (the page's `shown` is already seen), then reads the memory.
std::optional<Round> measure(const Started& started, const FirstPaint& paint,
                             Clock::time_point shown) {
  Round round;
  const auto since = [&](Clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at - started.at).count();
  };
  round.shown_ms = since(shown);
  while (!paint.painted() && Clock::now() - started.at < kLimit) {
    std::this_thread::sleep_for(1ms);
  }
  if (!paint.painted()) {
    std::fputs("window_bench: the window showed no painted view on the screen\n", stderr);
    end(started);
    return std::nullopt;
  }
  round.frame_ms = since(*paint.painted());
  round.ms = std::max(round.frame_ms, round.shown_ms);
  std::this_thread::sleep_for(kSettle);
  round.own_mb = pss_mb(started.pid);
  for (pid_t pid : descendants(started.pid)) {
    round.web_mb += pss_mb(pid);
    ++round.web_processes;
  }
  end(started);
  if (round.own_mb == 0) return std::nullopt;
  return round;
}

// The launcher on the data folder of `folder` (empty at its first start): until its log holds the
// page's `shown` and its window a painted view. A later start's log is a new file beside the
// first one's.
std::optional<Round> run_ours(const fs::path& folder) {
  const fs::path data = folder / "data";
  fs::create_directories(data);
  const fs::path logs = data / "OrtegDev" / "logs";
  std::set<fs::path> earlier;
  if (fs::is_directory(logs)) {
    for (const auto& entry : fs::directory_iterator(logs)) earlier.insert(entry.path());
  }
  const auto started =
      start({ORTEG_PROGRAM}, {"LOCALAPPDATA=" + data.string()}, false, folder / "orteg.out");
  if (!started) return std::nullopt;
  const FirstPaint paint(started->pid);
  std::optional<fs::path> log;
  while (Clock::now() - started->at < kLimit) {
    if (!log && fs::is_directory(logs)) {
      for (const auto& entry : fs::directory_iterator(logs)) {
        if (entry.path().filename().string().starts_with("launcher-") &&
            !earlier.contains(entry.path())) {
          log = entry.path();
        }
      }
    }
    if (log && read_file(*log).find(kShownLine) != std::string::npos) {
      return measure(*started, paint, Clock::now());
    }
    int status = 0;
    if (::waitpid(started->pid, &status, WNOHANG) == started->pid) {
      std::fprintf(stderr, "window_bench: orteg ended before its page was shown (see %s)\n",
                   (folder / "orteg.out.err").c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(1ms);
  }
  end(*started);
  return std::nullopt;
}

// The plain window: until it writes its "shown" line.
std::optional<Round> run_plain(const fs::path& folder) {
  const auto started =
      start({PLAIN_PAGE_PROGRAM, (folder.parent_path() / "view.json").string(), ORTEG_DEV_ART}, {},
            true, folder / "plain.out");
  if (!started) return std::nullopt;
  const FirstPaint paint(started->pid);
  std::string got;
  while (Clock::now() - started->at < kLimit) {
    pollfd fd{started->out, POLLIN, 0};
    if (::poll(&fd, 1, 1000) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(started->out, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
    if (got.find("shown\n") != std::string::npos) return measure(*started, paint, Clock::now());
  }
  std::fprintf(stderr, "window_bench: the plain window did not show its page (see %s)\n",
               (folder / "plain.out.err").c_str());
  end(*started);
  return std::nullopt;
}

// The plain window's view: the login screen over a world with the development edition's poster
// and video (none without ffmpeg at build time, as on the network), written as `file`.
bool write_plain_view(const fs::path& file) {
  auto view = nlohmann::json::parse(read_file(ORTEG_LOGIN_VIEW), nullptr, false);
  auto world = nlohmann::json::parse(read_file(ORTEG_WORLD_VIEW), nullptr, false);
  if (view.is_discarded() || world.is_discarded()) return false;
  view["world"] = world["world"];
  const auto hash_of = [](const fs::path& path) -> nlohmann::json {
    const std::string bytes = read_file(path);
    const auto digest = proto::hash::sha256_hex(bytes);
    if (bytes.empty() || !digest) return nullptr;
    return digest->string();
  };
  view["world"]["poster"] = hash_of(fs::path(ORTEG_DEV_ART) / "poster.png");
  view["world"]["video"] = hash_of(fs::path(ORTEG_DEV_ART) / "video.mp4");
  std::ofstream(file) << view.dump();
  return true;
}

std::vector<double> pick(const std::vector<Round>& rounds, double Round::*field) {
  std::vector<double> values;
  for (const Round& r : rounds) values.push_back(r.*field);
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc == 2 && std::string_view(argv[1]) == "--smoke";
  const int rounds = smoke ? 1 : argc > 1 ? std::atoi(argv[1]) : kRounds;
  if (rounds <= 0 || std::getenv("DISPLAY") == nullptr) {
    std::fputs(
        "usage: window_bench [ROUNDS | --smoke], under a display (DISPLAY) and a session bus\n",
        stderr);
    return 2;
  }
  core::testing::TempDir temp;
  if (!write_plain_view(temp / "view.json")) {
    std::fputs("window_bench: the fixture views cannot be read\n", stderr);
    return 1;
  }
  if (smoke) {
    const fs::path folder = temp / "smoke";
    fs::create_directories(folder);
    const auto plain = run_plain(folder);
    if (!plain) return 1;
    std::printf("plain window: first view %.0f ms (frame %.0f, shown %.0f), own %.1f MB, web %.1f "
                "MB (%d processes)\n",
                plain->ms, plain->frame_ms, plain->shown_ms, plain->own_mb, plain->web_mb,
                plain->web_processes);
    return 0;
  }
  // The network's ports are fixed, and another run on the machine may hold them for a while.
  std::optional<Network> network;
  start_network(network, temp.path(), 120s);
  if (!network) {
    std::fprintf(stderr, "window_bench: the stand-in network did not start (%s)\n",
                 (temp / "devnet.out").c_str());
    return 1;
  }

  const double load_before = bench::load_average();
  std::vector<Round> ours, later, plain;
  for (int i = 0; i < rounds; ++i) {
    const fs::path folder = temp / fmt::format("round-{}", i);
    fs::create_directories(folder);
    std::optional<Round> a, again, b;
    if (i % 2 == 0) {
      a = run_ours(folder);
      if (a) again = run_ours(folder);
      b = run_plain(folder);
    } else {
      b = run_plain(folder);
      a = run_ours(folder);
      if (a) again = run_ours(folder);
    }
    if (!a || !again || !b) {
      std::fprintf(stderr, "window_bench: round %d failed\n", i + 1);
      return 1;
    }
    std::printf(
        "round %d: orteg first start %.0f ms (frame %.0f, shown %.0f), later start %.0f ms "
        "(frame %.0f, shown %.0f), own %.1f MB, web %.1f MB (%d processes); plain %.0f ms "
        "(frame %.0f, shown %.0f), own %.1f MB, web %.1f MB (%d processes)\n",
        i + 1, a->ms, a->frame_ms, a->shown_ms, again->ms, again->frame_ms, again->shown_ms,
        a->own_mb, a->web_mb, a->web_processes, b->ms, b->frame_ms, b->shown_ms, b->own_mb,
        b->web_mb, b->web_processes);
    std::fflush(stdout);
    ours.push_back(*a);
    later.push_back(*again);
    plain.push_back(*b);
  }

  std::vector<double> ratio, added, frame_added, total_ratio, own_beyond, web_ratio;
  for (int i = 0; i < rounds; ++i) {
    const Round& a = ours[static_cast<std::size_t>(i)];
    const Round& b = plain[static_cast<std::size_t>(i)];
    ratio.push_back(a.ms / b.ms);
    added.push_back(a.ms - b.ms);
    frame_added.push_back(a.frame_ms - b.frame_ms);
    own_beyond.push_back(a.own_mb - b.own_mb);
    web_ratio.push_back(b.web_mb > 0 ? a.web_mb / b.web_mb : 0);
    total_ratio.push_back((a.own_mb + a.web_mb) / (b.own_mb + b.web_mb));
  }
  using bench::Summary;
  // Both sides start the same web engine, whose start-up is most of either's time: how busy the
  // machine was tells how far these numbers carry to another.
  std::printf("\nload average (1 min): %.1f at the start, %.1f at the end, on %u cores\n",
              load_before, bench::load_average(), std::thread::hardware_concurrency());
  std::printf(
      "start to the first view on the screen, ms: orteg's first start %s, its later "
      "starts %s, plain window %s\n",
      Summary::of(pick(ours, &Round::ms)).text(0).c_str(),
      Summary::of(pick(later, &Round::ms)).text(0).c_str(),
      Summary::of(pick(plain, &Round::ms)).text(0).c_str());
  std::printf("  start to the page's `shown`, ms: orteg's first start %s, plain window %s\n",
              Summary::of(pick(ours, &Round::shown_ms)).text(0).c_str(),
              Summary::of(pick(plain, &Round::shown_ms)).text(0).c_str());
  std::printf(
      "  start to the first painted frame, ms: orteg's first start %s, plain window %s (its "
      "page before its view's text is drawn); orteg over it: %s ms\n",
      Summary::of(pick(ours, &Round::frame_ms)).text(0).c_str(),
      Summary::of(pick(plain, &Round::frame_ms)).text(0).c_str(),
      Summary::of(frame_added).text(0).c_str());
  std::printf("  ratio orteg's first start / plain: %s\n", Summary::of(ratio).text().c_str());
  std::printf("  added by the native setup at the first start: %s ms (goal: at most 100)\n",
              Summary::of(added).text(0).c_str());
  std::printf(
      "\nmemory (PSS), MB: orteg's own %s, its web processes %s; plain window's own %s, "
      "its web processes %s\n",
      Summary::of(pick(ours, &Round::own_mb)).text(1).c_str(),
      Summary::of(pick(ours, &Round::web_mb)).text(1).c_str(),
      Summary::of(pick(plain, &Round::own_mb)).text(1).c_str(),
      Summary::of(pick(plain, &Round::web_mb)).text(1).c_str());
  std::printf("  ratio of the totals orteg / plain: %s; of the web processes: %s\n",
              Summary::of(total_ratio).text().c_str(), Summary::of(web_ratio).text().c_str());
  std::printf("  orteg's own process beyond the plain window's: %s MB (goal: at most 30)\n",
              Summary::of(own_beyond).text(1).c_str());
  return 0;
}
