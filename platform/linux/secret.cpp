// Wiping memory with explicit_bzero, which the compiler keeps even before a free.
#include "platform/secret.h"

#include <string.h>

namespace platform {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

}  // namespace platform
