// The process id from getpid, the computer's name from gethostname, the offset of local time
// from localtime_r's tm_gmtoff after re-reading the time-zone settings, the program's path from
// the /proc/self/exe link, the usable cores from the thread's affinity mask.
#include "platform/host.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform::host {

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

std::optional<std::string> computer_name() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
  return std::string(name.data(), ::strnlen(name.data(), name.size()));
}

std::optional<std::int64_t> utc_offset_seconds(std::chrono::system_clock::time_point when) {
  // localtime_r need not look at TZ again; tzset makes a changed zone count.
  ::tzset();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm local {};
  if (::localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  return static_cast<std::int64_t>(local.tm_gmtoff);
}

std::expected<std::filesystem::path, std::string> program_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

unsigned usable_cores() {
  // A fixed set covers 1024 cores; a larger machine needs a set sized for it, grown until the
  // system accepts it.
  for (int cores = CPU_SETSIZE; cores <= (1 << 16); cores *= 2) {
    cpu_set_t* set = CPU_ALLOC(cores);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cores);
    CPU_ZERO_S(bytes, set);
    const bool read = ::sched_getaffinity(0, bytes, set) == 0;
    const int count = read ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (read) return count > 0 ? static_cast<unsigned>(count) : 1U;
    if (errno != EINVAL) break;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1U;
}

}  // namespace platform::host
