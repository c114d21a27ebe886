// The desktop's handlers through GIO: the default application of a scheme or a file type, found
// in the XDG folders (mimeapps.list and the desktop entries), launched by GIO's own expansion of
// the entry's command line, which quotes the address as one argument and runs no shell. The
// launch asks GIO not to reap the child so that its id comes back and the caller collects it.
#include "desktop/opener.h"

#include "desktop/linux/file_uri.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "desktop/linux/glib_ptr.h"
#include "platform/secret.h"

namespace desktop::opener {
namespace {

constexpr std::string_view kNoHandler = "no application is set to open {} addresses";
constexpr std::string_view kNotAbsolute = "the path is not absolute";
constexpr std::string_view kNoScheme = "the address names no scheme";
constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

using desktop::Error;
using desktop::Held;
using desktop::Text;

OpenError error_of(GError* raw) {
  const Error error(raw);
  return OpenError{error && error->message != nullptr ? error->message : "unknown error"};
}

void take_pid(GDesktopAppInfo*, GPid pid, gpointer data) {
  *static_cast<std::optional<Id>*>(data) = static_cast<Id>(pid);
}

}  // namespace

std::expected<std::string, OpenError> file_uri(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(OpenError{std::string(kNotAbsolute)});
  GError* error = nullptr;
  Text uri(g_filename_to_uri(path.c_str(), nullptr, &error));
  if (!uri) return std::unexpected(error_of(error));
  return std::string(uri.get());
}

namespace {

// Starts the default handler of `uri`: the handler of its scheme, or for a file URI the handler
// of the file's type.
std::expected<std::optional<Id>, OpenError> launch_default(std::string_view uri) {
  // An address may be a secret (a link that signs its holder in): this copy goes wiped.
  struct WipedText {
    std::string text;
    ~WipedText() { platform::wipe(text.data(), text.capacity()); }
  } held{std::string(uri)};
  const std::string& text = held.text;
  const Text scheme(g_uri_parse_scheme(text.c_str()));
  if (!scheme) return std::unexpected(OpenError{std::string(kNoScheme)});
  GError* error = nullptr;
  Held<GAppInfo> handler;
  if (g_ascii_strcasecmp(scheme.get(), "file") == 0) {
    Held<GFile> file(g_file_new_for_uri(text.c_str()));
    handler.reset(g_file_query_default_handler(file.get(), nullptr, &error));
    if (!handler) return std::unexpected(error_of(error));
  } else {
    handler.reset(g_app_info_get_default_for_uri_scheme(scheme.get()));
    if (!handler) return std::unexpected(OpenError{fmt::format(kNoHandler, scheme.get())});
  }

  Held<GAppLaunchContext> context(g_app_launch_context_new());
  GList uris{const_cast<char*>(text.c_str()), nullptr, nullptr};
  std::optional<Id> pid;
  bool launched = false;
  if (G_IS_DESKTOP_APP_INFO(handler.get())) {
    launched = g_desktop_app_info_launch_uris_as_manager(
                   G_DESKTOP_APP_INFO(handler.get()), &uris, context.get(),
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                   nullptr, nullptr, take_pid, &pid, &error) != FALSE;
  } else {
    launched = g_app_info_launch_uris(handler.get(), &uris, context.get(), &error) != FALSE;
  }
  if (!launched) return std::unexpected(error_of(error));
  return pid;
}

// Asks the session's file manager (org.freedesktop.FileManager1 on the session bus) to show the
// file of `uri` selected in its folder.
std::expected<void, OpenError> show_items(std::string_view uri);

}  // namespace

std::expected<std::optional<Id>, OpenError> open(std::string_view target) {
  // A path goes as its file URI; anything else is an address already.
  if (target.starts_with('/')) {
    auto uri = file_uri(std::filesystem::path(std::string(target)));
    if (!uri) return std::unexpected(std::move(uri.error()));
    return launch_default(*uri);
  }
  return launch_default(target);
}

std::expected<std::optional<Id>, OpenError> show_selected(const std::filesystem::path& path) {
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(std::move(uri.error()));
  auto shown = show_items(*uri);
  if (!shown) return std::unexpected(std::move(shown.error()));
  return std::nullopt;
}

// A pid is the id here: a child this process did not collect keeps it, so it names no other.
void wait(Id id) {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(id), &status, 0) < 0 && errno == EINTR) {
  }
}

namespace {

std::expected<void, OpenError> show_items(std::string_view uri) {
  GError* error = nullptr;
  Held<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) return std::unexpected(error_of(error));
  const std::string text(uri);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE_STRING_ARRAY);
  g_variant_builder_add(&items, "s", text.c_str());
  GVariant* answer = g_dbus_connection_call_sync(
      bus.get(), kFileManager, kFileManagerPath, kFileManager, "ShowItems",
      g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (answer == nullptr) return std::unexpected(error_of(error));
  g_variant_unref(answer);
  return {};
}

}  // namespace
}  // namespace desktop::opener
