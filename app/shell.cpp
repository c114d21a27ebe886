// The application handle; see shell.h. Registered state sits under one lock, since the front's
// threads read it; the window and the toolkit's application are the main thread's alone.
#include "app/shell.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/main.h"
#include "app/main_open.h"
#include "front/view/view_json.h"
#include "platform/secret.h"

namespace app {

struct Application::State {
  mutable std::mutex lock;
  std::shared_ptr<front::Front> front;                 // under `lock`
  std::shared_ptr<const front::ThreadEnd> background;  // under `lock`
  std::shared_ptr<Dialogs> dialogs;                    // under `lock`
  std::optional<int> exit_code;                        // under `lock`
  bool restart = false;                                // under `lock`
  std::unique_ptr<PageWindow> window;                  // main thread
  desktop::loop::Loop* loop = nullptr;                 // main thread; not owned
};

namespace {

constexpr std::string_view kViewEvent = "view";
constexpr std::string_view kLinkNotOpened = "Ортег: ссылка не открылась: {}";

// A view's text, wiped when the last task holding it lets go: a view may carry a bot link shown
// to be copied, which signs its holder in.
struct WipedJson {
  std::string text;
  WipedJson() = default;
  WipedJson(const WipedJson&) = delete;
  WipedJson& operator=(const WipedJson&) = delete;
  ~WipedJson() { platform::wipe(text.data(), text.capacity()); }
};

}  // namespace

Application::Application() : state_(std::make_shared<State>()) {}

void Application::post(std::function<void()> task) const { desktop::loop::post(std::move(task)); }

void Application::exit(int code) const {
  {
    std::lock_guard hold(state_->lock);
    if (!state_->exit_code) state_->exit_code = code;
  }
  post([state = state_] {
    if (state->loop != nullptr) state->loop->quit();
  });
}

std::optional<int> Application::exit_code() const {
  std::lock_guard hold(state_->lock);
  return state_->exit_code;
}

void Application::restart() const {
  {
    std::lock_guard hold(state_->lock);
    if (state_->exit_code) return;  // an exit already asked wins
    state_->restart = true;
  }
  exit(0);
}

bool Application::restarting() const {
  std::lock_guard hold(state_->lock);
  return state_->restart;
}

std::shared_ptr<front::Front> Application::front() const {
  std::lock_guard hold(state_->lock);
  return state_->front;
}

void Application::set_front(std::shared_ptr<front::Front> front,
                            std::shared_ptr<const front::ThreadEnd> background) const {
  std::lock_guard hold(state_->lock);
  state_->front = std::move(front);
  state_->background = std::move(background);
}

std::shared_ptr<const front::ThreadEnd> Application::background_end() const {
  std::lock_guard hold(state_->lock);
  return state_->background;
}

std::shared_ptr<Dialogs> Application::dialogs() const {
  std::lock_guard hold(state_->lock);
  return state_->dialogs;
}

void Application::set_dialogs(std::shared_ptr<Dialogs> dialogs) const {
  std::lock_guard hold(state_->lock);
  state_->dialogs = std::move(dialogs);
}

PageWindow* Application::main_window() const { return state_->window.get(); }

void Application::set_main_window(std::unique_ptr<PageWindow> window) const {
  state_->window = std::move(window);
}

desktop::loop::Loop* Application::loop() const { return state_->loop; }

void Application::set_loop(desktop::loop::Loop* loop) const { state_->loop = loop; }

void AppShell::emit(const front::View& view) {
  auto json = std::make_shared<WipedJson>();
  front::encode_view(view, json->text);
  app_.post([app = app_, json] {
    if (PageWindow* page = app.main_window()) page->emit(kViewEvent, json->text);
  });
}

void AppShell::window(std::uint8_t code) {
  switch (code) {
    case kMinimize:
      app_.post([app = app_] {
        if (PageWindow* page = app.main_window()) page->frame().minimize();
      });
      break;
    case kReveal:
      app_.post([app = app_] { main::reveal_main_window(app); });
      break;
    default:
      app_.exit(0);
      break;
  }
}

std::expected<void, front::NotOpened> AppShell::open(std::string_view address) {
  auto command = main::explorer_command(address, false);
  auto started =
      command ? main::spawn_detached(*command) : std::unexpected(std::move(command.error()));
  // An address may be a secret (a Telegram link): the copies made here go wiped.
  if (command) platform::wipe(command->target.data(), command->target.capacity());
  if (started) return {};
  main::print_error_line(fmt::format(kLinkNotOpened, started.error().text));
  return std::unexpected(front::NotOpened{std::move(started.error().text)});
}

}  // namespace app
