// The system's environment; see env.h.
#include "core/env.h"

#include <chrono>
#include <memory>

namespace core {
namespace {

// How long one call to the credential store may take before it is cancelled.
constexpr std::chrono::seconds kCredentialCallLimit{20};

}  // namespace

const Env& Env::system() {
  static const auto store = platform::credentials::secret_service(kCredentialCallLimit);
  static const Env env{.clock = platform::clock::system(),
                       .files = platform::files::system(),
                       .credentials = *store,
                       .processes = platform::process::system(),
                       .tcp = platform::tcp::system(),
                       .threads = platform::thread::system()};
  return env;
}

}  // namespace core
