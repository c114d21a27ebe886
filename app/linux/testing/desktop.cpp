// The test desktop; see desktop.h.
#include "app/linux/testing/desktop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <X11/extensions/shape.h>
#include <X11/extensions/shapeproto.h>

namespace app::testing {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;

// Three sanitized launchers started at once on two cores beside a build (about four runnable
// processes a core) showed their windows after 33–36 s; the bound only turns a hang into a
// failure.
constexpr auto kHangBound = std::chrono::seconds(120);
// A sanitized program's end (its leak check walks a heap that WebKit made large) took 3 s quiet;
// the bound only turns a program that never ends into a failure.
constexpr auto kEndBound = std::chrono::seconds(120);

// The first line a child writes on its output.
std::string first_line(platform::files::File& pipe) {
  std::string line;
  char c = 0;
  while (true) {
    const auto got = process::read(pipe, std::span(reinterpret_cast<std::uint8_t*>(&c), 1));
    if (!got || *got == 0 || c == '\n') return line;
    line += c;
  }
}

// Hands the data of the window's property `name` of `type` (at most `length` 32-bit units), its
// format and its count of items to `use`, and frees it after; false when there is none to read.
// Xlib hands 32-bit items over as longs.
template <class Use>
bool with_property(Display* x11, Window window, const char* name, Atom type, long length,
                   Use&& use) {
  Atom got = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x11, window, XInternAtom(x11, name, False), 0, length, False, type, &got,
                         &format, &count, &after, &data) != Success) {
    return false;
  }
  if (data != nullptr) {
    use(data, format, count);
    XFree(data);
  }
  return data != nullptr;
}

// Whether a window that carries the program's name is one of the program's windows: not the
// toolkit's group leader, which it never maps and which names itself as its own client leader,
// nor the short-lived windows it draws off the screen, which the window manager never sees
// (override-redirect). A window whose client leader is not set yet cannot be told apart (the
// toolkit names its leader before it marks it as one): it is not taken now, and asked again.
bool the_programs(Display* x11, Window window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(x11, window, &attributes) == 0 || attributes.override_redirect) {
    return false;
  }
  bool led_by_another = false;
  with_property(x11, window, "WM_CLIENT_LEADER", XA_WINDOW, 1,
                [&](const unsigned char* data, int format, unsigned long count) {
                  led_by_another = count == 1 && format == 32 &&
                                   *reinterpret_cast<const unsigned long*>(data) != window;
                });
  return led_by_another;
}

// The program's window: named "Ортег", and not one of the toolkit's own.
bool named(Display* x11, Window window) {
  bool match = false;
  with_property(x11, window, "_NET_WM_NAME", XInternAtom(x11, "UTF8_STRING", False), 64,
                [&](const unsigned char* data, int, unsigned long count) {
                  match = std::string(reinterpret_cast<const char*>(data), count) == "Ортег";
                });
  return match && the_programs(x11, window);
}

std::optional<Window> find(Display* x11, Window from) {
  if (named(x11, from)) return from;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(x11, from, &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) found = find(x11, children[i]);
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kHangBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<process::Variable> passed_on() {
  std::vector<process::Variable> env = {{"PATH", "/usr/bin:/bin"}};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back({name, value});
  }
  return env;
}

std::string drain(platform::files::File& pipe) {
  std::string text;
  std::uint8_t buffer[4096];
  while (true) {
    const auto got = process::read(pipe, buffer);
    if (!got || *got == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), *got);
  }
}

