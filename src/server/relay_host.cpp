/*
 * Loads or makes the access token in the data directory, then builds the shared state from it, the
 * settings and an environment flag.
 */
#include "server/relay_host.hpp"

#include "common/env.hpp"
#include "server/access_token.hpp"
#include "service/data_dir.hpp"

namespace ax {

Result<std::shared_ptr<SharedState>> run_relay_host(StartSettings settings) {
  auto token = load_or_make_access_token(resolve_data_dir());
  if (!token) return std::unexpected(token.error());
  return std::make_shared<SharedState>(std::move(settings), std::move(*token), env_flag("PELORCAST_SHELL"));
}

}  // namespace ax
