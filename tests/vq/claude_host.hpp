// A built host whose sessions of this computer run the real `claude`
// against the stand-in Messages API (its script of turns), with the models
// settings pointing there and a work folder; and how the stand-in's
// requests read: the texts of their user messages.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/session_rows.hpp"
#include "support/fake_messages_api.hpp"
#include "support/screen_socket.hpp"
#include "support/test_models.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax::test {

struct ClaudeHost : VqHost {
  std::optional<FakeApi> api;
  std::filesystem::path work = dir / "work";

  explicit ClaudeHost(const Json& script) {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(work);
    api.emplace(dir.path(), script);
    write_test_models(data, api->url());
  }
  // The stand-in API's profile serves these spaces' sessions ("personal"
  // and team ids).
  void profile_serves(const Json& spaces) {
    Json models = Json::parse(read_text(data / "models.json"));
    models["profiles"][0]["spaces"] = spaces;
    write_text(data / "models.json", dump_compact(models));
  }
  Json host_call(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    auto a = call(method, path, dump_compact(body));
    return Json{{"status", a.status}, {"body", a.body}};
  }
  // Until the host shows its session's run in that state.
  bool wait_run_state(const std::string& host_id, const std::string& state) {
    return poll_until(
        [&] {
          auto a = call("GET", "/api/sessions/" + host_id);
          return a.status == 200 && a.body["run"].is_object() && a.body["run"]["state"] == state;
        },
        std::chrono::seconds(120));
  }
  std::optional<Session> row(const std::string& id) { return get_session(*store(), id); }
  // A new session in the work folder from that device, once its first
  // turn is over: {its id, the host's session id}.
  std::pair<std::string, std::string> start_session(const std::string& text, const std::string& device) {
    auto made = call("POST", "/api/vq/sessions",
                     dump_compact(Json{{"folder", work.string()}, {"text", text}, {"device", device}}));
    EXPECT_EQ(made.status, 201) << made.body << host->err();
    const std::string id = made.body["session"].value("id", "");
    auto s = row(id);
    std::string host_id = s && s->claude_session_id ? *s->claude_session_id : "";
    EXPECT_TRUE(wait_run_state(host_id, "idle")) << host->err();
    return {id, host_id};
  }
  // Whether a request of the stand-in API carried the text in a message.
  bool api_got(const std::string& text) {
    for (const auto& r : api->requests())
      if (r["body"].dump().find(text) != std::string::npos) return true;
    return false;
  }
  // The newest request that carried the text.
  Json api_request_with(const std::string& text) {
    Json found;
    for (const auto& r : api->requests())
      if (r["body"].dump().find(text) != std::string::npos) found = r["body"];
    return found;
  }
};

// The next message of the socket that `done` accepts, within the limit
// (null when none came).
inline Json wait_for(ScreenSocket& s, const std::function<bool(const Json&)>& done,
                     std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    Json m = s.next(std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(until - now)));
    if (!m.is_object()) return nullptr;
    if (done(m)) return m;
  }
  return nullptr;
}

// The messages a session's screen gets until its run is idle again after
// a turn's end (a relayed "result", then "state" idle), within 120 s.
inline std::vector<Json> until_idle_after_the_end(ScreenSocket& screen) {
  std::vector<Json> seen;
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       std::chrono::steady_clock::now() < until;) {
    Json m = screen.next();
    if (!m.is_object()) break;
    seen.push_back(m);
    ended = ended || m["t"] == "result";
    if (ended && m["t"] == "state" && m["state"] == "idle") break;
  }
  return seen;
}

// Each user message of a request to the model as its texts, claude's own
// reminders left out.
inline std::vector<std::vector<std::string>> user_messages(const Json& request) {
  std::vector<std::vector<std::string>> out;
  for (const Json& message : request["messages"]) {
    if (message["role"] != "user") continue;
    std::vector<std::string> texts;
    if (message["content"].is_string()) texts.push_back(message["content"]);
    if (message["content"].is_array())
      for (const Json& block : message["content"]) {
        if (block["type"] != "text") continue;
        const std::string text = block["text"];
        if (!text.starts_with("<system-reminder>")) texts.push_back(text);
      }
    if (!texts.empty()) out.push_back(std::move(texts));
  }
  return out;
}

// How often the texts of the request's user messages hold that text,
// claude's own reminders among them (a message claude took into a turn
// comes back in one).
inline std::size_t times_asked(const Json& request, const std::string& text) {
  std::size_t n = 0;
  for (const Json& message : request["messages"]) {
    if (message["role"] != "user") continue;
    const Json blocks = message["content"].is_string() ? Json::array({Json{{"type", "text"}, {"text", message["content"]}}})
                                                       : message["content"];
    for (const Json& block : blocks) {
      if (!block.is_object() || block["type"] != "text") continue;
      const std::string t = block["text"];
      for (auto at = t.find(text); at != std::string::npos; at = t.find(text, at + text.size())) ++n;
    }
  }
  return n;
}

// The request's user messages, for a failure's message.
inline std::string shown(const Json& request) { return Json(user_messages(request)).dump(); }

// Where the text first is among the texts of the request's user messages
// (npos: nowhere).
inline std::size_t place_asked(const Json& request, const std::string& text) {
  std::size_t at = 0;
  for (const auto& message : user_messages(request))
    for (const std::string& t : message) {
      if (t.find(text) != std::string::npos) return at;
      ++at;
    }
  return std::string::npos;
}

}  // namespace ax::test
