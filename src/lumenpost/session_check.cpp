/*
 * Takes hold of the running host first, then reads the session's row and the account snapshot in
 * one job on the blocking pool. The result carries a strong reference to the host, so a caller
 * with slow work ahead drops it early.
 */
#include "lumenpost/session_check.hpp"

#include "account/account_provider.hpp"
#include "server/shared_state.hpp"
#include "store/session_rows.hpp"
#include "vq/session_access.hpp"

namespace ax {

Task<Result<EventSession>> check_session_team_for_events(std::weak_ptr<SharedState> shared, std::string session_id) {
  auto state = shared.lock();
  auto store = state ? state->sessions_store.get() : nullptr;
  if (!state || !store || state->stop.stop_requested()) co_return fail("events", "Pelorcast is stopping.");
  auto account = state->account.get();
  auto job = [store, account, id = std::move(session_id)]() -> Result<Session> {
    auto session = get_session(*store, id);
    if (!session) return fail("events", "There is no such session here.");
    // A session with no space skips the team test and passes whatever the account says.
    if (session->space && session_in_former_team(account_snapshot_of(account), *session))
      return fail("events", "This session's team is no longer yours: it can't wait for events.");
    return std::move(*session);
  };
  Result<Session> session = co_await run_blocking(std::move(job));
  if (!session) co_return std::unexpected(session.error());
  co_return EventSession{std::move(state), std::move(*session)};
}

}  // namespace ax
