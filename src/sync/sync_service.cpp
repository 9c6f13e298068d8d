/*
 * Connects the sync engine to the running host by building the callbacks SyncState needs from the
 * shared state. Each callback holds a weak pointer and locks it on every call, so it reports
 * signed out, not ready or nothing once the host's state is gone. Start-up fills the dependencies,
 * registers the listeners, publishes the SyncState in its slot and then starts it, in that order.
 */
#include "sync/sync_service.hpp"

#include "account/account_file.hpp"
#include "account/account_provider.hpp"
#include "needs/needs.hpp"
#include "server/link_callbacks.hpp"
#include "server/shared_state.hpp"
#include "service/data_dir.hpp"
#include "store/session_store.hpp"

namespace ax {

SyncAccountLookup shared_state_sync_account(std::weak_ptr<SharedState> state) {
  return [state]() -> Task<std::optional<SyncAccount>> {
    // Reading the account file blocks, so the whole lookup runs as one job on the blocking pool.
    // The user id comes from the account slot and the token from the file; if either is missing
    // the person counts as signed out. An empty token passes here and is refused by
    // SyncState::current_account.
    auto job = [state]() -> std::optional<SyncAccount> {
      auto shared = state.lock();
      if (!shared) return std::nullopt;
      AccountSnapshot person = account_snapshot_of(shared->account.get());
      if (!person.signed_in()) return std::nullopt;
      auto file = read_account_file(resolve_data_dir());
      if (!file) return std::nullopt;
      const Json* token = json_member(*file, "token");
      if (token == nullptr || !token->is_string()) return std::nullopt;
      return SyncAccount{token->get<std::string>(), person.user_id};
    };
    co_return co_await run_blocking(std::move(job));
  };
}

namespace {

Task<Result<TeamServiceAnswer>> request_through_link(std::weak_ptr<SharedState> weak, std::string host_id,
                                                     std::string method, std::string path) {
  // Just the link callbacks are held across the request; the shared state is released at the end
  // of the if, so a slow computer does not keep it alive.
  std::shared_ptr<LinkCallbacks> links;
  if (auto shared = weak.lock()) links = shared->link_callbacks.get();
  if (!links || !links->request_host)
    co_return std::unexpected(Error{"starting", "The links to other computers are not ready yet."});
  remote_kit::LinkRequest request{std::move(method), std::move(path), std::nullopt, std::nullopt};
  auto answer = co_await links->request_host(std::move(host_id), std::move(request));
  // A link error without a code of its own is reported under the code "link".
  if (!answer) co_return std::unexpected(Error{answer.error().code.value_or("link"), answer.error().message});
  co_return TeamServiceAnswer{answer->status, std::move(answer->body)};
}

}  // namespace

LinkedHostRequest shared_state_linked_host_request(std::weak_ptr<SharedState> state) {
  // This lambda is no coroutine: it hands copies to request_through_link, whose by-value
  // parameters live in that coroutine's own frame.
  return [state](std::string host_id, std::string method, std::string path) {
    return request_through_link(state, std::move(host_id), std::move(method), std::move(path));
  };
}

std::function<Task<Result<void>>(std::string key, Json record)> shared_state_put_sync_record(
    std::weak_ptr<SharedState> state) {
  return [state](std::string key, Json record) -> Task<Result<void>> {
    auto s = state.lock();
    std::shared_ptr<SyncState> sync = s ? s->sync.get() : nullptr;
    // Releases the shared state before the upload is awaited; the SyncState itself stays held
    // until the record is through.
    s.reset();
    if (!sync) co_return fail("signed_out", "signed out");
    co_return co_await sync->put_sync_record(std::move(key), std::move(record));
  };
}

std::function<Task<Result<void>>(std::string key)> shared_state_delete_sync_record(std::weak_ptr<SharedState> state) {
  return [state](std::string key) -> Task<Result<void>> {
    auto s = state.lock();
    std::shared_ptr<SyncState> sync = s ? s->sync.get() : nullptr;
    s.reset();
    if (!sync) co_return fail("signed_out", "signed out");
    co_return co_await sync->delete_log_record(std::move(key));
  };
}

void start_sync_service(const std::shared_ptr<SharedState>& state, boost::asio::any_io_executor ex,
                        std::vector<SyncRecordListener> listeners) {
  auto store = state->sessions_store.get();
  // Without a store there is nothing to replicate, and a filled slot means sync was already set
  // up; a second SyncState would run its own rounds over the same store.
  if (!store || state->sync.is_set()) return;
  const auto data_dir = resolve_data_dir();
  SyncDeps deps;
  deps.store = std::move(store);
  deps.key_store = make_host_key_stores(data_dir).sessions;
  deps.account = shared_state_sync_account(state);
  deps.request_linked_host = shared_state_linked_host_request(state);
  auto sync = std::make_shared<SyncState>(std::move(deps), ex);
  std::weak_ptr<SharedState> weak = state;
  // The shared state owns the SyncState through its slot, and the SyncState owns this listener, so
  // a strong pointer here would form a cycle that is not freed.
  sync->set_sync_notice_listener([weak](const Json& notice) {
    const Json* kind = json_member(notice, "kind");
    if (kind == nullptr || !kind->is_string() || !kind->get<std::string>().starts_with("needs-")) return;
    auto shared = weak.lock();
    if (!shared) return;
    if (auto board = shared->needs.get()) board->take_incoming_notice(notice);
  });
  // The record listeners of the pages, page design, secrets and connections
  // subsystems join here, before the first round, as those subsystems do.
  for (SyncRecordListener& listener : listeners) sync->add_sync_record_listener(std::move(listener));
  // The tasks begun by start() hold weak pointers, so the slot's pointer is what keeps the
  // SyncState alive after this function returns.
  state->sync.set(sync);
  sync->start();
}

}  // namespace ax
