/*
 * Removes connections together with the tokens, credentials and AWS sign-ins that depend on them.
 * Pruning picks out the connections of lost spaces and passes them through the same
 * single-connection path, then signs out of the sign-ins left in those spaces.
 */
#include "connections/forget_connection.hpp"

#include <algorithm>
#include <utility>

#include "connections/aws_sso.hpp"
#include "connections/connection_store.hpp"
#include "connections/token_requests.hpp"

namespace ax {

namespace {

bool is_lost(const std::string& space, const std::vector<std::string>& spaces) {
  return space != "personal" && std::find(spaces.begin(), spaces.end(), space) == spaces.end();
}

}  // namespace

Task<void> forget_connection(std::shared_ptr<ConnectionVault> vault, Conn conn) {
  co_await revoke_connection_tokens(*vault, conn);
  vault->forget_cached_token(conn.id);
  vault->forget_role_credentials(conn.id);
  if (conn.aws) {
    bool shared = false;
    // A sign-in may serve several connections: with two on the same start URL, forgetting the
    // first keeps it and forgetting the second signs out.
    for (const Conn& other : snapshot_connections(*vault)) {
      if (other.id != conn.id && other.owner == conn.owner && other.space == conn.space && other.aws &&
          other.aws->startUrl == conn.aws->startUrl)
        shared = true;
    }
    if (!shared) co_await sign_out_aws_sign_in(vault, conn.owner, conn.space, conn.aws->startUrl);
  }
  // Capturing conn by reference works because this coroutine's frame owns it and stays suspended
  // until run_blocking finishes.
  auto remove = [vault, &conn] {
    vault->change([&](Vault& v) {
      // Both erasures run before the "||", which would otherwise skip the second.
      const bool issued = v.issued.erase(conn.id) > 0;
      const bool removed = std::erase_if(v.connections, [&](const Conn& c) { return c.id == conn.id; }) > 0;
      return issued || removed;
    });
  };
  co_await run_blocking(std::move(remove));
}

Task<void> prune_connections_of_lost_spaces(std::shared_ptr<ConnectionVault> vault, std::string owner,
                                            std::optional<std::vector<std::string>> spaces) {
  // Held to the end, so overlapping prunes take turns.
  AsyncLock::Guard guard = co_await vault->prune_lock().lock();
  vault->set_known_spaces(spaces);
  if (!spaces || owner.empty()) co_return;
  std::vector<Conn> all = snapshot_connections(*vault);
  for (Conn& conn : all) {
    if (conn.owner == owner && is_lost(conn.space, *spaces)) co_await forget_connection(vault, std::move(conn));
  }
  std::vector<SsoSession> sign_ins;
  vault->read([&](const Vault& v) { sign_ins = v.sso; });
  for (const SsoSession& s : sign_ins) {
    if (s.owner == owner && is_lost(s.space, *spaces)) co_await sign_out_aws_sign_in(vault, s.owner, s.space, s.startUrl);
  }
}

}  // namespace ax
