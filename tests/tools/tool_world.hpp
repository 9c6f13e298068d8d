// A running session for the host tools' tests without a `claude`: a
// SessionRun in a folder of its own, and a screen that follows it, records
// every ask and answers the operations it was given canned results for
// (the others stay unanswered, so their asks run to their limit).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runner/run_control.hpp"
#include "runner/session_run.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"
#include "tools/host_tool_calls.hpp"
#include "tools/tool_result.hpp"

namespace ax::test {

struct ToolWorld {
  IoThreads io;
  TempDir dir;
  std::filesystem::path work = dir / "work";
  std::shared_ptr<SessionRun> run;
  HostToolServices services;

  // `environment`: the run's, which commands of the session start from.
  explicit ToolWorld(std::map<std::string, std::string> environment = {}) {
    std::filesystem::create_directories(work);
    SessionRunConfig config;
    config.cwd = work.string();
    config.environment = std::move(environment);
    run = make_session_run(io.executor(), config);
    subscribe_run(*run, RunEventCallback([this](const Json& event) { on_event(event); }));
    services.data_dir = dir / "data";
    services.host_port = [] { return std::uint16_t{4630}; };
    services.ask_limit_cap_ms = 300;
  }

  // The op's asks are answered with `result` (an object), or with the
  // error text when `result` is a string.
  void answer(const std::string& op, Json result) {
    std::lock_guard lock(mu);
    canned[op] = std::move(result);
  }
  // Host approvals are answered with `decision` ("allow", "always",
  // "deny"); none: they stay pending.
  void decide(std::optional<std::string> decision) {
    std::lock_guard lock(mu);
    decision_ = std::move(decision);
  }
  std::vector<Json> approvals() {
    std::lock_guard lock(mu);
    return approvals_;
  }
  std::vector<Json> asks_of(const std::string& op) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const Json& a : asks)
      if (a["op"] == op) out.push_back(a);
    return out;
  }
  std::size_t ask_count() {
    std::lock_guard lock(mu);
    return asks.size();
  }

  // The call's result (a bare error text as its failure result).
  Json call(const std::string& name, Json args = Json::object()) {
    ToolOutcome out = io.run(call_host_tool(services, name, std::move(args), run));
    return out ? *out : tool_text_result(out.error(), true);
  }
  static std::string text_of(const Json& result) { return result["content"][0]["text"].get<std::string>(); }
  static bool failed(const Json& result) { return result.contains("isError"); }

 private:
  void on_event(const Json& event) {
    if (event.is_object() && event.value("t", "") == "approval") {
      std::optional<std::string> decision;
      {
        std::lock_guard lock(mu);
        approvals_.push_back(event["approval"]);
        decision = decision_;
      }
      if (decision) (void)answer_claude_permission_prompt(*run, event["approval"]["id"].get<std::string>(), *decision, std::nullopt);
      return;
    }
    if (!event.is_object() || event.value("t", "") != "ask") return;
    Json reply;
    {
      std::lock_guard lock(mu);
      asks.push_back(event);
      auto it = canned.find(event["op"].get<std::string>());
      if (it == canned.end()) return;
      reply = Json{{"t", "answer"}, {"id", event["id"]}};
      if (it->second.is_string()) reply["error"] = it->second;
      else reply["result"] = it->second;
    }
    deliver_ask_answer(*run, reply);
  }

  std::mutex mu;
  std::vector<Json> asks;
  std::map<std::string, Json> canned;
  std::vector<Json> approvals_;
  std::optional<std::string> decision_;
};

}  // namespace ax::test
