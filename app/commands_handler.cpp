// The page's command handler; see commands_handler.h.
#include "app/commands_handler.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <utility>

namespace app {
namespace {

namespace text {
constexpr std::string_view kNotHandled = "command {} not found";
}  // namespace text

}  // namespace

void PageCommandWindow::show_and_focus() {
  GtkWindow* window = window_.window();
  window_.unveil();
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

void PageCommandWindow::minimize() { gtk_window_iconify(window_.window()); }

void PageCommandWindow::post_close() {
  // The window is held until the close is handled, so that it is still there to ask.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        gtk_window_close(GTK_WINDOW(data));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(window_.window()), g_object_unref);
}

desktop::dialogs::Owner PageCommandWindow::owner() {
  return desktop::dialogs::Owner{window_.window()};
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
  auto decoded = commands::decode(
      name, args, [&reply](std::string_view key) { return reply.take_secret(key); });
  if (!decoded) {
    if (targets.log) targets.log(kUnknownCall);
    reply.refuse(commands::not_handled(name));
    return;
  }
  if (!*decoded) {
    if (targets.log) targets.log(fmt::format(kRefusedCall, name));
    reply.refuse(decoded->error().text);
    return;
  }
  const std::string json = std::move(**decoded).run(targets);
  reply.value(json);
}

}  // namespace main
}  // namespace app