int ended(process::Child& child) {
  const auto end = std::chrono::steady_clock::now() + kEndBound;
  while (true) {
    const auto exit = child.try_wait();
    if (!exit) return -1;
    if (*exit) return (*exit)->kind == process::Exit::Kind::Code ? (*exit)->value : -1;
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "process " << child.id() << " did not end";
      (void)child.kill(process::Stop::Forced);
      (void)child.wait();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Helper::~Helper() {
  if (child.id() != 0) {
    (void)child.kill(process::Stop::Polite);
    (void)child.wait();
  }
}

Desktop::Desktop(const std::string& screen, bool window_manager) {
  fs::create_directories(dir_ / "run");
  ::chmod((dir_ / "run").c_str(), 0700);
  // The programs' toolkit settings ask for reduced motion, as a player's desktop may (see
  // set_motion in window_driver.h): no test of this desktop looks at the world's motion.
  fs::create_directories(dir_ / "config" / "gtk-3.0");
  std::ofstream(dir_ / "config" / "gtk-3.0" / "settings.ini")
      << "[Settings]\ngtk-enable-animations=false\n";
  // Reached only through its abstract socket (-nolisten unix), which belongs to the network
  // namespace the test runs in (scripts/own-network): the socket files in /tmp/.X11-unix are
  // every namespace's, and a server blind to the displays of the others would pick the number of
  // one of theirs and replace its file.
  process::Command x{
      .program = "/usr/bin/Xvfb",
      .args = {"-displayfd", "1", "-nolisten", "tcp", "-nolisten", "unix", "-screen", "0",
               screen + "x24"},
      .env = passed_on(),
      .output = process::Sink::pipe()};
  if (auto started = process::system().spawn(x)) x_.child = std::move(*started);
  const std::string number = first_line(x_.child.output());
  if (number.empty()) return;
  display_ = ":" + number;
  process::Command bus{.program = "/usr/bin/dbus-daemon",
                       .args = {"--session", "--nofork", "--print-address=1"},
                       .env = passed_on(),
                       .output = process::Sink::pipe()};
  if (auto started = process::system().spawn(bus)) bus_.child = std::move(*started);
  address_ = first_line(bus_.child.output());
  // Windows come and go while the test looks: a request on one that is gone fails alone
  // instead of ending the test with Xlib's default handler.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  x11_ = XOpenDisplay(display_.c_str());
  if (window_manager && x11_ != nullptr) {
    process::Command wm{.program = "/usr/bin/openbox", .args = {}, .env = environment()};
    if (auto started = process::system().spawn(wm)) wm_.child = std::move(*started);
    // A window manager takes over the display when it owns the screen's selection; windows
    // mapped before that are not managed the same way.
    const Atom selection = XInternAtom(x11_, "WM_S0", False);
    managed_ =
        wm_.child.id() != 0 && eventually([&] { return XGetSelectionOwner(x11_, selection) != 0; });
  }
}

Desktop::~Desktop() {
  if (x11_ != nullptr) XCloseDisplay(x11_);
}

bool Desktop::ready() const { return x11_ != nullptr && !address_.empty() && managed_; }

std::vector<process::Variable> Desktop::environment(std::string_view data_root) const {
  auto env = passed_on();
  env.push_back({"DISPLAY", display_});
  env.push_back({"DBUS_SESSION_BUS_ADDRESS", address_});
  env.push_back({"HOME", dir_.path().string()});
  env.push_back({"XDG_CONFIG_HOME", (dir_ / "config").string()});
  env.push_back({"XDG_RUNTIME_DIR", (dir_ / "run").string()});
  env.push_back({"NO_AT_BRIDGE", "1"});
  env.push_back(
      {"LOCALAPPDATA", data_root.empty() ? (dir_ / "data").string() : std::string(data_root)});
  return env;
}

namespace {

fs::path error_file(const core::testing::TempDir& dir, int index) {
  return dir / ("program-" + std::to_string(index) + ".err");
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

process::Child Desktop::start(std::string_view data_root) {
  const fs::path path = error_file(dir_, started_++);
  platform::files::File file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  EXPECT_TRUE(file.is_open()) << path;
  process::Command command{.program = ORTEG_PROGRAM,
                           .args = {},
                           .env = environment(data_root),
                           .error = process::Sink::to(file)};
  auto child = process::system().spawn(command);
  EXPECT_TRUE(child) << child.error().text;
  return child ? std::move(*child) : process::Child{};
}

std::string Desktop::errors() const {
  std::string text;
  for (int i = 0; i < started_; ++i) {
    text += "--- program " + std::to_string(i) + " ---\n" + read_all(error_file(dir_, i));
  }
  return text;
}

Ran Desktop::run(std::string_view data_root) {
  const int index = started_;
  auto child = start(data_root);
  Ran ran;
  ran.code = ended(child);
  ran.err = read_all(error_file(dir_, index));
  return ran;
}

std::optional<XWindow> Desktop::window() const { return find(x11_, DefaultRootWindow(x11_)); }

bool Desktop::viewable(XWindow window) const {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(x11_, window, &attributes) == 0) return false;
  return attributes.map_state == IsViewable;
}

bool Desktop::on_screen(XWindow window) const {
  if (!viewable(window)) return false;
  int count = 0, ordering = 0;
  XRectangle* shape = XShapeGetRectangles(x11_, window, ShapeBounding, &count, &ordering);
  if (shape != nullptr) XFree(shape);
  return count > 0;
}

std::optional<std::array<int, 4>> Desktop::geometry(XWindow window) const {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(x11_, window, &attributes) == 0) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(x11_, window, DefaultRootWindow(x11_), 0, 0, &x, &y, &child);
  return std::array<int, 4>{x, y, attributes.width, attributes.height};
}

std::vector<Desktop::IconPicture> Desktop::icon(XWindow window) const {
  std::vector<IconPicture> pictures;
  // The whole property, however long (the length is counted in 32-bit units).
  with_property(x11_, window, "_NET_WM_ICON", XA_CARDINAL, 1L << 24,
                [&](const unsigned char* data, int format, unsigned long count) {
                  if (format != 32) return;
                  const auto* items = reinterpret_cast<const unsigned long*>(data);
                  std::size_t at = 0;
                  while (at + 2 <= count) {
                    IconPicture picture{.width = static_cast<int>(items[at]),
                                        .height = static_cast<int>(items[at + 1]),
                                        .argb = {}};
                    at += 2;
                    const std::size_t pixels =
                        static_cast<std::size_t>(picture.width) * picture.height;
                    if (picture.width <= 0 || picture.height <= 0 || at + pixels > count) break;
                    for (std::size_t i = 0; i < pixels; ++i) {
                      picture.argb.push_back(static_cast<std::uint32_t>(items[at + i]));
                    }
                    at += pixels;
                    pictures.push_back(std::move(picture));
                  }
                });
  return pictures;
}

void Desktop::minimize(XWindow window) const {
  XIconifyWindow(x11_, window, DefaultScreen(x11_));
  XFlush(x11_);
}

void Desktop::activate(XWindow window) const {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x11_, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // asked by a pager or task bar, which a window manager obeys
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x11_, DefaultRootWindow(x11_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(x11_);
}

void Desktop::close(XWindow window) const {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x11_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x11_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x11_, window, False, NoEventMask, &event);
  XFlush(x11_);
}

// --- the requests of the windows -----------------------------------------------------------

struct WindowRequests::State {
  Atom activate = 0;
  int shape = 0;  // the SHAPE extension's major opcode
  mutable std::mutex mutex;
  std::vector<Request> taken;
};

namespace {

std::uint32_t card32(const unsigned char* at) {
  std::uint32_t value = 0;
  std::memcpy(&value, at, sizeof value);  // the recorded requests are in this machine's order
  return value;
}

// A request as the server took it: xSendEventReq with a ClientMessage event, or xShapeMaskReq.
void recorded(XPointer closure, XRecordInterceptData* data) {
  auto* state = reinterpret_cast<WindowRequests::State*>(closure);
  const unsigned char* bytes = data->data;
  const std::size_t length = std::size_t{data->data_len} * 4;
  if (data->category == XRecordFromClient && bytes != nullptr) {
    std::optional<WindowRequests::Request> request;
    if (bytes[0] == X_SendEvent && length >= sz_xSendEventReq &&
        (bytes[12] & 0x7f) == ClientMessage && card32(bytes + 20) == state->activate) {
      request = WindowRequests::Request{WindowRequests::Kind::kActivate, card32(bytes + 16)};
    } else if (bytes[0] == state->shape && length >= sz_xShapeMaskReq && bytes[1] == X_ShapeMask &&
               bytes[5] == ShapeBounding && card32(bytes + 16) == None) {
      request = WindowRequests::Request{WindowRequests::Kind::kLift, card32(bytes + 8)};
    }
    if (request) {
      std::lock_guard guard(state->mutex);
      state->taken.push_back(*request);
    }
  }
  XRecordFreeData(data);
}

}  // namespace

WindowRequests::WindowRequests(const std::string& display)
    : control_(XOpenDisplay(display.c_str())),
      data_(XOpenDisplay(display.c_str())),
      state_(std::make_unique<State>()) {
  int major = 0, minor = 0, event = 0, error = 0;
  if (control_ == nullptr || data_ == nullptr ||
      XRecordQueryVersion(control_, &major, &minor) == 0 ||
      XQueryExtension(control_, "SHAPE", &state_->shape, &event, &error) == 0) {
    return;
  }
  state_->activate = XInternAtom(control_, "_NET_ACTIVE_WINDOW", False);
  XRecordRange* range = XRecordAllocRange();
  if (range == nullptr) return;
  range->core_requests.first = X_SendEvent;
  range->core_requests.last = X_SendEvent;
  range->ext_requests.ext_major.first = static_cast<unsigned char>(state_->shape);
  range->ext_requests.ext_major.last = static_cast<unsigned char>(state_->shape);
  range->ext_requests.ext_minor.first = X_ShapeMask;
  range->ext_requests.ext_minor.last = X_ShapeMask;
  XRecordClientSpec clients = XRecordAllClients;
  context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
  XFree(range);
  // The context is the server's once the control connection has been heard.
  XSync(control_, False);
  if (context_ == 0) return;
  thread_ = std::thread([this] {
    XRecordEnableContext(data_, context_, recorded, reinterpret_cast<XPointer>(state_.get()));
  });
  // Recording from here on: the context is enabled once the server names it so.
  eventually([this] {
    XRecordState* now = nullptr;
    const bool enabled =
        XRecordGetContext(control_, context_, &now) != 0 && now != nullptr && now->enabled;
    if (now != nullptr) XRecordFreeState(now);
    return enabled;
  });
}

WindowRequests::~WindowRequests() {
  if (context_ != 0) {
    XRecordDisableContext(control_, context_);
    XSync(control_, False);
  }
  if (thread_.joinable()) thread_.join();
  if (context_ != 0) XRecordFreeContext(control_, context_);
  if (data_ != nullptr) XCloseDisplay(data_);
  if (control_ != nullptr) XCloseDisplay(control_);
}

std::vector<WindowRequests::Request> WindowRequests::taken() const {
  std::lock_guard guard(state_->mutex);
  return state_->taken;
}

}  // namespace app::testing
