// The settings sheet as tables of states: the memory slider, the folder's path and note, the
// gates of the folder change and of the two checks, the files text, the system line, and how
// paths and saves are shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "front/view/panels.h"

namespace front::panels {
namespace {

using game::InstallProgress;

// Runs settings_panel over variants of one idle, signed-in Linux state: a case changes the fields
// it is about, and panel_of builds the panel at the fixed time kNow. Ages thus come from the
// distance between a case's check time and kNow, not from the machine's clock. The last two tests
// call shown_path and path_home directly, the two functions behind the paths on the sheet. Table
// cases that need a state build their own, so none sees the changes of another.
constexpr std::uint64_t kNow = 1'800'000'000;
// 64 bits wide, because products such as 40 * kGiB do not fit in 32.
constexpr std::uint64_t kGiB = 1ULL << 30;

// A signed-in player on Linux, idle, with a loaded catalog and a build checked 30 s ago.
FrontState base() {
  FrontState state;
  state.version = "0.3.2";
  state.target = "linux-x86_64";
  state.nick = "Алиса";
  state.home = "/home/alisa";
  state.root = "/home/alisa/.local/share/orteg/game";
  // An empty listing is enough: the gate of the file check asks whether a list is loaded, not what
  // is in it.
  state.listing = CatalogState::loaded(Listing{});
  state.check = BuildCheck{BuildCheck::Ready{.checked_at = kNow - 30}};
  // The limits are whole gigabytes, which gives the 1024 step unless a case changes them, and 3 *
  // kGiB is the used space in the folder notes. free_space stays unset, so a case that wants it in
  // the note must set it.
  state.build_info = BuildInfo{.total_bytes = 3 * kGiB,
                               .memory = {.min_mb = 2048, .recommended_mb = 4096, .max_mb = 8192}};
  state.update = UpdateState{UpdateState::Unknown{}};
  return state;
}

SettingsPanel panel_of(const FrontState& state) {
  auto panel = settings_panel(state, kNow);
  // A missing panel is reported and then replaced by an empty one, so the caller's checks still
  // run and no empty optional is read.
  EXPECT_TRUE(panel);
  return panel.value_or(SettingsPanel{});
}

WorkPhase working(InstallProgress progress) {
  return WorkPhase{WorkPhase::Working{.progress = std::move(progress)}};
}

TEST(SettingsPanelTest, NoneWhileSignedOut) {
  FrontState state = base();
  // The rest of the state stays complete, so the missing nick alone has to hold the sheet back.
  state.nick.reset();
  EXPECT_FALSE(settings_panel(state, kNow));
}

TEST(SettingsPanelTest, MemoryStepFollowsTheLimits) {
  struct Case {
    proto::Memory memory;
    std::uint32_t step;
  };
  // One uneven limit is enough for the half step: 1536 % 1024 = 512 in the third row and 3584 %
  // 1024 = 512 in the fourth. In the second, 3072 and 6144 are 3 and 6 whole gigabytes and keep
  // the full step.
  const Case cases[] = {
      {{.min_mb = 2048, .recommended_mb = 4096, .max_mb = 8192}, 1024},
      {{.min_mb = 2048, .recommended_mb = 3072, .max_mb = 6144}, 1024},
      {{.min_mb = 1536, .recommended_mb = 4096, .max_mb = 8192}, 512},
      {{.min_mb = 2048, .recommended_mb = 3584, .max_mb = 8192}, 512},
  };
  for (const Case& c : cases) {
    FrontState state = base();
    state.build_info->memory = c.memory;
    const SettingsPanel panel = panel_of(state);
    // The slider is read through the optional below, so a missing one must end the test here.
    ASSERT_TRUE(panel.memory);
    EXPECT_EQ(panel.memory->step_mb, c.step) << c.memory.min_mb << " " << c.memory.recommended_mb;
    EXPECT_EQ(panel.memory->min_mb, c.memory.min_mb);
    EXPECT_EQ(panel.memory->recommended_mb, c.memory.recommended_mb);
    EXPECT_EQ(panel.memory->max_mb, c.memory.max_mb);
  }
}

TEST(SettingsPanelTest, MemoryValueIsTheSettingHeldToTheLimits) {
  struct Case {
    std::optional<std::uint32_t> setting;
    std::uint32_t value;
  };
  // The limits are 2048 to 8192: 16384 comes down to 8192, 1024 goes up to 2048, 6144 stays, and
  // no setting gives the recommended 4096.
  const Case cases[] = {{16384, 8192}, {std::nullopt, 4096}, {1024, 2048}, {6144, 6144}};
  for (const Case& c : cases) {
    FrontState state = base();
    state.settings.memory_mb = c.setting;
    const SettingsPanel panel = panel_of(state);
    ASSERT_TRUE(panel.memory);
    EXPECT_EQ(panel.memory->value_mb, c.value) << c.setting.value_or(0);
  }
}

TEST(SettingsPanelTest, NoMemoryBeforeTheBuildIsRead) {
  FrontState state = base();
  state.build_info.reset();
  EXPECT_FALSE(panel_of(state).memory);
}

TEST(SettingsPanelTest, CopiesThePresetAndTheVersion) {
  FrontState state = base();
  state.settings.preset = PresetId::kHigh;
  const SettingsPanel panel = panel_of(state);
  EXPECT_EQ(panel.preset, PresetId::kHigh);
  EXPECT_EQ(panel.version, "0.3.2");
  EXPECT_FALSE(panel.updates.empty());
}

TEST(SettingsPanelTest, FolderSplitsBeforeTheLastTwoParts) {
  struct Case {
    std::string target;
    std::string root;
    std::string head;
    std::string tail;
  };
  // The home folder is shortened before the split, so /home/alisa/game becomes "~/game", has one
  // separator left and goes to the tail whole, as D:\game does. In "/srv/games" the second
  // separator from the end is the leading slash, which makes the head just "/".
  const Case cases[] = {
      {"windows-x86_64", R"(C:\Users\Player\AppData\Local\Orteg\game)",
       R"(C:\Users\Player\AppData\Local\)", R"(Orteg\game)"},
      {"windows-x86_64", R"(D:\game)", "", R"(D:\game)"},
      {"linux-x86_64", "/home/alisa/.local/share/orteg/game", "~/.local/share/", "orteg/game"},
      {"linux-x86_64", "/home/alisa/game", "", "~/game"},
      {"linux-x86_64", "/srv/games", "/", "srv/games"},
      // On Windows the home folder never shortens a path.
      {"windows-x86_64", "/home/alisa/game", "/home/", "alisa/game"},
  };
  for (const Case& c : cases) {
    FrontState state = base();
    state.target = c.target;
    state.root = c.root;
    const FolderPanel folder = panel_of(state).folder;
    EXPECT_EQ(folder.head, c.head) << c.root;
    EXPECT_EQ(folder.tail, c.tail) << c.root;
  }
}

TEST(SettingsPanelTest, FolderNoteByCase) {
  struct Case {
    std::string name;
    std::function<void(FrontState&)> setup;
    std::string note;
  };
  // The notes are compared whole because the joints matter: the later sentences carry a leading
  // space, and whichever of them comes first must lose it. Depending on the case that is the
  // sizes, the Latin-only rule or the sentence about changing the folder.
  const std::vector<Case> cases = {
      {"windows, build in place, 40 GB free",
       [](FrontState& s) {
         s.target = "windows-x86_64";
         s.free_space = 40 * kGiB;
       },
       "Занято 3 ГБ, свободно 40 ГБ. Путь — только латиница. При смене папки игра скачается "
       "заново, старую можно удалить."},
      {"windows, free space unknown", [](FrontState& s) { s.target = "windows-x86_64"; },
       "Путь — только латиница. При смене папки игра скачается заново, старую можно удалить."},
      {"linux, free space unknown", [](FrontState&) {},
       "При смене папки игра скачается заново, старую можно удалить."},
      {"build lacks files",
       [](FrontState& s) {
         s.free_space = 500ULL << 20;
         // The size of the build is still known here, yet no used space is told, because files are
         // lacking.
         s.check = BuildCheck{BuildCheck::Needs{.files = 3, .bytes = 10}};
       },
       "Свободно 500 МБ. При смене папки игра скачается заново, старую можно удалить."},
      {"build not read",
       [](FrontState& s) {
         s.free_space = 40 * kGiB;
         // The check still says Ready; the missing build_info alone drops the used space, as there
         // is no total to show.
         s.build_info.reset();
       },
       "Свободно 40 ГБ. При смене папки игра скачается заново, старую можно удалить."},
      {"in game",
       [](FrontState& s) {
         s.free_space = 40 * kGiB;
         s.phase = WorkPhase{WorkPhase::InGame{}};
       },
       "Занято 3 ГБ, свободно 40 ГБ. Во время загрузки и игры папку не сменить."},
      {"earlier game runs",
       [](FrontState& s) { s.earlier_game = core::Lock{.pid = 7, .started = 0, .java = "java"}; },
       "Во время загрузки и игры папку не сменить."},
  };
  for (const Case& c : cases) {
    FrontState state = base();
    c.setup(state);
    EXPECT_EQ(panel_of(state).folder.note, c.note) << c.name;
  }
}

TEST(SettingsPanelTest, GatesOfTheFolderAndTheChecks) {
  struct Case {
    std::string name;
    std::function<void(FrontState&)> setup;
    bool change;
    bool files;
    bool checks;
  };
  // The gates ask for different things. The folder wants no work, no game and no removal under
  // way; the files want no work, no game, a loaded server list and an installed build; the checks
  // want an idle phase and no round already running. The columns show which gates must close when
  // a row breaks one of these.
  const std::vector<Case> cases = {
      {"idle, build in place", [](FrontState&) {}, true, true, true},
      {"the game runs", [](FrontState& s) { s.phase = WorkPhase{WorkPhase::InGame{}}; }, false,
       false, false},
      {"a download runs",
       [](FrontState& s) { s.phase = working({InstallProgress::Fetching{.done = 1, .total = 2}}); },
       false, false, false},
      {"an earlier game runs",
       [](FrontState& s) { s.earlier_game = core::Lock{.pid = 7, .started = 0, .java = "java"}; },
       false, false, true},
      {"the old folder is removed",
       [](FrontState& s) {
         s.old_root = "/home/alisa/old";
         // The removal closes the folder change and nothing else; it is this flag that decides,
         // not the presence of an old folder.
         s.old_root_removing = true;
       },
       false, true, true},
      {"the checks run", [](FrontState& s) { s.checks_running = true; }, true, true, false},
      {"the server list loads", [](FrontState& s) { s.listing = CatalogState{}; }, true, false,
       true},
      {"the server list failed",
       [](FrontState& s) { s.listing = CatalogState{CatalogState::Failed{}}; }, true, false, true},
      {"the build is not checked", [](FrontState& s) { s.check = BuildCheck{}; }, true, false,
       true},
      {"the build is being checked",
       [](FrontState& s) { s.check = BuildCheck{BuildCheck::Checking{}}; }, true, false, true},
      {"nothing installed",
       [](FrontState& s) { s.check = BuildCheck{BuildCheck::Needs{.files = 9, .fresh = true}}; },
       true, false, true},
      {"three files missing",
       [](FrontState& s) { s.check = BuildCheck{BuildCheck::Needs{.files = 3}}; }, true, true,
       true},
  };
  for (const Case& c : cases) {
    FrontState state = base();
    c.setup(state);
    const SettingsPanel panel = panel_of(state);
    EXPECT_EQ(panel.folder.change, c.change) << c.name;
    EXPECT_EQ(panel.files.enabled, c.files) << c.name;
    EXPECT_EQ(panel.checks.enabled, c.checks) << c.name;
    // The running mark must follow the state even while the button is closed for another reason,
    // such as a game.
    EXPECT_EQ(panel.checks.running, state.checks_running) << c.name;
  }
}

TEST(SettingsPanelTest, OldFolderAndRefusal) {
  FrontState state = base();
  // At first nothing is left over from a folder change and nothing was refused. The state then
  // gets both at once, to show that neither hides the other.
  EXPECT_FALSE(panel_of(state).folder.old);
  EXPECT_FALSE(panel_of(state).folder.refused);
  state.old_root = "/home/alisa/games/orteg";
  state.old_root_removing = true;
  state.root_refused = "Папку не открыть: нет доступа";
  const FolderPanel folder = panel_of(state).folder;
  ASSERT_TRUE(folder.old);
  EXPECT_EQ(folder.old->path, "~/games/orteg");
  EXPECT_TRUE(folder.old->removing);
  EXPECT_EQ(folder.refused, std::optional<std::string>("Папку не открыть: нет доступа"));
}

TEST(SettingsPanelTest, FilesTextByCase) {
  const auto plain = [](std::string text) { return TextSpan{.text = std::move(text)}; };
  struct Case {
    std::string name;
    std::function<void(FrontState&)> setup;
    Paragraph text;
    bool busy = false;
  };
  const std::string in_place =
      ", всё на месте. Лаунчер сверит каждый файл сборки и скачает испорченные.";
  // The base state has a ready check, so the first row shows that a scan outranks it and the
  // second that a download does not. A check 500 s ahead of now must read as just now, not as a
  // huge wrapped age.
  const std::vector<Case> cases = {
      {"a work's scan step",
       [](FrontState& s) { s.phase = working({InstallProgress::Checking{}}); },
       {plain("Сверяю каждый файл сборки с сервером…")},
       true},
      {"a work's download step follows the check",
       [](FrontState& s) {
         s.phase = working({InstallProgress::Fetching{.done = 1, .total = 2}});
         // An age of 90 s is a minute and a half and is cut down to 1 minute, not rounded up.
         s.check = BuildCheck{BuildCheck::Ready{.checked_at = kNow - 90}};
       },
       {plain("Последняя проверка — "), TextSpan{.text = "1 мин назад", .strong = true},
        plain(in_place)}},
      {"checked 90 s ago",
       [](FrontState& s) { s.check = BuildCheck{BuildCheck::Ready{.checked_at = kNow - 90}}; },
       {plain("Последняя проверка — "), TextSpan{.text = "1 мин назад", .strong = true},
        plain(in_place)}},
      {"checked by a clock ahead of now",
       [](FrontState& s) { s.check = BuildCheck{BuildCheck::Ready{.checked_at = kNow + 500}}; },
       {plain("Последняя проверка — "), TextSpan{.text = "только что", .strong = true},
        plain(in_place)}},
      {"three files missing",
       [](FrontState& s) { s.check = BuildCheck{BuildCheck::Needs{.files = 3, .bytes = 10}}; },
       {plain("Сборке не хватает файлов: 3 файла. Проверка сверит каждый файл и скачает "
              "недостающие.")}},
      {"nothing installed",
       [](FrontState& s) { s.check = BuildCheck{BuildCheck::Needs{.files = 9, .fresh = true}}; },
       {plain("Игра ещё не скачана: проверять пока нечего. Её ставит главная кнопка.")}},
      {"not checked yet",
       [](FrontState& s) { s.check = BuildCheck{}; },
       {plain("Читаю сборку сервера…")}},
      {"being checked",
       [](FrontState& s) { s.check = BuildCheck{BuildCheck::Checking{}}; },
       {plain("Читаю сборку сервера…")}},
  };
  for (const Case& c : cases) {
    FrontState state = base();
    c.setup(state);
    const FilesPanel files = panel_of(state).files;
    EXPECT_EQ(files.text, c.text) << c.name;
    EXPECT_EQ(files.busy, c.busy) << c.name;
  }
}

TEST(SettingsPanelTest, SystemByTarget) {
  // The last row is a target without an entry in the table of names, so it must be shown as it
  // came.
  const std::pair<std::string, std::string> cases[] = {
      {"windows-x86_64", "Windows · 64 бита"}, {"linux-x86_64", "Linux · x86-64"},
      {"macos-x86_64", "macOS · Intel"},       {"macos-aarch64", "macOS · Apple Silicon"},
      {"freebsd-riscv64", "freebsd-riscv64"},
  };
  for (const auto& [target, system] : cases) {
    FrontState state = base();
    state.target = target;
    EXPECT_EQ(panel_of(state).system, system);
  }
}

TEST(SettingsPanelTest, ReportSaveState) {
  struct Case {
    SaveStatus status;
    SaveState shown;
  };
  // The saved path is shortened inside /home/alisa and left whole in /tmp. Each status fills one
  // field at most, and Idle matches an empty SaveState.
  const Case cases[] = {
      {SaveStatus{SaveStatus::Idle{}}, SaveState{}},
      {SaveStatus{SaveStatus::Busy{}},
       SaveState{
           .busy = true, .saved = std::nullopt, .failed = std::nullopt, .unopened = std::nullopt}},
      {SaveStatus{SaveStatus::Saved{"/home/alisa/Desktop/report.zip"}},
       SaveState{.busy = false,
                 .saved = "~/Desktop/report.zip",
                 .failed = std::nullopt,
                 .unopened = std::nullopt}},
      {SaveStatus{SaveStatus::Saved{"/tmp/report.zip"}}, SaveState{.busy = false,
                                                                   .saved = "/tmp/report.zip",
                                                                   .failed = std::nullopt,
                                                                   .unopened = std::nullopt}},
      {SaveStatus{SaveStatus::Failed{"Отчёт не сохранился"}},
       SaveState{.busy = false,
                 .saved = std::nullopt,
                 .failed = "Отчёт не сохранился",
                 .unopened = std::nullopt}},
  };
  for (const Case& c : cases) {
    FrontState state = base();
    state.report = c.status;
    EXPECT_EQ(panel_of(state).report, c.shown) << c.status.value.index();
  }
}

TEST(ShownPathTest, ShortensOnlyWithinTheHomeFolder) {
  struct Case {
    std::string path;
    std::optional<std::string> home;
    std::string shown;
  };
  // A trailing slash on the home folder makes no difference, but one on the path is kept:
  // "/home/al/" reads "~/". "/home/alice" and "/home/alfa" begin with the same letters without
  // being inside, and "/home" lies above. An empty home shortens nothing, the same as no home.
  const Case cases[] = {
      {"/home/al", "/home/al", "~"},
      {"/home/al/games/orteg", "/home/al", "~/games/orteg"},
      {"/home/al/", "/home/al", "~/"},
      {"/home/al/x", "/home/al/", "~/x"},
      {"/home/al", "/home/al/", "~"},
      {"/home/alice/games", "/home/al", "/home/alice/games"},
      {"/home/alfa", "/home/al", "/home/alfa"},
      {"/opt/orteg", "/home/al", "/opt/orteg"},
      {"/home", "/home/al", "/home"},
      {"/home/al/games", std::nullopt, "/home/al/games"},
      {"/home/al/games", "", "/home/al/games"},
  };
  for (const Case& c : cases) {
    // shown_path takes a view, and this one points into c.home, which outlives the call.
    const std::optional<std::string_view> home =
        c.home ? std::optional<std::string_view>(*c.home) : std::nullopt;
    EXPECT_EQ(shown_path(c.path, home), c.shown) << c.path << " in " << c.home.value_or("none");
  }
}

TEST(ShownPathTest, TheHomeFolderCountsOnlyOffWindows) {
  FrontState state = base();
  EXPECT_EQ(path_home(state), std::optional<std::string>("/home/alisa"));
  state.home.reset();
  EXPECT_FALSE(path_home(state));
  // Set again so that from here on the target alone decides; with the home still unset, the next
  // two checks would pass for the wrong reason.
  state.home = "/home/alisa";
  state.target = "windows-x86_64";
  EXPECT_FALSE(path_home(state));
  state.target = "windows";  // seven characters are enough
  EXPECT_FALSE(path_home(state));
  // One letter off among those seven makes it another target, and the home folder counts again.
  state.target = "windowz-x86_64";
  EXPECT_TRUE(path_home(state));
}

}  // namespace
}  // namespace front::panels
