// Driving a real window's page from a test: running the event loop until something has happened
// and running script in the page. The loop runs until the awaited thing holds; the bound on that
// wait only turns a hang into a failure.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/page_window.h"

namespace app::testing {

inline constexpr auto kHangBound = std::chrono::seconds(30);

// The toolkit's window and web view of a page's window, which this system's side makes.
inline GtkWindow* gtk_window_of(const PageWindow& page) {
  return GTK_WINDOW(page.frame().native());
}
inline WebKitWebView* web_view_of(const PageWindow& page) {
  return WEBKIT_WEB_VIEW(page.view().native_view());
}

// Whether the page's world behind the screens moves, as a player's desktop setting says it:
// GTK's gtk-enable-animations, which the web view hands to the page as prefers-reduced-motion,
// where the background holds its clouds and its video still (bg.js). In a window painted on the
// processor a moving world keeps about two cores busy, so a test that does not look at the
// motion asks for none, once the toolkit is set up and before its window loads.
enum class Motion : bool { kReduced, kFull };
inline void set_motion(Motion motion) {
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations",
               motion == Motion::kFull ? TRUE : FALSE, nullptr);
}

// Runs the main loop until `done` holds. A steady tick wakes the loop so that a wait for
// something that never comes ends at the bound instead of blocking. The tick ranks below the
// toolkit's painting: a `done` slower than the tick (a screen sample) would otherwise find the
// tick ready at every turn, and a turn runs only the sources of the highest rank ready, so the
// window would never be painted again.
inline bool run_until(const std::function<bool()>& done,
                      std::chrono::steady_clock::duration bound = kHangBound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  const guint tick = g_timeout_add_full(
      G_PRIORITY_LOW, 10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  bool held = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      held = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return held;
}

// Runs `body` as the body of an async function in the page of `view`: the JSON of its result, or
// the text of what it threw.
inline std::expected<nlohmann::json, std::string> run_js(
    WebKitWebView* view, const std::string& body,
    std::chrono::steady_clock::duration bound = kHangBound) {
  struct Outcome {
    bool done = false;
    std::expected<nlohmann::json, std::string> value = std::unexpected(std::string());
  };
  // The answer may come after the wait gave up: the callback holds its own share of the outcome.
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Outcome>> held(
            static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& out = **held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          out.value = std::unexpected(std::string(error->message));
          g_error_free(error);
        } else {
          char* text = jsc_value_to_json(value, 0);
          out.value = text != nullptr ? nlohmann::json::parse(text) : nlohmann::json();
          g_free(text);
          g_object_unref(value);
        }
        out.done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!run_until([&] { return outcome->done; }, bound)) {
    return std::unexpected(std::string("hung"));
  }
  return outcome->value;
}

// What the page gets when it invokes `name` with `args` (script text of an object): "value:" and
// the reply's JSON, or "refused:" and the reason.
inline std::string invoke(WebKitWebView* view, const std::string& name,
                          const std::string& args = "{}") {
  const auto got = run_js(view, "try { return 'value:' + JSON.stringify(await shell.invoke(" +
                                    nlohmann::json(name).dump() + ", " + args +
                                    ")); } catch (e) { return 'refused:' + (e && e.message !== "
                                    "undefined ? e.message : String(e)); }");
  return got ? got->get<std::string>() : "js failed: " + got.error();
}

}  // namespace app::testing
