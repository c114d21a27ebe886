// What the launcher costs the machine while it only shows its screen: the processor time of the
// launcher and all its processes at rest, against the floor of "a video plays in this engine":
// the same page in a plain WebKitGTK window with only its video painted, in the same run.
//
//   idle_bench [--ui FOLDER] [--only KEY,...] [ROUNDS]
//
// Runs under the current DISPLAY and session bus (for example `xvfb-run -a dbus-run-session --
// taskset -c 2-7 build/rel/bench/idle_bench`). The stand-in network (`devnet`, at the fixed ports
// the development edition names) runs for the whole run. Each round (3 unless ROUNDS says
// otherwise) starts these programs in turn, each fresh, the order turning from round to round:
// - `orteg sign-in`: the launcher of the development edition with a fresh data folder, as a
//   newcomer starts it: its sign-in screen over the living world (poster, video, clouds);
// - `main`: the launcher's own page in a plain window (plain_page) showing the main screen of a
//   world with the development edition's poster, sky and video, signed in, with its news, no
//   question or failure line open;
// - `sign-in`: plain_page showing the sign-in screen over the same world with its video, the
//   nick field focused, as a newcomer first sees it;
// - `video only`: the main screen again with everything but the world's video hidden and no
//   backdrop filter (a style sheet added to a copy of the page files): what playing the video
//   costs in this engine, the floor of every screen with the video;
// - `video, shading`: the same with the shading over the video painted as well (and the sky's
//   group it belongs to, without clouds): the floor of every screen of this page with the video,
//   whose shading lies over the whole window; printed over `video only` beside the screens, and
//   each screen over it;
// - `main, no video`: the main screen of the same world without its video (poster and drifting
//   sky only), as with reduced motion or a world that has none;
// - `sign-in, no video`: the sign-in screen over that world, its nick field's caret blinking;
// - `no video, hidden`: that with everything hidden as well: the engine's floor without a video;
// - `blank`: plain_page showing an empty page.
// With --ui FOLDER the plain windows serve the page files found in FOLDER instead of the built
// ones (plain_page's PLAIN_PAGE_UI): a change of a style sheet or script is measured without a
// build. With --only, just the rows of the given keys run (orteg, main, signin, video, novideo,
// shading, signinnovideo, novideohidden, blank), for a quicker look at one change; a screen's ratio
// needs `video` among them. Every program inherits idle_bench's environment, so a setting of the
// web engine given to idle_bench (such as WEBKIT_SKIA_ENABLE_CPU_RENDERING=1) applies to every row
// alike. Each is awaited until its first view is drawn (the page's `shown`; the empty page's
// load), then left to settle (the video is fetched and fades in, the sky is laid), then sampled
// every second for 15 s: the processor time (user + system, /proc/PID/stat) of the process and of
// every descendant (the web engine's processes), and of the X server of DISPLAY when it can be
// found. Prints, per program, the median of the per-second costs with the lowest and highest (in %
// of one core), and the cost over each round's whole 15 s; then each screen with the video over
// `video only` and over `video, shading` of the same round, each as the median of the per-round
// ratios with their spread. Goals: each screen with the video at most 1.10 times `video, shading`,
// the floor of its design (every screen has the shading over the whole window); each without a
// video at most 10 % of one core. Where the web view composites in software (no graphics device),
// every layer above a playing video is blended anew over its whole area at each of the video's
// frames: on such a machine the shading alone is well above 1.10 times `video only`. Not a test:
// run it by hand.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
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

constexpr int kRounds = 3;
constexpr auto kSettle = 4s;  // from the first view to the first sample
constexpr int kSeconds = 15;  // sampled, one sample a second
constexpr std::string_view kShownLine = "the page is shown";

