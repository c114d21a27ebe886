// Stand-ins for operations of the front that other parts own and that the work engine calls: the
// quick build check, the confirmed sign-out and the demanded self-update. Each is replaced whole
// by its part's own definition.
#include "front/front.h"

namespace front {

// Until the quick check lands, a work that did not prove the build leaves it unchecked, so the
// main button offers to check it again.
void Front::check_build() { state.lock()->check = BuildCheck{BuildCheck::NotChecked{}}; }

void Front::demand_update() {}

}  // namespace front
