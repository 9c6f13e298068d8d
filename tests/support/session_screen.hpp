// A screen that follows one session's run on /ws/sessions/<id> of the
// running host: a reader thread records every message, answers the asks
// whose operation it was given a canned result for, and leaves the others
// unanswered (a silent screen). Made once the stream follows the run.
// Header-only, like screen_socket.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "support/screen_socket.hpp"

namespace ax::test {

class SessionScreen {
 public:
  SessionScreen(std::uint16_t port, const std::string& token, const std::string& session_id)
      : socket_(port, token, "/ws/sessions/" + session_id), reader_([this] { read_loop(); }) {
    // The stream follows the run before it sends "external": asks made
    // from now on reach this screen.
    wait_for([](const Json& m) { return m.value("t", "") == "external"; }, std::chrono::seconds(30));
  }
  ~SessionScreen() {
    stop_ = true;
    reader_.join();
  }
  SessionScreen(const SessionScreen&) = delete;
  SessionScreen& operator=(const SessionScreen&) = delete;

  // Asks of `op` are answered {"t":"answer","id":…,"result":result}.
  void answer(const std::string& op, Json result) {
    std::lock_guard lock(mu_);
    canned_[op] = std::move(result);
  }
  // The asks seen so far, all or those of one operation.
  std::vector<Json> asks(const std::string& op = {}) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const Json& m : messages_)
      if (m.value("t", "") == "ask" && (op.empty() || m.value("op", "") == op)) out.push_back(m);
    return out;
  }
  // Waits until a message for which `match` holds has come.
  template <class F>
  bool wait_for(F match, std::chrono::seconds limit = std::chrono::seconds(90)) {
    std::unique_lock lock(mu_);
    return seen_.wait_for(lock, limit, [&] {
      for (const Json& m : messages_)
        if (match(m)) return true;
      return false;
    });
  }
  bool wait_for_ask(const std::string& op, std::chrono::seconds limit = std::chrono::seconds(90)) {
    return wait_for([&](const Json& m) { return m.value("t", "") == "ask" && m.value("op", "") == op; }, limit);
  }

 private:
  void read_loop() {
    while (!stop_) {
      Json m = socket_.next(std::chrono::seconds(1));
      if (m.is_string()) {
        if (m.get<std::string>() == "timeout") continue;
        break;  // closed
      }
      std::optional<std::string> reply;
      {
        std::lock_guard lock(mu_);
        messages_.push_back(m);
        if (m.is_object() && m.value("t", "") == "ask") {
          auto it = canned_.find(m.value("op", ""));
          if (it != canned_.end())
            reply = dump_compact(Json{{"t", "answer"}, {"id", m["id"]}, {"result", it->second}});
        }
      }
      seen_.notify_all();
      if (reply) socket_.send(*reply);
    }
  }

  ScreenSocket socket_;
  std::mutex mu_;
  std::condition_variable seen_;
  std::vector<Json> messages_;
  std::map<std::string, Json> canned_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace ax::test
