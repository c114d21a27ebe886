// Processes on Windows: CreateProcessW on the program's own path (lpApplicationName, so nothing
// is looked for along PATH) with a command line quoted for the rules every C runtime and
// CommandLineToArgvW read it by, a Unicode environment block of exactly the given variables,
// and only the child's three standard handles inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST:
// an inheritable handle that another thread makes meanwhile stays out). No console window is
// opened for the child.
//
// Every child is started suspended. A `Lifetime::Launcher` child is put into one job object of
// the launcher's that ends its processes when its last handle closes
// (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE), and only then resumed: when the launcher ends, in
// whatever way, the system closes the job and the tools it started end with it, their own
// children included. A child that cannot be put into the job is ended and not started. A
// `Lifetime::Own` child (the game) stays out of that job and runs on after the launcher; when
// the launcher itself was started inside a job (by a shell or a tool of the player's), such a
// child leaves it too where that job allows (CREATE_BREAKAWAY_FROM_JOB), else it stays as the
// system puts it.
//
// The command line holds at most 32,766 UTF-16 units: a longer one is refused here, before the
// system sees it (Windows refuses it too, but Wine cuts it short and starts the program).
//
// Waiting needs the process handle CreateProcessW returns (the exit code goes with the last
// handle). `Child` carries only the id, so the handles of the children not yet waited for are
// kept in a table by id; while a handle is held the system gives the id to no other process, so
// the id names one child for as long as it is in the table.
//
// Ending: `Stop::Forced` is TerminateProcess with exit code 1, as `taskkill /F` does. Windows
// has no signal for a polite request: `Stop::Polite` posts WM_CLOSE to the process's top-level
// windows, which is what a plain `taskkill` does; a process without windows is not asked.
//
// Other processes: `start_mark` is the creation time of GetProcessTimes (100-ns ticks since
// 1601), `executable` QueryFullProcessImageNameW, `arguments` the command line that
// NtQueryInformationProcess gives (ProcessCommandLineInformation), or else the one the process
// keeps in its memory, split by the same rules as the quoting here.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/process.h"
#include "platform/side.h"
#include "platform/windows/process_line.h"
#include "platform/windows/system.h"

