// The window and its page under a real display (xvfb-run in CI) with a real WebKitGTK view,
// serving the fixture page (testdata/page). The main loop runs until what a test waits for has
// happened; the bound on that wait only turns a hang into a failure.
#include "app/page_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/channel.h"
#include "app/generated.h"
#include "app/linux/testing/window_driver.h"

namespace app::generated {
std::span<const page::PageFile> fixture_files();
}  // namespace app::generated

namespace app {
namespace {

using nlohmann::json;

struct Call {
  std::string name;
  json args;
};

// A press and a release of `button` (the main one unless named) at (x, y) of `widget`, delivered
// as the display delivers them, so the page sees a real click made by the player.
void click(GtkWidget* widget, double x, double y, guint button = GDK_BUTTON_PRIMARY) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  int root_x = 0, root_y = 0;
  gdk_window_get_root_coords(window, static_cast<int>(x), static_cast<int>(y), &root_x, &root_y);
  const auto place = [&](auto& at) {
    at.window = GDK_WINDOW(g_object_ref(window));
    at.send_event = TRUE;
    at.time = GDK_CURRENT_TIME;
    at.x = x;
    at.y = y;
    at.x_root = root_x;
    at.y_root = root_y;
  };
  for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      place(event->motion);
    } else {
      place(event->button);
      event->button.button = button;
      if (type == GDK_BUTTON_RELEASE) {
        event->button.state = button == GDK_BUTTON_SECONDARY ? GDK_BUTTON3_MASK : GDK_BUTTON1_MASK;
      }
    }
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

class PageWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { displayed_ = gtk_init_check(nullptr, nullptr); }

  void SetUp() override {
    if (!displayed_) GTEST_SKIP() << "no display: the window tests run under xvfb-run";
    context_ = main::generated_context();
    context_.page_files = generated::fixture_files();
    window_ = open(context_.windows.front());
    ASSERT_NE(window_, nullptr);
  }

  std::unique_ptr<PageWindow> open(const WindowEntry& entry) {
    auto made = PageWindow::create(context_, entry, {});
    if (!made) {
      ADD_FAILURE() << made.error().text;
      return nullptr;
    }
    (*made)->set_command_handler([this](std::string_view name, std::string_view args, Reply reply) {
      handle(name, args, std::move(reply));
    });
    (*made)->set_refusal_observer(
        [this](std::string_view address) { refused_.emplace_back(address); });
    return std::move(*made);
  }

  void handle(std::string_view name, std::string_view args, Reply reply) {
    calls_.push_back({std::string(name), json::parse(args)});
    if (name == "echo") {
      reply.value(args);
    } else if (name == "bad_reply") {
      reply.value("{not json");
    } else if (name == "secret") {
      auto secret = reply.take_secret("password");
      json out = {{"args", json::parse(args)}};
      if (secret) out["password"] = std::string(secret->view());
      reply.value(out.dump());
    } else if (name == "no_reply") {
      return;  // the reply is dropped
    } else {
      reply.value("null");
    }
  }

  static bool run_until(const std::function<bool()>& done) { return app::testing::run_until(done); }

  const Call* find_call(std::string_view name) const {
    for (const Call& call : calls_) {
      if (call.name == name) return &call;
    }
    return nullptr;
  }

  // Loads the fixture's index page and waits for the page to say it has loaded.
  void load_index() {
    window_->load();
    ASSERT_TRUE(run_until([&] { return find_call("loaded") != nullptr; }));
  }

  static std::expected<json, std::string> run_js(WebKitWebView* view, const std::string& body) {
    return app::testing::run_js(view, body);
  }

  std::expected<json, std::string> run_js(const std::string& body) {
    return run_js(app::testing::web_view_of(*window_), body);
  }

  // What the page gets when it invokes `name` with the JSON `args`: "value:" and the reply's
  // JSON, or "refused:" and the reason.
  static std::string invoke(WebKitWebView* view, const std::string& name,
                            const std::string& args = "{}") {
    const auto got = run_js(view, "try { return 'value:' + JSON.stringify(await shell.invoke(" +
                                      json(name).dump() + ", " + args +
                                      ")); } catch (e) { return 'refused:' + (e && e.message !== "
                                      "undefined ? e.message : String(e)); }");
    return got ? got->get<std::string>() : "js failed: " + got.error();
  }

