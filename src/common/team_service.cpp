/*
 * Sends one authorized request as a coroutine: it awaits the token, builds the request from the
 * caller's parts, then awaits the shared client. Failures to get an answer become errors, while an
 * answer is passed on whatever its status.
 */
#include "common/team_service.hpp"

#include "common/relay_address.hpp"

namespace ax {

Task<Result<TeamServiceAnswer>> team_service_request(TeamAccessToken access, std::string method, std::string path,
                                                     HttpHeaders headers, TeamServiceBody body,
                                                     std::chrono::seconds limit, TreeBudget::Lease body_room) {
  std::optional<std::string> token;
  // An empty function counts as signed out, like one that yields no token; either way nothing is
  // sent.
  if (access) token = co_await access();
  if (!token) co_return fail("signed_out", "signed_out");

  HttpRequest request;
  request.method = std::move(method);
  request.url = relay_base_url() + path;
  request.timeout = limit;
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  // Appended after the Authorization header, with no check for a repeated name.
  for (auto& h : headers) request.headers.push_back(std::move(h));
  if (Json* json = std::get_if<Json>(&body)) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = dump_compact(*json);
    // Must follow dump_compact, which still reads the tree.
    let_tree_go(*json, body_room);
  } else if (const Bytes* bytes = std::get_if<Bytes>(&body)) {
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    request.body = std::string(as_text(*bytes));
  }

  auto answer = co_await shared_http_client().fetch(std::move(request));
  if (!answer) {
    // The code stands in when the error carries no message.
    const std::string reason = answer.error().message.empty() ? answer.error().code : answer.error().message;
    co_return fail("relay_unreachable", "The relay cannot be reached (" + reason + ").");
  }
  const std::string* type = answer->header("content-type");
  co_return TeamServiceAnswer{static_cast<std::uint16_t>(answer->status), std::move(answer->body),
                              type ? *type : std::string()};
}

}  // namespace ax
