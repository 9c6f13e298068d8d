// The stand-in event service (tests/fakes/lumenpost/server.js): its HTTP
// API per space, scripted answers per path, seeded spaces, and the
// requests it got, read back with their headers.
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

 private:
  NodeFake node_;
};

}  // namespace ax::test