  std::string invoke(const std::string& name, const std::string& args = "{}") {
    return invoke(app::testing::web_view_of(*window_), name, args);
  }

  std::string shown_uri() const {
    const char* uri = webkit_web_view_get_uri(app::testing::web_view_of(*window_));
    return uri != nullptr ? uri : "";
  }

  static inline bool displayed_ = false;
  Context context_;
  std::unique_ptr<PageWindow> window_;
  std::vector<Call> calls_;
  std::vector<std::string> refused_;  // addresses the view refused, in order
};

TEST_F(PageWindowTest, ThePageCallsACommandAndGetsItsReply) {
  load_index();
  const Call* loaded = find_call("loaded");
  EXPECT_EQ(loaded->args["origin"], "orteg://page");
  EXPECT_EQ(loaded->args["secure"], true) << "the page scheme is a secure context";
  EXPECT_EQ(loaded->args["ownCaption"], false);

  const json args = {{"text", "Ортег </script> \u2028"}, {"n", 7}, {"list", {1, "два"}}};
  const std::string echoed = invoke("echo", args.dump());
  ASSERT_TRUE(echoed.starts_with("value:")) << echoed;
  EXPECT_EQ(json::parse(echoed.substr(6)), args);
  EXPECT_EQ(calls_.back().args, args);
  EXPECT_EQ(invoke("view"), "value:null");
  EXPECT_EQ(invoke("echo"), "value:{}") << "no arguments are an empty object";
}

TEST_F(PageWindowTest, AnEventArrivesAsDataUnchanged) {
  load_index();
  ASSERT_TRUE(window_->listens("probe"));
  EXPECT_FALSE(window_->listens("view"));
  const std::string tricky = std::string("quotes \" ' ` </script><script>alert(1)</script> nul ") +
                             '\0' + " line \u2028 para \u2029 back \\ Ортег";
  const json payload = {{"text", tricky}, {"nested", {{"a", json::array({tricky, nullptr})}}}};
  window_->emit("probe", payload.dump());
  window_->emit("unheard", payload.dump());
  ASSERT_TRUE(run_until([&] { return find_call("got") != nullptr; }));
  EXPECT_EQ(find_call("got")->args["payload"], payload);
  EXPECT_EQ(find_call("got")->args["payload"]["text"].get<std::string>().size(), tricky.size());
}

