// A stand-in for an operation of the front that the self-update owns and the work engine calls;
// the self-update's own definition replaces it.
#include "front/front.h"

namespace front {

// Until the self-update lands, nothing is demanded.
void Front::demand_update() {}

}  // namespace front
