// Names the calling thread for ps, top and debuggers. The system keeps at
// most 15 bytes of a name, so a longer one is cut there.
#pragma once

#include <string_view>

namespace ax::speech {

void name_this_thread(std::string_view name);

}  // namespace ax::speech
