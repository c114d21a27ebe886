// The page's command handler; see commands_handler.h.
#include "app/commands_handler.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "platform/secret.h"

namespace app {
namespace {

namespace text {
constexpr std::string_view kNotHandled = "command {} not found";
}  // namespace text

}  // namespace

void PageCommandWindow::show_and_focus() {
  window_.unveil();
  window_.frame().show_and_focus();
}

void PageCommandWindow::minimize() { window_.frame().minimize(); }

// The close is only posted, so the handler can return and reply to `close` before the window is
// asked to close.
void PageCommandWindow::post_close() { window_.frame().post_close(); }

desktop::dialogs::Owner PageCommandWindow::owner() {
  return desktop::dialogs::Owner{window_.frame().native()};
}

namespace commands {

std::string not_handled(std::string_view name) { return fmt::format(text::kNotHandled, name); }

}  // namespace commands

namespace main {
namespace {

constexpr std::string_view kRefusedCall = "the page's command {} was refused";
constexpr std::string_view kUnknownCall = "the page sent a command the launcher does not know";

}  // namespace

void invoke_handler(const CommandTargets& targets, std::string_view name, std::string_view args,
                    Reply reply) {
  // Two layers come back: an empty outer value means no command has this name, an inner error
  // means an argument was refused. The callback fetches secrets that travel outside `args`.
  auto decoded = commands::decode(
      name, args, [&reply](std::string_view key) { return reply.take_secret(key); });
  if (!decoded) {
    // The name is left out of this log line, as it is whatever the page sent; only the reply
    // repeats it.
    if (targets.log) targets.log(kUnknownCall);
    reply.refuse(commands::not_handled(name));
    return;
  }
  if (!*decoded) {
    // The name has matched a command by now, so it may be logged; the reason goes to the page
    // alone.
    if (targets.log) targets.log(fmt::format(kRefusedCall, name));
    reply.refuse(decoded->error().text);
    return;
  }
  std::string json = std::move(**decoded).run(targets);
  // The reply must be given before the wipe below, which destroys the text.
  reply.value(json);
  // The view may carry a bot link shown to be copied, which signs its holder in.
  platform::wipe(json.data(), json.capacity());
}

}  // namespace main
}  // namespace app
