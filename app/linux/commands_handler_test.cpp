// The command handler through the real page channel of a WebKitGTK window (under xvfb-run in
// CI): with a front that records the operations it is asked for, and with a real front made in a
// fresh data folder.
#include "app/commands_handler.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>
#include <vector>

#include "app/context.h"
#include "app/generated.h"
#include "app/linux/testing/window_driver.h"
#include "app/testing/recording_front.h"
#include "front/testing/front_world.h"
#include "front/view/view_json.h"

namespace app::generated {
// Declared by hand, so it must be kept equal to the definition. The return type is no part of a
// plain function's linked name, so a difference there may pass the linker unnoticed.
std::span<const page::PageFile> fixture_files();
}  // namespace app::generated

namespace app {
namespace {

namespace fs = std::filesystem;

using testing::Lines;
using testing::RecordingDialogHost;
using testing::RecordingFront;

// One call of the open callback, without its failure argument. The defaulted comparison lets a
// test check the whole vector at once, both the targets and the select flags.
struct Opened {
  std::string target;
  bool select = false;
  friend bool operator==(const Opened&, const Opened&) = default;
};

// The page's channel under a real display: the handler registered on the window as setup does.
class CommandsChannelTest : public ::testing::Test {
 protected:
  // gtk_init_check returns false where gtk_init would end the process, so a system without a
  // display gives skipped tests. The answer is static because it is found once for the suite,
  // while a fixture is made for each test.
  static void SetUpTestSuite() { displayed_ = gtk_init_check(nullptr, nullptr); }

  // The order matters: the context gets the fixture page before the window is made from it, and
  // the handler is in place before load(), because the page's "loaded" command is what ends the
  // wait at the end.
  void SetUp() override {
    if (!displayed_) GTEST_SKIP() << "no display: the window tests run under xvfb-run";
    context_ = main::generated_context();
    context_.page_files = generated::fixture_files();
    auto made = PageWindow::create(context_, context_.windows.front(), {});
    ASSERT_TRUE(made) << made.error().text;
    window_ = std::move(*made);
    // Made from the window by reference and handed on below as a bare pointer. It is declared
    // after window_, so it is destroyed before the window it refers to.
    command_window_ = std::make_unique<PageCommandWindow>(*window_);
    targets_ = {command_window_.get(), front_, Dialogs::make(host_, "Ортег"),
                [this](std::string_view target, bool select, const OpenFailed&) {
                  opened_.push_back({std::string(target), select});
                },
                [this](std::string_view line) { refusals_.emplace_back(line); }};
    // "loaded" and "got" are answered right here and leave no trace in events_ or in the front, so
    // the tests compare only the commands they send themselves. The rest goes to the handler under
    // test, which reads targets_ anew at each call; a test may therefore replace a target midway.
    window_->set_command_handler([this](std::string_view name, std::string_view args, Reply reply) {
      if (name == "loaded" || name == "got") {
        reply.value("null");
        if (name == "loaded") loaded_ = true;
        return;
      }
      main::invoke_handler(targets_, name, args, std::move(reply));
      // The reply has been given when the handler returns.
      events_.push_back("replied to " + std::string(name));
    });
    // Returning TRUE stops GTK's default answer to delete-event, which would destroy the window
    // while window_ still uses it. The plus sign turns the lambda into the plain function pointer
    // that G_CALLBACK can cast, and the fixture travels as the data pointer.
    g_signal_connect(app::testing::gtk_window_of(*window_), "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<CommandsChannelTest*>(data)->events_.emplace_back("close asked");
                       return TRUE;  // kept open, as the shell decides with the front
                     }),
                     this);
    window_->load();
    ASSERT_TRUE(testing::run_until([&] { return loaded_; }));
  }

  // Runs after a skipped SetUp too, when window_ is still null. The signal has to be disconnected
  // here because events_ is declared after window_ and so is destroyed first; a late delete-event
  // would write into a dead vector.
  void TearDown() override {
    if (window_) g_signal_handlers_disconnect_by_data(app::testing::gtk_window_of(*window_), this);
  }

  // `args` is JavaScript source for an object, so unquoted keys such as {kind: "play"} are fine.
  // The answer is one string: "value:" and the JSON of the reply, or "refused:" and the refusal's
  // text.
  std::string invoke(const std::string& name, const std::string& args = "{}") {
    return testing::invoke(app::testing::web_view_of(*window_), name, args);
  }

  static inline bool displayed_ = false;
  Context context_;
  std::unique_ptr<PageWindow> window_;
  std::unique_ptr<PageCommandWindow> command_window_;
  RecordingDialogHost host_;
  // Shared with targets_, which holds the same object, so a test can read the recorded lines here
  // after the page's calls have gone through the handler.
  std::shared_ptr<RecordingFront> front_ = std::make_shared<RecordingFront>();
  CommandTargets targets_;
  std::vector<Opened> opened_;
  Lines refusals_;
  Lines events_;
  bool loaded_ = false;
};