TEST_F(PageWindowTest, ThePolicyRefusesInlineScriptAndStyleAttribute) {
  webkit_web_view_load_uri(app::testing::web_view_of(*window_), "orteg://page/inline.html");
  const auto violated = [&](std::string_view prefix) {
    for (const Call& call : calls_) {
      if (call.name == "violation" &&
          call.args["directive"].get<std::string>().starts_with(prefix)) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(run_until([&] { return violated("script-src") && violated("style-src"); }));
  const auto state = run_js(
      "return {ran: window.inlineRan === true, "
      "color: getComputedStyle(document.getElementById('styled')).color};");
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ((*state)["ran"], false);
  EXPECT_NE((*state)["color"], "rgb(255, 0, 0)");
}

TEST_F(PageWindowTest, ThePolicyAdmitsTheArtSchemeOnlyInItsOwnForm) {
  load_index();
  // The plain-HTTP host form of the scheme names a loopback address that nothing of the
  // launcher's answers on; the page may reach it no more than any other host. The second
  // address is refused either way: once its refusal is seen, the first one's has been too.
  const auto seen = run_js(
      "const seen = [];"
      "document.addEventListener('securitypolicyviolation',"
      "    (e) => seen.push(e.violatedDirective + ' ' + e.blockedURI));"
      "for (const url of ['http://art.localhost/0', 'http://elsewhere.localhost/0']) {"
      "  try { await fetch(url); } catch (e) {}"
      "}"
      "await new Promise((done) => {"
      "  const check = () => seen.some((s) => s.includes('elsewhere')) ? done() :"
      "                                                              setTimeout(check, 10);"
      "  check();"
      "});"
      "return seen;");
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(*seen, json({"connect-src http://art.localhost/0",
                         "connect-src http://elsewhere.localhost/0"}));
}

TEST_F(PageWindowTest, ScriptedNavigationsElsewhereAndDroppedFilesAreRefused) {
  load_index();
  const std::string page = shown_uri();
  const auto seen = [&](std::string_view uri) {
    return std::find(refused_.begin(), refused_.end(), uri) != refused_.end();
  };
  const auto opened = run_js(
      "const w = window.open('https://example.invalid/opened'); "
      "location.href = 'https://example.invalid/away'; return w === null;");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, true) << "no new window";
  // A file dropped on the view and not taken by the page becomes a navigation to the file's
  // address, which the view decides on like any other.
  webkit_web_view_load_uri(app::testing::web_view_of(*window_), "file:///etc/hostname");
  ASSERT_TRUE(run_until([&] {
    return seen("https://example.invalid/away") && seen("file:///etc/hostname");
  })) << ::testing::PrintToString(refused_);
  EXPECT_EQ(invoke("echo", R"({"still": true})"), R"(value:{"still":true})");
  EXPECT_EQ(shown_uri(), page);
  const auto where = run_js("return location.href;");
  ASSERT_TRUE(where.has_value()) << where.error();
  EXPECT_EQ(*where, page);
}

TEST_F(PageWindowTest, ClickedLinksToAnotherOriginOrANewWindowAreRefused) {
  load_index();
  const std::string page = shown_uri();
  gtk_widget_show(GTK_WIDGET(app::testing::gtk_window_of(*window_)));
  ASSERT_TRUE(run_until(
      [&] { return gtk_widget_get_mapped(GTK_WIDGET(app::testing::web_view_of(*window_))); }));
  const auto seen = [&](std::string_view uri) {
    return std::find(refused_.begin(), refused_.end(), uri) != refused_.end();
  };
  int created = 0;
  g_signal_connect(app::testing::web_view_of(*window_), "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer count) {
                     ++*static_cast<int*>(count);
                     return static_cast<GtkWidget*>(nullptr);
                   }),
                   &created);
  // The links' places are fixed by the fixture's style sheet.
  GtkWidget* view = GTK_WIDGET(app::testing::web_view_of(*window_));
  ASSERT_TRUE(run_until([&] {
    click(view, 100, 250);
    click(view, 100, 400);
    return seen("https://example.invalid/new") && seen("https://example.invalid/link");
  })) << ::testing::PrintToString(refused_);
  EXPECT_EQ(invoke("echo", R"({"still": true})"), R"(value:{"still":true})");
  EXPECT_EQ(shown_uri(), page);
  EXPECT_EQ(created, 0) << "no new view was asked for";
}

TEST_F(PageWindowTest, APressOnTheDragRegionStartsMovingTheWindow) {
  load_index();
  GtkWidget* view = GTK_WIDGET(app::testing::web_view_of(*window_));
  gtk_widget_show(GTK_WIDGET(app::testing::gtk_window_of(*window_)));
  ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(view); }));
  GdkDisplay* display = gtk_widget_get_display(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  // Without a window manager the move is the toolkit's own, which holds the pointer until the
  // button is let go on the display; that hold is what shows the move began.
  click(view, 300, 130);  // the text below the strip
  EXPECT_EQ(invoke("echo"), "value:{}");
  EXPECT_FALSE(gdk_display_device_is_grabbed(display, pointer));
  click(view, 650, 24);  // a button inside the strip keeps its press
  EXPECT_EQ(invoke("echo"), "value:{}");
  EXPECT_FALSE(gdk_display_device_is_grabbed(display, pointer));
  click(view, 300, 20);  // the top strip, the drag region
  EXPECT_TRUE(run_until([&] { return gdk_display_device_is_grabbed(display, pointer); }));
}

