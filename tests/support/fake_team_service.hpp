// The stand-in team service (tests/fakes/team_service/server.js): the
// maker's site for sign-in exchanges, app tickets, sign-outs, the speech
// vocabulary of each space (/api/dictation/<space>) and, in its OAuth site
// mode (tests/fakes/oauth/site.js), the authorization server of the product
// connectors; steered and read back over its /_fake/ paths.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "support/host_process.hpp"
#include "support/node_fake.hpp"
#include "support/test_browser.hpp"

namespace ax::test {

class FakeTeamService {
 public:
  FakeTeamService() : node_(fakes_dir() / "team_service" / "server.js", {}) {}

  std::uint16_t port() const { return node_.port(); }
  // The stand-in's process.
  pid_t pid() const { return node_.pid(); }
  // What AMBRODYN_SITE is set to.
  std::string url() const { return node_.url(); }

  // Merges into the usual answers' settings (user, sub, teams, claims,
  // ticketSeconds, expiresAt, expiresAtMs, directory: {team: [members]}).
  void configure(const Json& settings) { control("/_fake/config", settings); }
  // Queues answers for a path, one per request: {"status", "json"|"text",
  // "delayMs"}; {"delayMs"} alone delays the usual answer.
  void script(std::string_view path, const Json& answers) { script_fake_answers(port(), path, answers); }
  // Merges into the OAuth side's settings (metadata, cimdSupported, probe,
  // dcrStatus, authorizeError, rotate, invalidGrant,
  // invalidGrantDescription, expiresIn, tokenDelayMs, claims, teamName,
  // clients {id: {secret, method}} checked at the token and revocation
  // endpoints, formAnswers).
  void configure_oauth(const Json& settings) { control("/_fake/oauth", settings); }
  // {config, revoked, refreshTokens, codes}.
  Json oauth() const {
    auto r = http_request(port(), "GET", "/_fake/oauth");
    return r ? Json::parse(r->body) : Json();
  }
  // The test browser (support/test_browser.hpp).
  static std::optional<PlainResponse> browse(const std::string& url, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return browse_to_callback(url, limit);
  }
  // Replaces the named parts of a space's speech vocabulary:
  // {"space", "team": {words, version, canEdit, ...} or null, "mine":
  // {words, pairs}}.
  void seed_dictation(const Json& vocabulary) { control("/_fake/dictation", vocabulary); }
  // The recorded requests ({method, path, query, headers, body, at}), all
  // or those of one path.
  std::vector<Json> requests(std::string_view path = {}) const { return recorded_requests(port(), path); }

 private:
  void control(std::string_view target, const Json& body) { post_fake_control(port(), target, body); }

  NodeFake node_;
};

}  // namespace ax::test
