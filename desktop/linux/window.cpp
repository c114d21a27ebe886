// The window and its web view on this system: a GtkWindow holding a WebKitGTK view. GObjects are
// held by the RAII wrappers of glib_ptr.h and every signal handler is disconnected before the
// state it points at is released.
//
// The view keeps no website data on disk. Its own right-click menu offers only the editing of a
// text field (cut, copy, paste, delete, select all) and is not shown where nothing of that is
// offered: going back, reloading or opening a link or a picture elsewhere would take the page
// away from the launcher. What the engine itself keeps of a message is out of reach: the received
// message's buffer, which it frees without wiping.
#include "desktop/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/linux/glib_ptr.h"
#include "desktop/linux/painting.h"
#include "desktop/linux/scheme.h"
#include "desktop/veil.h"
#include "platform/secret.h"

namespace desktop::window {
namespace {

namespace text {
constexpr std::string_view kNoDisplay = "no display to open a window on";
constexpr std::string_view kNoReply = "the command gave no reply";
constexpr std::string_view kNotJson = "the command's reply is not JSON";
}  // namespace text

constexpr const char* kHandlerName = "shell";
constexpr const char* kMessageSignal = "script-message-with-reply-received::shell";
// Runs in the page with the event and its payload as argument values.
constexpr const char* kDeliver =
    "const s = window.shell; if (s && s.deliver) s.deliver(event, payload);";
// An answer a responder dropped without answering: the server failed.
constexpr int kUnanswered = 500;
// The answer of a message's link button (GTK's own answers are negative).
constexpr gint kLinkResponse = 1;

// Messages shown alone (`message_alone`), on the loop's thread alone: the dialog on the screen,
// and whether the program asked it (or, none being shown, the next one) to end.
struct Alone {
  GtkDialog* dialog = nullptr;
  bool ended = false;
};
Alone g_alone;

using web_view::Answer;
using web_view::Message;
using web_view::ProcessEnd;
using web_view::Request;
using web_view::Rgba;

struct Press {
  guint button = 0;
  double x_root = 0, y_root = 0;
  guint32 time = 0;
};

GdkRGBA rgba_of(const Rgba& colour) {
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0,
                 colour.alpha / 255.0};
}

// --- answers to the schemes -----------------------------------------------------------------

Request read_scheme_request(WebKitURISchemeRequest* request) {
  Request read;
  if (const char* uri = webkit_uri_scheme_request_get_uri(request)) {
    read.uri = uri;
    if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr)) {
      if (const char* path = g_uri_get_path(parsed); path != nullptr && *path != '\0') {
        read.path = path;
      }
      g_uri_unref(parsed);
    }
  }
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    // The first value when the header is there more than once.
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) {
          auto* origin = static_cast<std::optional<std::string>*>(data);
          if (!*origin && g_ascii_strcasecmp(name, "Origin") == 0) *origin = value;
        },
        &read.origin);
  }
  return read;
}

