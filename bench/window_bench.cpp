// The launcher's start and memory against a plain WebKitGTK window showing the same bundled page
// (plain_page) in the same run.
//
//   window_bench [ROUNDS]
//
// Runs under the current DISPLAY and session bus (for example `xvfb-run -a dbus-run-session --
// build/dev/bench/window_bench`). The stand-in network (`devnet`, at the fixed ports the
// development edition names) is started once for the whole run; the launcher needs it for its
// first view. Each round (9 unless ROUNDS says otherwise) starts both sides as fresh processes,
// the two taking turns at going first:
// - ours: `orteg` of the development edition with a fresh data folder (through LOCALAPPDATA), as
//   a newcomer starts it; its first painted view is the line the page's `shown` writes in the
//   launcher log, read every millisecond;
// - the reference: `plain_page` with the login screen's view over a world showing the
//   development edition's poster and video (what the network publishes, served by the same art
//   scheme from the build's art folder), which writes a line on its output when the page sends
//   `shown`.
// Time runs from the start of the process to the `shown`. Two seconds later the memory is read:
// the proportional set size (PSS, /proc/PID/smaps_rollup) of the process itself and of all its
// descendants (the web engine's processes). Then the process is ended (SIGTERM) and its
// descendants awaited. PSS shares a page among every process that maps it, so other programs of
// the same libraries running meanwhile lower both sides alike: compare within a round.
// Prints each side's medians, the median of the per-round ratios (ours / plain) and of the
// per-round differences, each with the lowest and highest. Goals: native setup adds at most
// 100 ms to the start, and the launcher's own process holds at most 30 MB beyond the plain
// window's. Not a test: run it by hand.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/summary.h"
#include "bench/window_run.h"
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
  double ms = 0;      // from the start to `shown`
  double own_mb = 0;  // the process's own PSS
  double web_mb = 0;  // its descendants' PSS
  int web_processes = 0;
};

std::optional<Round> measure(const Started& started, Clock::time_point shown) {
  Round round;
  round.ms = std::chrono::duration<double, std::milli>(shown - started.at).count();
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

// The launcher with a fresh data folder: until its log holds the page's `shown`.
std::optional<Round> run_ours(const fs::path& folder) {
  const fs::path data = folder / "data";
  fs::create_directories(data);
  const auto started =
      start({ORTEG_PROGRAM}, {"LOCALAPPDATA=" + data.string()}, false, folder / "orteg.out");
  if (!started) return std::nullopt;
  const fs::path logs = data / "OrtegDev" / "logs";
  std::optional<fs::path> log;
  while (Clock::now() - started->at < kLimit) {
    if (!log && fs::is_directory(logs)) {
      for (const auto& entry : fs::directory_iterator(logs)) {
        if (entry.path().filename().string().starts_with("launcher-")) log = entry.path();
      }
    }
    if (log && read_file(*log).find(kShownLine) != std::string::npos) {
      return measure(*started, Clock::now());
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
  std::string got;
  while (Clock::now() - started->at < kLimit) {
    pollfd fd{started->out, POLLIN, 0};
    if (::poll(&fd, 1, 1000) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(started->out, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
    if (got.find("shown\n") != std::string::npos) return measure(*started, Clock::now());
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
  const int rounds = argc > 1 ? std::atoi(argv[1]) : kRounds;
  if (rounds <= 0 || std::getenv("DISPLAY") == nullptr) {
    std::fputs("usage: window_bench [ROUNDS], under a display (DISPLAY) and a session bus\n",
               stderr);
    return 2;
  }
  core::testing::TempDir temp;
  if (!write_plain_view(temp / "view.json")) {
    std::fputs("window_bench: the fixture views cannot be read\n", stderr);
    return 1;
  }
  Network network(temp.path());
  if (!network.ready()) {
    std::fprintf(stderr, "window_bench: the stand-in network did not start (%s)\n",
                 (temp / "devnet.out").c_str());
    return 1;
  }

  std::vector<Round> ours, plain;
  for (int i = 0; i < rounds; ++i) {
    const fs::path folder = temp / fmt::format("round-{}", i);
    fs::create_directories(folder);
    std::optional<Round> a, b;
    if (i % 2 == 0) {
      a = run_ours(folder);
      b = run_plain(folder);
    } else {
      b = run_plain(folder);
      a = run_ours(folder);
    }
    if (!a || !b) {
      std::fprintf(stderr, "window_bench: round %d failed\n", i + 1);
      return 1;
    }
    std::printf(
        "round %d: orteg %.0f ms, own %.1f MB, web %.1f MB (%d processes); "
        "plain %.0f ms, own %.1f MB, web %.1f MB (%d processes)\n",
        i + 1, a->ms, a->own_mb, a->web_mb, a->web_processes, b->ms, b->own_mb, b->web_mb,
        b->web_processes);
    std::fflush(stdout);
    ours.push_back(*a);
    plain.push_back(*b);
  }

  std::vector<double> ratio, added, total_ratio, own_beyond, web_ratio;
  for (int i = 0; i < rounds; ++i) {
    const Round& a = ours[static_cast<std::size_t>(i)];
    const Round& b = plain[static_cast<std::size_t>(i)];
    ratio.push_back(a.ms / b.ms);
    added.push_back(a.ms - b.ms);
    own_beyond.push_back(a.own_mb - b.own_mb);
    web_ratio.push_back(b.web_mb > 0 ? a.web_mb / b.web_mb : 0);
    total_ratio.push_back((a.own_mb + a.web_mb) / (b.own_mb + b.web_mb));
  }
  using bench::Summary;
  std::printf("\nstart to the first painted view (`shown`), ms: orteg %s, plain window %s\n",
              Summary::of(pick(ours, &Round::ms)).text(0).c_str(),
              Summary::of(pick(plain, &Round::ms)).text(0).c_str());
  std::printf("  ratio orteg / plain: %s\n", Summary::of(ratio).text().c_str());
  std::printf("  added by the native setup: %s ms (goal: at most 100)\n",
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
