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

namespace ax::test {

class FakeTeamService {
 public:
  FakeTeamService() : node_(fakes_dir() / "team_service" / "server.js", {}) {}

  std::uint16_t port() const { return node_.port(); }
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
  // The test browser: asks the authorization URL without following its
  // redirect, then calls the loopback address it points at. The callback
  // page, or nullopt when either step got no answer or no redirect.
  static std::optional<PlainResponse> browse(const std::string& url, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto target_of = [](const std::string& address, std::uint16_t& port) -> std::optional<std::string> {
      const std::string prefix = "http://127.0.0.1:";
      if (!address.starts_with(prefix)) return std::nullopt;
      const std::size_t slash = address.find('/', prefix.size());
      if (slash == std::string::npos) return std::nullopt;
      port = static_cast<std::uint16_t>(std::stoi(address.substr(prefix.size(), slash - prefix.size())));
      return address.substr(slash);
    };
    std::uint16_t port = 0;
    auto target = target_of(url, port);
    if (!target) return std::nullopt;
    auto sent = http_request(port, "GET", *target, {}, {}, limit);
    if (!sent || sent->status != 302) return std::nullopt;
    const std::string& h = sent->headers;
    std::size_t at = std::string::npos;
    for (const char* name : {"location: ", "Location: "})
      if (at == std::string::npos) at = h.find(name);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + 10, end = h.find("\r\n", start);
    std::string back = h.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto callback = target_of(back, port);
    if (!callback) return std::nullopt;
    return http_request(port, "GET", *callback, {}, {}, limit);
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
