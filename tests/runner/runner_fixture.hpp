// Shared pieces of the runner tests: the io_context on threads of its own
// for the tasks a run starts (support/io_threads.hpp), and a subscriber that
// keeps every event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/env.hpp"
#include "procs/runs_record.hpp"
#include "runner/session_run.hpp"
#include "runner/stream_events.hpp"
#include "support/fake_messages_api.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"

namespace ax::test {

// Waits until the run has exited, on the run's own event loop: a waiter on
// a temporary loop could see that loop end while the run, on another
// thread, still holds the waiter's bell it has just rung.
inline bool wait_run_exited(IoThreads& io, SessionRun& run, std::chrono::milliseconds limit) {
  auto waited = boost::asio::co_spawn(io.executor(), run.exited.wait_until([](bool e) { return e; }, limit),
                                      boost::asio::use_future);
  return waited.get();
}

// Keeps every event of a run; its state outlives the log, so a run that
// still broadcasts after a test ended early writes nowhere bad.
class EventLog {
 public:
  void attach(SessionRun& run) {
    subscribe_run(run, [s = s_](const Json& e) {
      std::lock_guard lock(s->mutex);
      s->events.push_back(e);
      s->changed.notify_all();
    });
  }
  std::vector<Json> events() const {
    std::lock_guard lock(s_->mutex);
    return s_->events;
  }
  std::vector<Json> of_kind(const std::string& t) const {
    std::vector<Json> out;
    for (const auto& e : events())
      if (e.value("t", "") == t) out.push_back(e);
    return out;
  }
  // Waits until some event satisfies `pred`; false after `limit`.
  bool wait_for(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(s_->mutex);
    return s_->changed.wait_for(lock, limit, [&] {
      for (const auto& e : s_->events)
        if (pred(e)) return true;
      return false;
    });
  }
  // Waits until `n` events of kind `t` have arrived.
  bool wait_count(const std::string& t, std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(s_->mutex);
    return s_->changed.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& e : s_->events)
        if (e.value("t", "") == t) ++seen;
      return seen >= n;
    });
  }
  bool wait_state(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for([&](const Json& e) { return e.value("t", "") == "state" && e.value("state", "") == name; },
                    limit);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> events;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// A run without a process: its input queue is read back by the test.
struct QueueRun {
  IoThreads io{1};
  std::shared_ptr<SessionRun> run;
  std::optional<InputReceiver> input;
  EventLog log;

  explicit QueueRun(SessionRunConfig cfg, int state) {
    run = make_session_run(io.executor(), std::move(cfg));
    auto [tx, rx] = make_input_queue(io.executor());
    input.emplace(std::move(rx));
    run->state.input.emplace(std::move(tx));
    run->state.accepting_input = true;
    run->state.state = state;
    log.attach(*run);
  }

  // A line as claude writes it, through the run's stream handler.
  void feed(std::string_view line) { handle_claude_stream_event(run, line); }
  template <class T>
  std::future<T> spawn(Task<T> task) {
    return boost::asio::co_spawn(io.executor(), std::move(task), boost::asio::use_future);
  }
  // The next line the host wrote to claude (waits for it).
  Json next_written() {
    auto line = run_task(input->next());
    return line ? Json::parse(*line) : Json();
  }
  // claude's control_response to the request `written`.
  void answer(const Json& written, std::string_view response_json) {
    Json response = Json::parse(response_json);
    response["request_id"] = written["request_id"];
    Json line = Json::object();
    line["type"] = "control_response";
    line["response"] = response;
    feed(dump_compact(line));
  }

  // Every line handed to the input queue so far (closes the queue).
  std::vector<Json> written() {
    {
      std::lock_guard lock(run->mutex);
      run->state.input.reset();
    }
    std::vector<Json> lines;
    for (;;) {
      auto line = run_task(input->next());
      if (!line) return lines;
      lines.push_back(Json::parse(*line));
    }
  }
};

// A run's process leaves the runs record once its whole tree has gone,
// shortly after the run has ended: true once the record lists no run.
inline bool runs_record_empties() {
  for (int i = 0; i < 500 && !current_runs_file()->runs.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return current_runs_file()->runs.empty();
}

}  // namespace ax::test