TEST_F(PageWindowTest, ADocumentOfAnotherOriginReachesNoCommand) {
  load_index();
  const std::size_t before = calls_.size();
  // The view's own policy would refuse this document; the test lets it in to show that the
  // channel refuses it by itself.
  WebKitWebView* view = app::testing::web_view_of(*window_);
  const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  const gulong policy =
      g_signal_handler_find(view, G_SIGNAL_MATCH_ID, decide, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(policy, 0u);
  g_signal_handler_block(view, policy);
  webkit_web_view_load_html(view, "<!doctype html><title>other</title><p>other</p>",
                            "https://other.test/");
  ASSERT_TRUE(run_until([&] {
    return shown_uri() == "https://other.test/" && !webkit_web_view_is_loading(view);
  })) << shown_uri();
  g_signal_handler_unblock(view, policy);

  const std::string refused =
      "refused:the page's channel takes messages only from the page's own origin";
  EXPECT_EQ(invoke("echo"), refused);
  EXPECT_EQ(invoke("shell:listen", R"({"event": "probe"})"), refused);
  const auto direct = run_js(
      "try { await window.webkit.messageHandlers.shell.postMessage({name: 'view', args: {}}); "
      "return 'reached'; } catch (e) { return e.message; }");
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_EQ("refused:" + direct->get<std::string>(), refused);
  EXPECT_FALSE(window_->listens("probe")) << "a new document listens to nothing";
  EXPECT_EQ(calls_.size(), before);
}

TEST_F(PageWindowTest, AFrameWithinThePageReachesNoCommand) {
  load_index();
  const std::size_t before = calls_.size();
  // A frame of the page's own origin: the policy and the navigation refusal let it in, and the
  // view hands it the message handler as it does every frame. Only the token is missing.
  const auto framed = run_js(
      "const frame = document.createElement('iframe');"
      "await new Promise((loaded) => {"
      "  frame.addEventListener('load', loaded); frame.src = '/empty.txt';"
      "  document.body.append(frame);"
      "});"
      "const handlers = frame.contentWindow.webkit && frame.contentWindow.webkit.messageHandlers;"
      "if (!handlers || !handlers.shell) return ['no handler in the frame'];"
      "const out = [];"
      "for (const frameToken of [undefined, '', 'orteg-frame-token', '0'.repeat(32)]) {"
      "  try {"
      "    await handlers.shell.postMessage({name: 'echo', args: {}, frame: frameToken});"
      "    out.push('reached');"
      "  } catch (e) { out.push(e.message); }"
      "}"
      "return out;");
  ASSERT_TRUE(framed.has_value()) << framed.error();
  const std::string refused = "the page's channel takes messages only from the page's main frame";
  EXPECT_EQ(*framed, json({refused, refused, refused, refused}));
  EXPECT_EQ(calls_.size(), before) << "no message of the frame reached the program";
  // The same handler in the top frame without the shell's script is refused too.
  const auto direct = run_js(
      "try { await window.webkit.messageHandlers.shell.postMessage({name: 'echo', args: {}}); "
      "return 'reached'; } catch (e) { return e.message; }");
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_EQ(*direct, refused);
  EXPECT_EQ(invoke("echo", R"({"still": true})"), R"(value:{"still":true})");
}

// Counts the emissions of a signal of the web view, before any handler runs.
class EmissionCount {
 public:
  explicit EmissionCount(const char* signal)
      : id_(g_signal_lookup(signal, WEBKIT_TYPE_WEB_VIEW)),
        hook_(g_signal_add_emission_hook(
            id_, 0,
            [](GSignalInvocationHint*, guint, const GValue*, gpointer count) -> gboolean {
              ++*static_cast<int*>(count);
              return TRUE;
            },
            &count_, nullptr)) {}
  ~EmissionCount() { g_signal_remove_emission_hook(id_, hook_); }
  EmissionCount(const EmissionCount&) = delete;
  EmissionCount& operator=(const EmissionCount&) = delete;
  [[nodiscard]] int count() const { return count_; }

 private:
  int count_ = 0;
  guint id_;
  gulong hook_;
};

// The type names of the visible top-level windows. The toolkit and the view also keep hidden
// ones of their own, made when first needed.
std::vector<std::string> shown_toplevels() {
  std::vector<std::string> names;
  GList* list = gtk_window_list_toplevels();
  for (GList* window = list; window != nullptr; window = window->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(window->data))) {
      names.emplace_back(G_OBJECT_TYPE_NAME(window->data));
    }
  }
  g_list_free(list);
  return names;
}

