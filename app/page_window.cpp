// The window with its web view; see page_window.h. GObjects are held by the RAII wrappers below
// and every signal handler is disconnected before the state it points at is released.
#include "app/page_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "app/channel.h"
#include "app/page.h"
#include "app/shell_script.h"
#include "desktop/glib_ptr.h"
#include "platform/secret.h"

namespace app {
namespace {

constexpr const char* kHandlerName = "shell";
constexpr const char* kMessageSignal = "script-message-with-reply-received::shell";
constexpr std::string_view kNoDisplay = "no display to open a window on";
constexpr std::string_view kNoReply = "the command gave no reply";
constexpr std::string_view kNotJson = "the command's reply is not JSON";
// Runs in the page with the event and its payload as argument values.
constexpr const char* kDeliver =
    "const s = window.shell; if (s && s.deliver) s.deliver(event, payload);";

using desktop::Held;
using desktop::Text;

// A command's arguments may carry a password: their text is wiped before it is freed.
struct WipedGFreeText {
  void operator()(char* text) const {
    platform::wipe(text, std::strlen(text));
    g_free(text);
  }
};
using WipedText = std::unique_ptr<char, WipedGFreeText>;

struct Press {
  guint button = 0;
  double x_root = 0, y_root = 0;
  guint32 time = 0;
};

}  // namespace

struct PageWindow::State {
  Context context;
  WindowEntry entry;
  GtkWidget* window = nullptr;  // owned: destroyed with the state
  WebKitWebView* view = nullptr;
  Held<WebKitWebContext> web_context;
  Held<WebKitUserContentManager> content;
  CommandHandler handler;
  std::function<void(std::string_view)> refused;
  std::set<std::string, std::less<>> listened;  // by the document shown now
  std::optional<Press> press;                   // the last press of the main button

  ~State() {
    if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
    if (view != nullptr) g_signal_handlers_disconnect_by_data(view, this);
    if (window != nullptr) gtk_widget_destroy(window);
  }
};

namespace {

using State = PageWindow::State;

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const auto* state = static_cast<const State*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  page::Answer answer;
  if (channel::is_page_address(uri)) {
    Text path;
    if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr)) {
      path.reset(g_strdup(g_uri_get_path(parsed)));
      g_uri_unref(parsed);
    }
    answer = page::answer(state->context.page_files, path ? path.get() : "/", state->context.policy,
                          channel::kPageOrigin);
  } else {
    answer.status = 404;
  }
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  Held<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  const gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  Held<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  if (!answer.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response.get(),
                                                std::string(answer.content_type).c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // its navigation was let in
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view address = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && channel::is_page_address(address)) {
    return FALSE;  // the default: go on
  }
  webkit_policy_decision_ignore(decision);
  const auto* state = static_cast<const State*>(data);
  if (state->refused) state->refused(address);
  return TRUE;
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document listens to nothing until it says so.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<State*>(data)->listened.clear();
}

gboolean button_pressed(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    state->press = Press{event->button, event->x_root, event->y_root, event->time};
  }
  return FALSE;
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  Held<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
  Text text(jsc_value_to_string(value.get()));
  return std::string(text.get());
}

void run_shell_command(State& state, channel::ShellCommand command, JSCValue* args, Reply& reply) {
  switch (command) {
    case channel::ShellCommand::kListen:
    case channel::ShellCommand::kUnlisten: {
      const auto event = string_property(args, "event");
      if (!event) {
        reply.refuse(channel::malformed().text);
        return;
      }
      if (command == channel::ShellCommand::kListen) {
        state.listened.insert(*event);
      } else {
        state.listened.erase(*event);
      }
      break;
    }
    case channel::ShellCommand::kStartDragging:
      if (state.press) {
        gtk_window_begin_move_drag(GTK_WINDOW(state.window), static_cast<gint>(state.press->button),
                                   static_cast<gint>(state.press->x_root),
                                   static_cast<gint>(state.press->y_root), state.press->time);
        state.press.reset();
      }
      break;
  }
  reply.value("null");
}

gboolean message_received(WebKitUserContentManager*, JSCValue* message,
                          WebKitScriptMessageReply* script_reply, gpointer data) {
  auto* state = static_cast<State*>(data);
  Reply reply(script_reply, jsc_value_get_context(message));

  Held<JSCValue> args;
  std::optional<std::string> name;
  if (jsc_value_is_object(message) && !jsc_value_is_array(message)) {
    name = string_property(message, "name");
    args.reset(jsc_value_object_get_property(message, "args"));
  }
  if (!name || !args || !jsc_value_is_object(args.get()) || jsc_value_is_array(args.get())) {
    reply.refuse(channel::malformed().text);
    return TRUE;
  }
  const char* shown = webkit_web_view_get_uri(state->view);
  const auto route = channel::route({state->entry.label, shown != nullptr ? shown : ""}, *name,
                                    state->context.permissions);
  if (!route) {
    reply.refuse(route.error().text);
    return TRUE;
  }
  if (route->shell) {
    run_shell_command(*state, route->command, args.get(), reply);
    return TRUE;
  }
  if (!state->handler) {
    reply.refuse(channel::no_handler().text);
    return TRUE;
  }
  WipedText json(jsc_value_to_json(args.get(), 0));
  if (!json) {
    reply.refuse(channel::malformed().text);
    return TRUE;
  }
  // The handler may be replaced while it runs; it runs from its own copy.
  const CommandHandler handler = state->handler;
  handler(*name, json.get(), std::move(reply));
  return TRUE;
}

