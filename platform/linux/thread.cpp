// Thread names through pthread_setname_np, which refuses names longer than 15 bytes (the shared
// part cuts them first). A thread with a stack of its own size through pthread attributes, since
// std::thread takes none.
#include "platform/thread.h"

#include <pthread.h>

#include <string>
#include <system_error>

#include "platform/side.h"

namespace platform::side {

void name_thread(std::string_view name) {
  (void)::pthread_setname_np(::pthread_self(), std::string(name).c_str());
}

}  // namespace platform::side

namespace platform::thread {

namespace {

void* run_body(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_with_stack(std::size_t stack_bytes,
                                                std::function<void()> body) {
  pthread_attr_t attributes;
  if (const int error = ::pthread_attr_init(&attributes); error != 0) {
    return std::unexpected(std::system_category().message(error));
  }
  int error = ::pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (error == 0) error = ::pthread_create(&thread, &attributes, run_body, &body);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected(std::system_category().message(error));
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace platform::thread
