/*
 * Checks how a command's JSON argument turns into an enumeration value or a refusal text. The
 * table test sends each row through from_arg, folds the two outcomes into one string with a
 * prefix, and compares the whole string, so a change of wording, word order or punctuation in a
 * refusal fails a row. A second test feeds arguments that are not one complete JSON object and
 * checks only the start of the refusal. The tests share no mutable state and can run in either
 * order.
 */
#include "front/args.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace front {
namespace {

// Must list the words in the order of words(Kind), since the refusal joins them by index with ", "
// between. A word added to or moved in that list has to change here too.
constexpr std::string_view kKindList =
    "one of `play`, `install`, `update`, `load`, `verify`, `launch`, `ingame`, `restart`, "
    "`offline`, `stale`, `held`, `error`, `wait`";

// The outcome of a read as one text: the word read back, or the refusal.
template <class E>
std::string outcome(std::string_view command, std::string_view key, std::string_view args) {
  // from_arg casts the index of the matched word straight to E, so the enumerators must stand in
  // the order of their words: "crash-log" is index 2 of kPlaceWords and Place::kCrashLog has the
  // value 2.
  const auto value = from_arg<E>(command, key, args);
  if (!value) return "refused: " + value.error();
  return "ok: " + std::string(word(*value));
}

struct Case {
  // A plain function pointer: every outcome<E> has the same signature whatever E is, which lets
  // rows for different enumerations share one table.
  std::string (*read)(std::string_view, std::string_view, std::string_view);
  std::string_view command;
  std::string_view key;
  std::string_view args;
  // Owns its text, unlike the views above, which point at literals: many refusals are joined at
  // run time, and a view of such a temporary would dangle once the row is built.
  std::string expected;
};

TEST(CommandArgs, Table) {
  const std::string kind_refusal = "refused: invalid args `kind` for command `press`: ";
  // The object rows also fix the order of checks in read_word: the key count comes first, then the
  // word, then the null. {"play":null,"wait":null} stops at count 2 before a word is looked up;
  // {"play":"x"} passes with count 1 and a known word, then fails because its value is the string
  // "x".
  const Case cases[] = {
      // Every word of every enumeration reads back as itself.
      {outcome<Kind>, "press", "kind", R"({"kind":"play"})", "ok: play"},
      {outcome<Kind>, "press", "kind", R"({"kind":"wait"})", "ok: wait"},
      {outcome<Kind>, "press", "kind", R"({"kind":"ingame"})", "ok: ingame"},
      {outcome<ActId>, "act", "id", R"({"id":"close-game"})", "ok: close-game"},
      {outcome<ActId>, "act", "id", R"({"id":"verify"})", "ok: verify"},
      {outcome<AccountAct>, "account_act", "act", R"({"act":"privacy"})", "ok: privacy"},
      {outcome<AccountAct>, "account_act", "act", R"({"act":"again"})", "ok: again"},
      {outcome<UpdateAct>, "update_act", "act", R"({"act":"applications"})", "ok: applications"},
      {outcome<Place>, "open_place", "place", R"({"place":"crash-log"})", "ok: crash-log"},
      {outcome<CrashAct>, "crash_act", "act", R"({"act":"leave"})", "ok: leave"},
      {outcome<PresetId>, "set_preset", "preset", R"({"preset":"high"})", "ok: high"},
      // Other keys are ignored; the last of two equal keys counts; white space is fine.
      {outcome<Kind>, "press", "kind", R"( { "x" : [1, {"kind":"no"}], "kind" : "load" } )",
       "ok: load"},
      {outcome<Kind>, "press", "kind", R"({"kind":"nope","kind":"stale"})", "ok: stale"},
      // An escaped spelling is the same word.
      {outcome<ActId>, "act", "id", R"({"id":"close\u002dgame"})", "ok: close-game"},
      // The object form.
      {outcome<Kind>, "press", "kind", R"({"kind":{"held":null}})", "ok: held"},
      {outcome<Kind>, "press", "kind", R"({"kind":{"Held":null}})",
       kind_refusal + "unknown variant `Held`, expected " + std::string(kKindList)},
      {outcome<Kind>, "press", "kind", R"({"kind":{}})",
       kind_refusal + "invalid value: map, expected map with a single key"},
      {outcome<Kind>, "press", "kind", R"({"kind":{"play":null,"wait":null}})",
       kind_refusal + "invalid value: map, expected map with a single key"},
      {outcome<Kind>, "press", "kind", R"({"kind":{"play":"x"}})",
       kind_refusal + "invalid type: string \"x\", expected unit"},
      {outcome<Kind>, "press", "kind", R"({"kind":{"play":[]}})",
       kind_refusal + "invalid type: sequence, expected unit"},
      // Exact words only.
      {outcome<Kind>, "press", "kind", R"({"kind":"Play"})",
       kind_refusal + "unknown variant `Play`, expected " + std::string(kKindList)},
      {outcome<Kind>, "press", "kind", R"({"kind":" play"})",
       kind_refusal + "unknown variant ` play`, expected " + std::string(kKindList)},
      {outcome<Kind>, "press", "kind", R"({"kind":""})",
       kind_refusal + "unknown variant ``, expected " + std::string(kKindList)},
      {outcome<ActId>, "act", "id", R"({"id":"close_game"})",
       "refused: invalid args `id` for command `act`: unknown variant `close_game`, expected "
       "one of `cancel`, `retry`, `close-game`, `verify`"},
      {outcome<ActId>, "act", "id", R"({"id":"closegame"})",
       "refused: invalid args `id` for command `act`: unknown variant `closegame`, expected "
       "one of `cancel`, `retry`, `close-game`, `verify`"},
      {outcome<UpdateAct>, "update_act", "act", R"({"act":"application"})",
       "refused: invalid args `act` for command `update_act`: unknown variant `application`, "
       "expected one of `applications`, `close`, `later`, `site`, `retry`"},
      {outcome<AccountAct>, "account_act", "act", R"({"act":"Bot"})",
       "refused: invalid args `act` for command `account_act`: unknown variant `Bot`, expected "
       "one of `link`, `password`, `close`, `again`, `bot`, `rules`, `consent`, `privacy`"},
      {outcome<Place>, "open_place", "place", R"({"place":"crash_log"})",
       "refused: invalid args `place` for command `open_place`: unknown variant `crash_log`, "
       "expected one of `log`, `report`, `crash-log`, `folder`"},
      {outcome<CrashAct>, "crash_act", "act", R"({"act":"third"})",
       "refused: invalid args `act` for command `crash_act`: unknown variant `third`, expected "
       "one of `first`, `second`, `leave`"},
      {outcome<PresetId>, "set_preset", "preset", R"({"preset":"ultra"})",
       "refused: invalid args `preset` for command `set_preset`: unknown variant `ultra`, "
       "expected one of `low`, `medium`, `high`"},
      // A missing key.
      {outcome<AccountAct>, "account_act", "act", R"({})",
       "refused: invalid args `act` for command `account_act`: command account_act missing "
       "required key act"},
      {outcome<AccountAct>, "account_act", "act", R"({"Act":"link"})",
       "refused: invalid args `act` for command `account_act`: command account_act missing "
       "required key act"},
      // Values of other types.
      {outcome<Kind>, "press", "kind", R"({"kind":5})",
       kind_refusal + "invalid type: integer `5`, expected string or map"},
      {outcome<Kind>, "press", "kind", R"({"kind":-3})",
       kind_refusal + "invalid type: integer `-3`, expected string or map"},
      {outcome<Kind>, "press", "kind", R"({"kind":1.5})",
       kind_refusal + "invalid type: floating point `1.5`, expected string or map"},
      {outcome<Kind>, "press", "kind", R"({"kind":true})",
       kind_refusal + "invalid type: boolean `true`, expected string or map"},
      {outcome<Kind>, "press", "kind", R"({"kind":null})",
       kind_refusal + "invalid type: null, expected string or map"},
      {outcome<Kind>, "press", "kind", R"({"kind":["play"]})",
       kind_refusal + "invalid type: sequence, expected string or map"},
  };
  // Printing the arguments identifies the failing row, and EXPECT_EQ lets the remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.command, c.key, c.args), c.expected) << c.args;
}

TEST(CommandArgs, ArgumentsThatAreNotAnObjectAreRefused) {
  // The unclosed object already holds a valid word, yet is refused because read_word_arg checks
  // the reader before it searches the members. "{} x" is a whole object with text after it, the
  // case for the reader's finish().
  for (const std::string_view args : {"", "[]", "\"kind\"", "{\"kind\":\"play\"", "{} x"}) {
    const auto value = from_arg<Kind>("press", "kind", args);
    // Must stop the test here, as calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(value) << args;
    // Only the prefix is compared, because the reason after it is passed on from the JSON reader
    // rather than worded in args.cpp.
    EXPECT_TRUE(value.error().starts_with("invalid args `kind` for command `press`: ")) << args;
  }
}

}  // namespace
}  // namespace front
