#include "main/live_runs_link.hpp"

#include "server/shared_state.hpp"
#include "sessions/live_runs.hpp"
#include "streams/run_link.hpp"
#include "streams/stream_routes.hpp"

namespace ax {

void follow_live_runs(StreamRoutes& routes, const std::shared_ptr<SharedState>& state) {
  std::shared_ptr<LiveRuns> runs = state->live_runs.get();
  if (!runs) return;
  std::weak_ptr<RunStreamWatchers> watchers = routes.run_watchers;
  runs->set_stream_wake([watchers](const std::string& session_id) {
    if (auto w = watchers.lock()) w->wake(session_id);
  });
  std::weak_ptr<LiveRuns> weak = runs;
  routes.find_live_run = [weak](const std::string& session_id) -> std::optional<RunLink> {
    auto table = weak.lock();
    if (!table) return std::nullopt;
    auto run = table->find_live_run(session_id);
    if (!run) return std::nullopt;
    return run_link(run);
  };
  routes.runs_process = [weak](std::int32_t pid) {
    auto table = weak.lock();
    return table && is_in_process_trees(pid, table->live_run_processes());
  };
}

}  // namespace ax
