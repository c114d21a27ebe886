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
#include <vector>

#include "app/channel.h"
#include "app/page.h"
#include "app/painting.h"
#include "app/shell_script.h"
#include "desktop/glib_ptr.h"
#include "desktop/veil.h"
#include "platform/secret.h"

namespace app {
namespace {

constexpr const char* kHandlerName = "shell";
constexpr const char* kMessageSignal = "script-message-with-reply-received::shell";
constexpr std::string_view kNoDisplay = "no display to open a window on";
constexpr std::string_view kNoReply = "the command gave no reply";
constexpr std::string_view kNotJson = "the command's reply is not JSON";
// The keys of a command's arguments that hold secrets.
constexpr const char* kSecretKeys[] = {"password"};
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
  std::function<void(ProcessEnd)> process_ended;
  std::set<std::string, std::less<>> listened;  // by the document shown now
  std::optional<Press> press;                   // the last press of the main button
  std::string frame_token;                      // what the top frame's script sends along
  bool veiled = false;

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

void web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* state = static_cast<State*>(data);
  // The document that listened is gone with its process.
  state->listened.clear();
  state->press.reset();
  ProcessEnd end = ProcessEnd::kCrashed;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      end = ProcessEnd::kOutOfMemory;
      break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      end = ProcessEnd::kEnded;
      break;
  }
  if (state->process_ended) {
    // The observer may load the page again or replace itself while it runs.
    const auto observer = state->process_ended;
    observer(end);
  }
}

gboolean button_pressed(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    state->press = Press{event->button, event->x_root, event->y_root, event->time};
  }
  return FALSE;
}

// --- native dialogs: none is reachable from the page ---------------------------------------
// Each handler answers at once and stops the view's own handler, which would open the dialog.

gboolean refuse_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

gboolean answer_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // The document may not hold itself in the view by asking.
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
    case WEBKIT_SCRIPT_DIALOG_PROMPT:  // no text set: the prompt gives null
      break;
  }
  return TRUE;
}

gboolean refuse_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

gboolean refuse_color_chooser(WebKitWebView*, WebKitColorChooserRequest* request, gpointer) {
  webkit_color_chooser_request_cancel(request);
  return TRUE;
}

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean deny_permission_query(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer) {
  webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

gboolean refuse_authentication(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  webkit_authentication_request_cancel(request);
  return TRUE;
}

gboolean refuse_notification(WebKitWebView*, WebKitNotification*, gpointer) { return TRUE; }

// What the view's own menu may offer: editing the text of a field. Where the page lets the
// engine's menu open (its text fields), nothing else of it is the player's: going back, reloading
// or opening a link or a picture elsewhere would take the page away from the launcher.
bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

// Keeps the editing items of the view's menu (dropping separators and submenus with the rest),
// and shows no menu when none is left.
gboolean trim_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                           gpointer) {
  std::vector<WebKitContextMenuItem*> dropped;
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    if (webkit_context_menu_item_is_separator(entry) ||
        webkit_context_menu_item_get_submenu(entry) != nullptr ||
        !is_editing_action(webkit_context_menu_item_get_stock_action(entry))) {
      dropped.push_back(entry);
    }
  }
  for (WebKitContextMenuItem* entry : dropped) webkit_context_menu_remove(menu, entry);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  Held<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
  Text text(jsc_value_to_string(value.get()));
  return std::string(text.get());
}

// The bytes of `array` (an array of whole numbers from 0 to 255 that are UTF-8 together) in a
// wiping buffer, each element overwritten with 0 once read; none, with every element still
// overwritten, when it is anything else.
std::optional<platform::Secret> take_bytes(JSCContext* context, JSCValue* array) {
  Held<JSCValue> length_value(jsc_value_object_get_property(array, "length"));
  if (!length_value || !jsc_value_is_number(length_value.get())) return std::nullopt;
  const double length = jsc_value_to_double(length_value.get());
  // Four bytes to a character, and a password is far shorter than this.
  if (!(length >= 0 && length <= 4096)) return std::nullopt;
  const auto size = static_cast<guint>(length);
  platform::Secret secret;
  secret.reserve(size);  // the buffer never moves while the bytes are read into it
  bool bytes = true;
  Held<JSCValue> zero(jsc_value_new_number(context, 0));
  for (guint at = 0; at < size; ++at) {
    Held<JSCValue> element(jsc_value_object_get_property_at_index(array, at));
    const double value =
        element && jsc_value_is_number(element.get()) ? jsc_value_to_double(element.get()) : -1;
    if (value >= 0 && value <= 255 && value == static_cast<double>(static_cast<int>(value))) {
      secret.push_back(static_cast<char>(static_cast<int>(value)));
    } else {
      bytes = false;
    }
    jsc_value_object_set_property_at_index(array, at, zero.get());
  }
  if (!bytes || g_utf8_validate_len(secret.view().data(), secret.size(), nullptr) == FALSE) {
    return std::nullopt;
  }
  return secret;
}

