// The start-up self-update step. Nothing is handed to an installer yet, so the start goes on.
#include "front/front.h"

namespace front {

int Front::install_kept_update() { return 1; }

}  // namespace front
