/*
 * Exercises a front in three situations: as construction leaves it, after single internal steps
 * (preparing the game folder, applying a failure, changing the state), and while it is being let
 * go. Most tests build the front through `FrontWorld`, which opens its private parts, then compare
 * the state, the log lines and the numbers of the emitted views. No test but the background one
 * calls `start`, so elsewhere the steps run on the test's own thread with no loop publishing
 * beside them. The last two tests use gates and latches instead of sleeps, so that the order
 * between threads is fixed.
 */
#include "front/front.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/account/session.h"
#include "core/testing/faulty_env.h"
#include "core/version.h"
#include "front/testing/front_world.h"
#include "front/testing/latch.h"
#include "platform/platform.h"

namespace front {
namespace {

using ::testing::ElementsAre;
using testing::FrontOptions;
using testing::FrontWorld;
using ::testing::IsEmpty;

// The start line names the launcher's version and the system the program was built for.
const std::string kStartLine = "launcher " + std::string(core::LAUNCHER_VERSION) + " for " +
                               std::string(platform::kPlatformName);

class FrontTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the data folder, clock and recorded views of
  // one test do not reach the next.
  FrontWorld world;
};

// Self-update needs both a hook and a key that is more than white space. The key " \t " therefore
// gives the same Off state and log line as having no hook. With both present the state is Unknown,
// since no check has run yet, and a temporary copy turns it Off again with a line of its own.
TEST_F(FrontTest, DecidesTheSelfUpdateModeAtConstruction) {
  struct Case {
    std::string name;
    FrontOptions options;
    bool off;
    std::vector<std::string> lines;
  };
  const std::string no_update = "this launcher does not update itself";
  const Case cases[] = {
      {"no hook", {.update_hook = false, .update_key = "key"}, true, {no_update}},
      {"hook, blank key", {.update_hook = true, .update_key = " \t "}, true, {no_update}},
      {"hook and key", {.update_hook = true, .update_key = "key"}, false, {}},
      {"temporary copy",
       {.update_hook = true, .update_key = "key", .translocated = true},
       true,
       {"the launcher runs from a temporary copy of macOS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontWorld fresh;
    const auto front = fresh.make(c.options);
    // Copies the state out: the guard is a temporary that ends with this statement, so the calls
    // below run with no lock held.
    const FrontState state = *FrontWorld::state(*front).lock();
    EXPECT_EQ(std::holds_alternative<UpdateState::Off>(state.update.value), c.off);
    if (!c.off) {
      EXPECT_TRUE(std::holds_alternative<UpdateState::Unknown>(state.update.value));
    }
    // The whole log is compared, so the start line must come first and nothing extra may follow:
    // the "hook and key" case wants exactly one line, the others two.
    std::vector<std::string> want = {std::string(kStartLine)};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(FrontWorld::log_texts(*front), want);
    EXPECT_EQ(state.translocated, c.options.translocated);
  }
}

TEST_F(FrontTest, StartsSignedOutWithoutAKeptSession) {
  const auto front = world.make();
  const FrontState state = *FrontWorld::state(*front).lock();
  EXPECT_EQ(state.nick, std::nullopt);
  EXPECT_FALSE(FrontWorld::session(*front).lock()->has_value());
  EXPECT_EQ(state.version, core::LAUNCHER_VERSION);
  EXPECT_EQ(state.bot, "orteg_bot");
  EXPECT_EQ(state.target, platform::kPlatformName);
  EXPECT_EQ(state.phase, WorkPhase{});
  EXPECT_EQ(state.listing, CatalogState{});
  EXPECT_EQ(state.pending, PendingConfirm::kNone);
  EXPECT_TRUE(world.shell->views().empty());  // construction publishes nothing
}

// The kept session must be stored before the front is made, because it is read during
// construction. Only the account and the refresh token are kept on disk, so the restored session
// has the nick at once but an empty access token.
TEST_F(FrontTest, TakesTheNickOfTheKeptSessionBeforeAnyCall) {
  ASSERT_TRUE(core::account::store_kept(
      world.data, core::Kept{.account = {.id = "a1", .username = "Алиса"},
                             .refresh_token = platform::Secret(std::string_view("refresh"))}));
  const auto front = world.make();
  EXPECT_EQ(FrontWorld::state(*front).lock()->nick, "Алиса");
  const auto session = FrontWorld::session(*front).lock();
  ASSERT_TRUE(session->has_value());
  EXPECT_EQ((*session)->account.username, "Алиса");
  EXPECT_TRUE((*session)->access_token.empty());
}

TEST_F(FrontTest, StartsWithTheFlagsAndCountersAtRest) {
  const auto front = world.make();
  // Not shown until the shell says so: the first showing then asks for a refresh.
  EXPECT_FALSE(FrontWorld::window_shown(*front));
  EXPECT_FALSE(FrontWorld::refresh_owed(*front));
  front->shown(true);
  EXPECT_TRUE(FrontWorld::refresh_owed(*front));
  EXPECT_TRUE(FrontWorld::time_zone_owed(*front));
  EXPECT_FALSE(FrontWorld::work_runs(*front));
  EXPECT_EQ(FrontWorld::game_started_at(*front), 0U);
  EXPECT_EQ(FrontWorld::link_generation(*front), 0U);
  EXPECT_EQ(FrontWorld::last(*front).lock()->seq, 0U);
  EXPECT_FALSE(FrontWorld::last(*front).lock()->view.has_value());
}

TEST_F(FrontTest, GameFolderIsTheForcedOneElseTheDataFoldersDefault) {
  EXPECT_EQ(FrontWorld::slots(*world.make()).game_root.get(), world.data.path() / "game");
  const auto forced = world.make({.game_root = world.temp / "elsewhere"});
  EXPECT_EQ(FrontWorld::slots(*forced).game_root.get(), world.temp / "elsewhere");
  EXPECT_EQ(FrontWorld::state(*forced).lock()->root, world.temp / "elsewhere");
}

// The two folders differ only in their last name: "игра" is refused with DSK-02, "game" is
// accepted and gets its marker file. After the refusal the slot still holds the refused path, so
// the player's choice is not silently replaced.
TEST_F(FrontTest, PreparesTheGameFolderOrGivesTheRefusalWithoutChangingIt) {
  const auto front = world.make({.game_root = world.temp / "игра"});
  const auto refused = front::testing::FrontWorld::game_root(*front);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, core::FailureCode::Dsk02);
  EXPECT_EQ(FrontWorld::slots(*front).game_root.get(), world.temp / "игра");

  const auto good = world.make({.game_root = world.temp / "game"});
  const auto prepared = FrontWorld::game_root(*good);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  EXPECT_TRUE(std::filesystem::exists(*prepared / ".launcher-root"));
}

TEST_F(FrontTest, KeepsAFailureAndLogsIt) {
  const auto front = world.make();
  const core::Failure failure{core::FailureCode::Net02, "https://dist.example: no answer"};
  front::testing::FrontWorld::apply_failure(*front, failure);
  EXPECT_EQ(FrontWorld::state(*front).lock()->failure, failure);
  // The failure's line holds its code, the player's text and then the detail in parentheses, and
  // comes after the two lines construction wrote.
  EXPECT_THAT(FrontWorld::log_texts(*front),
              ElementsAre(std::string(kStartLine), "this launcher does not update itself",
                          "failure NET-02: Не удалось скачать файлы игры: источник не отвечает "
                          "(https://dist.example: no answer)"));
  EXPECT_TRUE(world.shell->views().empty());  // the caller publishes
}

// AUTH-02 is the one code that is not kept as a failure. The setup gives each thing the sign-out
// must clear a value first, since a field that was already empty would prove nothing.
TEST_F(FrontTest, ClosedSessionSignsOutLocallyInsteadOfShowingTheFailure) {
  ASSERT_TRUE(core::account::store_kept(
      world.data, core::Kept{.account = {.id = "a1", .username = "bob"},
                             .refresh_token = platform::Secret(std::string_view("refresh"))}));
  const auto front = world.make();
  {
    // The block ends the state lock before `apply_failure`, which locks the state itself and would
    // otherwise wait for this same thread.
    auto state = FrontWorld::state(*front).lock();
    state->form.errors[FormField::kPassword] = "коротко";
    state->form.on = FormKind::kRegister;
    state->telegram = TelegramState{TelegramState::NotLinked{}};
    state->dialog = AccountDialogState{};
  }
  *FrontWorld::telegram_link(*front).lock() =
      platform::Secret(std::string_view("https://t.me/x?start=1"));
  FrontWorld::set_last_work(*front, WorkKind::kPlay);

  front::testing::FrontWorld::apply_failure(*front, {core::FailureCode::Auth02, ""});

  const FrontState state = *FrontWorld::state(*front).lock();
  EXPECT_EQ(state.failure, std::nullopt);
  EXPECT_EQ(state.nick, std::nullopt);
  EXPECT_EQ(state.form.on, FormKind::kLogin);
  EXPECT_THAT(state.form.errors, IsEmpty());
  ASSERT_TRUE(state.form.banner.has_value());
  EXPECT_EQ(state.form.banner->title, "Войдите снова");
  EXPECT_FALSE(state.form.banner->bad);
  EXPECT_EQ(state.telegram, TelegramState{});
  EXPECT_EQ(state.dialog, std::nullopt);
  EXPECT_FALSE(FrontWorld::session(*front).lock()->has_value());
  EXPECT_FALSE(FrontWorld::telegram_link(*front).lock()->has_value());
  EXPECT_EQ(FrontWorld::last_work(*front), std::nullopt);
  // The counter starts at 0, so 1 means that the sign-out moved it exactly once.
  EXPECT_EQ(FrontWorld::link_generation(*front), 1U);
  // The session is gone from the data folder too; otherwise the next start would restore it.
  EXPECT_EQ(core::account::load_kept(world.data), std::nullopt);
}

TEST_F(FrontTest, ClosedSessionWithoutBannerLeavesTheFormBare) {
  const auto front = world.make();
  FrontWorld::account(*front).session_closed(false);
  EXPECT_EQ(FrontWorld::state(*front).lock()->form.banner, std::nullopt);
}

TEST_F(FrontTest, ChangingTheUpdateStatePublishes) {
  const auto front = world.make({.update_hook = true, .update_key = "key"});
  front::testing::FrontWorld::change(*front, [](FrontState& s) {
    s.update = UpdateState{UpdateState::Latest{.at = 1'700'000'000}};
  });
  EXPECT_EQ(FrontWorld::state(*front).lock()->update,
            UpdateState{UpdateState::Latest{.at = 1'700'000'000}});
  // The sequence number is 0 at the start and is raised before a view goes out, so one change
  // gives the single number 1.
  EXPECT_THAT(world.shell->seqs(), ElementsAre(1U));
}

TEST_F(FrontTest, BackgroundThreadLetsTheFrontGo) {
  core::testing::Gate paused;
  // Set before `start`, so that the loop's very first pause already stops at the gate.
  world.env.clock().on_sleep([&] { paused.pass(); });
  auto front = world.make();
  // The computer checks' thread holds the front by its own right; this case is about the loop.
  FrontWorld::skip_checks(*front);
  const std::shared_ptr<const ThreadEnd> end = front->start();
  ASSERT_NE(end, nullptr);

  paused.wait_for_arrivals(1);  // one pass done; the thread now waits between passes
  EXPECT_THAT(world.shell->seqs(), ElementsAre(1U));
  EXPECT_FALSE(end->ended());

  const std::weak_ptr<Front> weak = front;
  // Drops the only strong reference while the thread is held at the gate, so the front's end
  // cannot depend on the thread waking up.
  front.reset();
  EXPECT_TRUE(weak.expired());  // the thread held no reference across its pause

  paused.open();
  end->wait();
  // Read after the thread has ended, when nothing adds to the list any more. The first pause asked
  // for was one second.
  EXPECT_EQ(world.env.clock().pauses().front(), std::chrono::milliseconds(1000));
}

// A shell whose destruction (part of the front's) waits for the test's latch.
class SlowToEndShell final : public Shell {
 public:
  // Both latches are held by reference and must outlive the shell; the test declares them before
  // the front for this.
  SlowToEndShell(testing::Latch& entered, testing::Latch& go) : entered_(entered), go_(go) {}
  ~SlowToEndShell() override {
    // Announces the arrival before blocking. In the reverse order the test would wait for
    // `entered` while this waits for `go`, and neither would move.
    entered_.count_down();
    go_.wait();
  }
  void emit(const View&) override {}
  void window(std::uint8_t) override {}
  std::expected<void, NotOpened> open(std::string_view) override { return {}; }

 private:
  testing::Latch& entered_;
  testing::Latch& go_;
};

// The shell waits for the front to be destroyed before the process's statics end. When another
// thread lets go of the front last, a weak reference has expired while that thread is still
// destroying the front's members; the destroyed marker is set only once all of it is gone.
TEST_F(FrontTest, IsMarkedDestroyedOnlyWhenTheLastHoldersDestructionHasEnded) {
  testing::Latch entered(1);
  testing::Latch go(1);
  // The test keeps no reference to the shell, so it is destroyed as part of the front and its
  // destructor holds the front's destruction open.
  auto front = Front::create(world.config(), std::make_shared<SlowToEndShell>(entered, go));
  const std::weak_ptr<Front> weak = front;
  const std::shared_ptr<const ThreadEnd> destroyed = front->destroyed();
  ASSERT_NE(destroyed, nullptr);
  EXPECT_FALSE(destroyed->ended());

  // The reference moves into the thread, which leaves the test with none, so the destruction runs
  // on that thread.
  std::thread last_holder([held = std::move(front)]() mutable { held.reset(); });
  // Without this wait the weak reference might still be alive when it is checked below.
  entered.wait();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(destroyed->ended());
  // Must come before the wait for the marker, which cannot be set while the shell's destructor is
  // blocked.
  go.count_down();
  destroyed->wait();
  last_holder.join();
}

}  // namespace
}  // namespace front
