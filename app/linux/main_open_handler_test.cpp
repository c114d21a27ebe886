// Opening on this system's desktop: the hand-over runs in a real process
// (testing/open_probe.cpp) whose XDG folders name a recording handler (testing/open_recorder.cpp)
// as the default of https, folders and files, and, under dbus-run-session, with this test owning
// org.freedesktop.FileManager1 on the private bus.
#include "app/main_open.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "desktop/linux/file_uri.h"
#include "platform/process.h"
#include "platform/testing/bounded_read.h"

namespace app::main {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;
namespace process = platform::process;

// The text is compared with the whole error output, so the closing newline belongs to it, and "{}"
// marks the place that refused_line fills.
constexpr std::string_view kRefused =
    "Ортег: {} не открыт: only https addresses and absolute paths are opened\n";
constexpr auto kHangBound = std::chrono::seconds(20);
// Two minutes for each of the probe's two streams, which are drained one after the other, so a
// hung child can hold a test for up to four.
constexpr std::chrono::milliseconds kHandlerBound{120'000};

// For "-version" this gives "Ортег: -version не открыт: ..." and the rest of kRefused. The
// template must hold "{}": without it `find` gives npos and `replace` throws.
std::string refused_line(std::string_view target) {
  std::string line(kRefused);
  line.replace(line.find("{}"), 2, target);
  return line;
}

// This system hands a path to its handler as the path's file URI, which the opener makes itself.
TEST(FileUri, PathsBecomePercentEncodedFileUris) {
  // A `uri` of nullopt marks a path that must be refused.
  struct Case {
    std::string path;
    std::optional<std::string> uri;
  };
  // Encoding goes byte by byte over UTF-8: "л" is the bytes D0 BB and becomes %D0%BB, while the
  // slashes stay. A literal percent sign turns into %25, otherwise "100%#?" could not be told from
  // text that was already encoded.
  const std::vector<Case> cases = {
      {"/tmp/a b/лог.txt", "file:///tmp/a%20b/%D0%BB%D0%BE%D0%B3.txt"},
      {"/tmp/a b/report.zip", "file:///tmp/a%20b/report.zip"},
      {"/tmp/100%#?.txt", "file:///tmp/100%25%23%3F.txt"},
      {"relative/path", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto uri = desktop::opener::file_uri(c.path);
    if (c.uri) {
      ASSERT_TRUE(uri) << uri.error().text;
      EXPECT_EQ(*uri, *c.uri);
    } else {
      ASSERT_FALSE(uri);
      EXPECT_EQ(uri.error().text, "the path is not absolute");
    }
  }
}

// org.freedesktop.FileManager1 on the session bus, answering ShowItems on a thread of its own
// and keeping the addresses it was asked to show.
class FileManagerService {
 public:
  // Blocks until run() has settled the state, so a test can ask owned() right after construction.
  // The thread starts in the body, when all members are already built, and settles under the mutex
  // after setting loop_, which makes that pointer visible to the thread that later destroys the
  // object.
  FileManagerService() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::kStarting; });
  }
  ~FileManagerService() {
    g_main_loop_quit(loop_);
    // The join lets run() give back the name and the object first: their callbacks carry `this`
    // and must not outlive the members.
    thread_.join();
  }
  FileManagerService(const FileManagerService&) = delete;
  FileManagerService& operator=(const FileManagerService&) = delete;

  [[nodiscard]] bool owned() const {
    std::lock_guard lock(mutex_);
    return state_ == State::kOwned;
  }

