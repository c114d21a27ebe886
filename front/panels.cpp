// The panels are filled by their own flows; until then each gives none.
#include "front/panels.h"

namespace front::panels {

std::optional<AccountMenu> account_menu(const FrontState& /*state*/) { return std::nullopt; }

std::optional<AccountDialog> account_dialog(const FrontState& /*state*/, std::uint64_t /*now*/) {
  return std::nullopt;
}

}  // namespace front::panels
