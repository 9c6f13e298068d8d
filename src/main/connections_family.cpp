#include "main/connections_family.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "account/account_provider.hpp"
#include "common/log.hpp"
#include "connections/connection_routes.hpp"
#include "connections/connection_vault.hpp"
#include "models/key_store.hpp"
#include "server/shared_state.hpp"
#include "service/data_dir.hpp"
#include "sync/sync_state.hpp"

namespace ax {

namespace {

// Puts each record into the person's log once the sync service has
// started; before that, and when nobody is signed in, it is dropped.
RecordPublisher sync_record_publisher(std::weak_ptr<SharedState> weak, boost::asio::any_io_executor ex) {
  return [weak, ex](std::string key, Json value) {
    auto state = weak.lock();
    std::shared_ptr<SyncState> sync = state ? state->sync.get() : nullptr;
    if (!sync) return;
    auto put = [sync, key = std::move(key), value = std::move(value)]() -> Task<void> {
      (void)co_await sync->put_sync_record(key, value);
    };
    boost::asio::co_spawn(ex, std::move(put), boost::asio::detached);
  };
}

}  // namespace

Task<Status> start_connection_vault(std::shared_ptr<SharedState> state, boost::asio::any_io_executor ex,
                                    std::string device_id) {
  const auto data_dir = resolve_data_dir();
  auto vault = co_await open_connection_vault(data_dir, make_host_key_stores(data_dir).connections);
  if (!vault) {
    log_line("connections: " + vault.error().message + "; keeping the key in a 0600 file instead");
    vault = co_await open_connection_vault(data_dir, FileKeyStore{data_dir / "connections-key.json"});
    if (!vault) co_return std::unexpected(vault.error());
  }
  (*vault)->set_device_id(std::move(device_id));
  (*vault)->set_publisher(sync_record_publisher(state, ex));
  state->connections.set(*vault);
  co_return Status{};
}

void install_connections_routes(HostView& view, std::weak_ptr<SharedState> weak) {
  view.api_handlers().install(
      ApiFamily::connections,
      [weak](ApiRequest& request, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
        auto state = weak.lock();
        std::shared_ptr<ConnectionVault> vault = state ? state->connections.get() : nullptr;
        std::shared_ptr<AccountProvider> account = state ? state->account.get() : nullptr;
        // The snapshot may read small files: blocking work.
        auto read_person = [account] { return account_snapshot_of(account); };
        AccountSnapshot person;
        if (vault) person = co_await run_blocking(std::move(read_person));
        ConnectionsPerson who;
        who.uid = person.user_id;
        who.is_space_mine = [person](std::string_view space) {
          return space == "personal" || !person.left_team(space);
        };
        ConnectionsRequest in;
        in.method = request.method;
        in.path = request.path;
        if (auto it = request.query.find("space"); it != request.query.end()) in.space = it->second;
        if (auto it = request.query.find("spaceName"); it != request.query.end()) in.space_name = it->second;
        in.from_other_screen = find_header(request.headers, "x-pelorcast-device") != nullptr;
        in.body = std::move(request.body);
        co_return co_await handle_team_connection_routes(std::move(vault), std::move(who), std::move(in));
      });
}

}  // namespace ax