namespace platform::process {
namespace {

using files::File;
using files::IoKind;
using windows::OwnedHandle;

constexpr std::string_view kExitCode = "exit code: {}";
constexpr std::string_view kExitStatus = "exit code: 0x{:08X}";
constexpr std::string_view kNulInArgument = "an argument holds a NUL byte";
constexpr std::string_view kNotText = "an argument or variable is not well-formed UTF-8";
constexpr std::string_view kQuoteInProgram = "the program's path holds a quotation mark";
constexpr std::string_view kBadVariable = "a variable's name is empty or holds \"=\" or NUL";
constexpr std::string_view kNoFile = "no open file to write to";
constexpr std::string_view kNotOurs = "no child of this launcher has this id";
constexpr std::string_view kTooLong = "the command line is longer than the system passes";
constexpr std::string_view kNoCodePage = "a character has no place in the system's code page";
constexpr wchar_t kNullDevice[] = L"NUL";
// The exit code of a forced end, as `taskkill /F` leaves it.
constexpr UINT kForcedExit = 1;
// NtQueryInformationProcess's class for the command line (Windows 8.1 and later; not Wine 8).
constexpr ULONG kProcessCommandLineInformation = 60;

struct UnicodeText {
  USHORT length;  // in bytes
  USHORT maximum;
  PWSTR buffer;
};
// Declared from its documented signature: the toolchain's headers leave it out of user mode.
extern "C" LONG NTAPI NtQueryInformationProcess(HANDLE process, ULONG info_class, PVOID info,
                                                ULONG info_length, PULONG return_length);

std::unexpected<IoError> last_error() {
  return std::unexpected(IoError::from_errno(static_cast<int>(::GetLastError())));
}
std::unexpected<IoError> failure(IoKind kind, std::string_view text) {
  return std::unexpected(IoError::make(kind, std::string(text)));
}

HANDLE os(const files::Handle& handle) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle.fd()));
}
// Handles fit in 32 bits (see files.cpp), which is how `files::Handle` keeps them.
int kept(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
// Whether `text` survives the way to UTF-16 and back: ill-formed bytes would reach the child
// changed, so they are refused instead.
bool is_text(std::string_view text) { return windows::narrow(windows::wide(text)) == text; }

Exit exit_of(DWORD code) { return {.kind = Exit::Kind::Code, .value = static_cast<int>(code)}; }

// A process id the system could name: 0 is the idle process, never one of ours to touch.
bool is_nameable(std::uint32_t id) { return id != 0; }

// Opens the process `id` with `access`; an invalid handle when there is none (or no access).
OwnedHandle open_process(std::uint32_t id, DWORD access) {
  if (!is_nameable(id)) return OwnedHandle();
  return OwnedHandle(::OpenProcess(access, FALSE, id));
}

bool has_ended(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

std::optional<std::uint64_t> creation_of(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Asks the process `id` to close, as a plain `taskkill` does: WM_CLOSE to each of its visible
// top-level windows.
void ask_to_close(std::uint32_t id) {
  struct Search {
    DWORD id;
  } search{id};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner == reinterpret_cast<Search*>(param)->id) {
          ::PostMessageW(window, WM_CLOSE, 0, 0);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
}

std::expected<void, IoError> end(HANDLE process, std::uint32_t id, Stop how) {
  if (how == Stop::Polite) {
    ask_to_close(id);
    return {};
  }
  if (::TerminateProcess(process, kForcedExit)) return {};
  // Ended meanwhile: the system refuses to end it again, which is no error here.
  if (has_ended(process)) return {};
  return last_error();
}

// The handles of this launcher's children that have not been waited for, by id.
class Children {
 public:
  void add(std::uint32_t id, OwnedHandle process) {
    std::lock_guard lock(mutex_);
    handles_[id] = std::move(process);
  }
  void drop(std::uint32_t id) {
    OwnedHandle gone;
    std::lock_guard lock(mutex_);
    if (auto found = handles_.find(id); found != handles_.end()) {
      gone = std::move(found->second);
      handles_.erase(found);
    }
  }
  // The handle of the child `id`; the table keeps it until `drop`, which only the child's own
  // `Child` calls, so it outlives the caller's use.
  [[nodiscard]] HANDLE find(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    const auto found = handles_.find(id);
    return found == handles_.end() ? nullptr : found->second.get();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, OwnedHandle> handles_;
};

Children& children() {
  static Children table;
  return table;
}

// Whether the launcher itself runs inside a job object.
bool in_a_job() {
  BOOL inside = FALSE;
  return ::IsProcessInJob(::GetCurrentProcess(), nullptr, &inside) && inside;
}

// The program's path and the arguments, as the command line writes them.
std::vector<std::string> program_and_args(const Command& command) {
  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  args.push_back(windows::narrow(command.program.native()));
  args.insert(args.end(), command.args.begin(), command.args.end());
  return args;
}

// The job every `Lifetime::Launcher` child joins; made on first use and never closed, so the
// system closes it when the launcher ends.
std::expected<HANDLE, IoError> launcher_job() {
  static const auto job = []() -> std::expected<HANDLE, IoError> {
    HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr) return last_error();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                   sizeof(limits))) {
      auto error = last_error();
      ::CloseHandle(made);
      return error;
    }
    return made;
  }();
  return job;
}

// An inheritable handle for the child: the null device, one end of a pipe, or a duplicate of a
// file of the launcher's.
std::expected<OwnedHandle, IoError> null_device(DWORD access) {
  SECURITY_ATTRIBUTES inherited{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                .lpSecurityDescriptor = nullptr,
                                .bInheritHandle = TRUE};
  OwnedHandle handle(::CreateFileW(kNullDevice, access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherited, OPEN_EXISTING, 0, nullptr));
  if (!handle.valid()) return last_error();
  return handle;
}
std::expected<OwnedHandle, IoError> inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return last_error();
  }
  return OwnedHandle(copy);
}
struct Pipe {
  OwnedHandle read;
  OwnedHandle write;
};
std::expected<Pipe, IoError> make_pipe() {
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) return last_error();
  return Pipe{OwnedHandle(read), OwnedHandle(write)};
}
std::expected<void, IoError> inherit(const OwnedHandle& handle) {
  if (!::SetHandleInformation(handle.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return last_error();
  }
  return {};
}

// The child's end for its output or error as `sink` says; the launcher's end of a pipe goes to
// `ours`.
std::expected<OwnedHandle, IoError> connect(const Sink& sink, File& ours) {
  switch (sink.kind) {
    case Sink::Kind::Discard:
      return null_device(GENERIC_WRITE);
    case Sink::Kind::Pipe: {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      if (auto done = inherit(pipe->write); !done) return std::unexpected(done.error());
      ours = File(kept(pipe->read.release()));
      return std::move(pipe->write);
    }
    case Sink::Kind::File:
      if (sink.file == nullptr || !sink.file->is_open())
        return failure(IoKind::InvalidInput, kNoFile);
      return inheritable_copy(os(*sink.file));
  }
  return failure(IoKind::InvalidInput, kNoFile);
}

// The environment block: "name=value" each ending in NUL, sorted by name without case (the
// order Windows keeps and expects), an empty one ending the block.
std::wstring environment_block(const std::vector<Variable>& env) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  vars.reserve(env.size());
  for (const auto& var : env) vars.emplace_back(windows::wide(var.name), windows::wide(var.value));
  std::stable_sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) {
    return ::CompareStringOrdinal(a.first.data(), static_cast<int>(a.first.size()), b.first.data(),
                                  static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& [name, value] : vars) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  if (vars.empty()) block += L'\0';  // an empty block still ends with two NULs
  block += L'\0';
  return block;
}

