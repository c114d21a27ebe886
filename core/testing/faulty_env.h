// The fault-injecting environment: the real local disks, wrapped so that a test can fail the
// chosen write, rename or other operation (by its turn, by the name it works on, or both),
// report a full disk or an exhausted quota, change a file after it was written, and hold every
// lock request on a gate the test opens; a credential store (in memory, or the desktop's) whose
// answers a test can spoil; and a manual clock that never waits.
//
// Everything the wrapper does not change goes to the system unchanged, so a test that sets no
// fault sees the real behaviour. The environment and its parts may be used from any thread;
// faults should be set before the code under test runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace core::testing {

// A clock that moves only when the code under test pauses or the test advances it. Pauses are
// recorded and return at once.
class ManualClock final : public platform::clock::Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  std::chrono::system_clock::time_point wall() override;
  // Records the pause, runs the hook (the test's way to act "meanwhile"), then moves both
  // clocks on by the pause.
  void sleep(std::chrono::milliseconds pause) override;

  void advance(std::chrono::milliseconds by);
  void set_wall(std::chrono::system_clock::time_point when);
  // Runs on the pausing thread before each pause is counted; none by default.
  void on_sleep(std::function<void()> hook);
  [[nodiscard]] std::vector<std::chrono::milliseconds> pauses() const;
  void clear_pauses();

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'800'000'000)};
  std::vector<std::chrono::milliseconds> pauses_;
  std::function<void()> hook_;
};

// A gate that holds every thread arriving at it until the test opens it; it stays open then.
class Gate {
 public:
  // Counts the arrival and waits until the gate is open.
  void pass();
  void open();
  // Waits until `count` threads have arrived, or the gate is open.
  void wait_for_arrivals(int count);
  [[nodiscard]] int arrivals() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int arrivals_ = 0;
  bool open_ = false;
};

// A credential store in this process's memory.
class MemoryStore final : public platform::credentials::Store {
 public:
  std::expected<platform::Secret, platform::credentials::Error> read(
      std::string_view target) override;
  std::expected<void, platform::credentials::Error> write(
      std::string_view target, std::string_view user,
      std::span<const std::uint8_t> secret) override;
  std::expected<void, platform::credentials::Error> remove(std::string_view target) override;

  // The user name of the credential `target`; none when there is none.
  [[nodiscard]] std::optional<std::string> user_of(std::string_view target) const;

 private:
  struct Item {
    std::string user;
    platform::Secret secret;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Item, std::less<>> items_;
};

// A credential store that passes calls on to another one unless told to spoil them, and counts
// the calls.
class FaultyStore final : public platform::credentials::Store {
 public:
  explicit FaultyStore(platform::credentials::Store& inner) : inner_(inner) {}

  std::expected<platform::Secret, platform::credentials::Error> read(
      std::string_view target) override;
  std::expected<void, platform::credentials::Error> write(
      std::string_view target, std::string_view user,
      std::span<const std::uint8_t> secret) override;
  std::expected<void, platform::credentials::Error> remove(std::string_view target) override;

  std::atomic<bool> read_fails{false};       // every read fails ("read failed")
  std::atomic<bool> garbles_reads{false};    // a read gives the secret with "?" appended
  std::atomic<bool> refuses_writes{false};   // every write fails ("store refused")
  std::atomic<bool> refuses_removes{false};  // every removal fails ("store refused")
  std::atomic<bool> ignores_removes{false};  // a removal says it worked and keeps the item
  std::atomic<int> reads{0}, writes{0}, removes{0};

 private:
  platform::credentials::Store& inner_;
};

// The file operations a fault can be set on.
enum class Op : std::uint8_t {
  Create,  // making or opening a file for writing
  Write,   // also cutting a file to a length
  Sync,
  Close,
  Rename,  // matched by the new name
  Remove,
  MakeDir,
  Read,  // opening a file for reading, and reading it
  Lock,
};

// Which of the matching calls fail: from the `nth` (counted from 1), `count` of them.
struct Turns {
  int nth = 1;
  int count = 1;
  [[nodiscard]] static Turns always() { return {1, -1}; }
};

// The files of the local disks with the faults a test sets.
class FaultyFiles final : public platform::files::FileSystem {
 public:
  explicit FaultyFiles(platform::files::FileSystem& inner) : inner_(inner) {}

  // The calls of `op` on a name that contains `name` (any name when empty) fail with `error`
  // on the chosen turns.
  void fail(Op op, std::string_view name, platform::files::IoError error, Turns turns = {});
  // Every write, and every file made for writing, fails with `error` (a full disk: ENOSPC; an
  // exhausted quota: EDQUOT), and the free space is `free` bytes.
  void fill_disk(platform::files::IoError error, std::uint64_t free = 0);
  // When a file whose name contains `name` has been written and closed (on the chosen turns),
  // its content is replaced by `content`, as another program would. An atomic write's temporary
  // file carries the target's name, so the change reaches the target.
  void change_after_write(std::string_view name, std::string content, Turns turns = {});
  // Listings of a folder leave out the names that contain `name`, as a listing taken just before
  // another program made them would.
  void hide_from_lists(std::string_view name);
  // Every lock request waits at `gate` before it goes to the system.
  void hold_locks(Gate& gate);
  // How many calls of `op` were made, faults included.
  [[nodiscard]] int calls(Op op) const;

