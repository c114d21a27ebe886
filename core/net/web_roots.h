// The public web root certificates that the launcher trusts, compiled into the program from the
// build machine's certificate bundle (PEM text). The system's certificate store is never read at
// run time.
#pragma once

#include <string_view>

namespace core::web_roots {

// The PEM text of every root certificate, as the bundle held it.
[[nodiscard]] std::string_view pem();

}  // namespace core::web_roots
