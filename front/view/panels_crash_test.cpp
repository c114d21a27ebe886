// The crash screen as tables of crashes: the raise and its gigabytes, the texts by cause, when
// the screen shows at all, and what each button does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "front/view/panels.h"
#include "platform/text_path.h"

namespace front::panels {
namespace {

// Derives each test's state from one crashed player by changing single fields, then checks what
// crash_panel, crash_raise and crash_action make of it. panel_of leads from a state to its panel
// and fails the test when there is none. The panel tests compare the drawn texts, and the raise
// table ties crash_raise to the button and the step that name its gigabytes. The action tests
// check which command a button gives. States are built inside the tests, so the order of the tests
// does not matter.
constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();

TextSpan plain(std::string text) { return TextSpan{.text = std::move(text)}; }

// A signed-in player, idle, whose game ran out of memory at 4096 MB of a build allowing 8192.
FrontState crashed(std::uint32_t memory_mb = 4096, std::uint32_t max_mb = 8192) {
  // The defaults leave 4096 MB of room above the game's memory, so a raise is possible;
  // crashed(8192) takes that room away. Tests that need another cause, time or log overwrite that
  // field afterwards.
  FrontState state;
  state.target = "linux-x86_64";
  state.nick = "Алиса";
  state.home = "/home/alisa";
  state.build_info =
      BuildInfo{.memory = {.min_mb = 1024, .recommended_mb = 2048, .max_mb = max_mb}};
  // The four lines carry four different marks, so a single panel shows how game::LineMark turns
  // into the panel's own LineMark. Thirty played seconds fall under the kicker's one-minute
  // wording.
  state.crash =
      CrashState{.lines = {{.text = "[main/INFO]: Loading", .mark = game::LineMark::Plain},
                           {.text = "java.lang.OutOfMemoryError: Java heap space",
                            .mark = game::LineMark::Error},
                           {.text = "\tat a.b.C.d(C.java:1)", .mark = game::LineMark::Stack},
                           {.text = "[main/WARN]: slow", .mark = game::LineMark::Warn}},
                 .game_log = "/home/alisa/.local/share/orteg/game/instances/s1/logs/latest.log",
                 .cause = game::CrashCause{game::CrashCause::Memory{}},
                 .log_save = SaveStatus{},
                 .played_secs = 30,
                 .memory_mb = memory_mb};
  return state;
}

FrontState unknown(std::string sign) {
  FrontState state = crashed();
  // The memory and its limits stay as in crashed(), where a raise is possible, so a raise wrongly
  // offered for an unknown cause would show up in the button tests.
  state.crash->cause = game::CrashCause{game::CrashCause::Unknown{std::move(sign)}};
  return state;
}

CrashPanel panel_of(const FrontState& state) {
  auto panel = crash_panel(state);
  // EXPECT rather than ASSERT, which returns without a value and cannot stand in a function that
  // returns one. After a failure the empty panel lets the caller's checks run on without reading
  // an empty optional.
  EXPECT_TRUE(panel);
  return panel.value_or(CrashPanel{});
}

TEST(CrashPanelTest, MemoryWithRaise) {
  const CrashPanel panel = panel_of(crashed());
  EXPECT_EQ(panel.kicker, "Игра закрылась с ошибкой · меньше минуты игры");
  EXPECT_EQ(panel.title, "Игре не хватило памяти");
  EXPECT_EQ(panel.lead,
            "Java остановила игру: память, которую ей дали, закончилась. Так бывает в больших "
            "городах и при дальней прорисовке.");
  const std::vector<Paragraph> steps = {
      {plain("Поднимите память "), TextSpan{.text = "с 4 до 6 ГБ", .strong = true},
       plain(" — кнопка ниже сделает это сама и запустит игру.")},
      {plain("Если повторится — уменьшите дальность прорисовки в игре или отправьте отчёт.")}};
  EXPECT_EQ(panel.steps, steps);
  EXPECT_EQ(panel.first, "6 ГБ и играть");
  EXPECT_EQ(panel.second, std::optional<std::string>("Играть как есть"));
  EXPECT_EQ(panel.code, "GAME-01");
  EXPECT_EQ(panel.sign, "OutOfMemoryError");
  EXPECT_EQ(panel.log, "latest.log");
  const std::vector<CrashLine> lines = {
      {.text = "[main/INFO]: Loading", .mark = LineMark::kPlain},
      {.text = "java.lang.OutOfMemoryError: Java heap space", .mark = LineMark::kError},
      {.text = "\tat a.b.C.d(C.java:1)", .mark = LineMark::kStack},
      {.text = "[main/WARN]: slow", .mark = LineMark::kWarn}};
  EXPECT_EQ(panel.lines, lines);
  EXPECT_EQ(panel.saved, SaveState{});
}

TEST(CrashPanelTest, RaiseAndGigabytesByMemory) {
  struct Case {
    std::uint32_t memory_mb;
    std::uint32_t max_mb;
    std::optional<std::uint32_t> raise;
    std::string strong;  // the step's bold span; empty without a raise
    std::string first;
  };
  // From 4096 the raise is 2048 MB up, to 6144. From 7168 it stops at the maximum of 8192, and at
  // the maximum or above it there is none. Sizes between whole gigabytes keep one decimal after a
  // comma: 3000 / 1024 = 2.93 reads 2,9.
  const Case cases[] = {
      {4096, 8192, 6144, "с 4 до 6 ГБ", "6 ГБ и играть"},
      {7168, 8192, 8192, "с 7 до 8 ГБ", "8 ГБ и играть"},
      {8192, 8192, std::nullopt, "", "Играть снова"},
      {9000, 8192, std::nullopt, "", "Играть снова"},
      {3000, 4000, 4000, "с 2,9 до 3,9 ГБ", "3,9 ГБ и играть"},
      // Near the top of the range mb × 10 needs 64 bits and the raise holds at the top.
      {kTop - 1000, kTop, kTop, "с 4194303 до 4194304 ГБ", "4194304 ГБ и играть"},
      {kTop, kTop, std::nullopt, "", "Играть снова"},
  };
  for (const Case& c : cases) {
    const FrontState state = crashed(c.memory_mb, c.max_mb);
    EXPECT_EQ(crash_raise(state), c.raise) << c.memory_mb;
    const CrashPanel panel = panel_of(state);
    EXPECT_EQ(panel.first, c.first) << c.memory_mb;
    // steps[0] is read below, so an empty list must end the test here. The size check before
    // steps[0][1] guards that index the same way.
    ASSERT_FALSE(panel.steps.empty());
    if (c.raise) {
      ASSERT_EQ(panel.steps[0].size(), 3U);
      EXPECT_EQ(panel.steps[0][1], (TextSpan{.text = c.strong, .strong = true}));
    } else {
      EXPECT_EQ(panel.second, std::nullopt) << c.memory_mb;
      const std::vector<Paragraph> steps = {
          {plain("Уменьшите дальность прорисовки: «Настройки» в меню паузы игры. Памяти больше "
                 "дать нельзя — это предел сервера.")},
          {plain("Если повторится — отправьте отчёт для поддержки.")}};
      EXPECT_EQ(panel.steps, steps);
    }
  }
}

TEST(CrashPanelTest, UnknownLimitsGiveNoRaise) {
  FrontState state = crashed();
  // With no build_info there is no maximum to raise towards, so the panel must fall back to a
  // plain replay although the cause is still memory.
  state.build_info.reset();
  EXPECT_FALSE(crash_raise(state));
  const CrashPanel panel = panel_of(state);
  EXPECT_EQ(panel.first, "Играть снова");
  EXPECT_EQ(panel.second, std::nullopt);
}

TEST(CrashPanelTest, UnknownCauseLeadsBySign) {
  const std::string runtime =
      "Причину лаунчер не распознал: ошибка случилась внутри Java или драйвера видеокарты.";
  const std::string log = "Причину лаунчер не распознал. Последние строки лога — справа.";
  // The first two signs come from native code, a signal on Linux and an exception code on Windows,
  // and get the lead about Java or the driver. A Java exception, an exit code and an empty sign
  // get the lead that points to the log.
  const std::pair<std::string, std::string> cases[] = {
      {"SIGSEGV", runtime},
      {"EXCEPTION_ACCESS_VIOLATION", runtime},
      {"NullPointerException", log},
      {"exit code: 1", log},
      {"", log},
  };
  for (const auto& [sign, lead] : cases) {
    const CrashPanel panel = panel_of(unknown(sign));
    EXPECT_EQ(panel.lead, lead) << sign;
    EXPECT_EQ(panel.sign, sign);
    EXPECT_EQ(panel.title, "Игра закрылась с ошибкой");
    EXPECT_EQ(panel.first, "Проверить файлы");
    EXPECT_EQ(panel.second, std::optional<std::string>("Играть снова"));
    const std::vector<Paragraph> steps = {
        {plain("Проверьте файлы игры — лаунчер скачает испорченные.")},
        {plain("Запустите игру снова.")},
        {plain("Если повторится — отправьте отчёт для поддержки: в нём лог и сведения о "
               "системе.")}};
    EXPECT_EQ(panel.steps, steps);
  }
}

TEST(CrashPanelTest, KickerTellsHowLongTheGameRan) {
  // Zero and 30 seconds share one wording. 3720 is 3600 + 120, which reads as 1 hour 2 minutes.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "Игра закрылась с ошибкой · меньше минуты игры"},
      {30, "Игра закрылась с ошибкой · меньше минуты игры"},
      {3720, "Игра закрылась с ошибкой · 1 ч 2 мин игры"},
  };
  for (const auto& [secs, kicker] : cases) {
    FrontState state = crashed();
    state.crash->played_secs = secs;
    EXPECT_EQ(panel_of(state).kicker, kicker);
  }
}

TEST(CrashPanelTest, LogNameAndSavedLog) {
  struct Case {
    std::string game_log;
    std::string log;
  };
  // The panel shows the last part of the path, so a path that ends in a slash has no name to show.
  // The \xff escape ends at the dot, because a dot is no hex digit.
  const Case cases[] = {
      {"/games/logs/latest.log", "latest.log"},
      {"/games/Игры/logs/последний.log", "последний.log"},
      // Bytes that form no character: kept in a Linux path, made U+FFFD by a Windows one; either
      // way the name shows the replacement character.
      {"/games/logs/bad\xff.log", "bad\xEF\xBF\xBD.log"},
      {"", ""},
      {"/games/logs/", ""},
  };
  for (const Case& c : cases) {
    FrontState state = crashed();
    state.crash->game_log = platform::text_path::to_path(c.game_log);
    EXPECT_EQ(panel_of(state).log, c.log) << c.game_log;
  }
  FrontState state = crashed();
  state.crash->log_save = SaveStatus{SaveStatus::Saved{"/home/alisa/Desktop/latest.log"}};
  EXPECT_EQ(panel_of(state).saved, (SaveState{.busy = false,
                                              .saved = "~/Desktop/latest.log",
                                              .failed = std::nullopt,
                                              .unopened = std::nullopt}));
  // Nothing but the target changes: path_home gives no home for Windows, so the same path is now
  // expected in full instead of with "~".
  state.target = "windows-x86_64";
  EXPECT_EQ(panel_of(state).saved, (SaveState{.busy = false,
                                              .saved = "/home/alisa/Desktop/latest.log",
                                              .failed = std::nullopt,
                                              .unopened = std::nullopt}));
}

TEST(CrashPanelTest, ShownOnlyWhileNothingRuns) {
  struct Case {
    std::string name;
    std::function<void(FrontState&)> setup;
  };
  // Each case spoils one condition of a state that otherwise shows the screen, so a failure names
  // the condition that was missed.
  const std::vector<Case> cases = {
      {"signed out", [](FrontState& s) { s.nick.reset(); }},
      {"no crash", [](FrontState& s) { s.crash.reset(); }},
      {"a work runs", [](FrontState& s) { s.phase = WorkPhase{WorkPhase::Launching{}}; }},
      {"the game runs", [](FrontState& s) { s.phase = WorkPhase{WorkPhase::InGame{}}; }},
      {"an earlier game runs",
       [](FrontState& s) { s.earlier_game = core::Lock{.pid = 7, .started = 0, .java = "java"}; }},
  };
  for (const Case& c : cases) {
    FrontState state = crashed();
    c.setup(state);
    EXPECT_FALSE(crash_panel(state)) << c.name;
    // The actions must close together with the screen, kLeave included: a click that arrives after
    // the state has moved on gets no command.
    for (CrashAct act : {CrashAct::kFirst, CrashAct::kSecond, CrashAct::kLeave})
      EXPECT_FALSE(crash_action(state, act)) << c.name;
  }
}

TEST(CrashActionTest, ButtonsByCase) {
  using A = CrashAction;
  struct Case {
    std::string name;
    FrontState state;
    std::optional<CrashAction> first;
    std::optional<CrashAction> second;
  };
  // The raise carries the megabytes to set, 6144 for a game at 4096 of 8192. At the limit the
  // first button becomes Play and the second has no action, just as the panel has no text for it.
  const std::vector<Case> cases = {
      {"memory with raise", crashed(), A{A::Raise{6144}}, A{A::Play{}}},
      {"memory at the limit", crashed(8192), A{A::Play{}}, std::nullopt},
      {"unknown", unknown("SIGSEGV"), A{A::Verify{}}, A{A::Play{}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crash_action(c.state, CrashAct::kFirst), c.first) << c.name;
    EXPECT_EQ(crash_action(c.state, CrashAct::kSecond), c.second) << c.name;
    EXPECT_EQ(crash_action(c.state, CrashAct::kLeave), std::optional(A{A::Leave{}})) << c.name;
  }
}

TEST(CrashActionTest, LogForm) {
  using A = CrashAction;
  // Raise is the one action here that carries a value, so its log form has to show the number; the
  // others are told by name alone.
  EXPECT_EQ(debug(A{A::Raise{6144}}), "Raise(6144)");
  EXPECT_EQ(debug(A{A::Verify{}}), "Verify");
  EXPECT_EQ(debug(A{A::Play{}}), "Play");
  EXPECT_EQ(debug(A{A::Leave{}}), "Leave");
}

}  // namespace
}  // namespace front::panels