// The processor time of one process so far, in clock ticks; nullopt when it has ended.
std::optional<long long> ticks(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // After the name: state (3) … utime (14), stime (15).
  for (int index = 3; index <= 15 && rest >> field; ++index) {
    if (index == 14) utime = std::atoll(field.c_str());
    if (index == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

// The X server serving DISPLAY (an Xvfb or Xorg whose arguments name it), or -1.
pid_t x_server() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return -1;
  std::string name(display);
  if (const auto dot = name.find('.', name.find(':')); dot != std::string::npos) name.resize(dot);
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), last; !error && it != last; it.increment(error)) {
    const std::string id = it->path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string comm = read_file(it->path() / "comm");
    if (!comm.starts_with("Xvfb") && !comm.starts_with("Xorg")) continue;
    const std::string args = read_file(it->path() / "cmdline");
    std::size_t at = 0;
    while (at < args.size()) {
      const std::string arg(args.c_str() + at);
      if (arg == name) return static_cast<pid_t>(std::stol(id));
      at += arg.size() + 1;
    }
  }
  return -1;
}

struct Cost {
  std::vector<double> per_second;  // % of one core, the program and all its processes
  double whole = 0;                // % of one core over the whole sampled time
  double x_server = -1;            // % of one core of the X server over it; -1 unknown
  int processes = 0;
};

// Samples `started` and its descendants every second for kSeconds.
Cost sample(const Started& started) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const pid_t x = x_server();
  std::map<pid_t, long long> first, last;  // per process: the first and latest reading
  const auto read_all = [&] {
    std::vector<pid_t> all = descendants(started.pid);
    all.push_back(started.pid);
    long long total = 0;
    for (pid_t pid : all) {
      const auto now = ticks(pid);
      if (!now) continue;
      first.try_emplace(pid, *now);
      last[pid] = *now;
    }
    for (const auto& [pid, value] : last) total += value - first[pid];
    return total;
  };
  Cost cost;
  const std::optional<long long> x_from = x >= 0 ? ticks(x) : std::nullopt;
  read_all();
  auto at = Clock::now();
  const auto from = at;
  long long before = 0;
  for (int i = 0; i < kSeconds; ++i) {
    at += 1s;
    std::this_thread::sleep_until(at);
    const long long now = read_all();
    cost.per_second.push_back(100.0 * static_cast<double>(now - before) / tick);
    before = now;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  cost.whole = 100.0 * static_cast<double>(before) / tick / seconds;
  if (const auto x_to = x >= 0 ? ticks(x) : std::nullopt; x_from && x_to) {
    cost.x_server = 100.0 * static_cast<double>(*x_to - *x_from) / tick / seconds;
  }
  cost.processes = static_cast<int>(last.size());
  return cost;
}

std::optional<Cost> settle_and_sample(const Started& started) {
  std::this_thread::sleep_for(kSettle);
  Cost cost = sample(started);
  end(started);
  return cost;
}

