#include "app/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

namespace app::commands {
namespace {

using front::ActId;
using front::Kind;

constexpr std::string_view kKindList =
    "one of `play`, `install`, `update`, `load`, `verify`, `launch`, `ingame`, `restart`, "
    "`offline`, `stale`, `held`, `error`, `wait`";

struct Case {
  std::string_view name;
  std::string_view args;
  // The call decoded, or the refusal's text; neither when the call is not handled.
  std::optional<std::variant<Call, std::string>> expected;
};

std::string refusal(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

Call login(std::string_view username, std::string_view password) {
  return call::Login{std::string(username), platform::Secret(password)};
}

TEST(Commands, DecodingTable) {
  const Case cases[] = {
      // Every command by its name, with its arguments.
      {"view", "{}", Call(call::View{})},
      {"press", R"({"kind":"play"})", Call(call::Press{Kind::kPlay})},
      {"act", R"({"id":"close-game"})", Call(call::Act{ActId::kCloseGame})},
      {"login", R"({"username":"steve","password":"секрет"})", login("steve", "секрет")},
      {"register",
       R"({"invite":"INV","username":"u","password":"p","acceptTerms":true,"acceptConsent":false})",
       Call(call::Register{"INV", "u", platform::Secret("p"), true, false})},
      {"reset", R"({"username":"u","code":"123456","password":"p"})",
       Call(call::Reset{"u", "123456", platform::Secret("p")})},
      {"logout", "{}", Call(call::Logout{})},
      {"account_act", R"({"act":"privacy"})", Call(call::AccountAct{front::AccountAct::kPrivacy})},
      {"link_telegram", R"({"password":"p"})", Call(call::LinkTelegram{platform::Secret("p")})},
      {"shown", "{}", Call(call::Shown{})},
      {"change_password", R"({"code":"c","password":"p"})",
       Call(call::ChangePassword{"c", platform::Secret("p")})},
      {"confirm", R"({"yes":true})", Call(call::Confirm{true})},
      {"verify", "{}", Call(call::Verify{})},
      {"set_memory", R"({"mb":4096})", Call(call::SetMemory{4096})},
      {"set_preset", R"({"preset":"medium"})", Call(call::SetPreset{front::PresetId::kMedium})},
      {"diagnose", "{}", Call(call::Diagnose{})},
      {"old_root", R"({"remove":false})", Call(call::OldRoot{false})},
      {"crash_act", R"({"act":"second"})", Call(call::CrashAct{front::CrashAct::kSecond})},
      {"choose_root", "{}", Call(call::ChooseRoot{})},
      {"save_report", "{}", Call(call::SaveReport{})},
      {"save_log", "{}", Call(call::SaveLog{})},
      {"update_act", R"({"act":"later"})", Call(call::UpdateAct{front::UpdateAct::kLater})},
      {"open_place", R"({"place":"folder"})", Call(call::OpenPlace{front::Place::kFolder})},
      {"minimize", "{}", Call(call::Minimize{})},
      {"close", "{}", Call(call::Close{})},

      // Enumerations are exact spellings, listed in full when unknown.
      {"press", R"({"kind":"Play"})",
       refusal("kind", "press", "unknown variant `Play`, expected " + std::string(kKindList))},
      {"press", "{}", refusal("kind", "press", "command press missing required key kind")},
      {"act", R"({"id":"close_game"})",
       refusal("id", "act",
               "unknown variant `close_game`, expected one of `cancel`, `retry`, `close-game`, "
               "`verify`")},
      {"press", R"({"kind":7})",
       refusal("kind", "press", "invalid type: integer `7`, expected string or map")},

      // Keys a command does not name are ignored; the last of two equal keys counts.
      {"verify", R"({"x":1,"kind":"nope"})", Call(call::Verify{})},
      {"confirm", R"({"yes":false,"why":[1,2],"yes":true})", Call(call::Confirm{true})},

      // Numbers: whole, from 0 to 4294967295.
      {"set_memory", R"({"mb":0})", Call(call::SetMemory{0})},
      {"set_memory", R"({"mb":4294967295})", Call(call::SetMemory{4294967295U})},
      {"set_memory", R"({"mb":4096.5})",
       refusal("mb", "set_memory", "invalid type: floating point `4096.5`, expected u32")},
      {"set_memory", R"({"mb":-1})",
       refusal("mb", "set_memory", "invalid value: integer `-1`, expected u32")},
      {"set_memory", R"({"mb":4294967296})",
       refusal("mb", "set_memory", "invalid value: integer `4294967296`, expected u32")},
      {"set_memory", R"({"mb":"4096"})",
       refusal("mb", "set_memory", "invalid type: string \"4096\", expected u32")},

      // Flags are JSON booleans only.
      {"confirm", R"({"yes":"true"})",
       refusal("yes", "confirm", "invalid type: string \"true\", expected a boolean")},
      {"old_root", R"({"remove":1})",
       refusal("remove", "old_root", "invalid type: integer `1`, expected a boolean")},
      {"confirm", R"({"yes":null})",
       refusal("yes", "confirm", "invalid type: null, expected a boolean")},

      // Texts are strings, the empty one included; the first bad argument is the one named.
      {"login", R"({"username":"","password":""})", login("", "")},
      {"login", R"({"password":"p"})",
       refusal("username", "login", "command login missing required key username")},
      {"login", R"({"username":"u","password":5})",
       refusal("password", "login", "invalid type: integer `5`, expected a string")},
      {"register", R"({"invite":1,"username":2})",
       refusal("invite", "register", "invalid type: integer `1`, expected a string")},
      {"register", R"({"invite":"i","username":"u","password":"p","acceptTerms":true})",
       refusal("acceptConsent", "register", "command register missing required key acceptConsent")},
      {"register",
       R"({"invite":"i","username":"u","password":"p","accept_terms":true,"acceptConsent":true})",
       refusal("acceptTerms", "register", "command register missing required key acceptTerms")},

      // Names match byte for byte; a name that is not a command is not handled.
      {"quit", "{}", std::nullopt},
      {"View", "{}", std::nullopt},
      {"close_game", R"({"id":"close-game"})", std::nullopt},
      {"", "{}", std::nullopt},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.args));
    const auto got = decode(c.name, c.args);
    if (!c.expected) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    if (const auto* call = std::get_if<Call>(&*c.expected)) {
      ASSERT_TRUE(got->has_value()) << got->error().text;
      EXPECT_TRUE(**got == *call);
      EXPECT_EQ(name_of(**got), c.name);
    } else {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().text, std::get<std::string>(*c.expected));
    }
  }
}

