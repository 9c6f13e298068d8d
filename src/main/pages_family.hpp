// The pages service as the running host makes it: the pages store with the
// host's services it reaches (the signed-in person of the account slot,
// the team service's token, the screens' notices, the sessions store, this
// device's keys, the person's sync log, the person's teams and teammates
// through the share family's look-ups), its sync ticker (a run asked for
// every 10 s) and the first run 1,500 ms after start.
//
// Thread safety: the service holds the shared state weakly; everything it
// reaches through the state is looked up at each call.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/blocking.hpp"
#include "common/json.hpp"

namespace ax {

class PageStore;
class PagesService;
class SessionStore;
class SharedState;
struct ScreenIdentity;
struct ShareDeps;

std::shared_ptr<PagesService> make_host_pages_service(std::weak_ptr<SharedState> state,
                                                      std::shared_ptr<PageStore> store,
                                                      std::shared_ptr<SessionStore> sessions,
                                                      std::shared_ptr<const ScreenIdentity> identity,
                                                      std::filesystem::path data_dir,
                                                      std::shared_ptr<const ShareDeps> share,
                                                      boost::asio::any_io_executor ex);
// The ticker and the first run.
void start_page_sync(const std::shared_ptr<PagesService>& pages);

// Every page the pages store announces, on to the screens' event streams
// (`HostEventHub::pages`, "changed" with the page's id): one task, the
// announcements of a burst (100 ms from the first) sent once per page in
// the order they came. A feed that fell behind skips ahead. Ends when the
// hub is gone.
struct HostEventHub;
Task<void> feed_page_changes(std::shared_ptr<PageStore> store, std::weak_ptr<HostEventHub> hub);
void start_page_change_feed(const std::shared_ptr<SharedState>& state, const std::shared_ptr<HostEventHub>& hub,
                            boost::asio::any_io_executor ex);

// The sync log's "pagekeys" records into the pages store (nothing while the
// pages service is not in its slot); called on the blocking pool.
std::function<void(const Json& record)> page_keys_listener(std::weak_ptr<SharedState> state);
// The personal design choice of another device ("pagedesign") into the
// pages store (apply_page_design_sync); nothing once the host is stopping
// or while the pages service is not in its slot. Called on the blocking
// pool.
std::function<void(const Json& record)> page_design_listener(std::weak_ptr<SharedState> state);
// The design-system service's connector status of a space; none while the
// connectors are not there.
std::function<Task<std::optional<Json>>(std::string space)> design_connector_status(std::weak_ptr<SharedState> state);
// A published page's version as the print pages show it (0 or less: its
// latest), rendered on the blocking pool; none while the pages service is
// not in its slot, and for a page or version this device lacks.
std::function<Task<std::optional<std::string>>(std::string page_id, std::int64_t version)> print_page_renderer(
    std::weak_ptr<SharedState> state);
// The space of a session or page item, over the state's two stores.
std::function<std::optional<std::string>(const Json& item)> item_space_lookup(std::weak_ptr<SharedState> state);

}  // namespace ax
