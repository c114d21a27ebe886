// The page's command handler; see commands_handler.h.
#include "app/commands_handler.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <utility>
#include <variant>

#include "front/view_json.h"

namespace app {
namespace {

namespace text {
constexpr std::string_view kNull = "null";
constexpr std::string_view kNotHandled = "command {} not found";
}  // namespace text

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

void PageCommandWindow::show_and_focus() {
  GtkWindow* window = window_.window();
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

platform::dialogs::Owner PageCommandWindow::owner() {
  return platform::dialogs::Owner{window_.window()};
}

namespace commands {

std::string not_handled(std::string_view name) { return fmt::format(text::kNotHandled, name); }

std::string run(Call call, const CommandTargets& targets) {
  CommandFront& front = *targets.front;
  const auto open = [&](std::string_view target, bool select) {
    if (targets.open) targets.open(target, select);
  };
  const auto owner = [&] {
    return targets.window != nullptr ? targets.window->owner() : platform::dialogs::Owner{};
  };
  std::string reply(text::kNull);
  std::visit(Overloaded{
                 [&](call::View&) {
                   reply.clear();
                   front::encode_view(front.view(), reply);
                 },
                 [&](call::Press& c) { front.press(c.kind); },
                 [&](call::Act& c) { front.act(c.id); },
                 [&](call::Login& c) { front.login(std::move(c.username), std::move(c.password)); },
                 [&](call::Register& c) {
                   front.register_account(std::move(c.invite), std::move(c.username),
                                          std::move(c.password), c.accept_terms, c.accept_consent);
                 },
                 [&](call::Reset& c) {
                   front.reset(std::move(c.username), std::move(c.code), std::move(c.password));
                 },
                 [&](call::Logout&) { front.logout(); },
                 [&](call::AccountAct& c) { front.account_act(c.act); },
                 [&](call::LinkTelegram& c) { front.link_telegram(std::move(c.password)); },
                 [&](call::Shown&) {
                   if (targets.window != nullptr) targets.window->show_and_focus();
                   front.shown(true);
                 },
                 [&](call::ChangePassword& c) {
                   front.change_password(std::move(c.code), std::move(c.password));
                 },
                 [&](call::Confirm& c) { front.confirm(c.yes); },
                 [&](call::Verify&) { front.verify(); },
                 [&](call::SetMemory& c) { front.set_memory(c.mb); },
                 [&](call::SetPreset& c) { front.set_preset(c.preset); },
                 [&](call::Diagnose&) { front.diagnose(); },
                 [&](call::OldRoot& c) { front.old_root(c.remove); },
                 [&](call::CrashAct& c) { front.crash_act(c.act); },
                 [&](call::ChooseRoot&) { targets.dialogs->choose_root(owner(), targets.front); },
                 [&](call::SaveReport&) { targets.dialogs->save_report(owner(), targets.front); },
                 [&](call::SaveLog&) { targets.dialogs->save_log(owner(), targets.front); },
                 [&](call::UpdateAct& c) {
                   if (auto target = front.update_act(c.act)) open(*target, false);
                 },
                 [&](call::OpenPlace& c) {
                   if (auto place = front.open_place(c.place))
                     open(place->path.string(), place->select);
                 },
                 [&](call::Minimize&) {
                   if (targets.window != nullptr) targets.window->minimize();
                 },
                 [&](call::Close&) {
                   if (targets.window != nullptr) targets.window->post_close();
                 },
             },
             call);
  return reply;
}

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
    if (targets.note_refusal) targets.note_refusal(kUnknownCall);
    reply.refuse(commands::not_handled(name));
    return;
  }
  if (!*decoded) {
    if (targets.note_refusal) targets.note_refusal(fmt::format(kRefusedCall, name));
    reply.refuse(decoded->error().text);
    return;
  }
  const std::string json = commands::run(std::move(**decoded), targets);
  reply.value(json);
}

}  // namespace main
}  // namespace app