GdkRGBA rgba_of(const Rgba& colour) {
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0,
                 colour.alpha / 255.0};
}

// The window's own ground, under the view: the theme's light background would show from the
// window's mapping until the view's first frame arrives from the web process. An opaque colour
// in the window's style is also what the toolkit gives the X window as its background, so the
// server itself fills the area with it before anything is drawn.
void paint_ground(GtkWidget* window, const Rgba& colour) {
  const GdkRGBA ground = rgba_of(colour);
  Text value(gdk_rgba_to_string(&ground));
  const std::string rule =
      std::string("window { background-color: ") + value.get() + "; background-image: none; }";
  Held<GtkCssProvider> style(gtk_css_provider_new());
  gtk_css_provider_load_from_data(style.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(style.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

Reply::Reply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

Reply::Reply(Reply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)),
      context_(std::exchange(other.context_, nullptr)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (reply_ != nullptr) refuse(kNoReply);
    reply_ = std::exchange(other.reply_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  if (reply_ != nullptr) refuse(kNoReply);
}

void Reply::release() {
  webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  g_object_unref(std::exchange(context_, nullptr));
}

void Reply::value(std::string_view json) {
  if (reply_ == nullptr) return;
  const std::string text(json);
  Held<JSCValue> value(jsc_value_new_from_json(context_, text.c_str()));
  // A parse error leaves an exception in the context; it belongs to no page script.
  const bool parsed = value && jsc_context_get_exception(context_) == nullptr;
  jsc_context_clear_exception(context_);
  if (!parsed) {
    refuse(kNotJson);
    return;
  }
  webkit_script_message_reply_return_value(reply_, value.get());
  release();
}

void Reply::refuse(std::string_view text) {
  if (reply_ == nullptr) return;
  webkit_script_message_reply_return_error_message(reply_, std::string(text).c_str());
  release();
}

PageWindow::PageWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}

PageWindow::~PageWindow() = default;

std::expected<std::unique_ptr<PageWindow>, WindowError> PageWindow::create(
    const Context& context, const WindowEntry& entry) {
  if (gdk_display_get_default() == nullptr) {
    return std::unexpected(WindowError{std::string(kNoDisplay)});
  }
  auto state = std::make_unique<State>();
  state->context = context;
  state->entry = entry;

  Held<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
  state->web_context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  WebKitSecurityManager* security =
      webkit_web_context_get_security_manager(state->web_context.get());
  const std::string scheme(channel::kPageScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(state->web_context.get(), scheme.c_str(), serve_page,
                                         state.get(), nullptr);

  state->content.reset(webkit_user_content_manager_new());
  g_signal_connect(state->content.get(), kMessageSignal, G_CALLBACK(message_received), state.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(state->content.get(),
                                                                         kHandlerName, nullptr);
  const std::string script(shell_script::text());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(state->content.get(), user_script);
  webkit_user_script_unref(user_script);

  Held<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);

  state->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", state->web_context.get(), "user-content-manager",
      state->content.get(), "settings", settings.get(), nullptr));
  const GdkRGBA background = rgba_of(entry.background);
  webkit_web_view_set_background_color(state->view, &background);
  g_signal_connect(state->view, "decide-policy", G_CALLBACK(decide_policy), state.get());
  g_signal_connect(state->view, "load-changed", G_CALLBACK(load_changed), state.get());
  g_signal_connect(state->view, "button-press-event", G_CALLBACK(button_pressed), state.get());

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  state->window = GTK_WIDGET(window);
  paint_ground(state->window, entry.background);
  gtk_window_set_title(window, std::string(entry.title).c_str());
  gtk_window_set_default_size(window, static_cast<gint>(std::lround(entry.width)),
                              static_cast<gint>(std::lround(entry.height)));
  // Without resizing the window manager offers no maximizing either.
  gtk_window_set_resizable(window, entry.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, entry.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(window, entry.closable ? TRUE : FALSE);
  if (entry.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(window, entry.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, entry.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_accept_focus(window, entry.focusable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, entry.focus ? TRUE : FALSE);
  if (entry.maximized) gtk_window_maximize(window);
  if (entry.fullscreen) gtk_window_fullscreen(window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state->view));
  gtk_widget_show(GTK_WIDGET(state->view));
  if (entry.visible) gtk_widget_show(state->window);

  return std::unique_ptr<PageWindow>(new PageWindow(std::move(state)));
}

void PageWindow::set_command_handler(CommandHandler handler) {
  state_->handler = std::move(handler);
}

void PageWindow::set_refusal_observer(std::function<void(std::string_view)> observer) {
  state_->refused = std::move(observer);
}

void PageWindow::load() {
  webkit_web_view_load_uri(state_->view, channel::page_address(state_->entry.page).c_str());
}

void PageWindow::emit(std::string_view event, std::string_view payload) {
  if (!listens(event)) return;
  const char* shown = webkit_web_view_get_uri(state_->view);
  if (shown == nullptr || !channel::is_page_address(shown)) return;
  const std::string name(event), text(payload);
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ||
      !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return;
  }
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(text.c_str()));
  webkit_web_view_call_async_javascript_function(state_->view, kDeliver, -1,
                                                 g_variant_builder_end(&arguments), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

bool PageWindow::listens(std::string_view event) const {
  return state_->listened.find(event) != state_->listened.end();
}

std::string_view PageWindow::label() const { return state_->entry.label; }

GtkWindow* PageWindow::window() const { return GTK_WINDOW(state_->window); }

WebKitWebView* PageWindow::web_view() const { return state_->view; }

}  // namespace app
