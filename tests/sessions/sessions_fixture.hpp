// The session routes against the real `claude` and the stand-in Messages
// API: a world with its own HOME, data folder, models.json (a custom
// profile that points at the stand-in, with the test-only variables in
// `claudeEnv`) and the routes' context, and calls of the routes as the
// dispatcher makes them.
#pragma once

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "models/key_store.hpp"
#include "runner/runner_fixture.hpp"
#include "sessions/session_routes.hpp"
#include "support/host_process.hpp"
#include "support/session_seed.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace ax::test {

// One call of a running host's API with its access token: {status, body
// as JSON (its text when it is not JSON)}; {0, null} when no answer came.
inline std::pair<int, Json> call_host_api(std::uint16_t port, const std::string& token, const std::string& method,
                                          const std::string& path, const Json& body = Json()) {
  std::string text = body.is_null() ? "" : dump_compact(body);
  std::string headers = "Authorization: Bearer " + token + "\r\n";
  if (!text.empty()) headers += "Content-Type: application/json\r\n";
  auto answer = http_request(port, method, path, text, headers, std::chrono::seconds(60));
  if (!answer) return {0, Json()};
  return {answer->status, parse_lenient(answer->body).value_or(Json(answer->body))};
}

// Waits until the running host shows the session's run in `state`.
inline bool wait_host_run_state(std::uint16_t port, const std::string& token, const std::string& id,
                                const std::string& state) {
  for (int i = 0; i < 600; ++i) {
    auto [status, body] = call_host_api(port, token, "GET", "/api/sessions/" + id);
    if (status == 200 && body["run"].is_object() && body["run"]["state"] == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

struct SessionsWorld {
  IoThreads io;
  TempDir dir;
  std::optional<FakeApi> api;
  std::shared_ptr<SessionsContext> context;

  explicit SessionsWorld(const Json& turns) {
    if (!std::filesystem::exists(real_claude_program())) {
      throw std::runtime_error("the real claude is missing: run scripts/install-deps");
    }
    for (const char* sub : {"home", "data", "work"}) std::filesystem::create_directories(dir / sub);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::setenv("PELORCAST_ACCOUNTS_FILE", (dir / "home" / "accounts.json").c_str(), 1);
    api.emplace(dir.path(), turns);
    write_test_models(dir / "data", api->url());
    ModelsStore store = make_models_store(dir / "data", FileKeyStore{dir / "data" / "model-keys.json"});
    ClaudeProbeDeps deps = ClaudeProbeDeps::for_host();
    std::string program = real_claude_program().string();
    deps.claude_path_setting = [program] { return std::optional<std::string>(program); };
    deps.search = [program](std::optional<std::string>) -> Task<std::optional<ClaudeLocation>> {
      co_return ClaudeLocation{program, "setting"};
    };
    context = std::make_shared<SessionsContext>();
    context->executor = io.executor();
    context->data_dir = dir / "data";
    context->port = [] { return std::uint16_t{4630}; };
    context->mcp_endpoints = [] { return HostMcpEndpoints{true, true, true}; };  // as a host answering them all
    context->models = RunModelDeps{store, std::make_shared<ClaudeProbeState>(deps)};
  }
  ~SessionsWorld() {
    // Every run this world started ends with it.
    for (auto& run : started_runs()) {
      stop_claude_run(run);
      on_world(wait_for_run_end(run, std::chrono::seconds(10)));
    }
  }

  Answer call(std::string method, std::string path, Json body = Json::object(), QueryMap query = {}) {
    ApiRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.body = std::move(body);
    request.query = std::move(query);
    return on_world(route_sessions_api(context, request));
  }

  // Runs a task on the world's own threads: a wait left behind by a route
  // must not outlive the executor it was made on.
  template <class T>
  T on_world(Task<T> task) {
    return boost::asio::co_spawn(io.executor(), std::move(task), boost::asio::use_future).get();
  }

  std::shared_ptr<SessionRun> run_of(const std::string& id) { return context->runs->find_live_run_or_alias(id); }

  // Waits until the run is in `state` (by its snapshot).
  bool wait_run_state(const std::string& id, const std::string& state, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto run = context->runs->find_live_run_or_alias(id);
      if (run && snapshot_run(*run)["state"] == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::vector<std::shared_ptr<SessionRun>> started_runs() {
    std::vector<std::shared_ptr<SessionRun>> out;
    Json all = context->runs->runs_by_claude_session();
    for (const auto& [id, snap] : all.items()) {
      if (auto run = context->runs->find_live_run(id)) out.push_back(run);
    }
    return out;
  }
};

}  // namespace ax::test