// The command line of `process` as the system answers for it (Windows 8.1 and later).
std::optional<std::wstring> asked_command_line(HANDLE process) {
  ULONG size = 4096;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<std::byte> buffer(size);
    ULONG needed = 0;
    const LONG status = NtQueryInformationProcess(process, kProcessCommandLineInformation,
                                                  buffer.data(), size, &needed);
    if (status >= 0) {
      UnicodeText text{};
      std::memcpy(&text, buffer.data(), sizeof(text));
      if (text.buffer == nullptr) return std::wstring();
      return std::wstring(text.buffer, text.length / sizeof(wchar_t));
    }
    if (needed <= size) return std::nullopt;
    size = needed;
  }
  return std::nullopt;
}

// The command line as the process keeps it in its own memory, where the documented layouts put
// it: the process's environment block (PEB) names its parameters, which hold the line. Wine
// answers only this way.
std::optional<std::wstring> kept_command_line(HANDLE process) {
  struct BasicInformation {
    LONG exit_status;
    PVOID peb;
    ULONG_PTR affinity;
    LONG base_priority;
    ULONG_PTR id;
    ULONG_PTR parent_id;
  } basic{};
  constexpr ULONG kProcessBasicInformation = 0;
  constexpr std::size_t kParametersInPeb = 0x20;
  constexpr std::size_t kCommandLineInParameters = 0x70;
  if (NtQueryInformationProcess(process, kProcessBasicInformation, &basic, sizeof(basic), nullptr) <
          0 ||
      basic.peb == nullptr) {
    return std::nullopt;
  }
  const auto copy = [process](const void* from, void* to, std::size_t size) {
    SIZE_T got = 0;
    return ::ReadProcessMemory(process, from, to, size, &got) && got == size;
  };
  const std::byte* parameters = nullptr;
  UnicodeText text{};
  if (!copy(static_cast<const std::byte*>(basic.peb) + kParametersInPeb, &parameters,
            sizeof(parameters)) ||
      parameters == nullptr || !copy(parameters + kCommandLineInParameters, &text, sizeof(text))) {
    return std::nullopt;
  }
  std::wstring line(text.length / sizeof(wchar_t), L'\0');
  if (!line.empty() && !copy(text.buffer, line.data(), line.size() * sizeof(wchar_t))) {
    return std::nullopt;
  }
  return line;
}

class SystemProcesses final : public Processes {
 public:
  std::expected<Child, IoError> spawn(const Command& command) override;
  std::expected<void, IoError> stop(std::uint32_t id, Stop how) override;
  bool exists(std::uint32_t id) override;
  std::optional<std::vector<std::string>> arguments(std::uint32_t id) override;
  std::optional<std::string> variable(std::string_view name) override;
  std::optional<std::uint64_t> start_mark(std::uint32_t id) override;
  std::optional<std::filesystem::path> executable(std::uint32_t id) override;
  std::expected<bool, IoError> stop_started(std::uint32_t id, std::uint64_t start,
                                            Stop how) override;
};