// The launcher with a fresh data folder, from its page's `shown` in its log.
std::optional<Cost> run_orteg(const fs::path& folder) {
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
      return settle_and_sample(*started);
    }
    int status = 0;
    if (::waitpid(started->pid, &status, WNOHANG) == started->pid) {
      std::fprintf(stderr, "idle_bench: orteg ended before its page was shown (see %s)\n",
                   (folder / "orteg.out.err").c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  end(*started);
  return std::nullopt;
}

// plain_page with ARGS, from its "shown" line.
std::optional<Cost> run_plain(const fs::path& folder, const std::vector<std::string>& args,
                              std::string_view name, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {PLAIN_PAGE_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto started = start(argv, env, true, folder / fmt::format("{}.out", name));
  if (!started) return std::nullopt;
  std::string got;
  while (Clock::now() - started->at < kLimit) {
    pollfd fd{started->out, POLLIN, 0};
    if (::poll(&fd, 1, 1000) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(started->out, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
    if (got.find("shown\n") != std::string::npos) return settle_and_sample(*started);
  }
  std::fprintf(stderr, "idle_bench: the plain window (%.*s) did not show its page (see %s)\n",
               static_cast<int>(name.size()), name.data(),
               (folder / fmt::format("{}.out.err", name)).c_str());
  end(*started);
  return std::nullopt;
}

// The style sheet added to a copy of the page for the `hidden` rows: everything but the world's
// video is left unpainted, and nothing blurs what lies behind it.
constexpr std::string_view kOnlyTheVideo = R"(
.win * { visibility: hidden !important; -webkit-backdrop-filter: none !important;
         backdrop-filter: none !important; }
.win .bg, .win .bg .scene, .win .bg .video { visibility: visible !important; }
)";
// Added after it for `video, shading`: the shading over the scene is painted again.
constexpr std::string_view kAndTheShading = R"(
.win .sky, .win .sky .shade { visibility: visible !important; }
)";

// A copy of the page files of `from` in `to` whose last style sheet ends with `sheet_end`.
bool write_hidden_page(const fs::path& from, const fs::path& to, std::string_view sheet_end) {
  std::error_code error;
  fs::copy(from, to, fs::copy_options::recursive, error);
  if (error) return false;
  std::ofstream sheet(to / "screens" / "update.css", std::ios::app);
  sheet << sheet_end;
  return static_cast<bool>(sheet.flush());
}

// The views the plain windows show, written into `folder`: the main screen of a world with the
// development edition's poster (and so its sky) and video, signed in, with news ("main.json"),
// the same without the video ("novideo.json"), and the sign-in screen over that world with and
// without its video ("signin.json", "signin-novideo.json").
bool write_views(const fs::path& folder) {
  auto view = nlohmann::json::parse(read_file(ORTEG_WORLD_VIEW), nullptr, false);
  auto signin = nlohmann::json::parse(read_file(ORTEG_LOGIN_VIEW), nullptr, false);
  if (view.is_discarded() || signin.is_discarded()) return false;
  const auto hash_of = [](const fs::path& path) -> nlohmann::json {
    const std::string bytes = read_file(path);
    const auto digest = proto::hash::sha256_hex(bytes);
    if (bytes.empty() || !digest) return nullptr;
    return digest->string();
  };
  view["world"]["poster"] = hash_of(fs::path(ORTEG_DEV_ART) / "poster.png");
  view["world"]["video"] = hash_of(fs::path(ORTEG_DEV_ART) / "video.mp4");
  std::ofstream(folder / "main.json") << view.dump();
  signin["world"] = view["world"];
  signin["form"] = {{"on", "login"},
                    {"busy", false},
                    {"locked", false},
                    {"errors", nlohmann::json::array()},
                    {"banner", nullptr}};
  std::ofstream(folder / "signin.json") << signin.dump();
  view["world"]["video"] = nullptr;
  std::ofstream(folder / "novideo.json") << view.dump();
  signin["world"] = view["world"];
  std::ofstream(folder / "signin-novideo.json") << signin.dump();
  return true;
}

struct Side {
  std::string name;
  std::vector<double> per_second;
  std::vector<double> whole;
  std::vector<double> x_server;
  std::vector<double> over_video;    // per round, over `video only` of the same round
  std::vector<double> over_shading;  // per round, over `video, shading` of the same round
};

// The rows, in the order of the first round.
enum Row : std::size_t {
  kOrteg,
  kMain,
  kSignIn,
  kVideoOnly,
  kVideoShading,
  kNoVideo,
  kSignInNoVideo,
  kNoVideoHidden,
  kBlank,
  kRows
};
constexpr const char* kRowNames[kRows] = {
    "orteg sign-in",  "main",           "sign-in",           "video only",
    "video, shading", "main, no video", "sign-in, no video", "no video, hidden",
    "blank"};
// The short names of the rows, for --only and the output files.
constexpr const char* kRowKeys[kRows] = {"orteg",         "main",          "signin",
                                         "video",         "shading",       "novideo",
                                         "signinnovideo", "novideohidden", "blank"};
// The screens with the video, held to kVideoGoal over `video, shading`.
constexpr bool kWithVideo[kRows] = {true, true, true, false, false, false, false, false, false};
// The screens without a video, held to kNoVideoGoal.
constexpr bool kNoVideoScreen[kRows] = {false, false, false, false, false,
                                        true,  true,  false, false};
constexpr double kVideoGoal = 1.10;
constexpr double kNoVideoGoal = 10;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> ui;
  if (args.size() >= 2 && args[0] == "--ui") {
    ui = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  std::vector<bool> wanted(kRows, true);
  bool known = true;
  if (args.size() >= 2 && args[0] == "--only") {
    wanted.assign(kRows, false);
    std::istringstream keys(args[1]);
    for (std::string key; std::getline(keys, key, ',');) {
      const auto* found = std::find(std::begin(kRowKeys), std::end(kRowKeys), key);
      if (found == std::end(kRowKeys))
        known = false;
      else
        wanted[static_cast<std::size_t>(found - std::begin(kRowKeys))] = true;
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  const int rounds = args.empty() ? kRounds : std::atoi(args[0].c_str());
  if (!known || rounds <= 0 || args.size() > 1 || std::getenv("DISPLAY") == nullptr) {
    std::fputs(
        "usage: idle_bench [--ui FOLDER] [--only KEY,...] [ROUNDS], under a display (DISPLAY) "
        "and a session bus; keys: orteg main signin video shading novideo signinnovideo "
        "novideohidden "
        "blank\n",
        stderr);
    return 2;
  }
  if (ui) ::setenv("PLAIN_PAGE_UI", ui->c_str(), 1);  // read by the plain windows started below
  core::testing::TempDir temp;
  if (!write_views(temp.path())) {
    std::fputs("idle_bench: the fixture views cannot be read\n", stderr);
    return 1;
  }
  // The network's ports are fixed, and another run on the machine may hold them for a while:
  // tried for a minute, and without it the launcher itself is left out (its page in the plain
  // window is still measured).
  std::optional<Network> network;
  if (wanted[kOrteg]) start_network(network, temp.path(), 60s);
  if (wanted[kOrteg] && !network) {
    std::printf("(the stand-in network did not start, see %s: orteg is not measured)\n",
                (temp / "devnet.out").c_str());
  }
  if (x_server() < 0) std::puts("(the X server of DISPLAY is not found: its cost is not shown)");
  std::printf("load average at the start: %.1f\n", bench::load_average());

  const fs::path source = ui ? fs::path(*ui) : fs::path(ORTEG_UI_SOURCE);
  const fs::path hidden = temp.path() / "hidden-ui";
  const fs::path shading = temp.path() / "shading-ui";
  if (!write_hidden_page(source, hidden, kOnlyTheVideo) ||
      !write_hidden_page(source, shading,
                         std::string(kOnlyTheVideo) + std::string(kAndTheShading))) {
    std::fputs("idle_bench: the page files cannot be copied\n", stderr);
    return 1;
  }
  const std::vector<std::string> hidden_env = {"PLAIN_PAGE_UI=" + hidden.string()};
  const std::vector<std::string> shading_env = {"PLAIN_PAGE_UI=" + shading.string()};

  std::vector<Side> sides(kRows);
  for (std::size_t row = 0; row < kRows; ++row) sides[row].name = kRowNames[row];
  for (int i = 0; i < rounds; ++i) {
    const fs::path folder = temp / fmt::format("round-{}", i);
    fs::create_directories(folder);
    std::vector<std::optional<double>> whole(kRows);
    for (std::size_t k = 0; k < kRows; ++k) {
      const std::size_t which = (static_cast<std::size_t>(i) + k) % kRows;
      const auto plain = [&](const char* view, std::string_view name,
                             const std::vector<std::string>& env = {}) {
        return run_plain(folder, {(temp / view).string(), ORTEG_DEV_ART}, name, env);
      };
      std::optional<Cost> cost;
      if (!wanted[which] || (which == kOrteg && !network)) continue;
      switch (static_cast<Row>(which)) {
        case kOrteg:
          cost = run_orteg(folder);
          break;
        case kMain:
          cost = plain("main.json", "main");
          break;
        case kSignIn:
          cost = plain("signin.json", "signin");
          break;
        case kVideoOnly:
          cost = plain("main.json", "videoonly", hidden_env);
          break;
        case kVideoShading:
          cost = plain("main.json", "shading", shading_env);
          break;
        case kNoVideo:
          cost = plain("novideo.json", "novideo");
          break;
        case kSignInNoVideo:
          cost = plain("signin-novideo.json", "signinnovideo");
          break;
        case kNoVideoHidden:
          cost = plain("novideo.json", "novideohidden", hidden_env);
          break;
        case kBlank:
          cost = run_plain(folder, {"--blank"}, "blank");
          break;
        case kRows:
          break;
      }
      if (!cost) {
        std::fprintf(stderr, "idle_bench: round %d failed\n", i + 1);
        return 1;
      }
      whole[which] = cost->whole;
      Side& side = sides[which];
      side.per_second.insert(side.per_second.end(), cost->per_second.begin(),
                             cost->per_second.end());
      side.whole.push_back(cost->whole);
      if (cost->x_server >= 0) side.x_server.push_back(cost->x_server);
      std::printf("round %d, %s: %.1f %% of one core over %d s (%d processes)", i + 1,
                  side.name.c_str(), cost->whole, kSeconds, cost->processes);
      if (cost->x_server >= 0) std::printf(", X server %.1f %%", cost->x_server);
      std::printf("; each second:");
      for (double value : cost->per_second) std::printf(" %.0f", value);
      std::printf("; load %.1f\n", bench::load_average());
      std::fflush(stdout);
    }
    for (std::size_t row = 0; row < kRows; ++row) {
      if ((kWithVideo[row] || row == kVideoShading) && whole[row] && whole[kVideoOnly] &&
          *whole[kVideoOnly] > 0) {
        sides[row].over_video.push_back(*whole[row] / *whole[kVideoOnly]);
      }
      if (kWithVideo[row] && whole[row] && whole[kVideoShading] && *whole[kVideoShading] > 0) {
        sides[row].over_shading.push_back(*whole[row] / *whole[kVideoShading]);
      }
    }
  }

  using bench::Summary;
  std::puts("\nat rest, % of one core (the program and all its processes):");
  for (const Side& side : sides) {
    if (side.whole.empty()) continue;
    std::printf("  %-10s per second %s; per round %s", side.name.c_str(),
                Summary::of(side.per_second).text(1).c_str(),
                Summary::of(side.whole).text(1).c_str());
    if (!side.x_server.empty()) {
      std::printf("; X server per round %s", Summary::of(side.x_server).text(1).c_str());
    }
    std::puts("");
  }
  std::puts("\nover `video only` of the same round (median of the rounds' ratios):");
  for (const Side& side : sides) {
    if (side.over_video.empty()) continue;
    const auto ratio = Summary::of(side.over_video);
    if (&side == &sides[kVideoShading]) {
      std::printf("  %-16s %s (the floor of the screens with the video)\n", side.name.c_str(),
                  ratio.text().c_str());
      continue;
    }
    std::printf("  %-16s %s", side.name.c_str(), ratio.text().c_str());
    if (side.over_shading.empty()) {
      std::puts("; the goal is held over `video, shading`, which did not run");
      continue;
    }
    const auto over_floor = Summary::of(side.over_shading);
    std::printf("; over `video, shading` %s (goal: at most %.2f)%s\n", over_floor.text().c_str(),
                kVideoGoal, over_floor.median > kVideoGoal ? ", over the goal" : "");
  }
  for (std::size_t row = 0; row < kRows; ++row) {
    if (!kNoVideoScreen[row] || sides[row].whole.empty()) continue;
    const auto without = Summary::of(sides[row].whole);
    std::printf("  %-17s %s %% of one core (goal: at most %.0f %%)%s\n", kRowNames[row],
                without.text(1).c_str(), kNoVideoGoal,
                without.median > kNoVideoGoal ? ", over the goal" : "");
  }
  std::printf("load average at the end: %.1f\n", bench::load_average());
  return 0;
}