TEST_F(PageWindowTest, ThePageReachesNoNativeDialog) {
  load_index();
  gtk_widget_show(GTK_WIDGET(app::testing::gtk_window_of(*window_)));
  ASSERT_TRUE(run_until(
      [&] { return gtk_widget_get_mapped(GTK_WIDGET(app::testing::web_view_of(*window_))); }));
  const auto windows = shown_toplevels();
  struct Case {
    const char* signal;
    std::string script;  // the body of an async function; its result
    json result;
  };
  const Case cases[] = {
      {"print", "window.print(); return 'went on';", "went on"},
      {"script-dialog", "alert('a'); return 'went on';", "went on"},
      {"script-dialog", "return confirm('c');", false},
      {"script-dialog", "return prompt('p', 'default');", nullptr},
      {"run-file-chooser",
       "const input = document.createElement('input'); input.type = 'file';"
       "document.body.append(input); input.click(); input.remove();"
       "return input.files.length;",
       0},
      // PERMISSION_DENIED, at once: no question is put to the player.
      {"permission-request",
       "return await new Promise((done) => navigator.geolocation.getCurrentPosition("
       "    () => done('located'), (e) => done(e.code)));",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const EmissionCount asked(c.signal);
    const auto got = app::testing::run_js(app::testing::web_view_of(*window_), c.script,
                                          std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.result);
    EXPECT_EQ(asked.count(), 1) << c.signal << ": the page's request reached the view";
    // A dialog of its own would be a new top-level window; let one have its chance to appear.
    ASSERT_TRUE(run_js("await new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));"
                       " return true;")
                    .has_value());
    EXPECT_EQ(shown_toplevels(), windows) << c.signal;
  }
  EXPECT_EQ(invoke("echo", R"({"still": true})"), R"(value:{"still":true})");
}

// Sees each menu the view builds for its own right-click menu: as the view built it (before any
// handler), and as the window's handlers leave it to be shown (a handler of the test's, connected
// after them, which the window's handlers skip when they show no menu).
class MenuRecorder {
 public:
  using Actions = std::vector<WebKitContextMenuAction>;
  explicit MenuRecorder(WebKitWebView* view)
      : view_(view),
        id_(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW)),
        hook_(g_signal_add_emission_hook(id_, 0, &MenuRecorder::built, this, nullptr)),
        handler_(g_signal_connect(view, "context-menu", G_CALLBACK(&MenuRecorder::to_show), this)) {
  }
  ~MenuRecorder() {
    g_signal_remove_emission_hook(id_, hook_);
    g_signal_handler_disconnect(view_, handler_);
  }
  MenuRecorder(const MenuRecorder&) = delete;
  MenuRecorder& operator=(const MenuRecorder&) = delete;

  [[nodiscard]] std::size_t count() const { return built_.size(); }
  [[nodiscard]] const Actions& last_built() const { return built_.back(); }
  // What the view would show of the last menu: nothing when the window's handlers kept it.
  [[nodiscard]] Actions last_shown() const {
    return shown_.size() == built_.size() ? shown_.back() : Actions{};
  }

 private:
  static Actions actions(WebKitContextMenu* menu) {
    Actions out;
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
      out.push_back(
          webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(item->data)));
    }
    return out;
  }

  static gboolean built(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* self = static_cast<MenuRecorder*>(data);
    // A menu the window's handlers do not let through leaves `shown_` one short.
    self->shown_.resize(self->built_.size());
    self->built_.push_back(actions(WEBKIT_CONTEXT_MENU(g_value_get_object(&values[1]))));
    return TRUE;
  }

  static gboolean to_show(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                          gpointer data) {
    static_cast<MenuRecorder*>(data)->shown_.push_back(actions(menu));
    return TRUE;  // the test shows no menu either way
  }

  WebKitWebView* view_;
  guint id_;
  gulong hook_;
  gulong handler_;
  std::vector<Actions> built_;
  std::vector<Actions> shown_;
};

