// Thread names through pthread_setname_np, which refuses names longer than 15 bytes: those are
// cut first.
#include "platform/thread.h"

#include <pthread.h>

#include <string>

namespace platform::thread {

void name_current(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace platform::thread