std::expected<Child, IoError> SystemProcesses::spawn(const Command& command) {
  const std::wstring& program = command.program.native();
  const std::wstring& dir = command.dir.native();
  if (program.find(L'\0') != std::wstring::npos || dir.find(L'\0') != std::wstring::npos) {
    return failure(IoKind::InvalidInput, kNulInArgument);
  }
  if (program.find(L'"') != std::wstring::npos) {
    return failure(IoKind::InvalidInput, kQuoteInProgram);
  }
  for (const auto& arg : command.args) {
    if (holds_nul(arg)) return failure(IoKind::InvalidInput, kNulInArgument);
    if (!is_text(arg)) return failure(IoKind::InvalidInput, kNotText);
  }
  for (const auto& var : command.env) {
    if (var.name.empty() || var.name.find('=') != std::string::npos || holds_nul(var.name) ||
        holds_nul(var.value)) {
      return failure(IoKind::InvalidInput, kBadVariable);
    }
    if (!is_text(var.name) || !is_text(var.value)) return failure(IoKind::InvalidInput, kNotText);
  }
  std::wstring line = windows::wide(command_line(program_and_args(command)));
  if (line.size() > kLongestCommandLine) return failure(IoKind::InvalidInput, kTooLong);
  std::wstring env = environment_block(command.env);

  File input, output, error;  // the launcher's ends
  OwnedHandle child_in;
  if (command.input == Input::Pipe) {
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    if (auto done = inherit(pipe->read); !done) return std::unexpected(done.error());
    input = File(kept(pipe->write.release()));
    child_in = std::move(pipe->read);
  } else {
    auto null = null_device(GENERIC_READ);
    if (!null) return std::unexpected(null.error());
    child_in = std::move(*null);
  }
  auto child_out = connect(command.output, output);
  if (!child_out) return std::unexpected(child_out.error());
  auto child_err = connect(command.error, error);
  if (!child_err) return std::unexpected(child_err.error());

  const bool tied = command.lifetime == Lifetime::Launcher;
  HANDLE job = nullptr;
  if (tied) {
    auto made = launcher_job();
    if (!made) return std::unexpected(made.error());
    job = *made;
  }

  std::array<HANDLE, 3> inherited{child_in.get(), child_out->get(), child_err->get()};
  SIZE_T size = 0;
  (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::byte> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return last_error();
  struct Release {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Release() { ::DeleteProcThreadAttributeList(list); }
  } release{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), sizeof(inherited), nullptr, nullptr)) {
    return last_error();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in.get();
  startup.StartupInfo.hStdOutput = child_out->get();
  startup.StartupInfo.hStdError = child_err->get();
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION started{};
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                      EXTENDED_STARTUPINFO_PRESENT;
  const auto create = [&](DWORD more) {
    // The system may write into the line it is given, so each attempt gets its own copy.
    std::wstring given = line;
    return ::CreateProcessW(program.c_str(), given.data(), nullptr, nullptr, TRUE, flags | more,
                            env.data(), dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo,
                            &started);
  };
  // A child that outlives the launcher leaves a job the launcher was put in, where that job lets
  // it; one that does not let it refuses the flag, and the child then starts as the system puts
  // it.
  const bool leave = !tied && in_a_job();
  bool made = leave && create(CREATE_BREAKAWAY_FROM_JOB);
  if (!made && (!leave || ::GetLastError() == ERROR_ACCESS_DENIED)) made = create(0);
  if (!made) return last_error();
  OwnedHandle process(started.hProcess);
  OwnedHandle thread(started.hThread);
  if (tied && !::AssignProcessToJobObject(job, process.get())) {
    auto failed = last_error();
    ::TerminateProcess(process.get(), kForcedExit);
    return failed;
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    auto failed = last_error();
    ::TerminateProcess(process.get(), kForcedExit);
    return failed;
  }
  const auto id = static_cast<std::uint32_t>(started.dwProcessId);
  children().add(id, std::move(process));
  return Child(id, std::move(input), std::move(output), std::move(error));
}

std::expected<void, IoError> SystemProcesses::stop(std::uint32_t id, Stop how) {
  OwnedHandle process = open_process(id, PROCESS_TERMINATE | SYNCHRONIZE);
  if (!process.valid()) return {};  // gone, or never there
  return end(process.get(), id, how);
}

