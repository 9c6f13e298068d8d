// Running the host itself: start-up, serving until a stop request, and the
// ordered stop. Returns the exit status (0 orderly stop, 1 the server did not
// start, 2 a bad setting).
#pragma once

#include "common/blocking.hpp"

namespace ax {

Task<int> run_host();

}  // namespace ax
