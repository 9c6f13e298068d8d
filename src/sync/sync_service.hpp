// Sync in the running host: start-up makes the one `SyncState` over the
// sessions store and the key file `sessions-key.json` of the data folder,
// registers the record listeners of the subsystems that own other record
// kinds and the notice listener (notices whose "kind" begins with "needs-"
// go to the needs table), fills the `sync` slot (from then on the sync rows
// of /api/vq answer) and starts its tasks.
//
// The account: the user id is the account slot's signed-in person, the
// bearer the account's token (`account.json`), both asked again for every
// request, so a sign-out during a round is seen at its next request. The
// key of another computer of the person is asked through the link to it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "sync/sync_state.hpp"

namespace ax {

class SharedState;

// The account as the account slot and account.json tell it; none when
// signed out or once the host's state is gone.
SyncAccountLookup shared_state_sync_account(std::weak_ptr<SharedState> state);

// Another computer of the person asked through this host's link to it
// (the shared state's link callbacks); "starting" while there are none.
LinkedHostRequest shared_state_linked_host_request(std::weak_ptr<SharedState> state);

// Puts one record of another subsystem into the person's log through the
// sync in the state's slot; "signed_out" while there is none.
std::function<Task<Result<void>>(std::string key, Json record)> shared_state_put_sync_record(
    std::weak_ptr<SharedState> state);
// Removes one such record the same way.
std::function<Task<Result<void>>(std::string key)> shared_state_delete_sync_record(std::weak_ptr<SharedState> state);

// Once the sessions store is in its slot; a second call does nothing.
// `listeners` get the records other subsystems keep in the log (registered
// before the first round).
void start_sync_service(const std::shared_ptr<SharedState>& state, boost::asio::any_io_executor ex,
                        std::vector<SyncRecordListener> listeners = {});

}  // namespace ax
