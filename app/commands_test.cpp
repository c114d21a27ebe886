// The command table: each call decoded and run against a front that records what it is asked
// for; the protocol's listing held against what decoding accepts; and the commands on a real
// front, made in a fresh data folder.
#include "app/commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/testing/recording_front.h"
#include "front/front.h"
#include "front/testing/front_probe.h"
#include "front/testing/front_world.h"
#include "front/view/view_json.h"

namespace app::commands {
namespace {

using testing::Lines;
using testing::RecordingDialogHost;
using testing::RecordingFront;
using Json = nlohmann::ordered_json;

constexpr std::string_view kKindList =
    "one of `play`, `install`, `update`, `load`, `verify`, `launch`, `ingame`, `restart`, "
    "`offline`, `stale`, `held`, `error`, `wait`";

// The page protocol's commands, in its order.
constexpr std::string_view kProtocol[] = {
    "view",        "press",       "act",           "login",      "register",        "reset",
    "logout",      "account_act", "link_telegram", "shown",      "change_password", "confirm",
    "verify",      "set_memory",  "set_preset",    "diagnose",   "old_root",        "crash_act",
    "choose_root", "save_report", "save_log",      "update_act", "open_place",      "minimize",
    "close"};

std::string refused(std::string_view key, std::string_view command, std::string_view reason) {
  return "refused: invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// A value of `arg`'s kind that the command takes.
Json good_value(const Json& arg) {
  const std::string kind = arg.at("kind");
  if (kind == "text") return "";
  if (kind == "flag") return true;
  if (kind == "u32") return 4294967295U;
  return arg.at("words").at(0);
}

// Values of other kinds, each of which the command refuses.
std::vector<Json> bad_values(const Json& arg) {
  const std::string kind = arg.at("kind");
  if (kind == "text") return {1, true, nullptr};
  if (kind == "flag") return {"true", 1, nullptr};
  if (kind == "u32") return {-1, 1.5, 4294967296U, "1"};
  const std::string first = arg.at("words").at(0);
  std::string upper = first;
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  return {upper, first + " ", 0, true};
}

// Arguments that `name` takes, made from the listing.
Json good_args(std::string_view name) {
  const auto listing = Json::parse(protocol_json());
  Json good = Json::object();
  for (const auto& arg : listing.at("commands").at(std::string(name)))
    good[arg.at("key").get<std::string>()] = good_value(arg);
  return good;
}

class RecordingWindow final : public CommandWindow {
 public:
  void show_and_focus() override { lines.emplace_back("window show_and_focus"); }
  void minimize() override { lines.emplace_back("window minimize"); }
  void post_close() override { lines.emplace_back("window post_close"); }
  desktop::dialogs::Owner owner() override { return {this}; }
  Lines lines;
};

class TableTest : public ::testing::Test {
 protected:
  CommandTargets targets() {
    return {&window_, front_, dialogs_,
            [this](std::string_view target, bool select, OpenFailed failed) {
              opened_.push_back(fmt::format("open {} {}", target, select));
              failures_.push_back(std::move(failed));
            },
            [this](std::string_view line) { logged_.emplace_back(line); }};
  }

  // What a call reached, in one list: the front's operations, then the window's, then what was
  // handed to the desktop; or its refusal, or that it was not handled.
  Lines reached(std::string_view name, std::string_view args) {
    front_ = std::make_shared<RecordingFront>();
    window_.lines.clear();
    opened_.clear();
    auto decoded = decode(name, args);
    if (!decoded) return {"not handled"};
    if (!*decoded) return {"refused: " + decoded->error().text};
    EXPECT_EQ(decoded->value().name(), name);
    EXPECT_EQ(std::move(**decoded).run(targets()), "null");
    Lines lines = front_->lines();
    lines.insert(lines.end(), window_.lines.begin(), window_.lines.end());
    lines.insert(lines.end(), opened_.begin(), opened_.end());
    return lines;
  }

  RecordingWindow window_;
  RecordingDialogHost host_;
  std::shared_ptr<RecordingFront> front_ = std::make_shared<RecordingFront>();
  std::shared_ptr<Dialogs> dialogs_ = Dialogs::make(host_, "Ортег");
  Lines opened_;
  std::vector<OpenFailed> failures_;  // what each opening would tell when the desktop refuses
  Lines logged_;
};

TEST_F(TableTest, EachCallReachesItsOperationOrIsRefused) {
  struct Case {
    std::string_view name, args;
    Lines reached;
  };
  const Case cases[] = {
      // Every command that reaches something, by its name, with its arguments.
      {"press", R"({"kind":"install"})", {"press install"}},
      {"act", R"({"id":"close-game"})", {"act close-game"}},
      {"login", R"({"username":"steve","password":"секрет"})", {"login steve секрет"}},
      {"register",
       R"({"invite":"I","username":"u","password":"p","acceptTerms":true,"acceptConsent":false})",
       {"register I u p true false"}},
      {"reset", R"({"username":"u","code":"42","password":"p"})", {"reset u 42 p"}},
      {"logout", "{}", {"logout"}},
      {"account_act", R"({"act":"privacy"})", {"account_act privacy"}},
      {"link_telegram", R"({"password":"p"})", {"link_telegram p"}},
      {"shown", "{}", {"shown true", "window show_and_focus"}},
      {"change_password", R"({"code":"c","password":"p"})", {"change_password c p"}},
      {"confirm", R"({"yes":true})", {"confirm true"}},
      {"verify", "{}", {"verify"}},
      {"set_memory", R"({"mb":4096})", {"set_memory 4096"}},
      {"set_preset", R"({"preset":"medium"})", {"set_preset medium"}},
      {"diagnose", "{}", {"diagnose"}},
      {"old_root", R"({"remove":false})", {"old_root false"}},
      {"crash_act", R"({"act":"second"})", {"crash_act second"}},
      {"update_act", R"({"act":"later"})", {"update_act later"}},
      {"update_act",
       R"({"act":"site"})",
       {"update_act site", "open https://orteg.example/download false"}},
      {"open_place", R"({"place":"log"})", {"open_place log"}},
      {"open_place", R"({"place":"report"})", {"open_place report", "open /data/report.zip true"}},
      // The page never sends it, and it opens the game folder all the same.
      {"open_place", R"({"place":"folder"})", {"open_place folder", "open /games/orteg false"}},
      {"minimize", "{}", {"window minimize"}},
      {"close", "{}", {"window post_close"}},

      // Enumerations are exact spellings, listed in full when unknown.
      {"press",
       R"({"kind":"Play"})",
       {refused("kind", "press", "unknown variant `Play`, expected " + std::string(kKindList))}},
      {"press", "{}", {refused("kind", "press", "command press missing required key kind")}},
      {"act",
       R"({"id":"close_game"})",
       {refused("id", "act",
                "unknown variant `close_game`, expected one of `cancel`, `retry`, `close-game`, "
                "`verify`")}},
      {"press",
       R"({"kind":7})",
       {refused("kind", "press", "invalid type: integer `7`, expected string or map")}},

      // Keys a command does not name are ignored; the last of two equal keys counts.
      {"verify", R"({"x":1,"kind":"nope"})", {"verify"}},
      {"confirm", R"({"yes":false,"why":[1,2],"yes":true})", {"confirm true"}},

      // Numbers: whole, from 0 to 4294967295.
      {"set_memory", R"({"mb":0})", {"set_memory 0"}},
      {"set_memory", R"({"mb":4294967295})", {"set_memory 4294967295"}},
      {"set_memory",
       R"({"mb":4096.5})",
       {refused("mb", "set_memory", "invalid type: floating point `4096.5`, expected u32")}},
      {"set_memory",
       R"({"mb":-1})",
       {refused("mb", "set_memory", "invalid value: integer `-1`, expected u32")}},
      {"set_memory",
       R"({"mb":4294967296})",
       {refused("mb", "set_memory", "invalid value: integer `4294967296`, expected u32")}},
      {"set_memory",
       R"({"mb":"4096"})",
       {refused("mb", "set_memory", "invalid type: string \"4096\", expected u32")}},

      // Flags are JSON booleans only.
      {"confirm",
       R"({"yes":"true"})",
       {refused("yes", "confirm", "invalid type: string \"true\", expected a boolean")}},
      {"old_root",
       R"({"remove":1})",
       {refused("remove", "old_root", "invalid type: integer `1`, expected a boolean")}},
      {"confirm",
       R"({"yes":null})",
       {refused("yes", "confirm", "invalid type: null, expected a boolean")}},

      // Texts are strings, the empty one included; the first bad argument is the one named.
      {"login", R"({"username":"","password":""})", {"login  "}},
      {"login",
       R"({"password":"p"})",
       {refused("username", "login", "command login missing required key username")}},
      {"login",
       R"({"username":"u","password":5})",
       {refused("password", "login", "invalid type: integer `5`, expected a string")}},
      {"register",
       R"({"invite":1,"username":2})",
       {refused("invite", "register", "invalid type: integer `1`, expected a string")}},
      {"register",
       R"({"invite":"i","username":"u","password":"p","acceptTerms":true})",
       {refused("acceptConsent", "register",
                "command register missing required key acceptConsent")}},
      {"register",
       R"({"invite":"i","username":"u","password":"p","accept_terms":true,"acceptConsent":true})",
       {refused("acceptTerms", "register", "command register missing required key acceptTerms")}},

      // Names match byte for byte; a name that is not a command is not handled.
      {"quit", "{}", {"not handled"}},
      {"View", "{}", {"not handled"}},
      {"close_game", R"({"id":"close-game"})", {"not handled"}},
      {"", "{}", {"not handled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.args));
    EXPECT_EQ(reached(c.name, c.args), c.reached);
  }
}

TEST_F(TableTest, ViewRepliesWithTheView) {
  auto call = decode("view", "{}");
  ASSERT_TRUE(call && *call);
  const std::string reply = std::move(**call).run(targets());
  std::string expected;
  front::encode_view(front_->view(), expected);
  EXPECT_EQ(reply, expected);
  EXPECT_TRUE(reply.starts_with(R"({"seq":7,)")) << reply;
}

// The launcher log learns when the page's first view is drawn, for whoever times the start from
// outside; no other command that is taken writes to it.
TEST_F(TableTest, OnlyShownWritesToTheLog) {
  for (std::string_view name : kProtocol) {
    if (name == "view") continue;  // replies with the view, not null
    SCOPED_TRACE(name);
    const Lines lines = reached(name, good_args(name).dump());
    EXPECT_TRUE(lines.empty() || !lines.front().starts_with("refused")) << lines.front();
  }
  EXPECT_EQ(logged_, Lines{"the page is shown"});
}

TEST_F(TableTest, DialogCommandsOpenOneDialogOwnedByTheWindow) {
  for (std::string_view name : {"choose_root", "save_report", "save_log", "choose_root"}) {
    auto call = decode(name, "{}");
    ASSERT_TRUE(call && *call);
    EXPECT_EQ(std::move(**call).run(targets()), "null");
  }
  EXPECT_EQ(host_.owners, std::vector<void*>{&window_});
  // The report's name is asked for and dropped; the log has none, so nothing more is asked.
  EXPECT_EQ(front_->lines(), (Lines{"report_file_name", "log_file_name"}));
  EXPECT_TRUE(dialogs_->busy());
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

// --- the listing --------------------------------------------------------------------------------

TEST(Protocol, ListsTheCommandsInTheProtocolsOrder) {
  const auto listing = Json::parse(protocol_json());
  std::vector<std::string> names;
  for (const auto& [name, args] : listing.at("commands").items()) names.push_back(name);
  EXPECT_TRUE(std::ranges::equal(names, kProtocol));
  EXPECT_EQ(listing.at("views").at("Screen"), (nlohmann::json{"login", "main", "crash", "update"}));
}

// What the listing says each command takes is what decoding takes: the page's test host reads
// calls by the listing, so a page test is only as strict as this.
TEST(Protocol, TheListingIsWhatDecodingTakes) {
  const auto listing = Json::parse(protocol_json());
  for (const auto& [name, args] : listing.at("commands").items()) {
    SCOPED_TRACE(name);
    const Json good = good_args(name);
    const auto decoded = decode(name, good.dump());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->has_value()) << decoded->error().text;
    for (const auto& arg : args) {
      const std::string key = arg.at("key");
      SCOPED_TRACE(key);
      auto without = good;
      without.erase(key);
      const auto missing = decode(name, without.dump());
      ASSERT_TRUE(missing && !*missing);
      EXPECT_EQ(missing->error().text, fmt::format("invalid args `{}` for command `{}`: command "
                                                   "{} missing required key {}",
                                                   key, name, name, key));
      for (const auto& bad : bad_values(arg)) {
        auto changed = good;
        changed[key] = bad;
        const auto got = decode(name, changed.dump());
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(got->has_value()) << changed.dump();
      }
      if (arg.at("kind") != "word") continue;
      for (const auto& word : arg.at("words")) {
        auto changed = good;
        changed[key] = word;
        const auto got = decode(name, changed.dump());
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->has_value()) << changed.dump();
      }
    }
  }
}

// --- on a real front ----------------------------------------------------------------------------

bool logged(const front::Front& front, std::string_view line) {
  const auto lines = front::testing::FrontWorld::log_texts(front);
  return std::ranges::find(lines, line) != lines.end();
}

class RealFrontTest : public ::testing::Test {
 protected:
  void make(const front::testing::FrontOptions& options = {}) { front_ = world_.make(options); }

  // Runs the call as the program does, the launcher log included.
  void run(std::string_view name, std::string_view args = "{}") {
    auto call = decode(name, args);
    ASSERT_TRUE(call && *call) << name;
    const CommandTargets targets{
        .window = nullptr,
        .front = front_,
        .dialogs = dialogs_,
        .open =
            [this](std::string_view target, bool select, const OpenFailed& failed) {
              opened_.push_back(fmt::format("{} {}", target, select));
              if (refuse_ && failed) failed(*refuse_);
            },
        .log = [this](std::string_view line) { front_->log.write(line); }};
    EXPECT_EQ(std::move(**call).run(targets), "null");
  }

  front::testing::FrontWorld world_;
  std::shared_ptr<front::Front> front_ = world_.make();
  RecordingDialogHost host_;
  std::shared_ptr<Dialogs> dialogs_ = Dialogs::make(host_, "Ортег");
  Lines opened_;
  std::optional<std::string> refuse_;  // the desktop's answer to every opening: none takes it
};

TEST_F(RealFrontTest, ShownRaisesTheRefreshOnlyWhenTheWindowComesBack) {
  front_->shown(false);
  run("shown");
  EXPECT_TRUE(front::testing::FrontWorld::window_shown(*front_));
  EXPECT_TRUE(front::testing::FrontWorld::take_refresh(*front_));
  run("shown");  // shown already: no second refresh
  EXPECT_FALSE(front::testing::FrontWorld::refresh_owed(*front_));
  EXPECT_TRUE(logged(*front_, "the page is shown"));
}

TEST_F(RealFrontTest, TheSaveDialogsAskTheFront) {
  run("save_log");  // no crash screen: no log to save, no dialog
  EXPECT_TRUE(host_.owners.empty());
  EXPECT_FALSE(dialogs_->busy());
  front::CrashState crash;
  crash.game_log = world_.temp / "logs" / "latest.log";
  front::testing::FrontProbe::set_up(
      *front_, [&crash](front::FrontState& s) { s.crash = std::move(crash); });
  run("save_log");
  EXPECT_EQ(host_.owners.size(), 1U);
  EXPECT_TRUE(dialogs_->busy());
  EXPECT_TRUE(world_.shell->views().empty());
}

TEST_F(RealFrontTest, TheAccountCommandsReachTheAccountDialogs) {
  front::testing::FrontProbe::set_up(*front_, [](front::FrontState& s) { s.nick = "steve"; });
  run("account_act", R"({"act":"bot"})");
  EXPECT_EQ(world_.shell->opened(), std::vector<std::string>{"https://t.me/orteg_bot"});
  run("account_act", R"({"act":"link"})");
  ASSERT_TRUE(front_->view().dialog);
  // A password for the other dialog is dropped at the gate, before any thread.
  run("change_password", R"({"code":"123456","password":"pw"})");
  EXPECT_FALSE(front_->view().dialog->busy);
  run("account_act", R"({"act":"close"})");
  run("link_telegram", R"({"password":"pw"})");
  EXPECT_FALSE(front_->view().dialog);
}

TEST_F(RealFrontTest, TheWorkCommandsReachTheWorkEngine) {
  front::testing::FrontProbe::set_up(*front_, [](front::FrontState& s) { s.nick = "steve"; });
  run("press", R"({"kind":"restart"})");  // not the button shown
  EXPECT_TRUE(logged(*front_, "a press on Restart, which is not shown any more"));
  front::testing::FrontProbe::set_up(
      *front_, [](front::FrontState& s) { s.pending = front::PendingConfirm::kQuit; });
  ASSERT_TRUE(front_->view().confirm);
  run("confirm", R"({"yes":false})");
  EXPECT_FALSE(front_->view().confirm);
  run("act", R"({"id":"cancel"})");  // not offered while idle
  EXPECT_FALSE(front::testing::FrontWorld::cancel_asked(*front_));
  run("verify");  // the server list is not read: the settings offer no check
  EXPECT_FALSE(front::testing::FrontWorld::work_runs(*front_));
}

TEST_F(RealFrontTest, CrashActReachesTheCrashScreen) {
  run("crash_act", R"({"act":"leave"})");  // no crash screen: nothing happens
  EXPECT_FALSE(logged(*front_, "after the crash: Leave"));
  front::testing::FrontProbe::set_up(*front_, [](front::FrontState& s) {
    s.nick = "steve";
    s.crash = front::CrashState{};
  });
  ASSERT_TRUE(front_->view().crash);
  run("crash_act", R"({"act":"leave"})");
  EXPECT_TRUE(logged(*front_, "after the crash: Leave"));
  EXPECT_FALSE(front_->view().crash);
}

TEST_F(RealFrontTest, TheFrontsAnswersAreOpened) {
  // A temporary copy shows the move card, which offers the applications folder.
  make({.update_hook = true, .translocated = true});
  const auto update = [this] {
    return front::testing::FrontProbe::read(*front_,
                                            [](const front::FrontState& s) { return s.update; });
  };
  const front::UpdateState before = update();
  run("update_act", R"({"act":"applications"})");
  run("update_act", R"({"act":"retry"})");  // not on this card
  EXPECT_EQ(update(), before);
  run("open_place", R"({"place":"report"})");  // no report saved
  run("open_place", R"({"place":"folder"})");
  const std::filesystem::path root =
      front::testing::FrontProbe::read(*front_, [](const front::FrontState& s) { return s.root; });
  EXPECT_EQ(opened_, (Lines{"/Applications false", root.string() + " false"}));
}

// The desktop refusing the launcher log or a saved report: the screen that asked says so in
// Russian, the launcher log gives the system's words, and the next ask that opens takes it back.
TEST_F(RealFrontTest, APlaceTheDesktopRefusesIsSaidOnTheScreenAndInTheLog) {
  const std::filesystem::path report = world_.temp / "report.zip";
  front::testing::FrontProbe::set_up(*front_, [&report](front::FrontState& s) {
    s.nick = "steve";
    s.report = front::SaveStatus{front::SaveStatus::Saved{report.string()}};
  });
  const std::string why = "No application is registered as handling this file";
  refuse_ = why;
  run("open_place", R"({"place":"report"})");
  ASSERT_TRUE(front_->view().settings);
  EXPECT_EQ(front_->view().settings->report.unopened,
            "Система не смогла показать файл в папке. Он здесь: " + report.string());
  EXPECT_TRUE(logged(*front_, "the desktop did not open " + report.string() + ": " + why));

  run("open_place", R"({"place":"log"})");
  ASSERT_TRUE(front_->log.path());
  EXPECT_EQ(front_->view().settings->report.unopened, std::nullopt);
  EXPECT_EQ(front_->view().settings->log_unopened,
            "Система не смогла открыть файл. Он здесь: " + front_->log.path()->string());

  refuse_.reset();
  run("open_place", R"({"place":"log"})");
  EXPECT_EQ(front_->view().settings->log_unopened, std::nullopt);
  EXPECT_EQ(opened_, (Lines{report.string() + " true", front_->log.path()->string() + " false",
                            front_->log.path()->string() + " false"}));
}

// The same for what the update card opens: the card says so, with the target to copy, the
// launcher log gives the system's words, and the next press that opens takes it back.
TEST_F(RealFrontTest, AnUpdateTargetTheDesktopRefusesIsSaidOnTheCardAndInTheLog) {
  make({.update_hook = true, .translocated = true});  // the move card: the applications folder
  refuse_ = "no program for folders";
  run("update_act", R"({"act":"applications"})");
  const std::optional<front::LinkNote> note = front_->view().link_unopened;
  ASSERT_TRUE(note);
  EXPECT_EQ(note->place, front::LinkPlace::kUpdate);
  EXPECT_EQ(note->text, "Система не смогла открыть папку. Она здесь:");
  EXPECT_EQ(note->address.view(), "/Applications");
  EXPECT_TRUE(logged(*front_, "the desktop did not open /Applications: no program for folders"));
  refuse_.reset();
  run("update_act", R"({"act":"applications"})");
  EXPECT_EQ(front_->view().link_unopened, std::nullopt);
}

// The desktop's refusal of a place, or of the update card's target, goes back to the front and
// names what was asked for. The file manager answers on a thread of its own, possibly after the
// front is gone: its word then reaches nobody.
TEST_F(TableTest, ARefusalGoesBackToTheFrontWhileItLives) {
  struct Case {
    std::string_view name, args;
    Lines reached;
    std::string told;
  };
  const Case cases[] = {
      {"open_place",
       R"({"place":"report"})",
       {"open_place report", "open /data/report.zip true"},
       "open_failed report /data/report.zip: no handler"},
      {"update_act",
       R"({"act":"site"})",
       {"update_act site", "open https://orteg.example/download false"},
       "update_open_failed https://orteg.example/download: no handler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failures_.clear();
    EXPECT_EQ(reached(c.name, c.args), c.reached);
    ASSERT_EQ(failures_.size(), 1U);
    ASSERT_TRUE(failures_[0]);
    failures_[0]("no handler");
    EXPECT_EQ(front_->lines(), (Lines{c.reached.front(), c.told}));
  }
  failures_.clear();
  EXPECT_EQ(reached("open_place", R"({"place":"folder"})"),
            (Lines{"open_place folder", "open /games/orteg false"}));
  ASSERT_EQ(failures_.size(), 1U);
  const std::weak_ptr<RecordingFront> gone = front_;
  front_.reset();
  ASSERT_TRUE(gone.expired());
  failures_[0]("too late");  // nothing to tell, and nothing breaks
}

}  // namespace
}  // namespace app::commands
