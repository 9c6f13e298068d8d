/*
 * Builds the share operations' callbacks, which look up the person, the relay id and the relay
 * base address at each call, so a later sign-in or registration is seen without building the deps
 * again. The account and the shared state are held weakly and locked per call, so the deps keep
 * neither alive. The person lookup keeps nobody signed in (nullopt) apart from a failure (an error
 * text).
 */
#include "main/share_family.hpp"

#include "account/account_file.hpp"
#include "account/team_account.hpp"
#include "common/relay_address.hpp"
#include "relay/remote_access.hpp"
#include "server/shared_state.hpp"

namespace ax {

namespace {

struct AccountFile {
  std::optional<std::string> token;
  std::string user;
};

Task<SharePersonResult> host_share_person(std::weak_ptr<Account> weak) {
  auto account = weak.lock();
  if (!account) co_return std::unexpected(std::string("The account is not there any more."));
  auto read = [dir = account->data_dir()] { return AccountFile{read_account_token(dir), signed_in_account_id(dir)}; };
  // The files are read on the blocking pool; the locked account stays alive through this wait and
  // the ticket's.
  AccountFile file = co_await run_blocking(std::move(read));
  if (!file.token || file.token->empty()) co_return std::nullopt;
  if (file.user.empty()) {
    // account.json learns the person's id with their first ticket.
    auto outcome = co_await get_team_ticket(*account, false);
    // A sign-out found here counts as nobody signed in, not as an error.
    if (auto* ticket = std::get_if<Ticket>(&outcome)) file.user = ticket->sub;
    else if (std::holds_alternative<SignedOut>(outcome)) co_return std::nullopt;
    else co_return std::unexpected(std::get<TicketError>(outcome).text);
    // Past this check neither the id nor the token is empty.
    if (file.user.empty()) co_return std::unexpected(std::string("The account does not say who is signed in."));
  }
  co_return SharePerson{std::move(file.user), std::move(*file.token)};
}

}  // namespace

std::shared_ptr<const ShareDeps> host_share_deps(std::weak_ptr<SharedState> state, std::shared_ptr<ShareState> share,
                                                 std::weak_ptr<Account> account, TeamLookups teams) {
  auto deps = std::make_shared<ShareDeps>();
  deps->state = std::move(share);
  deps->person = [account] { return host_share_person(account); };
  deps->teams = std::move(teams);
  deps->relay_host_id = [state]() -> std::optional<std::string> {
    auto s = state.lock();
    auto relay = s ? s->remote_link.get() : nullptr;
    // Shared state that is gone, no remote link and no relay host all give nullopt.
    if (!relay || !relay->host) return std::nullopt;
    return remote_kit::host_id(*relay->host);
  };
  deps->relay_base = [] { return relay_base_url(); };
  return deps;
}

}  // namespace ax
