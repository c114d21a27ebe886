// The same JSON form of a `View` built as a nlohmann ordered_json document and dumped: an
// independent writer that the tests compare the hand-written encoder with, and the yardstick of
// the view benchmark.
#pragma once

#include <nlohmann/json.hpp>

#include "front/view/view.h"

namespace front::testing {

[[nodiscard]] nlohmann::ordered_json to_ordered_json(const View& view);

}  // namespace front::testing