TEST_F(PageWindowTest, TheViewsOwnMenuOffersOnlyTheEditingOfAField) {
  load_index();
  gtk_widget_show(GTK_WIDGET(app::testing::gtk_window_of(*window_)));
  GtkWidget* view = GTK_WIDGET(app::testing::web_view_of(*window_));
  ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(view); }));
  // A text field in the page's top left corner, with something in it to copy; the page leaves
  // the menu to the view everywhere.
  ASSERT_TRUE(run_js("const field = document.createElement('input');"
                     "field.value = 'текст'; field.style.position = 'fixed';"
                     "field.style.left = '0px'; field.style.top = '0px';"
                     "field.style.width = '200px'; field.style.height = '40px';"
                     "document.body.append(field); field.select();"
                     "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));"
                     "return true;")
                  .has_value());
  const MenuRecorder menus(app::testing::web_view_of(*window_));
  const auto has = [](const MenuRecorder::Actions& actions, WebKitContextMenuAction action) {
    return std::find(actions.begin(), actions.end(), action) != actions.end();
  };
  // Away from any field the view's menu would offer going back and forth and reloading.
  click(view, 600, 500, GDK_BUTTON_SECONDARY);
  ASSERT_TRUE(run_until([&] { return menus.count() == 1; }));
  EXPECT_TRUE(has(menus.last_built(), WEBKIT_CONTEXT_MENU_ACTION_RELOAD));
  EXPECT_TRUE(menus.last_shown().empty()) << "no menu away from a field";

  click(view, 100, 20, GDK_BUTTON_SECONDARY);
  ASSERT_TRUE(run_until([&] { return menus.count() == 2; }));
  const auto shown = menus.last_shown();
  EXPECT_TRUE(has(shown, WEBKIT_CONTEXT_MENU_ACTION_PASTE));
  EXPECT_TRUE(has(shown, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL));
  for (const WebKitContextMenuAction action : shown) {
    EXPECT_TRUE(action == WEBKIT_CONTEXT_MENU_ACTION_CUT ||
                action == WEBKIT_CONTEXT_MENU_ACTION_COPY ||
                action == WEBKIT_CONTEXT_MENU_ACTION_PASTE ||
                action == WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT ||
                action == WEBKIT_CONTEXT_MENU_ACTION_DELETE ||
                action == WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL)
        << "action " << action;
  }
  EXPECT_EQ(invoke("echo", R"({"still": true})"), R"(value:{"still":true})");
}