bool SystemProcesses::exists(std::uint32_t id) {
  OwnedHandle process = open_process(id, SYNCHRONIZE);
  // A process this user may not open (another user's, a protected one) still runs.
  if (!process.valid()) return is_nameable(id) && ::GetLastError() == ERROR_ACCESS_DENIED;
  return !has_ended(process.get());
}

std::optional<std::vector<std::string>> SystemProcesses::arguments(std::uint32_t id) {
  OwnedHandle process = open_process(id, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE);
  if (!process.valid()) {
    process = open_process(id, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
  }
  if (!process.valid() || has_ended(process.get())) return std::nullopt;
  auto line = asked_command_line(process.get());
  if (!line) line = kept_command_line(process.get());
  if (!line) return std::nullopt;
  return split_command_line(windows::narrow(*line));
}

std::optional<std::string> SystemProcesses::variable(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos || holds_nul(name)) {
    return std::nullopt;
  }
  const std::wstring key = windows::wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length =
        ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return windows::narrow(value);
    }
    value.resize(length);  // the size asked for, its NUL included
  }
}

std::optional<std::uint64_t> SystemProcesses::start_mark(std::uint32_t id) {
  OwnedHandle process = open_process(id, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
  if (!process.valid() || has_ended(process.get())) return std::nullopt;
  return creation_of(process.get());
}

std::optional<std::filesystem::path> SystemProcesses::executable(std::uint32_t id) {
  OwnedHandle process = open_process(id, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
  if (!process.valid() || has_ended(process.get())) return std::nullopt;
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    DWORD size = static_cast<DWORD>(path.size());
    if (::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) {
      path.resize(size);
      return std::filesystem::path(path);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    path.resize(path.size() * 2);
  }
  return std::nullopt;
}

std::expected<bool, IoError> SystemProcesses::stop_started(std::uint32_t id, std::uint64_t start,
                                                           Stop how) {
  // The handle holds the id: while it is open the system gives it to no other process, so the
  // test below and the end are about one process.
  OwnedHandle process =
      open_process(id, PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE);
  if (!process.valid() || has_ended(process.get())) return false;
  if (creation_of(process.get()) != start) return false;
  if (auto ended = end(process.get(), id, how); !ended) return std::unexpected(ended.error());
  return true;
}

}  // namespace

std::string quote_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quotation mark: doubled there, and one more escapes the
    // mark itself.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing mark they are doubled, so that it stays a closing mark.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string command_line(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i == 0) {
      // The program's name is read up to the closing mark with no escapes at all; a path
      // cannot hold a quotation mark, so quoting it whole is exact.
      line += '"' + args[0] + '"';
    } else {
      line += ' ';
      line += quote_argument(args[i]);
    }
  }
  return line;
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // The program's name: up to the first blank outside quotation marks, which only toggle.
  {
    std::string name;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == ' ' || c == '\t')) {
        break;
      } else {
        name += c;
      }
    }
    args.push_back(std::move(name));
  }
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\') {
        std::size_t backslashes = 0;
        while (i < line.size() && line[i] == '\\') {
          ++backslashes;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            arg += '"';
            continue;
          }
        } else {
          arg.append(backslashes, '\\');
        }
        --i;  // the character after the backslashes is read by the next round
        continue;
      }
      if (c == '"') {
        // Inside quotation marks, a doubled mark is one literal mark (as the C runtimes read it
        // since 2008).
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      arg += c;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string_view class_path_separator() { return ";"; }

bool fits(const Command& command) {
  return windows::wide(command_line(program_and_args(command))).size() <= kLongestCommandLine;
}

std::expected<std::string, IoError> narrow_argument(std::string_view text) {
  if (!is_text(text)) return failure(IoKind::InvalidInput, kNotText);
  const UINT page = ::GetACP();
  if (page == CP_UTF8 || text.empty()) return std::string(text);
  const std::wstring wide = windows::wide(text);
  // Nothing is put in place of a character the code page lacks, not even a look-alike: such a
  // text is refused.
  BOOL lacking = FALSE;
  const int size =
      ::WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                            nullptr, 0, nullptr, &lacking);
  if (size <= 0) return last_error();
  if (lacking) return failure(IoKind::InvalidInput, kNoCodePage);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  if (::WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                            narrow.data(), size, nullptr, &lacking) != size) {
    return last_error();
  }
  return narrow;
}

