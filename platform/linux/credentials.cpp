// The credential store on the desktop's secret service (libsecret).
//
// Items: schema "launcher.Credential" with the string attributes "target" (the credential's
// name, which identifies it) and "user"; label = the target; content type
// "application/octet-stream"; stored in the default collection. Reads and deletions match on
// the target alone.
//
// The calls go through SecretService directly, never through libsecret's password API, whose
// backend may be a local file (SECRET_BACKEND=file, sandboxes).
//
// Time limits: each call runs libsecret's asynchronous form on the store's private main context
// pushed as the thread's default, with a timer on that context that cancels the call. Cancelling
// makes libsecret finish the call with G_IO_ERROR_CANCELLED (a prompt is dismissed), so the loop
// below always ends.
//
// Nothing may be lost per call, since the launcher reads its kept login at every start of a
// session check and sign-in round:
//   - A read goes through the search call (loading the secret, unlocking as needed), never the
//     lookup call: libsecret 0.20's lookup loses the reply of every GetSecrets, about 1 kB a read.
//   - The store keeps one main context for its whole life, its calls taking turns at it. Some of
//     what libsecret attaches to the thread's default context while it makes an item arrives after
//     the call has ended; with a context made per call, it went with that context, 24 bytes lost
//     for each item found. On a kept context it simply runs during the next call.
#include "platform/credentials.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <utility>

namespace platform::credentials {
namespace {

constexpr const char* kAttrTarget = "target";
constexpr const char* kAttrUser = "user";
constexpr const char* kContentType = "application/octet-stream";
constexpr std::string_view kTimedOut = "the secret service did not answer within {} ms";
constexpr std::string_view kFailed = "the secret service refused: {}";
constexpr std::string_view kNoSuch = "no such credential";
constexpr std::string_view kLocked = "the secret service keeps the credential locked";

const SecretSchema kSchema = {"launcher.Credential",
                              SECRET_SCHEMA_NONE,
                              {
                                  {kAttrTarget, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {kAttrUser, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct ListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
struct SourceDestroy {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};

using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using Result = std::unique_ptr<GAsyncResult, GObjectUnref>;
using Items = std::unique_ptr<GList, ListFree>;

// The attribute table of a call; the texts must outlive it.
Attributes attributes(const std::string& target, const std::string* user = nullptr) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>(kAttrTarget),
                      const_cast<char*>(target.c_str()));
  if (user != nullptr) {
    g_hash_table_insert(table.get(), const_cast<char*>(kAttrUser),
                        const_cast<char*>(user->c_str()));
  }
  return table;
}

void on_ready(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_time_limit(gpointer data) {
  g_cancellable_cancel(G_CANCELLABLE(data));
  return G_SOURCE_REMOVE;
}

class SecretServiceStore final : public Store {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds time_limit)
      : time_limit_(time_limit), context_(g_main_context_new()) {}

  std::expected<Secret, Error> read(std::string_view target) override {
    const std::lock_guard lock(calls_);
    const std::string name(target);
    auto items = search(
        name, static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS | SECRET_SEARCH_UNLOCK));
    if (!items) return std::unexpected(items.error());
    if (!*items) return std::unexpected(Error{ErrorKind::NotFound, std::string(kNoSuch)});
    // The item's own value: referenced, not copied, until the one copy into `Secret` below.
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_item_get_secret(SECRET_ITEM(items->get()->data)));
    if (!value) return std::unexpected(Error{ErrorKind::Other, std::string(kLocked)});
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return Secret(std::string_view(bytes, length));
  }

  std::expected<void, Error> write(std::string_view target, std::string_view user,
                                   std::span<const std::uint8_t> secret) override {
    const std::lock_guard lock(calls_);
    const std::string name(target);
    auto kept_user = existing_user(name);
    if (!kept_user) return std::unexpected(kept_user.error());
    const std::string owner = kept_user->empty() ? std::string(user) : *kept_user;

    const Attributes attrs = attributes(name, &owner);
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                         static_cast<gssize>(secret.size()), kContentType));
    bool cancelled = false;
    Result result = run(
        [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
          secret_service_store(nullptr, &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                               name.c_str(), value.get(), cancellable, ready, data);
        },
        cancelled);
    GError* raw_error = nullptr;
    if (!secret_service_store_finish(nullptr, result.get(), &raw_error)) {
      return std::unexpected(failure(ErrorPtr(raw_error), cancelled));
    }
    return {};
  }