  // The addresses of the first call, once one came (bounded).
  std::optional<std::vector<std::string>> first_call() {
    // The predicate is checked before sleeping, so a call that came earlier is returned at once.
    // The result is a copy, and nullopt means that no call arrived within kHangBound.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kHangBound, [this] { return !calls_.empty(); })) {
      return std::nullopt;
    }
    return calls_.front();
  }

 private:
  // kStarting lasts until the first settle(). kLost stands both for a bus that could not be
  // reached and for a name that was not obtained or was lost later.
  enum class State { kStarting, kOwned, kLost };

  // The argument types here must agree with the "(as&s)" that call() unpacks: an array of strings,
  // then one string.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
      "<arg type='s' name='StartupId' direction='in'/></method>"
      "</interface></node>";

  void settle(State state) {
    std::lock_guard lock(mutex_);
    state_ = state;
    changed_.notify_all();
  }

  // Runs on the service's thread, inside its main loop, and hands the addresses to the test's
  // thread through calls_ under the mutex.
  static void call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FileManagerService*>(data);
    if (std::string_view(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const char* startup = nullptr;
      // "as" allocates an iterator that has to be freed, while "&s" lends pointers into
      // `parameters`. That is why `startup` is not freed and each address is copied into a
      // std::string.
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      std::vector<std::string> got;
      const char* uri = nullptr;
      while (g_variant_iter_next(uris, "&s", &uri)) got.emplace_back(uri);
      g_variant_iter_free(uris);
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(got));
      self->changed_.notify_all();
    }
    // The reply goes out for either branch and carries no values. It follows the recording, so a
    // caller that has its answer can count on the call being in calls_.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void run() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers an object's calls and a name's callbacks to the context that was the thread's
    // default at registration. This push must therefore come before both registrations, or they
    // would wait on a context that this thread does not run.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // GLib hands out non-zero ids, so zero means there is nothing to give back at the end.
    guint object = 0, name = 0;
    if (bus == nullptr) {
      settle(State::kLost);
    } else {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      // The two null entries are the property getter and setter; kXml declares no properties.
      static const GDBusInterfaceVTable vtable = {call, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so whoever finds the name on the
      // bus also finds the object behind it.
      object =
          g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                            node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // The lambdas capture nothing because GLib takes plain function pointers; `this` reaches
      // them as the user data.
      name = g_bus_own_name_on_connection(
          bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const char*, gpointer data) {
            static_cast<FileManagerService*>(data)->settle(State::kOwned);
          },
          [](GDBusConnection*, const char*, gpointer data) {
            static_cast<FileManagerService*>(data)->settle(State::kLost);
          },
          this, nullptr);
    }
    g_main_loop_run(loop_);
    // Released in the reverse order of acquiring: the name, then the object, then the connection
    // both depend on.
    if (name != 0) g_bus_unown_name(name);
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (bus != nullptr) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Mutable so that the const owned() can lock it. It guards state_ and calls_, which both threads
  // use.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kStarting;
  std::vector<std::vector<std::string>> calls_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

struct Ran {
  // Stays -1 when the probe could not be started or did not end with an exit code, so a crash
  // cannot pass for a 0.
  int code = -1;
  std::string out, err;
};

