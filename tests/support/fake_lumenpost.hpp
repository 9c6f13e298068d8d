// The stand-in event service (tests/fakes/lumenpost/server.js): its HTTP
// API per space, scripted answers per path, seeded spaces, and the
// requests it got, read back with their headers; its event stream per
// space with the deliveries it holds until their receipt is acked, frames
// pushed, streams closed or cut, and every frame the host sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "support/host_process.hpp"
#include "support/node_fake.hpp"

namespace ax::test {

class FakeLumenpost {
 public:
  FakeLumenpost() : node_(fakes_dir() / "lumenpost" / "server.js", {}) {}

  std::uint16_t port() const { return node_.port(); }
  // What PELORCAST_LUMENPOST_URL is set to.
  std::string url() const { return node_.url(); }

  // Queues answers for a path (any method, or `method`), one per request:
  // {"status", "json"|"text", "delayMs"}; {"delayMs"} alone delays the
  // usual answer.
  void script(std::string_view path, const Json& answers, std::string_view method = {}) {
    script_fake_answers(port(), path, answers, method);
  }
  // {"space", "sources", "entities", "events", "catalog", "paused"}.
  void seed(const Json& space) { post_fake_control(port(), "/_fake/seed", space); }
  // The recorded requests ({method, path, query, headers, body, at}), all
  // or those of one path.
  std::vector<Json> requests(std::string_view path = {}) const { return recorded_requests(port(), path); }

  // {"refuse": status, "times": n, "ready": false, "refused": [ids]}.
  void stream_mode(const Json& mode) { post_fake_control(port(), "/_fake/stream", mode); }
  // A delivery the space holds (sent on every ready stream until acked).
  void deliver(const Json& delivery, std::string_view space = "personal") {
    post_fake_control(port(), "/_fake/deliver", Json{{"space", space}, {"delivery", delivery}});
  }
  // Frames sent on the space's open streams: {"json"}, {"text"} or {"binary"}.
  void push(const Json& frames, std::string_view space = "personal") {
    post_fake_control(port(), "/_fake/push", Json{{"space", space}, {"frames", frames}});
  }
  void push_json(const Json& message, std::string_view space = "personal") {
    push(Json::array({Json{{"json", message}}}), space);
  }
  // Closes the space's open streams with the code, or cuts them (code 0).
  void close_streams(int code, std::string_view space = "personal") {
    Json body{{"space", space}};
    if (code == 0) body["drop"] = true;
    else body["code"] = code;
    post_fake_control(port(), "/_fake/close", body);
  }
  // The frames the host sent on the space's streams, oldest first (each
  // {space, conn, frame}); those of one `type` only when given.
  std::vector<Json> frames(std::string_view type = {}, std::string_view space = "personal") const {
    std::vector<Json> out;
    auto r = http_request(port(), "GET", "/_fake/frames");
    if (!r) return out;
    for (Json& one : Json::parse(r->body)) {
      if (one["space"] != space) continue;
      if (!type.empty() && !(one["frame"].is_object() && one["frame"].value("type", "") == type)) continue;
      out.push_back(std::move(one));
    }
    return out;
  }
  // Every handshake ({space, conn, headers, refused, at}).
  std::vector<Json> streams() const {
    auto r = http_request(port(), "GET", "/_fake/streams");
    std::vector<Json> out;
    if (r)
      for (Json& one : Json::parse(r->body)) out.push_back(std::move(one));
    return out;
  }

 private:
  NodeFake node_;
};

}  // namespace ax::test
