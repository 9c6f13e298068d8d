// Installing the session route family in the host: only forward
// declarations, so the host's start-up reads none of the runner's records.
//
// Thread safety: install once, while the host starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace ax {

class HostView;
class LiveRuns;
class TaskStore;
struct SessionsContext;

// The host's own context: models.json and the model key store of the data
// folder, a probe that finds `claude` by the models settings, the bound
// port from `port`, the stand-alone routes on the same models.
std::shared_ptr<SessionsContext> make_host_sessions_context(boost::asio::any_io_executor executor,
                                                            const std::filesystem::path& data_dir,
                                                            std::function<std::uint16_t()> port);

// Gives the context the builder's view of this host's connectors and
// vault, the helper command lines naming `program` (the host's own path).
void install_host_connectors(SessionsContext& context, const std::string& program);

// Where the context's runs keep their background tasks: the host's task
// store once the sessions store is open.
void set_session_task_store(SessionsContext& context, std::function<std::shared_ptr<TaskStore>()> store);

// The context's table of running sessions.
std::shared_ptr<LiveRuns> session_live_runs(const SessionsContext& context);

// Runs of the table that are mid-turn or have running background tasks.
std::size_t count_busy_sessions(const LiveRuns& runs);

// Installs the family in the host's handler table (before the stand-alone
// routes install themselves, which it then asks first).
void install_session_routes(HostView& host, std::shared_ptr<SessionsContext> context);

}  // namespace ax
