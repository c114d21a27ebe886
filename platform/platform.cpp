// The build's own platform name; the facilities themselves sit in one header each.
#include "platform/platform.h"

namespace platform {

std::string_view platform_name() { return kPlatformName; }

}  // namespace platform
