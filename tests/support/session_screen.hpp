// A screen that follows one session's run on /ws/sessions/<id> of the
// running host: a reader thread records every message, answers the asks
// whose operation it was given a canned result for, and leaves the others
// unanswered (a silent screen); approvals are answered with the scripted
// decisions, in turn, and wait once those are used up. Made once the
// stream follows the run. Header-only, like screen_socket.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "support/host_process.hpp"
#include "support/screen_socket.hpp"

namespace ax::test {

class SessionScreen {
 public:
  SessionScreen(std::uint16_t port, const std::string& token, const std::string& session_id)
      : port_(port),
        token_(token),
        session_id_(session_id),
        socket_(port, token, "/ws/sessions/" + session_id),
        reader_([this] { read_loop(); }) {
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
  // The next approvals are answered with these decisions ("allow",
  // "always", "deny"), sent as the screen of `device` (the one steering).
  void decide_approvals(const std::string& device, std::vector<std::string> decisions) {
    std::lock_guard lock(mu_);
    device_ = device;
    decisions_.insert(decisions_.end(), decisions.begin(), decisions.end());
  }
  // Answers the newest approval seen with `decision` as the screen of
  // `device`; the answer's status (0 when none was seen or no answer came).
  int decide_last_approval(const std::string& device, const std::string& decision) {
    auto seen = approvals();
    if (seen.empty()) return 0;
    auto r = http_request(port_, "POST", "/api/sessions/" + session_id_ + "/approvals/" + seen.back().value("id", ""),
                          dump_compact(Json{{"decision", decision}, {"device", device}}),
                          "Authorization: Bearer " + token_ + "\r\nContent-Type: application/json\r\n");
    return r ? r->status : 0;
  }
  // The approvals seen so far.
  std::vector<Json> approvals() {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const Json& m : messages_)
      if (m.value("t", "") == "approval" && m.contains("approval")) out.push_back(m["approval"]);
    return out;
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
      std::optional<std::pair<std::string, Json>> decision;  // approval id, body
      {
        std::lock_guard lock(mu_);
        messages_.push_back(m);
        if (m.is_object() && m.value("t", "") == "ask") {
          auto it = canned_.find(m.value("op", ""));
          if (it != canned_.end())
            reply = dump_compact(Json{{"t", "answer"}, {"id", m["id"]}, {"result", it->second}});
        }
        if (m.is_object() && m.value("t", "") == "approval" && m["approval"].is_object() && !decisions_.empty()) {
          decision.emplace(m["approval"].value("id", ""), Json{{"decision", decisions_.front()}, {"device", device_}});
          decisions_.pop_front();
        }
      }
      seen_.notify_all();
      if (reply) socket_.send(*reply);
      if (decision) {
        (void)http_request(port_, "POST", "/api/sessions/" + session_id_ + "/approvals/" + decision->first,
                           dump_compact(decision->second),
                           "Authorization: Bearer " + token_ + "\r\nContent-Type: application/json\r\n");
      }
    }
  }

  std::uint16_t port_;
  std::string token_;
  std::string session_id_;
  ScreenSocket socket_;
  std::mutex mu_;
  std::string device_;
  std::deque<std::string> decisions_;
  std::condition_variable seen_;
  std::vector<Json> messages_;
  std::map<std::string, Json> canned_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace ax::test
