#include "main/host.hpp"

#include "common/log.hpp"

namespace ax {

Task<int> run_host() {
  log_line("Error: the host is not built yet");
  co_return 1;
}

}  // namespace ax