TEST_F(CommandsChannelTest, RepliesAndRefusals) {
  std::string view;
  // This direct call is recorded as well, which is why the expected lines below begin with "view"
  // twice: once from here and once from the page.
  front::encode_view(front_->view(), view);
  const std::string got = invoke("view");
  ASSERT_TRUE(got.starts_with("value:")) << got;
  // substr(6) drops the six characters of "value:". Both sides are parsed before they are
  // compared, so spacing and the order of keys play no part.
  EXPECT_EQ(nlohmann::json::parse(got.substr(6)), nlohmann::json::parse(view));
  EXPECT_EQ(invoke("press", R"({kind: "play"})"), "value:null");
  EXPECT_EQ(invoke("press", R"({kind: "Play"})"),
            "refused:invalid args `kind` for command `press`: unknown variant `Play`, expected "
            "one of `play`, `install`, `update`, `load`, `verify`, `launch`, `ingame`, "
            "`restart`, `offline`, `stale`, `held`, `error`, `wait`");
  // The string "true" is not taken for a boolean. The whole message is compared, so a change in
  // its wording shows up here.
  EXPECT_EQ(invoke("confirm", R"({yes: "true"})"),
            "refused:invalid args `yes` for command `confirm`: invalid type: string \"true\", "
            "expected a boolean");
  EXPECT_EQ(invoke("set_memory", R"({mb: 4096.5})"),
            "refused:invalid args `mb` for command `set_memory`: invalid type: floating point "
            "`4096.5`, expected u32");
  EXPECT_EQ(invoke("quit"), "refused:command quit not found");
  EXPECT_EQ(invoke("open_place", R"({place: "folder"})"), "value:null");
  // Only the accepted calls reached the front; the refused ones are noted by name alone.
  EXPECT_EQ(front_->lines(), (Lines{"view", "view", "press play", "open_place folder"}));
  // Four calls were refused and leave four notes in the order of the calls. A known command is
  // named but its arguments are not repeated; for the unknown one even the name is left out.
  EXPECT_EQ(refusals_,
            (Lines{"the page's command press was refused", "the page's command confirm was refused",
                   "the page's command set_memory was refused",
                   "the page sent a command the launcher does not know"}));
  EXPECT_EQ(opened_, (std::vector<Opened>{{"/games/orteg", false}}));
}

TEST_F(CommandsChannelTest, PasswordsReachTheFrontOutsideTheArgumentsText) {
  // The window takes the password out of the page's message before the rest becomes JSON; the
  // call must read and refuse exactly as it does from the whole text.
  struct Case {
    // `args` serves twice: commands::decode reads it as JSON and the page evaluates it as a
    // JavaScript object, so each text must be valid as both.
    std::string_view name, args;
    Lines front;  // empty: refused as decoding the whole text refuses
  };
  const Case cases[] = {
      {"login", R"({"username":"steve","password":"пароль \\ 1"})", {"login steve пароль \\ 1"}},
      {"register",
       R"({"invite":"I","username":"u","password":"p","acceptTerms":true,"acceptConsent":true})",
       {"register I u p true true"}},
      {"reset", R"({"username":"u","code":"42","password":""})", {"reset u 42 "}},
      {"link_telegram", R"({"password":"p"})", {"link_telegram p"}},
      {"change_password", R"({"code":"c","password":"p"})", {"change_password c p"}},
      {"login", R"({"username":"steve","password":5})", {}},
      {"login", R"({"username":"steve","password":null})", {}},
      {"login", R"({"username":"steve"})", {}},
      // An argument before the password refuses first, one after it refuses after it was read.
      {"login", R"({"password":"p"})", {}},
      {"register",
       R"({"invite":"I","username":"u","password":"p","acceptTerms":"yes","acceptConsent":true})",
       {}},
      {"change_password", R"({"code":7,"password":"p"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.args));
    // A fresh front for each case, so its lines hold this case's calls alone. The handler sees the
    // change because it goes through targets_.
    auto front = std::make_shared<RecordingFront>();
    targets_.front = front;
    // Decoding the whole text directly gives the answer to compare with. The outer result says
    // that the command is known, the inner one whether its arguments were accepted.
    const auto decoded = commands::decode(c.name, c.args);
    ASSERT_TRUE(decoded);
    const std::string reply = invoke(std::string(c.name), std::string(c.args));
    if (c.front.empty()) {
      // Proves the table's own claim first: the whole text must be refused too. Only then is the
      // page's refusal compared with that text, word for word.
      ASSERT_FALSE(*decoded);
      EXPECT_EQ(reply, "refused:" + decoded->error().text);
      EXPECT_TRUE(front->lines().empty());
    } else {
      EXPECT_EQ(reply, "value:null");
      EXPECT_EQ(front->lines(), c.front);
    }
  }
}

TEST_F(CommandsChannelTest, MinimizeLeavesTheFrontAlone) {
  EXPECT_EQ(invoke("shown"), "value:null");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app::testing::gtk_window_of(*window_))));
  EXPECT_EQ(invoke("minimize"), "value:null");
  // The single line comes from "shown". Minimizing adds none, so it is settled between the page
  // and the window.
  EXPECT_EQ(front_->lines(), Lines{"shown true"});
}