  std::expected<void, Error> remove(std::string_view target) override {
    const std::lock_guard lock(calls_);
    const std::string name(target);
    const Attributes attrs = attributes(name);
    bool cancelled = false;
    Result result = run(
        [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
          secret_service_clear(nullptr, &kSchema, attrs.get(), cancellable, ready, data);
        },
        cancelled);
    GError* raw_error = nullptr;
    const gboolean removed = secret_service_clear_finish(nullptr, result.get(), &raw_error);
    if (raw_error != nullptr) return std::unexpected(failure(ErrorPtr(raw_error), cancelled));
    if (!removed) return std::unexpected(Error{ErrorKind::NotFound, std::string(kNoSuch)});
    return {};
  }

 private:
  // Starts an asynchronous call with `start(cancellable, ready, data)` and waits for it on the
  // store's main context, cancelling it when the time limit passes first. The caller holds
  // `calls_`.
  template <class Start>
  Result run(Start&& start, bool& cancelled) {
    GMainContext* const context = context_.get();
    g_main_context_push_thread_default(context);
    std::unique_ptr<GCancellable, GObjectUnref> cancellable(g_cancellable_new());
    GAsyncResult* result = nullptr;
    start(cancellable.get(), &on_ready, &result);
    {
      std::unique_ptr<GSource, SourceDestroy> timer(
          g_timeout_source_new(static_cast<guint>(time_limit_.count())));
      g_source_set_callback(timer.get(), &on_time_limit, cancellable.get(), nullptr);
      g_source_attach(timer.get(), context);
      while (result == nullptr) g_main_context_iteration(context, TRUE);
    }
    cancelled = g_cancellable_is_cancelled(cancellable.get());
    // Let what the finished call left on the context run now rather than at the next call.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    return Result(result);
  }

  // The item stored under `target` (the first, should there be several), as a list of one, or an
  // empty list when there is none. The caller holds `calls_`.
  std::expected<Items, Error> search(const std::string& target, SecretSearchFlags flags) {
    const Attributes attrs = attributes(target);
    bool cancelled = false;
    Result result = run(
        [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
          secret_service_search(nullptr, &kSchema, attrs.get(), flags, cancellable, ready, data);
        },
        cancelled);
    GError* raw_error = nullptr;
    Items items(secret_service_search_finish(nullptr, result.get(), &raw_error));
    if (raw_error != nullptr) return std::unexpected(failure(ErrorPtr(raw_error), cancelled));
    return items;
  }

  // The user name of an existing credential `target`, or the empty text when there is none. The
  // caller holds `calls_`.
  std::expected<std::string, Error> existing_user(const std::string& target) {
    auto items = search(target, SECRET_SEARCH_NONE);
    if (!items) return std::unexpected(items.error());
    std::string user;
    if (*items) {
      Attributes found(secret_item_get_attributes(SECRET_ITEM(items->get()->data)));
      if (found) {
        const auto* value = static_cast<const char*>(g_hash_table_lookup(found.get(), kAttrUser));
        if (value != nullptr) user = value;
      }
    }
    return user;
  }

  Error failure(ErrorPtr error, bool cancelled) const {
    if (cancelled) return Error{ErrorKind::Other, fmt::format(kTimedOut, time_limit_.count())};
    const char* message = error && error->message != nullptr ? error->message : "unknown error";
    return Error{ErrorKind::Other, fmt::format(kFailed, message)};
  }

  std::chrono::milliseconds time_limit_;
  // One call at a time owns the context; see the top of the file for why it lives as long as the
  // store.
  std::mutex calls_;
  std::unique_ptr<GMainContext, ContextUnref> context_;
};

}  // namespace

std::unique_ptr<Store> secret_service(std::chrono::milliseconds time_limit) {
  return std::make_unique<SecretServiceStore>(time_limit);
}

std::string lower_case(std::string_view utf8) {
  std::unique_ptr<gchar, decltype(&g_free)> lower(
      g_utf8_strdown(utf8.data(), static_cast<gssize>(utf8.size())), &g_free);
  return lower ? std::string(lower.get()) : std::string();
}

}  // namespace platform::credentials
