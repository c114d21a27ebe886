// The window with its web view; see page_window.h. The desktop carries the page's messages and
// files; the channel's rules, the page table and the listened events are kept here.
#include "app/page_window.h"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/channel.h"
#include "app/page.h"
#include "app/shell_script.h"
#include "proto/json.h"

namespace app {
namespace {

// Ties a web view's messages to the program and the program's events to the page. `create` builds
// the options, opens the window and binds the view's callbacks to a heap-held `State`, which
// carries the handler, the listened events and the frame token. A message enters through
// `receive`, where its secrets move to a `Reply` and the channel routes it to a shell command, the
// program's handler or a refusal. Events leave through `emit`, which consults the set that the
// listen commands fill. `create` loads nothing, so `load` must follow it.
constexpr std::string_view kNoReply = "the command gave no reply";
// The keys of a command's arguments that hold secrets.
constexpr std::string_view kSecretKeys[] = {"password"};
constexpr std::string_view kEventKey = "event";

desktop::web_view::Rgba rgba_of(const Rgba& colour) {
  return {colour.red, colour.green, colour.blue, colour.alpha};
}

// The text member `key` of the arguments object `args`; none when it is absent or no text.
std::optional<std::string> text_member(std::string_view args, std::string_view key) {
  proto::json::Reader reader(args);
  std::vector<proto::json::HeldMember> members;
  reader.read_held_object("an object", members);
  if (!reader.ok()) return std::nullopt;
  std::optional<std::string> found;
  // The scan runs to the end, so if a key is handed over twice the last one decides: "a" then "b"
  // gives b, and "a" then 3 gives none, since a failed read clears the earlier find.
  for (const auto& member : members) {
    if (member.key != key) continue;
    proto::json::Reader value = reader.at(member.value_offset);
    std::string text;
    value.read(text);
    found = value.ok() ? std::optional<std::string>(std::move(text)) : std::nullopt;
  }
  return found;
}

}  // namespace

struct PageWindow::State {
  Context context;
  WindowEntry entry;
  std::unique_ptr<desktop::window::Window> window;
  CommandHandler handler;
  std::function<void(ProcessEnd)> process_ended;
  std::set<std::string, std::less<>> listened;  // by the document shown now
  std::string frame_token;                      // what the top frame's script sends along

  void receive(desktop::web_view::Message message, std::unique_ptr<desktop::web_view::Reply> raw);
  void run_shell_command(channel::ShellCommand command, std::string_view args, Reply& reply);
};

// Listening twice to one event keeps one entry, and dropping an event not held changes nothing;
// both still answer null as a success. An event name is stored as sent, without a check that the
// program emits it.
void PageWindow::State::run_shell_command(channel::ShellCommand command, std::string_view args,
                                          Reply& reply) {
  switch (command) {
    case channel::ShellCommand::kListen:
    case channel::ShellCommand::kUnlisten: {
      const auto event = text_member(args, kEventKey);
      if (!event) {
        reply.refuse(channel::malformed().text);
        return;
      }
      if (command == channel::ShellCommand::kListen) {
        listened.insert(*event);
      } else {
        listened.erase(*event);
      }
      break;
    }
    case channel::ShellCommand::kStartDragging:
      window->start_drag();
      break;
  }
  reply.value("null");
}

void PageWindow::State::receive(desktop::web_view::Message message,
                                std::unique_ptr<desktop::web_view::Reply> raw) {
  // Wrapped before the first check, so that a path which leaves without an answer still refuses
  // through the destructor of `Reply`.
  Reply reply(std::move(raw));
  // Secrets move onto the reply before the message is judged, so a refused message releases them
  // together with its reply.
  for (auto& [key, secret] : message.secrets) reply.add_secret(key, std::move(secret));
  message.secrets.clear();
  if (!message.well_formed) {
    reply.refuse(channel::malformed().text);
    return;
  }
  // A frame is known by the token that `create` put into the top frame's script. A message with a
  // different token counts as another frame's, and `route` decides with that.
  const bool main_frame = channel::same_token(message.frame, frame_token);
  const auto route =
      channel::route({entry.label, message.shown, main_frame}, message.name, context.permissions);
  if (!route) {
    reply.refuse(route.error().text);
    return;
  }
  // Shell commands are settled before the handler is looked at, so the page can listen even while
  // no handler is set.
  if (route->shell) {
    run_shell_command(route->command, message.args, reply);
    return;
  }
  if (!handler) {
    reply.refuse(channel::no_handler().text);
    return;
  }
  // The handler may be replaced while it runs; it runs from its own copy.
  const CommandHandler current = handler;
  // The reply moves to the handler, which may keep it and answer later. The name and arguments go
  // as views, so a handler that does so must copy what it still needs.
  current(message.name, message.args, std::move(reply));
}

Reply::Reply(std::unique_ptr<desktop::web_view::Reply> reply) : reply_(std::move(reply)) {}

// The move leaves the source's `reply_` null, so its destructor sends no refusal and the call can
// still be answered through the new object.
Reply::Reply(Reply&& other) noexcept
    : reply_(std::move(other.reply_)), secrets_(std::move(other.secrets_)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The call held until now would lose its answer when overwritten, so it is refused before the
    // other one is taken over.
    if (reply_) refuse(kNoReply);
    reply_ = std::move(other.reply_);
    secrets_ = std::move(other.secrets_);
  }
  return *this;
}