TEST_F(CommandsChannelTest, CloseRepliesBeforeTheCloseIsHandled) {
  gtk_widget_show(
      GTK_WIDGET(app::testing::gtk_window_of(*window_)));  // a hidden window has no frame to close
  EXPECT_EQ(invoke("close"), "value:null");
  // The reply can reach the page before the close is handled, so the loop has to run on until both
  // events are there. Their order then shows that the handler had returned before delete-event
  // came.
  ASSERT_TRUE(testing::run_until([&] { return events_.size() >= 2; }));
  EXPECT_EQ(events_, (Lines{"replied to close", "close asked"}));
  EXPECT_TRUE(front_->lines().empty());
}

// The same channel on a real front.
class FrontChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { displayed_ = gtk_init_check(nullptr, nullptr); }

  // The same order as in the fixture above, but with no recording: the open callback is empty, and
  // the tests judge by the replies and by the state of the front itself.
  void SetUp() override {
    if (!displayed_) GTEST_SKIP() << "no display: the window tests run under xvfb-run";
    context_ = main::generated_context();
    context_.page_files = generated::fixture_files();
    auto made = PageWindow::create(context_, context_.windows.front(), {});
    ASSERT_TRUE(made) << made.error().text;
    window_ = std::move(*made);
    command_window_ = std::make_unique<PageCommandWindow>(*window_);
    targets_ = {command_window_.get(), front_, Dialogs::make(host_, "Ортег"), {}};
    window_->set_command_handler([this](std::string_view name, std::string_view args, Reply reply) {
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

  std::string invoke(const std::string& name, const std::string& args = "{}") {
    return testing::invoke(app::testing::web_view_of(*window_), name, args);
  }

  // Answers no dialog: the completion is dropped without being called, so a dialog opened through
  // this host would not finish. It serves tests that open none.
  class NoDialogs final : public desktop::dialogs::Host {
    void pick_folder(desktop::dialogs::Owner, const desktop::dialogs::FolderPicker&,
                     desktop::dialogs::Completion) override {}
    void save_file(desktop::dialogs::Owner, const desktop::dialogs::SaveDialog&,
                   desktop::dialogs::Completion) override {}
    std::vector<fs::path> start_folders() const override { return {}; }
  };

  static inline bool displayed_ = false;
  // Must stay above front_, whose initializer calls world_.make(). Members are made in the order
  // of declaration and destroyed in reverse, so the world also outlives the fixture's hold on the
  // front.
  front::testing::FrontWorld world_;
  std::shared_ptr<front::Front> front_ = world_.make();
  Context context_;
  std::unique_ptr<PageWindow> window_;
  std::unique_ptr<PageCommandWindow> command_window_;
  NoDialogs host_;
  CommandTargets targets_;
  bool loaded_ = false;
};

TEST_F(FrontChannelTest, ViewTwiceKeepsItsNumber) {
  const std::string first = invoke("view");
  const std::string second = invoke("view");
  ASSERT_TRUE(first.starts_with("value:")) << first;
  const auto a = nlohmann::json::parse(first.substr(6));
  const auto b = nlohmann::json::parse(second.substr(6));
  // The first view has number 1 and so has the second: asking for a view does not count as a
  // change. A number given per request would make the second one 2.
  EXPECT_EQ(a["seq"], 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["screen"], "login");
  EXPECT_TRUE(world_.shell->views().empty());  // answered, never emitted
}

TEST_F(FrontChannelTest, RefusedCallsLeaveTheFrontUntouched) {
  const std::string before = invoke("view");
  // The list mixes an unknown variant, a missing argument, a negative number, a string for a
  // boolean and an unknown command, so that refusals of different kinds are held to the same rule.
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
  // An equal view alone would not show an operation that was started and left nothing visible, so
  // the log is searched as well.
  for (const std::string& line : front::testing::FrontWorld::log_texts(*front_)) {
    EXPECT_FALSE(line.starts_with("the command's operation")) << line;
  }
}

TEST_F(FrontChannelTest, ShownShowsTheWindowAndTellsTheFront) {
  // Sets the opposite state first, so that the true read below can only come from the page's
  // command and not from the state the front began with.
  front_->shown(false);
  EXPECT_EQ(invoke("shown"), "value:null");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app::testing::gtk_window_of(*window_))));
  EXPECT_TRUE(front::testing::FrontWorld::window_shown(*front_));
  EXPECT_TRUE(front::testing::FrontWorld::refresh_owed(*front_));
}

}  // namespace
}  // namespace app
