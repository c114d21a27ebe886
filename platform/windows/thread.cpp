// Thread names through SetThreadDescription (kernel32 since Windows 10 1607), which takes any
// length: the shared part still cuts the name to 15 bytes, as the header promises on every
// system. A thread with a stack of its own size through _beginthreadex, since std::thread takes
// none.
#include <process.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>

#include "platform/side.h"
#include "platform/thread.h"
#include "platform/windows/system.h"

// Exported by kernel32, missing from the toolchain's headers; declared from its documented
// signature.
extern "C" __declspec(dllimport) HRESULT WINAPI
    SetThreadDescription(HANDLE thread, PCWSTR description);

namespace platform::side {

void name_thread(std::string_view name) {
  (void)::SetThreadDescription(::GetCurrentThread(), windows::wide(name).c_str());
}

}  // namespace platform::side

namespace platform::thread {

namespace {

unsigned __stdcall run_body(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return 0;
}

}  // namespace

std::expected<void, std::string> run_with_stack(std::size_t stack_bytes,
                                                std::function<void()> body) {
  // _beginthreadex rather than CreateThread: the C runtime's per-thread state is set up and
  // freed with the thread. The size is what the stack may grow to, not what it commits now.
  const auto started = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), run_body,
                                        &body, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (started == 0) return std::unexpected(std::generic_category().message(errno));
  windows::OwnedHandle thread(reinterpret_cast<HANDLE>(started));
  ::WaitForSingleObject(thread.get(), INFINITE);
  return {};
}

}  // namespace platform::thread