TEST_F(PageWindowTest, APasswordTravelsOnTheReplyNotInTheArguments) {
  load_index();
  struct Case {
    const char* password;  // script text of the value the page sends
    json args;             // what the handler finds in the arguments' text
    json secret;           // the password it takes from the reply: none (null) or its UTF-8
  };
  const Case cases[] = {
      {"'plain-text-1'", {{"other", 1}}, "plain-text-1"},
      {"''", {{"other", 1}}, ""},
      {"'пароль \\\\ \"кавычки\"'", {{"other", 1}}, "пароль \\ \"кавычки\""},
      {"'\\u{1F600}x'", {{"other", 1}}, "\U0001F600x"},
      // A surrogate without its partner, as the engine's own conversion gives it.
      {"'a\\ud800b'", {{"other", 1}}, "a\uFFFDb"},
      {"'\\udc00'", {{"other", 1}}, "\uFFFD"},
      // Not a text: left in the arguments for the command to refuse by its key.
      {"5", {{"other", 1}, {"password", 5}}, nullptr},
      {"null", {{"other", 1}, {"password", nullptr}}, nullptr},
      // The numbers of bytes, as the shell's script sends a text: a text when they are UTF-8,
      // and refused (null) as anything else.
      {"[0xd0, 0xb0, 0x31]", {{"other", 1}}, "а1"},
      {"[]", {{"other", 1}}, ""},
      {"[0x61, 0xff]", {{"other", 1}, {"password", nullptr}}, nullptr},
      {"[0x61, 256]", {{"other", 1}, {"password", nullptr}}, nullptr},
      {"[0x61, 1.5]", {{"other", 1}, {"password", nullptr}}, nullptr},
      {"[0x61, '2']", {{"other", 1}, {"password", nullptr}}, nullptr},
      {"[0x61, -1]", {{"other", 1}, {"password", nullptr}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const std::string got =
        invoke("secret", std::string("{other: 1, password: ") + c.password + "}");
    ASSERT_TRUE(got.starts_with("value:")) << got;
    const json reply = json::parse(got.substr(6));
    EXPECT_EQ(reply["args"], c.args);
    EXPECT_EQ(reply.contains("password") ? reply["password"] : json(), c.secret);
  }
  EXPECT_EQ(invoke("secret", "{}"), R"(value:{"args":{}})");
}

TEST_F(PageWindowTest, OnlyTheWindowMainHasAChannel) {
  WindowEntry other = context_.windows.front();
  other.label = "other";
  auto second = open(other);
  ASSERT_NE(second, nullptr);
  second->load();
  ASSERT_TRUE(
      run_until([&] { return !webkit_web_view_is_loading(app::testing::web_view_of(*second)); }));
  EXPECT_EQ(invoke(app::testing::web_view_of(*second), "echo"),
            "refused:the page's channel takes messages only from the window \"main\"");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PageWindowTest, OnlyThreeShellCommandsAndWellFormedMessages) {
  load_index();
  const std::size_t before = calls_.size();
  EXPECT_EQ(invoke("shell:set_title", R"({"title": "x"})"),
            "refused:the page may not call the shell command set_title");
  EXPECT_EQ(invoke("shell:open", R"({"path": "/etc/passwd"})"),
            "refused:the page may not call the shell command open");
  EXPECT_EQ(invoke("shell:start_dragging"), "value:null");
  EXPECT_EQ(invoke("shell:listen", "{}"),
            "refused:a message names a command and gives an object of arguments");
  EXPECT_EQ(invoke("shell:listen", R"({"event": "more"})"), "value:null");
  EXPECT_TRUE(window_->listens("more"));
  EXPECT_EQ(invoke("shell:unlisten", R"({"event": "more"})"), "value:null");
  EXPECT_FALSE(window_->listens("more"));
  EXPECT_EQ(invoke("echo", "[1, 2]"),
            "refused:a message names a command and gives an object of arguments");
  EXPECT_EQ(invoke("echo", "null"),
            "refused:a message names a command and gives an object of arguments");
  EXPECT_EQ(calls_.size(), before) << "no refused message reached the program";

  // The listener's own removal tells the shell once the last listener is gone.
  const auto removed =
      run_js("const stop = await shell.listen('twice', () => {}); await stop(); return true;");
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_FALSE(window_->listens("twice"));
  EXPECT_TRUE(window_->listens("probe"));
}

TEST_F(PageWindowTest, RepliesThatCannotBeGivenRefuse) {
  load_index();
  EXPECT_EQ(invoke("bad_reply"), "refused:the command's reply is not JSON");
  EXPECT_EQ(invoke("no_reply"), "refused:the command gave no reply");
  window_->set_command_handler(nullptr);
  EXPECT_EQ(invoke("view"), "refused:no command handler is registered");
}

// Shows the window as the player would see it and keeps a picture of it under the build tree's
// test output (app/window.png).
TEST_F(PageWindowTest, TheWindowIsFramelessOfFixedSizeAndDrawsThePage) {
  GtkWindow* gtk_window = app::testing::gtk_window_of(*window_);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(gtk_window))) << "created hidden";
  EXPECT_FALSE(gtk_window_get_decorated(gtk_window));
  EXPECT_FALSE(gtk_window_get_resizable(gtk_window));
  load_index();
  gtk_widget_show(GTK_WIDGET(gtk_window));
  int width = 0, height = 0;
  ASSERT_TRUE(run_until([&] {
    gtk_window_get_size(gtk_window, &width, &height);
    return gtk_widget_get_mapped(GTK_WIDGET(gtk_window)) && width > 1;
  }));
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 800);
  GdkRGBA background;
  webkit_web_view_get_background_color(app::testing::web_view_of(*window_), &background);
  EXPECT_NEAR(background.red * 255, 11, 0.01);
  EXPECT_NEAR(background.green * 255, 13, 0.01);
  EXPECT_NEAR(background.blue * 255, 16, 0.01);

  // The page is drawn once a frame has been painted after the load.
  ASSERT_TRUE(
      run_js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
             " return true;")
          .has_value());
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      app::testing::web_view_of(*window_), WEBKIT_SNAPSHOT_REGION_VISIBLE,
      WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Shot*>(data);
        out->surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        out->done = true;
      },
      &shot);
  ASSERT_TRUE(run_until([&] { return shot.done; }));
  ASSERT_NE(shot.surface, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(shot.surface), 1280);
  const char* build = std::getenv("ORTEG_BUILD_DIR");
  if (build != nullptr) {
    const std::filesystem::path folder = std::filesystem::path(build) / "test-output" / "app";
    std::filesystem::create_directories(folder);
    EXPECT_EQ(cairo_surface_write_to_png(shot.surface, (folder / "window.png").c_str()),
              CAIRO_STATUS_SUCCESS);
  }
  cairo_surface_destroy(shot.surface);
}

}  // namespace
}  // namespace app