void finish(WebKitURISchemeRequest* request, const Answer& answer) {
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  Held<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  Held<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  if (!answer.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

// One request of an asynchronous scheme between the loop and whatever thread answers it. The
// request object is touched only on the loop: here when it is made, when it is finished, and by
// its release.
struct Pending {
  Held<WebKitURISchemeRequest> request;
  std::unique_ptr<GMainContext, ContextUnref> loop;
  Answer answer;
};

gboolean finish_on_loop(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  finish(pending->request.get(), pending->answer);
  return G_SOURCE_REMOVE;
}

class LoopResponder final : public web_view::Responder {
 public:
  explicit LoopResponder(WebKitURISchemeRequest* request) : pending_(std::make_unique<Pending>()) {
    pending_->request.reset(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    pending_->loop.reset(g_main_context_ref_thread_default());
  }
  LoopResponder(const LoopResponder&) = delete;
  LoopResponder& operator=(const LoopResponder&) = delete;
  ~LoopResponder() override {
    if (pending_)
      answer(Answer{.status = kUnanswered, .content_type = {}, .headers = {}, .body = {}});
  }

  void answer(Answer answer) override {
    if (!pending_) return;
    pending_->answer = std::move(answer);
    // An idle source always runs on the loop (invoking could run it right here when the loop is
    // idle and this thread may take it).
    GMainContext* loop = pending_->loop.get();
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, finish_on_loop, pending_.release(),
                          [](gpointer data) { delete static_cast<Pending*>(data); });
    g_source_attach(source, loop);
    g_source_unref(source);
  }

 private:
  std::unique_ptr<Pending> pending_;
};

// --- the page's calls ------------------------------------------------------------------------

class ScriptReply final : public web_view::Reply {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;
  ~ScriptReply() override {
    if (reply_ != nullptr) refuse(text::kNoReply);
  }

  void value(std::string_view json) override {
    if (reply_ == nullptr) return;
    const std::string text(json);
    Held<JSCValue> value(jsc_value_new_from_json(context_, text.c_str()));
    // A parse error leaves an exception in the context; it belongs to no page script.
    const bool parsed = value && jsc_context_get_exception(context_) == nullptr;
    jsc_context_clear_exception(context_);
    if (!parsed) {
      refuse(text::kNotJson);
      return;
    }
    webkit_script_message_reply_return_value(reply_, value.get());
    release();
  }

  void refuse(std::string_view text) override {
    if (reply_ == nullptr) return;
    webkit_script_message_reply_return_error_message(reply_, std::string(text).c_str());
    release();
  }

 private:
  void release() {
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    g_object_unref(std::exchange(context_, nullptr));
  }

  WebKitScriptMessageReply* reply_ = nullptr;
  JSCContext* context_ = nullptr;
};

// A message's arguments may carry a password: their text is wiped before it is freed.
struct WipedGFreeText {
  void operator()(char* text) const {
    platform::wipe(text, std::strlen(text));
    g_free(text);
  }
};
using WipedText = std::unique_ptr<char, WipedGFreeText>;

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

// Takes every secret field out of `args` into `message`. The shell's script sends a secret as the
// numbers of its UTF-8 bytes: they are copied into a wiping buffer and the message's own numbers
// overwritten, so that no copy this process can reach stays unwiped. An array that is no such
// text becomes null, and a field of any other type stays: the command refuses either by its key
// as a value that is not a text.
void take_secrets(JSCValue* args, const std::vector<std::string>& keys, Message& message) {
  JSCContext* context = jsc_value_get_context(args);
  for (const std::string& key : keys) {
    Held<JSCValue> value(jsc_value_object_get_property(args, key.c_str()));
    if (!value || !jsc_value_is_array(value.get())) continue;
    auto secret = take_bytes(context, value.get());
    if (!secret) {
      Held<JSCValue> null(jsc_value_new_null(context));
      jsc_value_object_set_property(args, key.c_str(), null.get());
      continue;
    }
    jsc_value_object_delete_property(args, key.c_str());
    message.secrets.emplace_back(key, std::move(*secret));
  }
  // Nothing here is the page's; the reply is read in this context afterwards.
  jsc_context_clear_exception(context);
}

// --- native dialogs of the engine: none is reachable from the page -------------------------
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

// --- the window with its view ----------------------------------------------------------------

class GtkPageWindow;

class GtkPageWindow final : public Window, public web_view::WebView {
 public:
  GtkPageWindow(const Options& options, web_view::Options page)
      : options_(options), page_(std::move(page)) {}
  GtkPageWindow(const GtkPageWindow&) = delete;
  GtkPageWindow& operator=(const GtkPageWindow&) = delete;

  ~GtkPageWindow() override {
    if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
  }

  void build();

  // --- Window ---
  web_view::WebView& view() override { return *this; }
  const web_view::WebView& view() const override { return *this; }

  void set_event_handler(std::function<void(Event)> handler) override {
    const bool first = !events_;
    events_ = std::move(handler);
    if (!first || !events_) return;
    // Connected only once a handler is there: until then the toolkit's own handling stands.
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(window_signal<Event::kFocusGained>),
                     this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(window_signal<Event::kFocusLost>),
                     this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(window_signal<Event::kSizeChanged>),
                     this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(window_signal<Event::kSizeChanged>),
                     this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(window_signal<Event::kCloseAsked>), this);
  }

  void set_icon(const std::vector<Picture>& pictures) override {
    GList* list = nullptr;
    for (const Picture& picture : pictures) {
      GBytes* bytes = g_bytes_new(picture.rgba.data(), picture.rgba.size());
      list = g_list_append(
          list, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, picture.size,
                                          picture.size, picture.size * 4));
      g_bytes_unref(bytes);
    }
    // The default too: the program's other windows (the native dialogs) name none of their own.
    gtk_window_set_default_icon_list(list);
    gtk_window_set_icon_list(gtk(), list);
    g_list_free_full(list, g_object_unref);
  }

  void show() override { gtk_widget_show(window_); }

  void show_and_focus() override {
    gtk_widget_show(window_);
    gtk_window_present(gtk());
  }

  void minimize() override { gtk_window_iconify(gtk()); }
  void restore() override { gtk_window_deiconify(gtk()); }

  bool visible() const override { return gtk_widget_get_visible(window_) != FALSE; }

  bool minimized() const override {
    GdkWindow* surface = gtk_widget_get_window(window_);
    if (surface == nullptr) return false;
    return (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }

  void post_close() override {
    // The window is held until the close is handled, so that it is still there to ask.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          gtk_window_close(GTK_WINDOW(data));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(window_), g_object_unref);
  }

  void start_drag() override {
    if (!press_) return;
    gtk_window_begin_move_drag(gtk(), static_cast<gint>(press_->button),
                               static_cast<gint>(press_->x_root), static_cast<gint>(press_->y_root),
                               press_->time);
    press_.reset();
  }

  std::optional<Area> work_area() override {
    // A window not yet shown has no place on a monitor until the toolkit made its window.
    gtk_widget_realize(window_);
    GdkWindow* surface = gtk_widget_get_window(window_);
    if (surface == nullptr) return std::nullopt;
    GdkMonitor* monitor =
        gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), surface);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return Area{area.x, area.y, area.width, area.height};
  }

  void resize(int width, int height) override {
    gtk_window_set_default_size(gtk(), width, height);
    gtk_window_resize(gtk(), width, height);
  }

  void move(int x, int y) override {
    // The toolkit's own centring at the first showing would undo the place given here.
    gtk_window_set_position(gtk(), GTK_WIN_POS_NONE);
    gtk_window_move(gtk(), x, y);
  }

  void show_veiled() override {
    GtkWindow* window = gtk();
    if (veiled_ || gtk_widget_get_visible(window_)) return;
    veiled_ = true;
    veil::put({window});
    // An invisible window must not take the keys the player types elsewhere, nor stand in the
    // task bar for a window nobody sees.
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_widget_show(window_);
  }

  void unveil() override {
    if (!veiled_) return;
    veiled_ = false;
    GtkWindow* window = gtk();
    gtk_window_set_accept_focus(window, options_.focusable ? TRUE : FALSE);
    gtk_window_set_focus_on_map(window, options_.focus ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, options_.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(window, FALSE);
    // Brought forward before the veil goes: the window manager then has the activation before
    // the window shows, and a minimize sent once it shows is not undone by a late one.
    gtk_window_present(window);
    veil::lift({window});
  }

  bool veiled() const override { return veiled_; }

  void message(const MessageBox& message, std::function<void()> answered) override {
    GtkWidget* dialog =
        gtk_message_dialog_new(gtk(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                               GTK_BUTTONS_NONE, "%s", message.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             message.text.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), message.button.c_str(), GTK_RESPONSE_CLOSE);
    gtk_window_set_title(GTK_WINDOW(dialog), gtk_window_get_title(gtk()));
    // Any ending of the message (its button, the frame's close, Escape) is its answer.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint, gpointer data) {
          const auto done = *static_cast<std::function<void()>*>(data);
          gtk_widget_destroy(GTK_WIDGET(shown));
          if (done) done();
        }),
        new std::function<void()>(std::move(answered)),
        [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        GConnectFlags{});
    gtk_window_present(GTK_WINDOW(dialog));
  }

  void* native() const override { return window_; }

  // --- WebView ---
  void set_message_handler(web_view::MessageHandler handler) override {
    messages_ = std::move(handler);
  }
  void set_refusal_observer(std::function<void(std::string_view)> observer) override {
    refused_ = std::move(observer);
  }
  void set_process_end_observer(std::function<void(ProcessEnd)> observer) override {
    process_ended_ = std::move(observer);
  }
  void set_document_observer(std::function<void()> observer) override {
    committed_ = std::move(observer);
  }

  void register_scheme(std::string_view scheme, web_view::AsyncScheme serve) override {
    WebKitWebContext* context = web_context_.get();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    webkit_web_context_register_uri_scheme(
        context, name.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          const auto& handler = *static_cast<const web_view::AsyncScheme*>(data);
          handler(read_scheme_request(request), std::make_unique<LoopResponder>(request));
        },
        new web_view::AsyncScheme(std::move(serve)),
        [](gpointer data) { delete static_cast<web_view::AsyncScheme*>(data); });
  }

  void load(std::string_view address) override {
    webkit_web_view_load_uri(view_, std::string(address).c_str());
  }

  std::string address() const override {
    const char* shown = webkit_web_view_get_uri(view_);
    return shown != nullptr ? shown : "";
  }

  void deliver(std::string_view event, std::string_view payload) override {
    const std::string name(event), text(payload);
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ||
        !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      return;
    }
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(view_, kDeliver, -1,
                                                   g_variant_builder_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  void* native_view() const override { return view_; }

  void set_zoom(double zoom) override { webkit_web_view_set_zoom_level(view_, zoom); }

  void set_background(Rgba colour) override {
    const GdkRGBA background = rgba_of(colour);
    webkit_web_view_set_background_color(view_, &background);
    paint_ground(window_, colour);
  }

 private:
  GtkWindow* gtk() const { return GTK_WINDOW(window_); }

  template <Event event>
  static gboolean window_signal(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkPageWindow*>(data);
    if (self->events_) {
      const auto handler = self->events_;
      handler(event);
    }
    // The close is held back here, always; what follows is the program's to decide.
    return event == Event::kCloseAsked ? TRUE : FALSE;
  }

  static void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    const auto* self = static_cast<const GtkPageWindow*>(data);
    Answer answer{.status = 404, .content_type = {}, .headers = {}, .body = {}};
    if (self->page_.serve) answer = self->page_.serve(read_scheme_request(request));
    finish(request, answer);
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // its navigation was let in
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view address = uri != nullptr ? uri : "";
    const auto* self = static_cast<const GtkPageWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->page_.navigates &&
        self->page_.navigates(address)) {
      return FALSE;  // the default: go on
    }
    webkit_policy_decision_ignore(decision);
    if (self->refused_) self->refused_(address);
    return TRUE;
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkPageWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED && self->committed_) {
      const auto observer = self->committed_;
      observer();
    }
  }

  static void web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                gpointer data) {
    auto* self = static_cast<GtkPageWindow*>(data);
    self->press_.reset();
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
    if (self->process_ended_) {
      // The observer may load the page again or replace itself while it runs.
      const auto observer = self->process_ended_;
      observer(end);
    }
  }

  static gboolean button_pressed(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkPageWindow*>(data);
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
      self->press_ = Press{event->button, event->x_root, event->y_root, event->time};
    }
    return FALSE;
  }

  static gboolean message_received(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* script_reply, gpointer data) {
    auto* self = static_cast<GtkPageWindow*>(data);
    auto reply = std::make_unique<ScriptReply>(script_reply, jsc_value_get_context(value));
    Message message;
    Held<JSCValue> args;
    std::optional<std::string> name;
    if (jsc_value_is_object(value) && !jsc_value_is_array(value)) {
      name = string_property(value, "name");
      args.reset(jsc_value_object_get_property(value, "args"));
    }
    if (name && args && jsc_value_is_object(args.get()) && !jsc_value_is_array(args.get())) {
      take_secrets(args.get(), self->page_.secret_keys, message);
      WipedText json(jsc_value_to_json(args.get(), 0));
      if (json) {
        message.well_formed = true;
        message.name = std::move(*name);
        message.frame = string_property(value, "frame").value_or("");
        message.shown = self->address();
        message.args = json.get();
      }
    }
    if (!message.well_formed) message.secrets.clear();
    if (!self->messages_) return TRUE;  // the reply refuses as it goes
    // The handler may be replaced while it runs; it runs from its own copy.
    const auto handler = self->messages_;
    handler(std::move(message), std::move(reply));
    return TRUE;
  }

  Options options_;
  web_view::Options page_;
  GtkWidget* window_ = nullptr;  // owned: destroyed with this
  WebKitWebView* view_ = nullptr;
  Held<WebKitWebContext> web_context_;
  Held<WebKitUserContentManager> content_;
  std::function<void(Event)> events_;
  web_view::MessageHandler messages_;
  std::function<void(std::string_view)> refused_;
  std::function<void(ProcessEnd)> process_ended_;
  std::function<void()> committed_;
  std::optional<Press> press_;  // the last press of the main button
  bool veiled_ = false;
};

