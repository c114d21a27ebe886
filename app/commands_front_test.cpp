// The commands and the art scheme on a real front, made in a fresh data folder; the page's
// channel under a real display (xvfb-run in CI).
#include "app/commands_front.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "app/context.h"
#include "app/generated.h"
#include "app/testing/window_driver.h"
#include "front/testing/front_world.h"
#include "proto/hash.h"

namespace app::generated {
// Checks that page commands arrive at a real front and have their effect there, read from its
// flags, its locked state and its log. The first tests call `FrontCommands` directly, and one
// follows the art lookup as worlds and the front come and go. The `FrontChannelTest` cases take
// the whole path: a call made in the web view goes to the window's handler, through
// `main::invoke_handler` to the front, and its reply comes back as text. Those need a display and
// are skipped without one.
std::span<const page::PageFile> fixture_files();
}  // namespace app::generated

namespace app {
namespace {

namespace fs = std::filesystem;

// Compares whole lines, so a log text that merely contains `line` does not count.
bool logged(const front::Front& front, std::string_view line) {
  const auto lines = front::testing::FrontWorld::log_texts(front);
  return std::ranges::find(lines, line) != lines.end();
}

TEST(FrontCommands, ShownRaisesTheRefreshOnlyWhenTheWindowComesBack) {
  front::testing::FrontWorld world;
  const auto front = world.make();
  FrontCommands commands(front);
  front->flags.shown = false;
  commands.shown(true);
  EXPECT_TRUE(front->flags.shown);
  // Reads the mark and clears it in one step; left set, it would make the check after the second
  // call fail for the wrong reason.
  EXPECT_TRUE(front->flags.just_shown.exchange(false));
  commands.shown(true);  // shown already: no second refresh
  EXPECT_FALSE(front->flags.just_shown);
  // The page's word that its first view is drawn, for whoever times the start from outside.
  EXPECT_TRUE(logged(*front, "the page is shown"));
}

TEST(FrontCommands, TheSavesReachTheFront) {
  front::testing::FrontWorld world;
  const auto front = world.make();
  FrontCommands commands(front);
  EXPECT_EQ(commands.report_file_name(), front->report_file_name());
  EXPECT_FALSE(commands.log_file_name());  // no crash screen
  commands.save_log(world.temp / "copy.log");
  commands.save_report(world.temp / "report.zip");  // nobody is signed in
  EXPECT_FALSE(fs::exists(world.temp / "copy.log"));
  // Still equal to a default status: the refused save has not even been noted as begun or failed.
  EXPECT_EQ(front->state.lock()->report, front::SaveStatus{});
  front::CrashState crash;
  crash.game_log = world.temp / "logs" / "latest.log";
  front->state.lock()->crash = std::move(crash);
  // Only the last part of the crash's log path is offered: `logs/latest.log` gives `latest.log`.
  EXPECT_EQ(commands.log_file_name(), "latest.log");
  EXPECT_TRUE(world.shell->views().empty());
}

TEST(FrontCommands, TheAccountCommandsReachTheAccountDialogs) {
  front::testing::FrontWorld world;
  const auto front = world.make();
  FrontCommands commands(front);
  front->state.lock()->nick = "steve";
  commands.account_act(front::AccountAct::kBot);
  EXPECT_EQ(world.shell->opened(), std::vector<std::string>{"https://t.me/orteg_bot"});
  commands.account_act(front::AccountAct::kLink);
  // Asserted, not expected, because the next check reads through `dialog`.
  ASSERT_TRUE(front->state.lock()->dialog);
  // A password for the other dialog is dropped at the gate, before any thread.
  commands.change_password("123456", platform::Secret("pw"));
  EXPECT_FALSE(front->state.lock()->dialog->busy);
  commands.account_act(front::AccountAct::kClose);
  // With the dialog closed, a late password must not bring it back.
  commands.link_telegram(platform::Secret("pw"));
  EXPECT_FALSE(front->state.lock()->dialog);
}

TEST(FrontCommands, TheWorkCommandsReachTheWorkEngine) {
  front::testing::FrontWorld world;
  const auto front = world.make();
  FrontCommands commands(front);
  front->state.lock()->nick = "steve";
  commands.press(front::Kind::kRestart);  // not the button shown
  // A press that no longer matches the screen leaves a log line instead of starting work.
  EXPECT_TRUE(logged(*front, "a press on Restart, which is not shown any more"));
  front->state.lock()->pending = front::PendingConfirm::kQuit;
  commands.confirm(false);
  EXPECT_EQ(front->state.lock()->pending, front::PendingConfirm::kNone);
  commands.act(front::ActId::kCancel);  // not offered while idle
  EXPECT_FALSE(front->flags.cancel);
  commands.verify();  // the server list is not read: the settings offer no check
  EXPECT_FALSE(front->flags.work_busy);
}

TEST(FrontCommands, CrashActReachesTheCrashScreen) {
  front::testing::FrontWorld world;
  const auto front = world.make();
  FrontCommands commands(front);
  commands.crash_act(front::CrashAct::kLeave);  // no crash screen: nothing happens
  EXPECT_FALSE(logged(*front, "after the crash: Leave"));
  {
    // The guard ends with this block, so the test no longer holds the state when `crash_act` goes
    // on to change it.
    auto state = front->state.lock();
    state->nick = "steve";
    state->crash = front::CrashState{};
  }
  commands.crash_act(front::CrashAct::kLeave);
  EXPECT_TRUE(logged(*front, "after the crash: Leave"));
  EXPECT_FALSE(front->state.lock()->crash);
}

TEST(FrontCommands, UpdateActsReachTheFront) {
  front::testing::FrontWorld world;
  // A temporary copy shows the move card, which offers the applications folder.
  const auto front = world.make({.update_hook = true, .translocated = true});
  FrontCommands commands(front);
  EXPECT_EQ(commands.update_act(front::UpdateAct::kApplications), "/Applications");
  EXPECT_EQ(commands.update_act(front::UpdateAct::kRetry), std::nullopt);  // not on this card
  // The refused retry must leave no request for an update check behind.
  EXPECT_FALSE(front->flags.update_asked);
}

TEST(FrontCommands, PlacesComeFromTheFront) {
  front::testing::FrontWorld world;
  const auto front = world.make();
  FrontCommands commands(front);
  const std::filesystem::path root = front->state.lock()->root;
  EXPECT_EQ(commands.open_place(front::Place::kFolder),
            (CommandFront::PlaceToOpen{.path = root, .select = false}));
  EXPECT_FALSE(commands.open_place(front::Place::kReport));
}

TEST(FrontArt, ServesOnlyTheSelectedWorldsKeptFiles) {
  front::testing::FrontWorld world;
  auto front = world.make();
  const std::string poster = std::string("\x89PNG\r\n\x1A\n", 8) + "poster";
  // The count of 4 is needed: the literal starts with a zero byte, and without the count the
  // string would be built empty.
  const std::string video = std::string("\0\0\0\x18", 4) + "ftypisom video";
  const std::string poster_hash = proto::hash::sha256_hex(poster)->string();
  const std::string video_hash = proto::hash::sha256_hex(video)->string();
  for (const std::string* bytes : {&poster, &video}) {
    // Each file lies at the path derived from its own hash, so it passes the front's check of
    // content against name.
    const auto path = world.data.art_path(*proto::hash::sha256_hex(*bytes));
    fs::create_directories(path.parent_path());
    core::testing::write_file(path, *bytes);
  }
  // Weak, so that `front` stays the owner and resetting it below really ends the registration. The
  // lambda holds this variable by reference and therefore sees each later change.
  std::weak_ptr<front::Front> registered;
  const art::Lookup lookup = main::front_art([&] { return registered.lock(); });
  EXPECT_FALSE(lookup(poster_hash));  // no front registered yet
  registered = front;
  EXPECT_FALSE(lookup(poster_hash));  // no world selected yet
  {
    // The block releases the state lock before the lookups, which take it themselves.
    auto state = front->state.lock();
    state->poster = poster_hash;
    state->video = video_hash;
  }
  EXPECT_EQ(lookup(poster_hash), (core::ArtFile{poster, "image/png"}));
  EXPECT_EQ(lookup(video_hash), (core::ArtFile{video, "video/mp4"}));
  EXPECT_EQ(main::art_protocol(lookup, {"//" + video_hash, std::nullopt}).status, 200);
  {
    auto state = front->state.lock();
    // The old poster's file is still on disk; only the selection changed. That shows a kept file
    // is served for being selected, not for existing.
    state->poster = std::string(64, 'a');
  }
  EXPECT_FALSE(lookup(poster_hash));  // the previous world's poster
  front.reset();
  EXPECT_FALSE(lookup(video_hash));  // the front is gone
}

// Runs the commands through a real window loaded with the fixture page. Each test gets its own
// front, window and targets, while the display is probed once for the suite.
class FrontChannelTest : public ::testing::Test {
 protected:
  // `gtk_init_check` returns false when no display can be opened, where `gtk_init` would end the
  // whole test program.
  static void SetUpTestSuite() { displayed_ = gtk_init_check(nullptr, nullptr); }

