// The fault-injecting environment; see faulty_env.h.
//
// Lock order: each object's own mutex alone; no call goes to the wrapped system, to the gate or
// to a hook while a mutex is held.
#include "core/testing/faulty_env.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/testing/temp_dir.h"
#include "platform/text_path.h"

namespace core::testing {

namespace fs = std::filesystem;
namespace text_path = platform::text_path;
using platform::files::Create;
using platform::files::Dir;
using platform::files::File;
using platform::files::Handle;
using platform::files::IoError;
using platform::files::Links;
using platform::files::Status;
using platform::files::Wait;
using StoreError = platform::credentials::Error;
using platform::credentials::ErrorKind;

// --- ManualClock ------------------------------------------------------------------------------

std::chrono::steady_clock::time_point ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::wall() {
  std::lock_guard lock(mutex_);
  return wall_;
}

// Does not block: the pause is recorded, the hook runs, and then both clocks jump forward. The
// hook is copied out and called with the mutex free, so it may itself call now(), advance() or
// on_sleep() without a deadlock.
void ManualClock::sleep(std::chrono::milliseconds pause) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    pauses_.push_back(pause);
    hook = hook_;
  }
  // The hook runs before the clocks move, so it sees the time at which the pause began. With now()
  // at T and a pause of 50 ms, the hook reads T and the caller reads T + 50 ms afterwards, plus
  // whatever the hook advanced.
  if (hook) hook();
  advance(pause);
}

void ManualClock::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  wall_ += by;
}

// Moves the wall time alone, as when a user resets the system's clock. Setting it an hour back
// leaves now() where it was, so timeouts measured on the steady clock are not disturbed.
void ManualClock::set_wall(std::chrono::system_clock::time_point when) {
  std::lock_guard lock(mutex_);
  wall_ = when;
}

void ManualClock::on_sleep(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<std::chrono::milliseconds> ManualClock::pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

void ManualClock::clear_pauses() {
  std::lock_guard lock(mutex_);
  pauses_.clear();
}

// --- Gate -------------------------------------------------------------------------------------

void Gate::pass() {
  // The arrival is counted and announced before the wait, so wait_for_arrivals() can see a thread
  // that is held here. Once the gate is open the predicate holds at once, and later callers go
  // straight through but are still counted.
  std::unique_lock lock(mutex_);
  ++arrivals_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return open_; });
}

void Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

// Also returns when the gate is open, however few have arrived, so the caller is not left waiting
// for threads that may not come. With a count of 2, one arrival and an open gate, it returns while
// arrivals() is 1.
void Gate::wait_for_arrivals(int count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return open_ || arrivals_ >= count; });
}

int Gate::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

// --- MemoryStore ------------------------------------------------------------------------------

std::expected<platform::Secret, StoreError> MemoryStore::read(std::string_view target) {
  std::lock_guard lock(mutex_);
  const auto found = items_.find(target);
  if (found == items_.end()) return std::unexpected(StoreError{ErrorKind::NotFound, "none"});
  return platform::Secret(found->second.secret.view());
}