class OpenTest : public ::testing::Test {
 protected:
  // Lists the recorder as a program for the four types without making it their default. "none"
  // stays empty and stands in for the system-wide folders, which keeps the machine's own
  // applications and defaults out of the result.
  void SetUp() override {
    fs::create_directories(dir_ / "data/applications");
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "none");
    write_file(dir_ / "data/applications/orteg-recorder.desktop",
               // X-GIO-NoFuse: the handler takes a file URI as it is rather than as a path.
               "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
               "X-GIO-NoFuse=true\nExec=" ORTEG_OPEN_RECORDER
               " %u\n"
               "MimeType=x-scheme-handler/https;inode/directory;application/octet-stream;"
               "text/plain;\n");
  }

  // Makes the recorder the default for the types SetUp listed. A test that needs a desktop without
  // a default leaves this call out.
  void handle_everything() {
    write_file(dir_ / "config/mimeapps.list",
               "[Default Applications]\n"
               "x-scheme-handler/https=orteg-recorder.desktop\n"
               "inode/directory=orteg-recorder.desktop\n"
               "application/octet-stream=orteg-recorder.desktop\n"
               "text/plain=orteg-recorder.desktop\n");
  }

  // The probe with `target`, `select` and `wait`, its folders the test's own.
  Ran probe(const std::string& target, bool select, std::string_view wait,
            const std::function<void()>& meanwhile = {}) {
    process::Command command;
    command.program = ORTEG_OPEN_PROBE;
    command.args = {target, select ? "1" : "0", std::string(wait)};
    command.env = {
        {"HOME", dir_.path().string()},
        {"PATH", "/usr/bin:/bin"},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_DATA_DIRS", (dir_ / "none").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_CONFIG_DIRS", (dir_ / "none").string()},
        {"ORTEG_OPEN_RECORD", record().string()},
    };
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) command.env.push_back({name, value});
    }
    // An address set by the test wins over the inherited one, which lets a test cut the probe off
    // from a bus that is really running.
    if (bus_) {
      command.env.push_back({"DBUS_SESSION_BUS_ADDRESS", *bus_});
    } else if (const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      command.env.push_back({"DBUS_SESSION_BUS_ADDRESS", value});
    }
    command.input = wait == "input" ? process::Input::Pipe : process::Input::Discard;
    command.output = process::Sink::pipe();
    command.error = process::Sink::pipe();
    auto child = process::system().spawn(command);
    if (!child) {
      ADD_FAILURE() << child.error().text;
      return {};
    }
    // Runs while the probe is alive and, with "input", while its input is still open; the close
    // comes after it returns.
    if (meanwhile) meanwhile();
    child->input().close();
    Ran ran;
    // The handler ends at once; a busy machine's minutes bound it, and a hung one is named.
    const auto out = platform::testing::drain_within(child->output(), kHandlerBound);
    const auto err = platform::testing::drain_within(child->error(), kHandlerBound);
    if (!out || !err) {
      // The forced stop also lets the wait below come to an end.
      ADD_FAILURE() << "the handler's output did not end within " << kHandlerBound.count() << " ms";
      (void)child->kill(process::Stop::Forced);
    }
    ran.out = out.value_or("");
    ran.err = err.value_or("");
    const auto exit = child->wait();
    if (exit && exit->kind == process::Exit::Kind::Code) ran.code = exit->value;
    return ran;
  }

  // The probe gets this path in ORTEG_OPEN_RECORD. Tests read a missing file as proof that the
  // handler did not run.
  fs::path record() const { return dir_ / "record"; }

  // The arguments the handler got.
  std::vector<std::string> recorded() const {
    // Each argument ends with a NUL: "ab\0c\0" gives "ab" from 0 to 2, then "c" from 3 to 4, and
    // the search from 5 finds nothing. Empty arguments are kept; a tail without its NUL is
    // dropped.
    const std::string text = read_file(record());
    std::vector<std::string> args;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\0', from)) != std::string::npos; from = end + 1) {
      args.push_back(text.substr(from, end - from));
    }
    return args;
  }

  // Uses the opener's own conversion, so comparisons with it show what was delivered, while the
  // encoding itself is pinned by the FileUri table. A refused path gives an empty string.
  static std::string uri_of(const fs::path& path) {
    auto uri = desktop::opener::file_uri(path);
    return uri ? *uri : std::string();
  }

  TempDir dir_;
  std::optional<std::string> bus_;  // the probe's session bus, when not the test's own
};

TEST_F(OpenTest, AddressReachesTheHandlerUnchangedAsOneArgument) {
  handle_everything();
  // Spaces, both kinds of quotes, a semicolon, `$(...)` and backticks would be split or expanded
  // by a shell. One recorded argument equal to this text shows that none of that happened.
  const std::string address =
      "https://orteg.example/путь к файлу?q=\"кавычки\" 'и'; $(touch pwned)&x=`id`;#ок";
  const Ran ran = probe(address, false, "record");
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "reaped\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(recorded(), std::vector<std::string>{address});
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(OpenTest, PathsReachTheHandlerAsTheirFileUri) {
  handle_everything();
  fs::create_directories(dir_ / "игра с пробелом");
  write_file(dir_ / "игра с пробелом/launcher.log", "log");
  // A folder and a text file, so both inode/directory and text/plain are looked up.
  for (const fs::path& path : {dir_ / "игра с пробелом", dir_ / "игра с пробелом/launcher.log"}) {
    SCOPED_TRACE(path.string());
    // Without this the second round could pass on the record left by the first. Removing a file
    // that is not there is no error.
    fs::remove(record());
    const Ran ran = probe(path.string(), false, "record");
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(recorded(), std::vector<std::string>{uri_of(path)});
  }
}

TEST_F(OpenTest, RefusedTextsStartNothing) {
  handle_everything();
  // Other schemes, a relative path and texts that look like options. The recorder is the default
  // here, so a missing record comes from the refusal and not from the lack of a handler.
  for (const std::string target : {"http://orteg.example/", "file:///etc/passwd",
                                   "javascript:alert(1)", "game/logs", "-version", "--help"}) {
    const Ran ran = probe(target, false, "none");
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.err, refused_line(target));
    EXPECT_EQ(ran.out, "unopened: only https addresses and absolute paths are opened\n");
    EXPECT_FALSE(fs::exists(record()));
  }
}

