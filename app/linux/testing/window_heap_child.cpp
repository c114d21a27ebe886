// The launcher's side of the window's heap-scan test (app/window_heap_test.cpp): the program's
// own setup (the front, the real keyring, the window and the page, the program's command
// handler) against the stand-in network the parent started, driven from the real page through
// `window.shell` as the page's forms drive it. After each account flow the program scans its own
// writable memory for every password it has handled so far, whole and by its last 12 bytes (a
// freed block's first bytes are overwritten by the allocator, so a whole-secret scan misses many
// left-over copies), and writes what it found to a file.
//
// A program of its own, linked with the launcher's libraries alone: the test program also loads
// the stand-in servers' HTTP library, and the stand-in must live in another process anyway, since
// it knows the secrets.
//
// Usage: window_heap_child CATALOG_URL USER RESULT_FILE, with the secrets on the input, one a
// line: MASKED_PASSWORD, INVITE, RESET_CODE, then three MASKED_NEW_PASSWORDs or more. They never
// stand on the command line, which every user of the machine reads; what is read of them is
// wiped once the flows are done. Passwords come masked (platform/testing/memory_scan.h) and reach
// the page as the hexadecimal digits of their masked bytes; the page unmasks them itself, so no
// plain copy passes through this process but the ones the program makes. The result file gets
// one line per flow, "FLOW clean" or "FLOW secret N at ADDRESS in MAPPING" per copy found, or
// what went wrong.
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.h"
#include "app/linux/testing/window_driver.h"
#include "app/main.h"
#include "app/page_window.h"
#include "app/setup.h"
#include "app/shell.h"
#include "core/brand_text.h"
#include "platform/secret.h"
#include "platform/testing/memory_scan.h"
#include "platform/thread.h"

// Under AddressSanitizer: tells on the error output which block holds an address, with the
// stacks that allocated and freed it; how a copy found here is traced to its owner.
extern "C" void __asan_describe_address(void* address) __attribute__((weak));

namespace {

constexpr std::string_view kDevCatalog = "http://127.0.0.1:18710/catalog.signed.json";
constexpr std::size_t kTail = 12;
constexpr auto kFlowBound = std::chrono::seconds(180);

// Helpers every flow's script starts with: the view, a wait for a view that passes a test, and
// the unmasking of a password given as the hexadecimal digits of its masked bytes.
constexpr std::string_view kPrelude = R"js(
const unmask = (hex) => String.fromCharCode(
    ...hex.match(/../g).map((h) => parseInt(h, 16) ^ 0xa5));
const view = () => shell.invoke('view');
const pause = (ms) => new Promise((done) => setTimeout(done, ms));
const until = async (test, what, act) => {
  for (let i = 0; i < 600; ++i) {  // gives up before the flow's bound, telling what it waited for
    const v = await view();
    if (test(v)) return v;
    if (act) await act(v);
    await pause(100);
  }
  throw new Error('no ' + what + ': ' + JSON.stringify(await view()));
};
)js";

std::string hex_of(std::string_view masked) {
  std::string out;
  for (const char c : masked) {
    const auto b = static_cast<unsigned char>(c);
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 0xf];
  }
  return out;
}

std::string js_text(std::string_view text) { return nlohmann::json(text).dump(); }

struct Driver {
  WebKitWebView* view;
  std::ofstream& result;
  std::vector<std::string> needles;  // masked: each password whole and its tail

  void handled(std::string_view masked) {
    needles.emplace_back(masked);
    if (masked.size() > kTail) needles.emplace_back(masked.substr(masked.size() - kTail));
  }

  bool run(std::string_view flow, const std::string& body) {
    const auto got =
        app::testing::run_js(view, std::string(kPrelude) + body + "\nreturn true;", kFlowBound);
    if (!got) {
      result << flow << " failed: " << got.error() << "\n";
      return false;
    }
    return true;
  }

  // Scans after `flow`; true when clean.
  bool scan(std::string_view flow) {
    // Let what the flow started settle: the front's workers end and the page draws.
    app::testing::run_until([] { return false; }, std::chrono::milliseconds(500));
    const auto found = platform::testing::scan_own_memory(needles);
    if (!found.ok || found.scanned == 0) {
      result << flow << " scan failed\n";
      return false;
    }
    if (found.sightings.empty()) {
      result << flow << " clean\n";
    }
    for (const auto& seen : found.sightings) {
      result << flow << " secret " << seen.needle << " at 0x" << std::hex << seen.address
             << std::dec << " in " << seen.mapping;
      if (__asan_describe_address != nullptr) {
        std::fprintf(stderr, "%.*s: secret %zu\n", static_cast<int>(flow.size()), flow.data(),
                     seen.needle);
        __asan_describe_address(reinterpret_cast<void*>(seen.address));
      }
    }
    result.flush();
    return true;
  }
};