std::expected<void, StoreError> MemoryStore::write(std::string_view target, std::string_view user,
                                                   std::span<const std::uint8_t> secret) {
  std::lock_guard lock(mutex_);
  auto found = items_.find(target);
  if (found == items_.end()) {
    // A new item starts with an empty secret; the assignment below then fills new and existing
    // items alike.
    found = items_.emplace(std::string(target), Item{std::string(user), platform::Secret()}).first;
  }
  found->second.secret = platform::Secret(
      std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
  return {};
}

// Removing a target that is not held is a NotFound error rather than a silent success, so a second
// remove of the same target fails.
std::expected<void, StoreError> MemoryStore::remove(std::string_view target) {
  std::lock_guard lock(mutex_);
  const auto found = items_.find(target);
  if (found == items_.end()) return std::unexpected(StoreError{ErrorKind::NotFound, "none"});
  items_.erase(found);
  return {};
}

std::optional<std::string> MemoryStore::user_of(std::string_view target) const {
  std::lock_guard lock(mutex_);
  const auto found = items_.find(target);
  if (found == items_.end()) return std::nullopt;
  return found->second.user;
}

// --- FaultyStore ------------------------------------------------------------------------------

std::expected<platform::Secret, StoreError> FaultyStore::read(std::string_view target) {
  // Counted before any fault is looked at, so reads includes the calls that fail; write and remove
  // count the same way.
  ++reads;
  if (read_fails) return std::unexpected(StoreError{ErrorKind::Other, "read failed"});
  auto secret = inner_.read(target);
  // Only a successful read is garbled; an error such as NotFound passes through as it is. The
  // added character makes the secret one longer, "abc" becoming "abc?", so it cannot equal what is
  // stored.
  if (secret && garbles_reads) {
    std::string garbled(secret->view());
    garbled += '?';
    return platform::Secret(garbled);
  }
  return secret;
}

// A refused write returns before the inner store is reached, so the secret held there stays as it
// was.
std::expected<void, StoreError> FaultyStore::write(std::string_view target, std::string_view user,
                                                   std::span<const std::uint8_t> secret) {
  ++writes;
  if (refuses_writes) return std::unexpected(StoreError{ErrorKind::Other, "store refused"});
  return inner_.write(target, user, secret);
}

std::expected<void, StoreError> FaultyStore::remove(std::string_view target) {
  ++removes;
  if (refuses_removes) return std::unexpected(StoreError{ErrorKind::Other, "store refused"});
  // Reports success while the item stays in the inner store, so a later read still finds it. When
  // refuses_removes is also set, the refusal wins.
  if (ignores_removes) return {};
  return inner_.remove(target);
}

// --- FaultyFiles ------------------------------------------------------------------------------

namespace {

// Whether a call on `name` is one that a rule for names containing `part` takes: counts the
// call among the rule's matching ones and tests its turn.
bool matches(std::string_view name, std::string_view part, const Turns& turns, int& seen) {
  // A name that does not contain the part returns before the count, so it uses up no turn. Turns
  // start at 1: with nth 2 and count 1, the first matching call passes, the second is taken and
  // the third passes. A negative count has no last turn, so each matching call from nth on is
  // taken; a count of 0 takes none.
  if (name.find(part) == std::string_view::npos) return false;
  const int turn = ++seen;
  const bool after_last = turns.count >= 0 && turn >= turns.nth + turns.count;
  return turn >= turns.nth && !after_last;
}

}  // namespace

void FaultyFiles::fail(Op op, std::string_view name, IoError error, Turns turns) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{op, std::string(name), std::move(error), turns});
}

void FaultyFiles::fill_disk(IoError error, std::uint64_t free) {
  std::lock_guard lock(mutex_);
  full_ = std::move(error);
  free_ = free;
}

void FaultyFiles::change_after_write(std::string_view name, std::string content, Turns turns) {
  std::lock_guard lock(mutex_);
  changes_.push_back(Change{std::string(name), std::move(content), turns});
}

void FaultyFiles::hide_from_lists(std::string_view name) {
  std::lock_guard lock(mutex_);
  hidden_.emplace_back(name);
}

// Only the gate's address is kept, so the gate must outlive the lock calls that go through it.
void FaultyFiles::hold_locks(Gate& gate) {
  std::lock_guard lock(mutex_);
  gate_ = &gate;
}

int FaultyFiles::calls(Op op) const {
  std::lock_guard lock(mutex_);
  const auto found = calls_.find(op);
  return found == calls_.end() ? 0 : found->second;
}

// Counts the call first, so calls() includes calls that are made to fail. A full disk comes before
// the rules, and the calls it fails use up none of their turns. The first rule that fires ends the
// search, leaving later rules uncounted: with two rules for the same op and name, each nth 1 and
// count 1, the first call fails by the first rule and the second call by the second.
std::optional<IoError> FaultyFiles::fault(Op op, std::string_view name) {
  std::lock_guard lock(mutex_);
  ++calls_[op];
  if (full_ && (op == Op::Write || op == Op::Create)) return full_;
  for (Rule& rule : rules_) {
    if (rule.op == op && matches(name, rule.name, rule.turns, rule.seen)) return rule.error;
  }
  return std::nullopt;
}

std::optional<std::string> FaultyFiles::change_for(std::string_view name) {
  std::lock_guard lock(mutex_);
  for (Change& change : changes_) {
    if (matches(name, change.name, change.turns, change.seen)) return change.content;
  }
  return std::nullopt;
}

// A handle that was not remembered gives an empty name, as a folder does; a rule with a non-empty
// part does not match it.
std::string FaultyFiles::name_of(const Handle& handle) const {
  std::lock_guard lock(mutex_);
  const auto found = opened_.find(handle.fd());
  return found == opened_.end() ? std::string() : found->second.name;
}

// Entries are keyed by descriptor, and the system reuses those numbers. Only close() erases an
// entry, so one may be left from a handle dropped in another way; assigning replaces both its name
// and its written mark.
void FaultyFiles::remember(const Handle& handle, std::string name) {
  std::lock_guard lock(mutex_);
  opened_[handle.fd()] = Opened{std::move(name), false};
}

std::expected<Dir, IoError> FaultyFiles::open_dir(const fs::path& path) {
  auto dir = inner_.open_dir(path);
  // Folders are remembered without a name so that a reused descriptor does not carry over the name
  // of an earlier file.
  if (dir) remember(*dir, {});
  return dir;
}