// Every command is found by the name it reports, and there are exactly 25 of them.
TEST(Commands, NamesAreTheCommands) {
  constexpr std::size_t kCount = std::variant_size_v<Call>;
  EXPECT_EQ(kCount, 25U);
  const std::string_view args =
      R"({"kind":"wait","id":"retry","username":"u","password":"p","invite":"i","code":"c",
          "acceptTerms":false,"acceptConsent":true,"act":"close","yes":false,"mb":1,
          "preset":"low","remove":true,"place":"log"})";
  for (std::string_view name :
       {"view",        "press",       "act",           "login",      "register",        "reset",
        "logout",      "account_act", "link_telegram", "shown",      "change_password", "confirm",
        "verify",      "set_memory",  "set_preset",    "diagnose",   "old_root",        "crash_act",
        "choose_root", "save_report", "save_log",      "update_act", "open_place",      "minimize",
        "close"}) {
    // `act` of the crash screen has no word in common with the other two.
    const auto got = decode(name, name == "crash_act" ? R"({"act":"leave"})" : args);
    ASSERT_TRUE(got.has_value()) << name;
    ASSERT_TRUE(got->has_value()) << name << ": " << got->error().text;
    EXPECT_EQ(name_of(**got), name);
  }
}

// An arguments text that is not one object refuses every command that reads an argument.
TEST(Commands, ArgumentsMustBeOneObject) {
  for (std::string_view args : {"[]", "\"x\"", "{\"kind\":\"play\"} 1", "{"}) {
    SCOPED_TRACE(args);
    const auto got = decode("press", args);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_TRUE(got->error().text.starts_with("invalid args `kind` for command `press`: "))
        << got->error().text;
  }
}

}  // namespace
}  // namespace app::commands