// The input to its end, read without a buffer of the library's own (which nobody wipes).
std::string read_input() {
  std::string all;
  all.reserve(4096);  // the secrets fit: no smaller block is left behind unwiped as it grows
  char chunk[256];
  while (true) {
    const ssize_t got = ::read(0, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    all.append(chunk, static_cast<std::size_t>(got));
  }
  platform::wipe(chunk, sizeof chunk);
  return all;
}

// Texts that hold a secret, wiped when they go. A deque keeps each text where it is while more
// are kept.
class Wiped {
 public:
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() {
    for (std::string& text : texts_) platform::wipe(text.data(), text.capacity());
  }
  const std::string& keep(std::string text) { return texts_.emplace_back(std::move(text)); }

 private:
  std::deque<std::string> texts_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string catalog = argv[1];
  const std::string user = argv[2];
  std::ofstream result(argv[3]);
  Wiped wiped;
  const std::string& input = wiped.keep(read_input());
  std::vector<const std::string*> secrets;
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t end = std::min(input.find('\n', at), input.size());
    secrets.push_back(&wiped.keep(input.substr(at, end - at)));
    at = end + 1;
  }
  if (secrets.size() < 6) {
    result << "the input holds " << secrets.size() << " secrets, not 6 or more\n";
    return 2;
  }
  const std::string& masked_password = *secrets[0];
  const std::string& invite = *secrets[1];
  const std::string& reset_code = *secrets[2];
  const auto masked_new = [&secrets](std::size_t i) -> const std::string& {
    return *secrets[3 + i];
  };

  app::Context context;
  if (!platform::thread::run_with_stack(app::main::kContextStack,
                                        [&] { context = app::main::generated_context(); })) {
    result << "no context\n";
    return 1;
  }
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    result << "no display\n";
    return 1;
  }
  // The flows look at memory, not at the world behind the forms.
  app::testing::set_motion(app::testing::Motion::kReduced);
  // The development brand, its catalog at the stand-in this run started.
  std::string brand(core::brand_text::embedded());
  const std::size_t at = brand.find(kDevCatalog);
  if (at == std::string::npos) {
    result << "the development brand names no catalog to replace\n";
    return 1;
  }
  brand.replace(at, kDevCatalog.size(), catalog);
  app::main::SetupFacts facts = app::main::system_facts(context);
  facts.brand_text = brand;

  const app::Application app;
  const auto set_up = app::main::setup(app, context, facts, app::main::program_registrations());
  if (!set_up) {
    result << "setup failed: " << set_up.error().text << "\n";
    return 1;
  }
  if (!app::testing::run_until(
          [&] { return app.main_window() != nullptr && app.main_window()->listens("view"); },
          kFlowBound)) {
    result << "the page did not start\n";
    return 1;
  }
  Driver driver{app::testing::web_view_of(*app.main_window()), result, {}};
  const std::string& password = wiped.keep(js_text(hex_of(masked_password)));
  const std::string& changed = wiped.keep(js_text(hex_of(masked_new(0))));
  const std::string& registered = wiped.keep(js_text(hex_of(masked_new(1))));
  const std::string& reset = wiped.keep(js_text(hex_of(masked_new(2))));

  bool ok = true;
  // Sign-in, again while the front has no account address yet (it is refused then).
  driver.handled(masked_password);
  ok = ok && driver.run("sign-in",
                        "await until((v) => v.screen === 'main', 'sign-in', async (v) => {"
                        "  if (v.screen === 'login' && !v.form.busy)"
                        "    await shell.invoke('login', {username: " +
                            js_text(user) + ", password: unmask(" + password +
                            ")});"
                            "});");
  ok = ok && driver.scan("sign-in");

  ok = ok && driver.run("telegram-link",
                        "await shell.invoke('account_act', {act: 'link'});"
                        "await until((v) => v.dialog && v.dialog.kind === 'link', 'link dialog');"
                        "await shell.invoke('link_telegram', {password: unmask(" +
                            password +
                            ")});"
                            "await until((v) => v.dialog && !v.dialog.busy, 'link answer');"
                            "await shell.invoke('account_act', {act: 'close'});"
                            "await until((v) => !v.dialog, 'dialog closed');");
  ok = ok && driver.scan("telegram-link");

  // The stand-in's account has no Telegram link (no bot confirms one in this run), so the front
  // opens the link dialog in place of the password dialog and takes no change from it: the new
  // password crosses the window and the command's reading, and goes no further.
  driver.handled(masked_new(0));
  ok = ok && driver.run("password-change",
                        "await shell.invoke('account_act', {act: 'password'});"
                        "await until((v) => v.dialog && !v.dialog.busy, 'account dialog');"
                        "await shell.invoke('change_password', {code: '000000', password: "
                        "unmask(" +
                            changed +
                            ")});"
                            "await until((v) => v.dialog && !v.dialog.busy, 'change answer');"
                            "await shell.invoke('account_act', {act: 'close'});"
                            "await until((v) => !v.dialog, 'dialog closed');");
  ok = ok && driver.scan("password-change");

  ok = ok && driver.run("sign-out",
                        "await shell.invoke('logout', {});"
                        "await until((v) => v.screen === 'login', 'sign-out');");
  ok = ok && driver.scan("sign-out");

  driver.handled(masked_new(1));
  ok = ok &&
       driver.run("registration",
                  "await until((v) => v.screen === 'main', 'registration', async (v) => {"
                  "  if (v.screen === 'login' && !v.form.busy)"
                  "    await shell.invoke('register', {invite: " +
                      js_text(invite) + ", username: 'heapscan', password: unmask(" + registered +
                      "), acceptTerms: true, acceptConsent: true});"
                      "});"
                      "await shell.invoke('logout', {});"
                      "await until((v) => v.screen === 'login', 'sign-out');");
  ok = ok && driver.scan("registration");

  driver.handled(masked_new(2));
  ok = ok &&
       driver.run("reset", "await shell.invoke('reset', {username: " + js_text(user) +
                               ", code: " + js_text(reset_code) + ", password: unmask(" + reset +
                               ")});"
                               "await until((v) => !v.form.busy, 'reset answer');");
  ok = ok && driver.scan("reset");

  app.set_main_window(nullptr);
  app.set_dialogs(nullptr);
  app.set_front(nullptr);
  return ok ? 0 : 1;
}