std::expected<Dir, IoError> FaultyFiles::open_dir_at(const Dir& dir, const std::string& name) {
  auto inner = inner_.open_dir_at(dir, name);
  if (inner) remember(*inner, {});
  return inner;
}

std::expected<File, IoError> FaultyFiles::open_read(const fs::path& path) {
  // Opening counts as a Read under the file's name, as does each later read. A rule that starts at
  // turn 1 therefore hits the open, and one that starts at turn 2 hits the first read after it.
  if (auto error = fault(Op::Read, text_path::to_text(path.filename())))
    return std::unexpected(*error);
  auto file = inner_.open_read(path);
  if (file) remember(*file, text_path::to_text(path.filename()));
  return file;
}

std::expected<File, IoError> FaultyFiles::open_regular(const fs::path& path) {
  if (auto error = fault(Op::Read, text_path::to_text(path.filename())))
    return std::unexpected(*error);
  auto file = inner_.open_regular(path);
  if (file) remember(*file, text_path::to_text(path.filename()));
  return file;
}

std::expected<File, IoError> FaultyFiles::open_regular_at(const Dir& dir, const std::string& name) {
  if (auto error = fault(Op::Read, name)) return std::unexpected(*error);
  auto file = inner_.open_regular_at(dir, name);
  if (file) remember(*file, name);
  return file;
}

std::expected<File, IoError> FaultyFiles::create_at(const Dir& dir, const std::string& name,
                                                    Create existing) {
  // The fault is raised before the system is asked, so a failed create neither makes a file nor
  // empties an existing one.
  if (auto error = fault(Op::Create, name)) return std::unexpected(*error);
  auto file = inner_.create_at(dir, name, existing);
  if (file) remember(*file, name);
  return file;
}

std::expected<Status, IoError> FaultyFiles::status(const fs::path& path, Links links) {
  return inner_.status(path, links);
}

std::expected<Status, IoError> FaultyFiles::status_at(const Dir& dir, const std::string& name) {
  return inner_.status_at(dir, name);
}

std::expected<Status, IoError> FaultyFiles::status_of(const Handle& handle) {
  return inner_.status_of(handle);
}

std::expected<std::vector<std::string>, IoError> FaultyFiles::list(const Dir& dir) {
  auto names = inner_.list(dir);
  if (!names) return names;
  std::lock_guard lock(mutex_);
  // Hides each listed name that contains one of the hidden parts. The entries stay on disk and can
  // still be opened or asked about by name.
  std::erase_if(*names, [&](const std::string& listed) {
    return std::ranges::any_of(
        hidden_, [&](const std::string& name) { return listed.find(name) != std::string::npos; });
  });
  return names;
}

std::expected<void, IoError> FaultyFiles::make_dir_at(const Dir& dir, const std::string& name) {
  if (auto error = fault(Op::MakeDir, name)) return std::unexpected(*error);
  return inner_.make_dir_at(dir, name);
}

std::expected<void, IoError> FaultyFiles::make_dirs(const fs::path& path) {
  // Only the last part of the path is matched: for "a/b/c" a rule for "c" can apply, but one for
  // "b" does not, even if "b" would have to be made too.
  if (auto error = fault(Op::MakeDir, text_path::to_text(path.filename())))
    return std::unexpected(*error);
  return inner_.make_dirs(path);
}

std::expected<void, IoError> FaultyFiles::remove_at(const Dir& dir, const std::string& name,
                                                    Status::Type type) {
  if (auto error = fault(Op::Remove, name)) return std::unexpected(*error);
  return inner_.remove_at(dir, name, type);
}

std::expected<void, IoError> FaultyFiles::remove_dir(const fs::path& path) {
  if (auto error = fault(Op::Remove, text_path::to_text(path.filename())))
    return std::unexpected(*error);
  return inner_.remove_dir(path);
}

std::expected<void, IoError> FaultyFiles::rename_at(const Dir& from_dir, const std::string& from,
                                                    const Dir& to_dir, const std::string& to) {
  // Rules match the new name, not the old one. Renaming "x.tmp" to "x" is hit by a rule for "x"
  // but not by one for "tmp"; rename() below does the same.
  if (auto error = fault(Op::Rename, to)) return std::unexpected(*error);
  return inner_.rename_at(from_dir, from, to_dir, to);
}

std::expected<void, IoError> FaultyFiles::rename(const fs::path& from, const fs::path& to) {
  if (auto error = fault(Op::Rename, text_path::to_text(to.filename())))
    return std::unexpected(*error);
  return inner_.rename(from, to);
}

std::expected<std::size_t, IoError> FaultyFiles::read(const File& file,
                                                      std::span<std::uint8_t> buffer) {
  if (auto error = fault(Op::Read, name_of(file))) return std::unexpected(*error);
  return inner_.read(file, buffer);
}

