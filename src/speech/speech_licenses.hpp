// The licence notices of what speech input is built on, as GET
// /api/speech/licenses answers them: the models of the built-in sets and the
// libraries of the speech library, one object each with name, version,
// license, url, kind ("model" or "library"), notice and file (the name of
// the file with the licence's text), in a fixed order.
//
// Thread safety: the text is a constant.
#pragma once

#include "common/json.hpp"

namespace ax {

// The notices parsed (null if the text did not parse; it always does).
Json speech_license_notices();

}  // namespace ax