void GtkPageWindow::build() {
  Held<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
  web_context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, page_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_.scheme.c_str());
  webkit_web_context_register_uri_scheme(web_context_.get(), page_.scheme.c_str(), serve_page, this,
                                         nullptr);

  content_.reset(webkit_user_content_manager_new());
  g_signal_connect(content_.get(), kMessageSignal, G_CALLBACK(message_received), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                         kHandlerName, nullptr);
  WebKitUserScript* user_script =
      webkit_user_script_new(page_.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), user_script);
  webkit_user_script_unref(user_script);

  Held<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
  painting::tune_settings(settings.get());

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                       "user-content-manager", content_.get(), "settings",
                                       settings.get(), nullptr));
  const GdkRGBA background = rgba_of(page_.background);
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(web_process_ended), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(button_pressed), this);
  g_signal_connect(view_, "print", G_CALLBACK(refuse_print), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(answer_script_dialog), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(refuse_file_chooser), this);
  g_signal_connect(view_, "run-color-chooser", G_CALLBACK(refuse_color_chooser), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(deny_permission), this);
  g_signal_connect(view_, "query-permission-state", G_CALLBACK(deny_permission_query), this);
  g_signal_connect(view_, "authenticate", G_CALLBACK(refuse_authentication), this);
  g_signal_connect(view_, "show-notification", G_CALLBACK(refuse_notification), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(trim_context_menu), this);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  window_ = GTK_WIDGET(window);
  paint_ground(window_, page_.background);
  gtk_window_set_title(window, options_.title.c_str());
  gtk_window_set_default_size(window, static_cast<gint>(std::lround(options_.width)),
                              static_cast<gint>(std::lround(options_.height)));
  // Without resizing the window manager offers no maximizing either.
  gtk_window_set_resizable(window, options_.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, options_.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(window, options_.closable ? TRUE : FALSE);
  if (options_.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(window, options_.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, options_.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_accept_focus(window, options_.focusable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, options_.focus ? TRUE : FALSE);
  if (options_.maximized) gtk_window_maximize(window);
  if (options_.fullscreen) gtk_window_fullscreen(window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  if (options_.visible) gtk_widget_show(window_);
}

}  // namespace

std::expected<std::unique_ptr<Window>, Error> create(const Options& options,
                                                     web_view::Options page) {
  if (gdk_display_get_default() == nullptr) {
    return std::unexpected(Error{std::string(text::kNoDisplay)});
  }
  auto window = std::make_unique<GtkPageWindow>(options, std::move(page));
  window->build();
  return window;
}

MessageEnd message_alone(const MessageBox& message) {
  if (std::exchange(g_alone.ended, false)) return MessageEnd::kEnded;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_NONE, "%s", message.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.text.c_str());
  if (!message.link.empty()) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), message.link.c_str(), kLinkResponse);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), message.button.c_str(), GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), message.title.c_str());
  g_alone.dialog = GTK_DIALOG(dialog);
  // Any other ending of the message (its button, the frame's close, Escape) ends the run.
  const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
  g_alone.dialog = nullptr;
  gtk_widget_destroy(dialog);
  if (std::exchange(g_alone.ended, false)) return MessageEnd::kEnded;
  return answer == kLinkResponse ? MessageEnd::kLink : MessageEnd::kClosed;
}

void end_message_alone() {
  g_alone.ended = true;
  if (g_alone.dialog != nullptr) gtk_dialog_response(g_alone.dialog, GTK_RESPONSE_CLOSE);
}

bool error_output_seen() { return true; }

}  // namespace desktop::window

namespace desktop::web_view {

Request read_request(WebKitURISchemeRequest* request) {
  return window::read_scheme_request(request);
}

std::unique_ptr<Responder> responder_for(WebKitURISchemeRequest* request) {
  return std::make_unique<window::LoopResponder>(request);
}

}  // namespace desktop::web_view
