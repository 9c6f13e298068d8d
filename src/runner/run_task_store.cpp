#include "runner/run_task_store.hpp"

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "claude_stream/stream_lines.hpp"

namespace ax {

namespace asio = boost::asio;

namespace {

struct TasksMessage {
  Json tasks;
  std::optional<std::string> lost_cause;
};

// The events waiting for their merge; one drain runs at a time.
struct TaskMerges {
  std::shared_ptr<TaskStore> store;
  std::string session_id;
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
        merges->draining = false;
        co_return;
      }
      next = std::move(merges->waiting.front());
      merges->waiting.pop_front();
    }
    auto job = [merges, next = std::move(next)] {
      merges->store->apply_session_tasks(merges->session_id, next.tasks, next.lost_cause);
    };
    co_await run_blocking(std::move(job));
  }
}

}  // namespace

std::uint64_t store_run_tasks(SessionRun& run, std::shared_ptr<TaskStore> store, std::string session_id) {
  auto merges = std::make_shared<TaskMerges>();
  merges->store = std::move(store);
  merges->session_id = std::move(session_id);
  auto ex = run.executor();
  return subscribe_run(run, [merges, ex](const Json& event) {
    if (json_text_at(event, "t") != std::optional<std::string>("tasks")) return;
    const Json* tasks = json_at(event, "tasks");
    TasksMessage m{tasks ? *tasks : Json::array(), json_text_at(event, "lostCause")};
    bool start = false;
    {
      std::lock_guard lock(merges->mutex);
      merges->waiting.push_back(std::move(m));
      start = !std::exchange(merges->draining, true);
    }
    if (start) asio::co_spawn(ex, drain(merges), asio::detached);
  });
}

}  // namespace ax