Reply::~Reply() {
  if (reply_) refuse(kNoReply);
}

void Reply::value(std::string_view json) {
  if (!reply_) return;
  // `reply_` is emptied before the answer goes out, so a later `value`, `refuse` or destructor
  // finds null and does nothing: a value followed by a refusal sends the value alone.
  std::exchange(reply_, nullptr)->value(json);
}

void Reply::refuse(std::string_view text) {
  if (!reply_) return;
  std::exchange(reply_, nullptr)->refuse(text);
}

// Takes the first entry under `key` and erases it, so asking again gives none unless a second
// entry has the same key.
std::optional<platform::Secret> Reply::take_secret(std::string_view key) {
  for (auto it = secrets_.begin(); it != secrets_.end(); ++it) {
    if (it->first == key) {
      platform::Secret secret = std::move(it->second);
      secrets_.erase(it);
      return secret;
    }
  }
  return std::nullopt;
}

void Reply::add_secret(std::string key, platform::Secret secret) {
  secrets_.emplace_back(std::move(key), std::move(secret));
}

PageWindow::PageWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}

PageWindow::~PageWindow() = default;

desktop::window::Options PageWindow::window_options(const WindowEntry& entry) {
  return desktop::window::Options{.title = std::string(entry.title),
                                  .width = entry.width,
                                  .height = entry.height,
                                  .centered = entry.centered,
                                  .resizable = entry.resizable,
                                  .closable = entry.closable,
                                  .visible = entry.visible,
                                  .decorations = entry.decorations,
                                  .focus = entry.focus,
                                  .fullscreen = entry.fullscreen,
                                  .maximized = entry.maximized,
                                  .always_on_top = entry.always_on_top,
                                  .skip_taskbar = entry.skip_taskbar,
                                  .focusable = entry.focusable};
}

