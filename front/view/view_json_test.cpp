/*
 * Checks the JSON writer for views from several sides: against golden files on disk, against a
 * second writer, and against literals for empty, extreme and badly encoded input. Two small
 * helpers turn the appending encoders into functions that return a string, ready to be compared
 * byte for byte. The golden test has a second mode, switched on by an environment variable, in
 * which it writes the files instead of comparing them. The last test is about comparing views with
 * each other and encodes nothing.
 */
#include "front/view/view_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "front/testing/sample_views.h"
#include "front/testing/view_ordered_json.h"

namespace front {
namespace {

std::string encode(const View& view) {
  std::string out;
  out.reserve(128);
  encode_view(view, out);
  return out;
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string golden_path(const std::string& name) {
  return std::string(ORTEG_FRONT_TESTDATA) + "/" + name + ".json";
}

// The views the golden files hold: those the builder makes from states, and the two whose panels
// other modules build (the self-update card, the account dialog), filled by hand.
std::vector<testing::NamedView> golden_views() {
  std::vector<testing::NamedView> views = testing::built_views();
  for (testing::NamedView& named : testing::sample_views()) {
    // The samples are picked by name, so renaming one of these two means changing this line and
    // its golden file as well.
    if (named.name == "update_card" || named.name == "link_dialog") views.push_back(named);
  }
  return views;
}

// The golden files are the page's contract, compared byte for byte: the builder's choices and
// wording and the encoder's form. After a deliberate change, ORTEG_WRITE_GOLDEN=1 rewrites them;
// review the difference.
TEST(ViewJson, BuiltViewsMatchTheirGoldenFiles) {
  // The presence of the variable is what counts, not its value, so setting it to 0 rewrites as
  // well.
  const bool rewrite = std::getenv("ORTEG_WRITE_GOLDEN") != nullptr;
  for (const auto& [name, view] : golden_views()) {
    SCOPED_TRACE(name);
    const std::string text = encode(view);
    if (rewrite) {
      // Binary mode keeps the bytes as they are on any platform, here and in the reading below.
      // The temporary stream is closed at the end of the statement.
      std::ofstream(golden_path(name), std::ios::binary) << text;
      continue;
    }
    std::ifstream file(golden_path(name), std::ios::binary);
    // A file that cannot be opened ends the test here, while a mismatch below lets the remaining
    // views be compared.
    ASSERT_TRUE(file) << golden_path(name);
    const std::string golden{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(text, golden);
  }
}

// An independent writer of the same form: key order, nulls and escapes must agree.
TEST(ViewJson, AgreesWithOrderedJson) {
  std::vector<testing::NamedView> views = golden_views();
  for (testing::NamedView& named : testing::sample_views()) views.push_back(std::move(named));
  for (const auto& [name, view] : views) {
    SCOPED_TRACE(name);
    EXPECT_EQ(encode(view), testing::to_ordered_json(view).dump());
  }
  View full = testing::full_main_view(16, 20);
  EXPECT_EQ(encode(full), testing::to_ordered_json(full).dump());
  // The address mixes two quotes, a backslash and the control character 1. Those 4 bytes become 2
  // + 2 + 2 + 6 = 12, so the note's branch is run with texts that grow.
  full.link_unopened = LinkNote{.place = LinkPlace::kRegister,
                                .text = "Система не смогла открыть ссылку:",
                                .address = WipedText("https://o.example/a?b=\"c\"&d=\\\x01")};
  EXPECT_EQ(encode(full), testing::to_ordered_json(full).dump());
}

// The literal also fixes the defaults of the records, such as the words login, wait and off. A new
// field in a view needs its key here.
TEST(ViewJson, EmptyViewWritesEveryKey) {
  EXPECT_EQ(encode(View{}),
            R"({"seq":0,"screen":"login","version":"","world":null,"tabs":[],)"
            R"("button":{"kind":"wait","label":"","progress":null,"enabled":false},)"
            R"("line":{"title":"","detail":"","act":null},)"
            R"("console":{"led":"off","state":"","players":"","ping":"","build":""},)"
            R"("news":[],"notice":null,"nick":null,"menu":null,)"
            R"("form":{"on":"login","busy":false,"locked":false,"errors":[],"banner":null},)"
            R"("confirm":null,"dialog":null,"bot":"","still":false,"settings":null,"crash":null,)"
            R"("update":null,"link_unopened":null})");
}

TEST(ViewJson, NumbersAreWrittenWhole) {
  View view;
  view.seq = std::numeric_limits<std::uint64_t>::max();
  // Zero has to come out as a number, since null would mean that there is no progress at all.
  view.button.progress = 0;
  const std::string text = encode(view);
  EXPECT_TRUE(text.starts_with(R"({"seq":18446744073709551615,)")) << text;
  EXPECT_NE(text.find(R"("progress":0,)"), std::string::npos) << text;
  view.button.progress = 100;
  EXPECT_NE(encode(view).find(R"("progress":100,)"), std::string::npos);
}

TEST(ViewJson, EmptyPanelsWriteEmptyLists) {
  // The encoders append, so `out` is cleared between the records.
  std::string out;
  encode_settings_panel(SettingsPanel{}, out);
  EXPECT_EQ(out,
            R"({"memory":null,"preset":"medium","folder":{"head":"","tail":"","note":"",)"
            R"("change":false,"refused":null,"old":null},"files":{"text":[],"enabled":false,)"
            R"("busy":false},"checks":{"running":false,"bad":false,"enabled":false,"rows":[]},)"
            R"("report":{"busy":false,"saved":null,"failed":null,"unopened":null},)"
            R"("log_unopened":null,"version":"","system":"","updates":""})");
  out.clear();
  encode_crash_panel(CrashPanel{}, out);
  EXPECT_EQ(out,
            R"({"kicker":"","title":"","lead":"","steps":[],"first":"","second":null,"code":"",)"
            R"("sign":"","log":"","lines":[],)"
            R"("saved":{"busy":false,"saved":null,"failed":null,"unopened":null}})");
  out.clear();
  UpdateCard card;
  card.steps = {{}, {TextSpan{"a", true}}};
  encode_update_card(card, out);
  EXPECT_EQ(out, R"({"look":"move","kicker":"","title":"","lead":"","source":"",)"
                 R"("steps":[[],[{"text":"a","strong":true}]],"from":"","to":null,"what":[],)"
                 R"("bar":null,"first":null,"second":null,"code":null})");
}

// Four records go into one string without clearing, so they stand side by side: an encoder adds no
// separator around its object.
TEST(ViewJson, ValuesBeforeTheirLabels) {
  std::string out;
  encode_crash_line(CrashLine{.text = "x", .mark = LineMark::kStack}, out);
  encode_line_act(LineAct{.id = ActId::kCloseGame, .label = "Закрыть игру"}, out);
  encode_update_choice(UpdateChoice{.act = UpdateAct::kApplications, .label = "y"}, out);
  encode_field_error(FieldError{.field = FormField::kTerms, .text = "z"}, out);
  EXPECT_EQ(out, R"({"mark":"stack","text":"x"}{"id":"close-game","label":"Закрыть игру"})"
                 R"({"act":"applications","label":"y"}{"field":"terms","text":"z"})");
}

TEST(ViewJson, TextEscapes) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  // The NUL case gives its length, since a plain literal would end at the zero and test an empty
  // text. The malformed cases fix how many replacements come out: ED A0 80, a surrogate, gives
  // three, one for each byte, while the cut-off sequence E2 82 gives one for both bytes, and the
  // line feed after it is still escaped.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\Games\\", R"("C:\\Games\\")"},
      {"a/b", R"("a/b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x0e\x1b\x1f", R"("\u0001\u000b\u000e\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {" ", R"(" ")"},
      {"Ёлка ёж", "\"Ёлка ёж\""},
      {"дом 🏠 𝄞", "\"дом 🏠 𝄞\""},
      {"\u2028\u00a0", "\"\u2028\u00a0\""},
      // Bytes that are not UTF-8 become U+FFFD; what follows is still escaped.
      {"a\xff\"b", "\"a\xef\xbf\xbd\\\"b\""},
      {"\xd0", "\"\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"ж\xe2\x82\n", "\"ж\xef\xbf\xbd\\n\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_string(c.text), c.json) << c.text;
  }
}

TEST(ViewJson, EveryControlCharacterIsEscaped) {
  for (int c = 0; c < 0x20; ++c) {
    // Built from a count and a character, so that the zero byte is kept as a text of length 1.
    const std::string text(1, static_cast<char>(c));
    const std::string json = json_string(text);
    EXPECT_EQ(json, nlohmann::json(text).dump()) << c;
  }
}

TEST(ViewEquality, IgnoresSeqAndComparesEveryOtherField) {
  const View base = testing::full_main_view(3, 2);
  View renumbered = base;
  renumbered.seq += 5;
  EXPECT_EQ(base, renumbered);

  // Each change must make a real difference to the sample: an assigned value has to differ from
  // the one there, and a reset needs something present. `tabs[1]`, `news[1]`, `menu` and
  // `settings` are used unchecked, so the sample must have them.
  const std::vector<std::function<void(View&)>> changes = {
      [](View& v) { v.screen = Screen::kCrash; },
      [](View& v) { v.version = "0.3.3"; },
      [](View& v) { v.world.reset(); },
      [](View& v) { v.tabs[1].selected = true; },
      [](View& v) { v.button.progress = 38; },
      [](View& v) { v.line.detail += "."; },
      [](View& v) { v.console.ping = "43 мс"; },
      [](View& v) { v.news[1].body += "!"; },
      [](View& v) { v.notice = "x"; },
      [](View& v) { v.nick.reset(); },
      [](View& v) { v.menu->password.enabled = false; },
      [](View& v) { v.form.busy = true; },
      [](View& v) { v.confirm.reset(); },
      [](View& v) { v.dialog = AccountDialog{}; },
      [](View& v) { v.bot = "@other"; },
      [](View& v) { v.still = true; },
      [](View& v) { v.settings->checks.rows[0].text = "x"; },
      [](View& v) { v.crash = CrashPanel{}; },
      [](View& v) { v.update = UpdateCard{}; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy for each change keeps an earlier difference from hiding a field that the
    // comparison misses. The number in the message counts from 0: change 4 is the button's
    // progress.
    View changed = base;
    changes[i](changed);
    EXPECT_NE(base, changed) << "change " << i;
  }
}

}  // namespace
}  // namespace front