  // The order matters: the window is made first, then the targets that point to it, then the
  // handler that uses them, and only then is the page loaded. Loading earlier could lose the
  // page's first call. The wait at the end keeps a test from calling into a page that is not
  // ready.
  void SetUp() override {
    if (!displayed_) GTEST_SKIP() << "no display: the window tests run under xvfb-run";
    context_ = main::generated_context();
    context_.page_files = generated::fixture_files();
    auto made = PageWindow::create(context_, context_.windows.front());
    ASSERT_TRUE(made) << made.error().text;
    window_ = std::move(*made);
    command_window_ = std::make_unique<PageCommandWindow>(*window_);
    // Filled in the order of `CommandTargets`: window, front, dialogs, opener. The opener is
    // empty, so tests here keep to commands that open nothing.
    targets_ = {
        command_window_.get(), std::make_shared<FrontCommands>(front_), Dialogs::make(host_), {}};
    window_->set_command_handler([this](std::string_view name, std::string_view args, Reply reply) {
      // The fixture page's own signal, answered here and kept from the command decoder.
      if (name == "loaded") {
        loaded_ = true;
        reply.value("null");
        return;
      }
      main::invoke_handler(targets_, name, args, std::move(reply));
    });
    window_->load();
    ASSERT_TRUE(testing::run_until([&] { return loaded_; }));
  }

