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

#include "common/blocking.hpp"

namespace ax {

class HostView;
class LiveRuns;
class TaskStore;
struct SessionsContext;
struct TeamLookups;

// The host's own context: models.json and the model key store of the data
// folder, a probe that finds `claude` by the models settings, the bound
// port from `port`. The stand-alone routes are the start-up's to give
// (`SessionsContext::stand_alone_routes`).
std::shared_ptr<SessionsContext> make_host_sessions_context(boost::asio::any_io_executor executor,
                                                            const std::filesystem::path& data_dir,
                                                            std::function<std::uint16_t()> port);

// Gives the context the builder's view of this host's connectors and
// vault, the helper command lines naming `program` (empty:
// helper_program_path() at each run).
void install_host_connectors(SessionsContext& context, const std::string& program);

// Where the context's runs keep their background tasks: the host's task
// store once the sessions store is open.
void set_session_task_store(SessionsContext& context, std::function<std::shared_ptr<TaskStore>()> store);

// Ends the session's running turn, if it has one, and waits up to 4 s for
// its end: what the stand-alone routes do before a transcript is removed.
std::function<Task<void>(const std::string& id)> session_turn_release(const SessionsContext& context);

// Where a request's team space finds its team's name and slug: the signed-in
// account's teams.
void set_session_team_lookups(SessionsContext& context, const TeamLookups& teams);

// The context's table of running sessions.
std::shared_ptr<LiveRuns> session_live_runs(const SessionsContext& context);

// Runs of the table that are mid-turn or have running background tasks.
std::size_t count_busy_sessions(const LiveRuns& runs);

// Installs the family in the host's handler table; it asks the context's
// stand-alone routes first.
void install_session_routes(HostView& host, std::shared_ptr<SessionsContext> context);

}  // namespace ax