std::string describe(const Exit& exit) {
  // Codes from 0x80000000 up are the system's status values (0xC0000005, an access violation),
  // which are read in hexadecimal.
  if (exit.value < 0) return fmt::format(kExitStatus, static_cast<std::uint32_t>(exit.value));
  return fmt::format(kExitCode, exit.value);
}

Child::Child(std::uint32_t id, File input, File output, File error)
    : id_(id), input_(std::move(input)), output_(std::move(output)), error_(std::move(error)) {}

Child::~Child() {
  // The process is left running; only this launcher's handle of it goes.
  if (id_ != 0) children().drop(id_);
}

Child::Child(Child&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
      ended_(std::exchange(other.ended_, std::nullopt)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) children().drop(id_);
    id_ = std::exchange(other.id_, 0);
    ended_ = std::exchange(other.ended_, std::nullopt);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
  }
  return *this;
}

std::expected<std::optional<Exit>, IoError> Child::try_wait() {
  if (ended_ || id_ == 0) return ended_;
  HANDLE process = children().find(id_);
  if (process == nullptr) return failure(IoKind::InvalidInput, kNotOurs);
  const DWORD state = ::WaitForSingleObject(process, 0);
  if (state == WAIT_TIMEOUT) return std::nullopt;
  if (state != WAIT_OBJECT_0) return last_error();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return last_error();
  ended_ = exit_of(code);
  return ended_;
}

std::expected<Exit, IoError> Child::wait() {
  if (ended_) return *ended_;
  if (id_ == 0) return failure(IoKind::InvalidInput, kNotOurs);
  HANDLE process = children().find(id_);
  if (process == nullptr) return failure(IoKind::InvalidInput, kNotOurs);
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return last_error();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return last_error();
  ended_ = exit_of(code);
  return *ended_;
}

std::expected<void, IoError> Child::kill(Stop how) {
  if (ended_ || id_ == 0) return {};
  HANDLE process = children().find(id_);
  if (process == nullptr) return failure(IoKind::InvalidInput, kNotOurs);
  return end(process, id_, how);
}

Processes& system() {
  static SystemProcesses processes;
  return processes;
}

std::expected<File, IoError> duplicate(const files::Handle& file) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), os(file), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return last_error();
  }
  return File(kept(copy));
}

std::expected<std::size_t, IoError> read(const files::Handle& pipe,
                                         std::span<std::uint8_t> buffer) {
  DWORD got = 0;
  const auto size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  if (::ReadFile(os(pipe), buffer.data(), size, &got, nullptr)) return got;
  // Every writer gone: the end of the pipe.
  if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
  return last_error();
}

std::expected<std::optional<std::size_t>, IoError> read_now(const files::Handle& pipe,
                                                            std::span<std::uint8_t> buffer) {
  DWORD held = 0;
  if (!::PeekNamedPipe(os(pipe), nullptr, 0, nullptr, &held, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return last_error();
  }
  if (held == 0) return std::nullopt;
  // What the pipe holds is read whole without waiting; no more is asked for.
  auto got = read(pipe, buffer.first(std::min<std::size_t>(buffer.size(), held)));
  if (!got) return std::unexpected(got.error());
  return *got;
}

std::expected<void, IoError> write(const files::Handle& pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    if (!::WriteFile(os(pipe), bytes.data(), size, &put, nullptr)) {
      // A reader that has gone: ERROR_NO_DATA while the pipe closes, ERROR_BROKEN_PIPE after.
      const DWORD code = ::GetLastError();
      return std::unexpected(
          IoError::from_errno(static_cast<int>(code == ERROR_NO_DATA ? ERROR_BROKEN_PIPE : code)));
    }
    bytes.remove_prefix(put);
  }
  return {};
}

}  // namespace platform::process

namespace platform::side {

// Whether two names of a path are one name to the system: names without regard to case (by the
// same upper-casing its file systems use), and a root folder written with either separator.
bool same_name(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring& left = a.native();
  const std::wstring& right = b.native();
  const auto separators = [](const std::wstring& name) {
    return name.find_first_not_of(L"\\/") == std::wstring::npos;
  };
  if (separators(left) || separators(right)) return separators(left) && separators(right);
  return ::CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace platform::side