desktop::web_view::Options PageWindow::page_options(const Context& context,
                                                    const WindowEntry& entry,
                                                    const std::filesystem::path& data_folder,
                                                    std::string_view frame_token) {
  desktop::web_view::Options page;
  page.scheme = std::string(channel::kPageScheme);
  // The answer holds its own copies: the view may outlive the context it was made from.
  page.serve = [files = context.page_files,
                policy = context.policy](const desktop::web_view::Request& request) {
    desktop::web_view::Answer answer{.status = 404, .content_type = {}, .headers = {}, .body = {}};
    if (!channel::is_page_address(request.uri)) return answer;
    const page::Answer found = page::answer(files, request.path ? *request.path : std::string("/"),
                                            policy, channel::page_origin());
    answer.status = found.status;
    answer.content_type = std::string(found.content_type);
    answer.headers.assign(found.headers.begin(), found.headers.end());
    answer.body = std::string(found.body.begin(), found.body.end());
    return answer;
  };
  page.navigates = [](std::string_view address) { return channel::is_page_address(address); };
  page.script = channel::script_with_frame_token(
      channel::script_with_address_form(shell_script::text()), frame_token);
  for (std::string_view key : kSecretKeys) page.secret_keys.emplace_back(key);
  page.background = rgba_of(entry.background);
  // `u8string` gives UTF-8 whatever the system's own path encoding is. Its char8_t units are
  // copied one by one because a std::string cannot be assigned from a std::u8string.
  const std::u8string folder = data_folder.u8string();
  page.data_folder.assign(folder.begin(), folder.end());
  return page;
}

std::expected<std::unique_ptr<PageWindow>, WindowError> PageWindow::create(
    const Context& context, const WindowEntry& entry, const std::filesystem::path& data_folder) {
  auto state = std::make_unique<State>();
  state->context = context;
  state->entry = entry;
  // The same token goes into the page's script and stays in the state. With two different ones
  // `receive` would take the page's own messages for another frame's.
  state->frame_token = channel::new_frame_token();
  desktop::web_view::Options page = page_options(context, entry, data_folder, state->frame_token);

  auto window = desktop::window::create(window_options(entry), std::move(page));
  if (!window) {
    return std::unexpected(
        WindowError{.text = std::move(window.error().text), .lack = window.error().lack});
  }
  state->window = std::move(*window);
  // The callbacks below hold this plain pointer. It stays good when `state` moves into the
  // `PageWindow`, because the move hands over ownership and leaves the `State` at its place on the
  // heap.
  State* held = state.get();
  desktop::web_view::WebView& view = state->window->view();
  view.set_message_handler(
      [held](desktop::web_view::Message message, std::unique_ptr<desktop::web_view::Reply> reply) {
        held->receive(std::move(message), std::move(reply));
      });
  // A new document listens to nothing until it says so.
  view.set_document_observer([held] { held->listened.clear(); });
  view.set_process_end_observer([held](ProcessEnd end) {
    // The document that listened is gone with its process.
    held->listened.clear();
    // Read when the process ends, so an observer set after `create` is found too.
    if (held->process_ended) {
      // The observer may load the page again or replace itself while it runs.
      const auto observer = held->process_ended;
      observer(end);
    }
  });
  return std::unique_ptr<PageWindow>(new PageWindow(std::move(state)));
}

void PageWindow::set_command_handler(CommandHandler handler) {
  state_->handler = std::move(handler);
}

void PageWindow::set_refusal_observer(std::function<void(std::string_view)> observer) {
  state_->window->view().set_refusal_observer(std::move(observer));
}

void PageWindow::set_process_end_observer(std::function<void(ProcessEnd)> observer) {
  state_->process_ended = std::move(observer);
}

void PageWindow::load() { state_->window->view().load(channel::page_address(state_->entry.page)); }

// An event that fails either check is dropped, not queued, so a document that starts listening
// later does not get it. The set tells what was asked for, not what the view shows now, hence the
// second check.
void PageWindow::emit(std::string_view event, std::string_view payload) {
  if (!listens(event)) return;
  if (!channel::is_page_address(state_->window->view().address())) return;
  state_->window->view().deliver(event, payload);
}

void PageWindow::show_veiled() { state_->window->show_veiled(); }

void PageWindow::unveil() { state_->window->unveil(); }

bool PageWindow::veiled() const { return state_->window->veiled(); }

bool PageWindow::listens(std::string_view event) const {
  return state_->listened.find(event) != state_->listened.end();
}

std::string_view PageWindow::label() const { return state_->entry.label; }

desktop::window::Window& PageWindow::frame() const { return *state_->window; }

desktop::web_view::WebView& PageWindow::view() const { return state_->window->view(); }

}  // namespace app