std::expected<std::size_t, IoError> FaultyFiles::read_at(const File& file, std::uint64_t offset,
                                                         std::span<std::uint8_t> buffer) {
  if (auto error = fault(Op::Read, name_of(file))) return std::unexpected(*error);
  return inner_.read_at(file, offset, buffer);
}

std::expected<void, IoError> FaultyFiles::write(const File& file, std::string_view bytes) {
  if (auto error = fault(Op::Write, name_of(file))) return std::unexpected(*error);
  auto written = inner_.write(file, bytes);
  // Marked only after the system's write succeeded; close() reads the mark to decide whether a
  // change applies to this file.
  if (written) {
    std::lock_guard lock(mutex_);
    if (auto found = opened_.find(file.fd()); found != opened_.end()) found->second.written = true;
  }
  return written;
}

std::expected<void, IoError> FaultyFiles::cut(const File& file, std::uint64_t length) {
  // Cutting counts as a Write, so it shares turns with write() and fails on a full disk. It does
  // not set the written mark, so a file that was only cut is not changed at close.
  if (auto error = fault(Op::Write, name_of(file))) return std::unexpected(*error);
  return inner_.cut(file, length);
}

std::expected<void, IoError> FaultyFiles::sync(const Handle& handle) {
  if (auto error = fault(Op::Sync, name_of(handle))) return std::unexpected(*error);
  return inner_.sync(handle);
}

std::expected<void, IoError> FaultyFiles::close(File& file) {
  std::optional<Opened> opened;
  {
    // The entry is taken out while the descriptor is still open. Once it is closed, another thread
    // may be given the same number, and erasing then could drop that thread's entry.
    std::lock_guard lock(mutex_);
    if (auto found = opened_.find(file.fd()); found != opened_.end()) {
      opened = std::move(found->second);
      opened_.erase(found);
    }
  }
  const std::string name = opened ? opened->name : std::string();
  if (auto error = fault(Op::Close, name)) {
    // The handle is closed even though an error is reported. This path returns before
    // change_for(), so no change is made and none of its turns are used.
    file.close();
    return std::unexpected(*error);
  }
  // The file is found again from its open handle before the handle goes (path_of), and changed
  // once it is closed.
  std::optional<std::string> content;
  std::optional<fs::path> path;
  // Asked only for files written through this handle, so closing a file that was just read uses up
  // no turn of a change.
  if (opened && opened->written) content = change_for(name);
  if (content) path = path_of(file);
  auto closed = inner_.close(file);
  // Replaces the whole content through an ordinary stream, outside this class, so it is neither
  // counted nor failed by the rules. The caller still gets the result of the system's close.
  if (path) write_file(*path, *content);
  return closed;
}

std::expected<bool, IoError> FaultyFiles::lock(const Handle& file, Wait wait) {
  Gate* gate = nullptr;
  {
    std::lock_guard lock(mutex_);
    gate = gate_;
  }
  // The gate can block for long, so its pointer is copied out first; waiting with the mutex held
  // would stall the other calls that need it. The fault check comes after the gate, so a held
  // thread shows in the gate's arrivals() but not yet in calls(Op::Lock).
  if (gate != nullptr) gate->pass();
  if (auto error = fault(Op::Lock, name_of(file))) return std::unexpected(*error);
  return inner_.lock(file, wait);
}

std::expected<std::optional<Dir>, IoError> FaultyFiles::lock_dir(const fs::path& path, Wait wait) {
  Gate* gate = nullptr;
  {
    std::lock_guard lock(mutex_);
    gate = gate_;
  }
  if (gate != nullptr) gate->pass();
  if (auto error = fault(Op::Lock, text_path::to_text(path.filename()))) {
    return std::unexpected(*error);
  }
  auto dir = inner_.lock_dir(path, wait);
  // Success may still carry no folder, so both levels are tested before the handle is remembered.
  if (dir && *dir) remember(**dir, {});
  return dir;
}

std::optional<std::uint64_t> FaultyFiles::free_bytes(const fs::path& path) {
  {
    std::lock_guard lock(mutex_);
    // While the disk is set full, the same figure is given for every path, without asking the
    // system.
    if (full_) return free_;
  }
  return inner_.free_bytes(path);
}

std::expected<fs::path, platform::files::IoError> FaultyFiles::real_path(const fs::path& path) {
  return inner_.real_path(path);
}

// --- FaultyEnv --------------------------------------------------------------------------------

FaultyEnv::FaultyEnv(Keyring keyring)
    : files_(platform::files::system()),
      store_(keyring == Keyring::System ? Env::system().credentials : memory_),
      env_{.clock = clock_,
           .files = files_,
           .credentials = store_,
           .processes = platform::process::system(),
           .tcp = platform::tcp::system()} {}

}  // namespace core::testing
