/*
 * Each `tasks` event becomes a message on a shared waiting list, and a single detached coroutine
 * works the list off, one blocking merge at a time. The list's mutex also guards `draining`, which
 * decides who starts that coroutine.
 */
#include "runner/run_task_store.hpp"

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "claude_stream/stream_lines.hpp"

namespace ax {

namespace asio = boost::asio;

namespace {

struct TasksMessage {
  std::string session_id;
  Json tasks;
  std::optional<std::string> lost_cause;
};

// The events waiting for their merge; one drain runs at a time.
struct TaskMerges {
  std::shared_ptr<TaskStore> store;
  std::string fallback_id;
  std::mutex mutex;
  std::deque<TasksMessage> waiting;
  bool draining = false;
};

Task<void> drain(std::shared_ptr<TaskMerges> merges) {
  for (;;) {
    TasksMessage next;
    {
      std::lock_guard lock(merges->mutex);
      if (merges->waiting.empty()) {
        // Cleared under the same lock that found the list empty: an event added later sees false
        // and starts a new drain, so none is left lying.
        merges->draining = false;
        co_return;
      }
      next = std::move(merges->waiting.front());
      merges->waiting.pop_front();
    }
    auto job = [merges, next = std::move(next)] {
      merges->store->apply_session_tasks(next.session_id, next.tasks, next.lost_cause);
    };
    co_await run_blocking(std::move(job));
  }
}

}  // namespace

std::uint64_t store_run_tasks(SessionRun& run, std::shared_ptr<TaskStore> store, std::string fallback_id) {
  auto merges = std::make_shared<TaskMerges>();
  merges->store = std::move(store);
  merges->fallback_id = std::move(fallback_id);
  auto ex = run.executor();
  // The run calls its subscribers without its locks held, and only while
  // it lives.
  SessionRun* self = &run;
  return subscribe_run(run, [merges, ex, self](const Json& event) {
    if (json_text_at(event, "t") != std::optional<std::string>("tasks")) return;
    // The id is read when the event comes, since the run's id may be another by the time of the
    // merge.
    std::string id = get_run_claude_session_id(*self).value_or(merges->fallback_id);
    if (id.empty()) return;
    const Json* tasks = json_at(event, "tasks");
    TasksMessage m{std::move(id), tasks ? *tasks : Json::array(), json_text_at(event, "lostCause")};
    bool start = false;
    {
      std::lock_guard lock(merges->mutex);
      merges->waiting.push_back(std::move(m));
      // Only an event that finds no drain at work starts one: of two quick events the first turns
      // false to true, the second just joins the list.
      start = !std::exchange(merges->draining, true);
    }
    if (start) asio::co_spawn(ex, drain(merges), asio::detached);
  });
}

}  // namespace ax