  std::expected<platform::files::Dir, platform::files::IoError> open_dir(
      const std::filesystem::path& path) override;
  std::expected<platform::files::Dir, platform::files::IoError> open_dir_at(
      const platform::files::Dir& dir, const std::string& name) override;
  std::expected<platform::files::File, platform::files::IoError> open_read(
      const std::filesystem::path& path) override;
  std::expected<platform::files::File, platform::files::IoError> open_regular(
      const std::filesystem::path& path) override;
  std::expected<platform::files::File, platform::files::IoError> open_regular_at(
      const platform::files::Dir& dir, const std::string& name) override;
  std::expected<platform::files::File, platform::files::IoError> create_at(
      const platform::files::Dir& dir, const std::string& name,
      platform::files::Create existing) override;
  std::expected<platform::files::Status, platform::files::IoError> status(
      const std::filesystem::path& path, platform::files::Links links) override;
  std::expected<platform::files::Status, platform::files::IoError> status_at(
      const platform::files::Dir& dir, const std::string& name) override;
  std::expected<platform::files::Status, platform::files::IoError> status_of(
      const platform::files::Handle& handle) override;
  std::expected<std::vector<std::string>, platform::files::IoError> list(
      const platform::files::Dir& dir) override;
  std::expected<void, platform::files::IoError> make_dir_at(const platform::files::Dir& dir,
                                                            const std::string& name) override;
  std::expected<void, platform::files::IoError> make_dirs(
      const std::filesystem::path& path) override;
  std::expected<void, platform::files::IoError> remove_at(
      const platform::files::Dir& dir, const std::string& name,
      platform::files::Status::Type type) override;
  std::expected<void, platform::files::IoError> remove_dir(
      const std::filesystem::path& path) override;
  std::expected<void, platform::files::IoError> rename_at(const platform::files::Dir& from_dir,
                                                          const std::string& from,
                                                          const platform::files::Dir& to_dir,
                                                          const std::string& to) override;
  std::expected<void, platform::files::IoError> rename(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) override;
  std::expected<std::size_t, platform::files::IoError> read(
      const platform::files::File& file, std::span<std::uint8_t> buffer) override;
  std::expected<std::size_t, platform::files::IoError> read_at(
      const platform::files::File& file, std::uint64_t offset,
      std::span<std::uint8_t> buffer) override;
  std::expected<void, platform::files::IoError> write(const platform::files::File& file,
                                                      std::string_view bytes) override;
  std::expected<void, platform::files::IoError> cut(const platform::files::File& file,
                                                    std::uint64_t length) override;
  std::expected<void, platform::files::IoError> sync(
      const platform::files::Handle& handle) override;
  std::expected<void, platform::files::IoError> close(platform::files::File& file) override;
  std::expected<bool, platform::files::IoError> lock(const platform::files::Handle& handle,
                                                     platform::files::Wait wait) override;
  std::expected<std::optional<platform::files::Dir>, platform::files::IoError> lock_dir(
      const std::filesystem::path& path, platform::files::Wait wait) override;
  std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) override;
  std::expected<std::filesystem::path, platform::files::IoError> real_path(
      const std::filesystem::path& path) override;

 private:
  struct Rule {
    Op op;
    std::string name;
    platform::files::IoError error;
    Turns turns;
    int seen = 0;
  };
  struct Change {
    std::string name;
    std::string content;
    Turns turns;
    int seen = 0;
  };
  struct Opened {
    std::string name;
    bool written = false;
  };

  // The error of the call of `op` on `name`, when a rule fails it; counts the call.
  std::optional<platform::files::IoError> fault(Op op, std::string_view name);
  // The content that replaces the file `name` just written, when a change takes this turn.
  std::optional<std::string> change_for(std::string_view name);
  // The name a file was opened under; empty for an unknown file.
  std::string name_of(const platform::files::Handle& handle) const;
  void remember(const platform::files::Handle& handle, std::string name);
  // Where an open file or folder is, told by the system.
  static std::optional<std::filesystem::path> path_of(const platform::files::Handle& handle);

  platform::files::FileSystem& inner_;
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<Change> changes_;
  std::vector<std::string> hidden_;
  std::optional<platform::files::IoError> full_;
  std::uint64_t free_ = 0;
  Gate* gate_ = nullptr;
  // By descriptor; a descriptor the system gives again replaces what a dropped handle left.
  std::map<int, Opened> opened_;
  std::map<Op, int> calls_;
};

// Which credential store the fault-injecting environment wraps.
enum class Keyring : std::uint8_t {
  Memory,  // a store of its own in memory
  System,  // the desktop's secret service (tests under dbus-run-session)
};

// The environment of the tests: a manual clock, the local disks under `FaultyFiles`, a
// `FaultyStore` over the chosen keyring, and the system's processes and network (a test that
// must change what processes or the network do builds its own `Env` from these parts and a
// wrapper). Neither copied nor
// moved: `env()` refers into it.
class FaultyEnv {
 public:
  explicit FaultyEnv(Keyring keyring = Keyring::Memory);
  FaultyEnv(const FaultyEnv&) = delete;
  FaultyEnv& operator=(const FaultyEnv&) = delete;

  [[nodiscard]] const Env& env() const { return env_; }
  operator const Env&() const { return env_; }  // NOLINT: stands where an Env is asked for

  [[nodiscard]] ManualClock& clock() { return clock_; }
  [[nodiscard]] FaultyFiles& files() { return files_; }
  [[nodiscard]] FaultyStore& credentials() { return store_; }
  // The store in memory (the one wrapped with Keyring::Memory).
  [[nodiscard]] MemoryStore& memory() { return memory_; }

 private:
  ManualClock clock_;
  FaultyFiles files_;
  MemoryStore memory_;
  FaultyStore store_;
  Env env_;
};

}  // namespace core::testing
