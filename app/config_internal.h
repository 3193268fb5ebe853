// Pointing the program at other resource and data folders, for tests and benchmarks that run
// the code against this tree's assets or a scratch folder; the program itself never does.
#pragma once

#include "app/config.h"

namespace tarnwick::detail {

// The locations that locations() returns, to change before the code under test starts.
Locations& writable_locations();

}  // namespace tarnwick::detail
