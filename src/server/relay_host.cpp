#include "server/relay_host.hpp"

#include "common/env.hpp"
#include "server/access_token.hpp"
#include "service/data_dir.hpp"

namespace ax {

std::shared_ptr<SharedState> run_relay_host(StartSettings settings) {
  std::string token = load_or_make_access_token(resolve_data_dir());
  return std::make_shared<SharedState>(std::move(settings), std::move(token), env_flag("PELORCAST_SHELL"));
}

}  // namespace ax