TEST_F(OpenTest, NoHandlerIsOneLineNamingTheAddress) {
  // handle_everything() is not called, so no default is set for https.
  const Ran ran = probe("https://orteg.example/rules/", false, "none");
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.err,
            "Ортег: https://orteg.example/rules/ не открыт: "
            "no application is set to open https addresses\n");
  EXPECT_EQ(ran.out, "unopened: no application is set to open https addresses\n");
}

// The desktop without a program for the file's type, or without a file manager and a program for
// folders: the one line on the error output, and the same system's text told to the caller (at
// once, or from the thread that asked the file manager).
TEST_F(OpenTest, AFileNobodyOpensIsToldToTheCaller) {
  struct Case {
    std::string_view name;
    bool select;
  };
  // No program at all (GIO would take any program that lists a type, default or not), and a
  // session bus nobody listens on: no file manager answers.
  fs::remove(dir_ / "data/applications/orteg-recorder.desktop");
  // Nothing creates this socket, so connecting to it fails.
  bus_ = "unix:path=" + (dir_ / "no-bus").string();
  const fs::path log = dir_ / "логи/launcher-001765600000.log";
  fs::create_directories(log.parent_path());
  write_file(log, "log");
  for (const Case c : {Case{"the log opened", false}, Case{"the file shown in its folder", true}}) {
    SCOPED_TRACE(c.name);
    const Ran ran = probe(log.string(), c.select, "told");
    EXPECT_EQ(ran.code, 0) << ran.err;
    const std::string prefix = "unopened: ";
    // Has to stop the test on a mismatch, since the subtraction below would wrap around on a
    // shorter output.
    ASSERT_TRUE(ran.out.starts_with(prefix) && ran.out.ends_with("\n")) << ran.out;
    // Cuts off the 10 characters of the prefix and the newline: "unopened: no app\n" has 17, which
    // leaves the 6 of "no app". The wording is the system's own, so the test asks for the same
    // text in both outputs instead of a fixed one.
    const std::string why = ran.out.substr(prefix.size(), ran.out.size() - prefix.size() - 1);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(ran.err, "Ортег: " + log.string() + " не открыт: " + why + "\n");
    EXPECT_FALSE(fs::exists(record()));
  }
}

TEST_F(OpenTest, SelectedFileGoesToTheFileManager) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no session bus: run under dbus-run-session";
  }
  handle_everything();
  const fs::path report = dir_ / "отчёт 1.zip";
  write_file(report, "zip");
  // Must own the name before the probe starts, or the probe could find no file manager and fall
  // back to the folder.
  FileManagerService service;
  ASSERT_TRUE(service.owned());
  std::optional<std::vector<std::string>> shown;
  // first_call() waits here while the probe is held by its open input.
  const Ran ran = probe(report.string(), true, "input", [&] { shown = service.first_call(); });
  EXPECT_EQ(ran.code, 0) << ran.err;
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, std::vector<std::string>{uri_of(report)});
  // The recorder was available as the default for folders, so its silence shows that the file
  // manager's answer was enough.
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(OpenTest, WithoutAFileManagerTheFolderOpens) {
  handle_everything();
  // A session bus nobody listens on: the shared test bus may have a file manager of another
  // test on it at this very moment.
  bus_ = "unix:path=" + (dir_ / "no-bus").string();
  const fs::path report = dir_ / "reports/report.zip";
  fs::create_directories(report.parent_path());
  write_file(report, "zip");
  const Ran ran = probe(report.string(), true, "record");
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "reaped\n");
  // The folder's address is expected, not the file's: without a file manager the selection is
  // given up and the parent is opened.
  EXPECT_EQ(recorded(), std::vector<std::string>{uri_of(report.parent_path())});
}

}  // namespace
}  // namespace app::main
