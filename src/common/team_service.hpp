// The one request through which pages, secret rooms and team connections
// talk to the maker's team service: the service's base address
// (relay_base_url) and a path under "/v1/", the signed-in person's bearer
// token, 60 seconds for the whole exchange (unless the caller gives another limit), and a JSON or raw body.
// A JSON body's tree goes once it is written out, before the service is
// asked, and with it the room it holds in the host's budget when it is a
// request's body handed on (`body_room`).
//
// Any status is an answer; callers decide what a status means.
// Errors: "signed_out" when nobody is signed in; "relay_unreachable" with
// "The relay cannot be reached (<reason>)." when connecting, sending,
// receiving or reading the body fails.
//
// Thread safety: the shared HTTP client is safe to use from any task; the
// request runs on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "common/blocking.hpp"
#include "common/encoding.hpp"
#include "common/error.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"

namespace ax {

inline constexpr std::chrono::seconds kTeamServiceTimeLimit{60};

// The signed-in person's current access token (renewed when needed), or
// nullopt when nobody is signed in. The accounts side provides it.
using TeamAccessToken = std::function<Task<std::optional<std::string>>()>;

// No body, a JSON value (sent as application/json) or raw bytes (sent as
// application/octet-stream).
using TeamServiceBody = std::variant<std::monostate, Json, Bytes>;

struct TeamServiceAnswer {
  std::uint16_t status = 0;
  std::string body;  // the whole body, as bytes
  std::string content_type;  // as the service sent it; empty when none
};

Task<Result<TeamServiceAnswer>> team_service_request(TeamAccessToken access, std::string method, std::string path,
                                                     HttpHeaders headers, TeamServiceBody body = {},
                                                     std::chrono::seconds limit = kTeamServiceTimeLimit,
                                                     TreeBudget::Lease body_room = {});

}  // namespace ax
