// The stand-in team service (tests/fakes/team_service/server.js): the
// maker's site for sign-in exchanges, app tickets, sign-outs and the speech
// vocabulary of each space (/api/dictation/<space>), steered and read back
// over its /_fake/ paths.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "support/host_process.hpp"
#include "support/node_fake.hpp"

namespace ax::test {

class FakeTeamService {
 public:
  FakeTeamService() : node_(fakes_dir() / "team_service" / "server.js", {}) {}

  std::uint16_t port() const { return node_.port(); }
  // What AMBRODYN_SITE is set to.
  std::string url() const { return node_.url(); }

  // Merges into the usual answers' settings (user, sub, teams, claims,
  // ticketSeconds, expiresAt, expiresAtMs).
  void configure(const Json& settings) { control("/_fake/config", settings); }
  // Queues answers for a path, one per request: {"status", "json"|"text",
  // "delayMs"}; {"delayMs"} alone delays the usual answer.
  void script(std::string_view path, const Json& answers) {
    Json body = Json::object();
    body["path"] = std::string(path);
    body["answers"] = answers;
    control("/_fake/answers", body);
  }
  // Replaces the named parts of a space's speech vocabulary:
  // {"space", "team": {words, version, canEdit, ...} or null, "mine":
  // {words, pairs}}.
  void seed_dictation(const Json& vocabulary) { control("/_fake/dictation", vocabulary); }
  // The recorded requests ({method, path, query, headers, body, at}), all
  // or those of one path.
  std::vector<Json> requests(std::string_view path = {}) const {
    auto r = http_request(port(), "GET", "/_fake/requests");
    std::vector<Json> out;
    if (!r) return out;
    for (Json& one : Json::parse(r->body)) {
      if (path.empty() || one["path"] == path) out.push_back(std::move(one));
    }
    return out;
  }

 private:
  void control(std::string_view target, const Json& body) {
    (void)http_request(port(), "POST", target, dump_compact(body), "Content-Type: application/json\r\n");
  }

  NodeFake node_;
};

}  // namespace ax::test