// Takes every secret field out of `args` onto `reply`. The shell's script sends a secret as the
// numbers of its UTF-8 bytes: they are copied into a wiping buffer and the message's own numbers
// overwritten, so that no copy this process can reach stays unwiped. An array that is no such
// text becomes null, and a field of any other type stays: the command refuses either by its key
// as a value that is not a text.
void take_secrets(JSCValue* args, Reply& reply) {
  JSCContext* context = jsc_value_get_context(args);
  for (const char* key : kSecretKeys) {
    Held<JSCValue> value(jsc_value_object_get_property(args, key));
    if (!value || !jsc_value_is_array(value.get())) continue;
    auto secret = take_bytes(context, value.get());
    if (!secret) {
      Held<JSCValue> null(jsc_value_new_null(context));
      jsc_value_object_set_property(args, key, null.get());
      continue;
    }
    jsc_value_object_delete_property(args, key);
    reply.add_secret(key, std::move(*secret));
  }
  // Nothing here is the page's; the reply is read in this context afterwards.
  jsc_context_clear_exception(context);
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
  const auto token = string_property(message, "frame");
  const bool main_frame = token && channel::same_token(*token, state->frame_token);
  const auto route = channel::route({state->entry.label, shown != nullptr ? shown : "", main_frame},
                                    *name, state->context.permissions);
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
  take_secrets(args.get(), reply);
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
      context_(std::exchange(other.context_, nullptr)),
      secrets_(std::move(other.secrets_)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (reply_ != nullptr) refuse(kNoReply);
    reply_ = std::exchange(other.reply_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
    secrets_ = std::move(other.secrets_);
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
  state->frame_token = channel::new_frame_token();
  const std::string script =
      channel::script_with_frame_token(shell_script::text(), state->frame_token);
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
  painting::tune_settings(settings.get());

  state->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", state->web_context.get(), "user-content-manager",
      state->content.get(), "settings", settings.get(), nullptr));
  const GdkRGBA background = rgba_of(entry.background);
  webkit_web_view_set_background_color(state->view, &background);
  g_signal_connect(state->view, "decide-policy", G_CALLBACK(decide_policy), state.get());
  g_signal_connect(state->view, "load-changed", G_CALLBACK(load_changed), state.get());
  g_signal_connect(state->view, "web-process-terminated", G_CALLBACK(web_process_ended),
                   state.get());
  g_signal_connect(state->view, "button-press-event", G_CALLBACK(button_pressed), state.get());
  g_signal_connect(state->view, "print", G_CALLBACK(refuse_print), state.get());
  g_signal_connect(state->view, "script-dialog", G_CALLBACK(answer_script_dialog), state.get());
  g_signal_connect(state->view, "run-file-chooser", G_CALLBACK(refuse_file_chooser), state.get());
  g_signal_connect(state->view, "run-color-chooser", G_CALLBACK(refuse_color_chooser), state.get());
  g_signal_connect(state->view, "permission-request", G_CALLBACK(deny_permission), state.get());
  g_signal_connect(state->view, "query-permission-state", G_CALLBACK(deny_permission_query),
                   state.get());
  g_signal_connect(state->view, "authenticate", G_CALLBACK(refuse_authentication), state.get());
  g_signal_connect(state->view, "show-notification", G_CALLBACK(refuse_notification), state.get());
  g_signal_connect(state->view, "context-menu", G_CALLBACK(trim_context_menu), state.get());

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

void PageWindow::set_process_end_observer(std::function<void(ProcessEnd)> observer) {
  state_->process_ended = std::move(observer);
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

void PageWindow::show_veiled() {
  GtkWindow* window = GTK_WINDOW(state_->window);
  if (state_->veiled || gtk_widget_get_visible(state_->window)) return;
  state_->veiled = true;
  desktop::veil::put({window});
  // An invisible window must not take the keys the player types elsewhere, nor stand in the
  // task bar for a window nobody sees.
  gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_widget_show(state_->window);
}

void PageWindow::unveil() {
  if (!state_->veiled) return;
  state_->veiled = false;
  GtkWindow* window = GTK_WINDOW(state_->window);
  const WindowEntry& entry = state_->entry;
  gtk_window_set_accept_focus(window, entry.focusable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, entry.focus ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, entry.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(window, FALSE);
  // Brought forward before the veil goes: the window manager then has the activation before
  // the window shows, and a minimize sent once it shows is not undone by a late one.
  gtk_window_present(window);
  desktop::veil::lift({window});
}

bool PageWindow::veiled() const { return state_->veiled; }

bool PageWindow::listens(std::string_view event) const {
  return state_->listened.find(event) != state_->listened.end();
}

std::string_view PageWindow::label() const { return state_->entry.label; }

GtkWindow* PageWindow::window() const { return GTK_WINDOW(state_->window); }

WebKitWebView* PageWindow::web_view() const { return state_->view; }

}  // namespace app
