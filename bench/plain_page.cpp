// The reference of window_bench: a plain WebKitGTK window of our own showing the launcher's
// bundled page, with nothing of the launcher around it.
//
//   plain_page VIEW.json [ART_FOLDER]
//   plain_page --blank
//
// The window (1280 × 800) is shown at once. The page is served from the program's page table at
// the page's own origin with its policy, the shell's script interface is placed in it, and of the
// page's commands only `view` is answered (with the file's view); every other command gets null.
// With ART_FOLDER, the pictures and videos in it are served by the program's art scheme under
// their content hashes, as the launcher serves its world's art, so a view whose world names them
// shows them.
// When the page sends `shown` (its first view is drawn) the program writes "shown" on a line of its
// standard output. With --blank the window shows an empty page instead (nothing of the launcher's
// page, no scheme, no script) and writes "shown" when that page has loaded: the cost of a web view
// that does nothing. It runs until it is ended (SIGTERM) or its window is closed.
// With PLAIN_PAGE_UI naming a folder, a page file found in that folder is served from there (with
// the headers of the bundled one): a change of a style sheet or script can be tried without a
// build.
// It paints the way the launcher chooses on the machine, with the same engine settings for it
// (desktop/linux/painting.h), so that a comparison weighs the launcher's page and not the engine's
// way of painting.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/art.h"
#include "app/channel.h"
#include "app/context.h"
#include "app/page.h"
#include "app/shell_script.h"
#include "desktop/linux/painting.h"
#include "desktop/linux/scheme.h"
#include "game/catalog_refresh.h"
#include "proto/hash.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using ArtFiles = std::map<std::string, game::ArtFile, std::less<>>;  // by content hash

struct Plain {
  std::string view;
  std::optional<std::filesystem::path> ui;  // PLAIN_PAGE_UI // the JSON text `view` is answered
                                            // with
  app::Context context = app::main::generated_context();  // the page table and its policy
  ArtFiles art;
};

// Keeps every file of the folder as art under its content hash.
bool add_art(Plain& plain, const std::string& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string bytes = read_file(entry.path().string());
    const auto mime = game::catalog_refresh::sniff_art(bytes);
    const auto digest = proto::hash::sha256_hex(bytes);
    if (!mime || !digest) continue;
    plain.art[digest->string()] =
        game::ArtFile{.bytes = std::move(bytes), .mime = std::string(*mime)};
  }
  return !error && !plain.art.empty();
}

void serve_art(WebKitURISchemeRequest* request, gpointer data) {
  const auto* art = static_cast<const ArtFiles*>(data);
  app::main::spawn_art_request(
      [art](std::string_view hash) -> std::optional<game::ArtFile> {
        const auto found = art->find(hash);
        if (found == art->end()) return std::nullopt;
        return found->second;
      },
      desktop::web_view::read_request(request), desktop::web_view::responder_for(request));
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* plain = static_cast<const Plain*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  app::page::Answer answer =
      app::page::answer(plain->context.page_files, path != nullptr ? path : "/",
                        plain->context.policy, app::channel::page_origin());
  if (plain->ui && path != nullptr && answer.status == 200) {
    const std::filesystem::path file = *plain->ui / std::filesystem::path(path).relative_path();
    if (std::filesystem::is_regular_file(file)) answer.body = read_file(file.string());
  }
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (!answer.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, std::string(answer.content_type).c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                 gpointer data) {
  const auto* plain = static_cast<const Plain*>(data);
  JSCValue* name_value = jsc_value_object_get_property(value, "name");
  char* name = jsc_value_to_string(name_value);
  const std::string_view called = name != nullptr ? name : "";
  if (called == "shown") {
    std::fputs("shown\n", stdout);
    std::fflush(stdout);
  }
  JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value),
                                             called == "view" ? plain->view.c_str() : "null");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(name);
  g_object_unref(name_value);
  return TRUE;
}

// The empty page's "shown": its load has finished.
void loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fputs("shown\n", stdout);
  std::fflush(stdout);
}

int blank(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("plain_page: no display\n", stderr);
    return 1;
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<!doctype html><title>blank</title>", "about:blank");
  gtk_main();
  g_object_unref(context);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The engine paints as the launcher's does on this machine.
  desktop::painting::choose_painting();
  if (argc == 2 && std::string_view(argv[1]) == "--blank") return blank(argc - 1, argv);
  if (argc != 2 && argc != 3) {
    std::fputs("usage: plain_page VIEW.json [ART_FOLDER] | plain_page --blank\n", stderr);
    return 2;
  }
  Plain plain;
  if (const char* ui = std::getenv("PLAIN_PAGE_UI"); ui != nullptr && *ui != 0) plain.ui = ui;
  plain.view = read_file(argv[1]);
  if (plain.view.empty()) {
    std::fprintf(stderr, "plain_page: no view in %s\n", argv[1]);
    return 1;
  }
  if (argc == 3 && !add_art(plain, argv[2])) {
    std::fprintf(stderr, "plain_page: no art in %s\n", argv[2]);
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("plain_page: no display\n", stderr);
    return 1;
  }

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(app::channel::kPageScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, &plain, nullptr);
  const std::string art_scheme(app::art::kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, art_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, art_scheme.c_str());
  webkit_web_context_register_uri_scheme(context, art_scheme.c_str(), serve_art, &plain.art,
                                         nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::shell", G_CALLBACK(message),
                   &plain);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "shell", nullptr);
  const std::string script(app::shell_script::text());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new();
  desktop::painting::tune_settings(settings);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, app::channel::page_address("index.html").c_str());
  gtk_main();
  g_object_unref(context);
  return 0;
}
