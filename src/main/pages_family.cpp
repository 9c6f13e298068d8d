#include "main/pages_family.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "account/account_file.hpp"
#include "account/account_provider.hpp"
#include "connectors/connector_products.hpp"
#include "connectors/connector_state.hpp"
#include "main/host_hooks.hpp"
#include "main/route_callables.hpp"
#include "needs/needs.hpp"
#include "page_ds/design_choice.hpp"
#include "pages/page_hooks.hpp"
#include "pages/page_share.hpp"
#include "pages/page_sync.hpp"
#include "pages/page_views.hpp"
#include "pages/pages_service.hpp"
#include "server/screen_identity.hpp"
#include "share/teammates.hpp"
#include "server/shared_state.hpp"
#include "store/machine_rows.hpp"
#include "sync/sync_service.hpp"
#include "sync/sync_state.hpp"
#include "common/async_signal.hpp"
#include "page_store/page_store.hpp"
#include "streams/host_event_stream.hpp"

namespace ax {

std::shared_ptr<PagesService> make_host_pages_service(std::weak_ptr<SharedState> weak,
                                                      std::shared_ptr<PageStore> store,
                                                      std::shared_ptr<SessionStore> sessions,
                                                      std::shared_ptr<const ScreenIdentity> identity,
                                                      std::filesystem::path data_dir,
                                                      std::shared_ptr<const ShareDeps> share,
                                                      boost::asio::any_io_executor ex) {
  PagesDeps deps;
  deps.me = [weak, data_dir]() -> PageUser {
    auto s = weak.lock();
    if (!s) return PageUser{};
    const AccountSnapshot snapshot = account_snapshot_of(s->account.get());
    if (!snapshot.signed_in()) return PageUser{};
    PageUser me = page_user_from_account_user(read_signed_in_user(data_dir));
    me.id = snapshot.user_id;
    return me;
  };
  // The account's token, as the person's sync log sends it.
  deps.access = [data_dir]() -> Task<std::optional<std::string>> {
    auto read = [data_dir] { return read_account_token(data_dir); };
    co_return co_await run_blocking(std::move(read));
  };
  deps.notice = publish_notice_hook(weak);
  deps.sessions = std::move(sessions);
  if (identity) {
    deps.device_id = identity->id;
    deps.device_key = identity->key;
    deps.device_pub = identity->pub;
  }
  // A device whose key the person verified as another one gets no page key.
  deps.key_changed = [weak](const std::string& user, const std::string& device,
                            const std::string& pk) -> Result<bool> {
    auto s = weak.lock();
    std::shared_ptr<ShareState> share = s ? s->share.get() : nullptr;
    if (!share) return false;
    const std::string me = account_snapshot_of(s->account.get()).user_id;
    auto mark = find_verified_key(share->verified_keys_path, me, user, device);
    if (!mark) return std::unexpected(mark.error());
    return *mark && (*mark)->is_object() && (*mark)->value("pk", "") != pk;
  };
  deps.put_sync_record = shared_state_put_sync_record(weak);
  deps.upload_personal_design_choice = upload_personal_design_choice(weak);
  deps.delete_sync_record = shared_state_delete_sync_record(weak);
  if (share) {
    deps.team.teams = [share]() -> Task<Json> {
      auto teams = co_await list_account_teams(*share);
      co_return teams && teams->is_array() ? std::move(*teams) : Json::array();
    };
    deps.team.members = [access = deps.access](std::string team) { return team_service_members(access, std::move(team)); };
    deps.team.directory = list_team_members_for_sharing(share);
  }
  deps.design_endpoint = vellichord_mcp_base();
  return std::make_shared<PagesService>(std::move(store), std::move(deps), std::move(ex));
}

void start_page_sync(const std::shared_ptr<PagesService>& pages) {
  if (!pages->executor()) return;
  schedule_page_sync(pages, 1500);
  boost::asio::co_spawn(*pages->executor(), page_sync_ticker(pages), boost::asio::detached);
}

Task<void> feed_page_changes(std::shared_ptr<PageStore> store, std::weak_ptr<HostEventHub> hub) {
  BroadcastReceiver<std::string> changes = store->subscribe();
  store.reset();
  for (;;) {
    BroadcastItem<std::string> first = co_await changes.recv();
    if (!first.value) continue;  // fell behind: go on with what is still held
    co_await sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> ids{std::move(*first.value)};
    while (auto more = changes.try_recv()) {
      if (more->value && std::find(ids.begin(), ids.end(), *more->value) == ids.end())
        ids.push_back(std::move(*more->value));
    }
    auto h = hub.lock();
    if (!h) co_return;
    for (std::string& id : ids) h->pages.send(std::move(id));
  }
}

void start_page_change_feed(const std::shared_ptr<SharedState>& state, const std::shared_ptr<HostEventHub>& hub,
                            boost::asio::any_io_executor ex) {
  std::shared_ptr<PagesService> pages = state->pages.get();
  if (!pages || !hub) return;
  boost::asio::co_spawn(ex, feed_page_changes(pages->store_handle(), hub), boost::asio::detached);
}

std::function<void(const Json& record)> page_keys_listener(std::weak_ptr<SharedState> weak) {
  return [weak](const Json& record) {
    auto s = weak.lock();
    std::shared_ptr<PagesService> pages = s ? s->pages.get() : nullptr;
    s.reset();
    apply_pagekeys_record(pages, record);
  };
}

std::function<void(const Json& record)> page_design_listener(std::weak_ptr<SharedState> weak) {
  return [weak](const Json& record) {
    auto s = running_state(weak);
    if (!s) return;
    std::shared_ptr<PagesService> pages = s->pages.get();
    s.reset();
    if (pages) apply_page_design_sync(pages->store(), record);
  };
}

std::function<Task<std::optional<std::string>>(std::string page_id, std::int64_t version)> print_page_renderer(
    std::weak_ptr<SharedState> state) {
  return [state](std::string page_id, std::int64_t version) -> Task<std::optional<std::string>> {
    std::shared_ptr<PagesService> pages;
    if (auto s = state.lock()) pages = s->pages.get();
    if (!pages || pages->rendering_stopped()) co_return std::nullopt;
    auto render = [pages, page_id = std::move(page_id), version]() -> std::optional<std::string> {
      auto view = get_page_view_html(pages->store(), page_id, version, std::nullopt);
      if (!view) return std::nullopt;
      return std::move(view->html);
    };
    co_return co_await run_blocking(std::move(render));
  };
}

std::function<Task<std::optional<Json>>(std::string space)> design_connector_status(std::weak_ptr<SharedState> weak) {
  return [weak](std::string space) -> Task<std::optional<Json>> {
    auto s = weak.lock();
    std::shared_ptr<ConnectorState> connectors = s ? s->connectors.get() : nullptr;
    s.reset();
    if (!connectors) co_return std::nullopt;
    co_return co_await connector_status(*connectors, std::move(space), std::string(kVellichordService));
  };
}

std::function<std::optional<std::string>(const Json& item)> item_space_lookup(std::weak_ptr<SharedState> weak) {
  return [weak](const Json& item) -> std::optional<std::string> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    std::shared_ptr<SessionStore> sessions = s->sessions_store.get();
    std::shared_ptr<PagesService> pages = s->pages.get();
    return space_of_item(sessions.get(), pages ? &pages->store() : nullptr, item);
  };
}

}  // namespace ax