  // Gives the reply as one string, `value:` followed by JSON or `refused:` followed by the reason.
  std::string invoke(const std::string& name, const std::string& args = "{}") {
    return testing::invoke(window_->web_view(), name, args);
  }

  // Shows nothing and drops each completion uncalled, so a command that asks for a path would
  // never get one.
  class NoDialogs final : public platform::dialogs::Host {
    void pick_folder(platform::dialogs::Owner, const platform::dialogs::FolderPicker&,
                     platform::dialogs::Completion) override {}
    void save_file(platform::dialogs::Owner, const platform::dialogs::SaveDialog&,
                   platform::dialogs::Completion) override {}
    std::optional<fs::path> desktop() const override { return std::nullopt; }
  };

  static inline bool displayed_ = false;
  front::testing::FrontWorld world_;
  // Made from `world_`, so it must stay declared after it.
  std::shared_ptr<front::Front> front_ = world_.make();
  Context context_;
  std::unique_ptr<PageWindow> window_;
  // Refers to `*window_`; declared later, it is destroyed before the window.
  std::unique_ptr<PageCommandWindow> command_window_;
  NoDialogs host_;
  CommandTargets targets_;
  bool loaded_ = false;
};

TEST_F(FrontChannelTest, ViewTwiceKeepsItsNumber) {
  const std::string first = invoke("view");
  const std::string second = invoke("view");
  ASSERT_TRUE(first.starts_with("value:")) << first;
  // `value:` is six characters long, so the JSON starts at index 6.
  const auto a = nlohmann::json::parse(first.substr(6));
  const auto b = nlohmann::json::parse(second.substr(6));
  // The first view is number 1, and asking again with nothing changed must not count up, so the
  // two replies are equal in full.
  EXPECT_EQ(a["seq"], 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["screen"], "login");
  EXPECT_TRUE(world_.shell->views().empty());  // answered, never emitted
}

TEST_F(FrontChannelTest, RefusedCallsLeaveTheFrontUntouched) {
  const std::string before = invoke("view");
  // In turn: a word that is not accepted, a missing key, a number below the unsigned range, text
  // where a flag belongs, and two names `FrontCommands` has no operation for.
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, std::string>>{{"press", R"({kind: "Play"})"},
                                                        {"press", "{}"},
                                                        {"set_memory", "{mb: -1}"},
                                                        {"confirm", R"({yes: "true"})"},
                                                        {"close_game", "{}"},
                                                        {"quit", "{}"}}) {
    EXPECT_TRUE(invoke(name, args).starts_with("refused:")) << name << " " << args;
  }
  // The same view under the same number: nothing changed.
  EXPECT_EQ(nlohmann::json::parse(invoke("view").substr(6)),
            nlohmann::json::parse(before.substr(6)));
  for (const std::string& line : front::testing::FrontWorld::log_texts(*front_)) {
    EXPECT_FALSE(line.starts_with("the command's operation")) << line;
  }
}

TEST_F(FrontChannelTest, ShownShowsTheWindowAndTellsTheFront) {
  // Lowered first, because `just_shown` is raised only on the change from hidden to shown.
  front_->flags.shown = false;
  EXPECT_EQ(invoke("shown"), "value:null");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_->window())));
  EXPECT_TRUE(front_->flags.shown);
  EXPECT_TRUE(front_->flags.just_shown);
}

}  // namespace
}  // namespace app
