/*
 * Sends the event service's HTTP requests for one space and words its refusals for the reader.
 * call_lumenpost fetches the space's access token, sends the request and, on a first 401, drops
 * the cached token and tries once more. The remaining functions build the addresses, read the
 * connector's status and clear the token, which call_lumenpost relies on for its retry. An Error
 * means that no usable answer came; an HTTP refusal is returned as an ordinary answer with its
 * status.
 */
#include "lumenpost/lumenpost_client.hpp"

#include <variant>

#include "common/http_client.hpp"
#include "common/json_fields.hpp"
#include "connectors/connector_client.hpp"
#include "connectors/connector_products.hpp"
#include "connectors/connector_state.hpp"
#include "connectors/oauth_flow.hpp"
#include "connectors/product_connect.hpp"

namespace ax {

namespace {

constexpr std::string_view kLumenpost = kLumenpostService;

std::unexpected<Error> lumenpost_failure(std::string text) { return fail("lumenpost", std::move(text)); }

}  // namespace

// The common front of the space's request addresses; call_lumenpost appends a path such as
// /sources straight to it.
std::string lumenpost_space_prefix(std::string_view space) {
  return lumenpost_base_url() + "/v1" + space_url_path(space);
}

std::string event_stream_url(std::string_view space) {
  std::string base = lumenpost_base_url();
  if (base.starts_with("https://")) {
    base = "wss://" + base.substr(8);
  } else if (auto at = base.find("http://"); at != std::string::npos) {
    base.replace(at, 7, "ws://");
  }
  return base + "/v1/stream" + space_url_path(space);
}

Task<Result<LumenpostAnswer>> call_lumenpost(ConnectorState& connectors, std::string space, std::string method,
                                             std::string path, std::optional<Json> body) {
  const std::string url = lumenpost_space_prefix(space) + path;
  // Runs at most twice. The method, address and body are copied into each request and not moved,
  // because the second round needs them again.
  for (int attempt = 0;; ++attempt) {
    AccessTokenOutcome outcome = co_await product_access_token(connectors, space, std::string(kLumenpost));
    if (std::holds_alternative<NoGrant>(outcome))
      co_return lumenpost_failure(co_await lumenpost_not_connected_text(connectors, space));
    if (auto* error = std::get_if<Error>(&outcome)) co_return lumenpost_failure(error->message);
    // A reference into `outcome`, which lives until the end of this round; the next round asks for
    // a token anew.
    const ConnectorToken& token = std::get<ConnectorToken>(outcome);
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token.access_token}, {"Accept", "application/json"}};
    if (body) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = dump_compact(*body);
    }
    request.timeout = kLumenpostRequestLimit;
    auto answer = co_await shared_http_client().fetch(std::move(request));
    if (!answer) co_return lumenpost_failure(std::string(kLumenpostUnreachable));
    // A cached token can be refused before its time is up, so the first 401 clears it and goes
    // round again. A second 401 is returned to the caller as the answer, which keeps a lasting
    // refusal from looping.
    if (answer->status == 401 && attempt == 0) {
      co_await forget_space_token(connectors, space);
      continue;
    }
    // A body that isn't JSON becomes an empty object, so callers can look up members without a
    // check and must judge success by the status.
    co_return LumenpostAnswer{answer->status, parse_lenient(answer->body).value_or(Json::object())};
  }
}

// The service's own message wins over the texts below, which are chosen by status. Without a
// message, status 500 with error busy gives "LumenPost refused it (500 busy)."
std::string lumenpost_error_text(int status, const Json& answer) {
  if (const Json* message = json_member(answer, "message"); message != nullptr && message->is_string())
    return message->get<std::string>();
  const std::string code = json_string_field(answer, "error");
  switch (status) {
    case 401:
      return "LumenPost didn't accept this computer's connection: connect it again in Settings → Connectors.";
    case 403:
      return "LumenPost refused it (" + code + ").";
    case 404:
      return "Not found: it's gone, or it isn't this session's.";
    default:
      break;
  }
  if (status == 409 && code == "too_many_subs")
    return "Too many waits and subscriptions (20 a session): cancel one first.";
  return "LumenPost refused it (" + std::to_string(status) + " " + code + ").";
}

// Works on a status already in hand, without a request. With the space "personal" and the error
// "expired" it begins "LumenPost isn't connected in Personal (expired)".
std::string lumenpost_not_connected_text(std::string_view space, const Json& status) {
  const std::string who = space == "personal" ? "Personal" : "this session's team";
  std::string detail;
  if (const Json* error = json_member(status, "error"); error != nullptr && error->is_string())
    detail = " (" + error->get<std::string>() + ")";
  return "LumenPost isn't connected in " + who + detail + ": the person connects it in Settings → Connectors.";
}

Task<std::string> lumenpost_not_connected_text(ConnectorState& connectors, std::string space) {
  Json status = co_await connector_status(connectors, space, std::string(kLumenpost));
  co_return lumenpost_not_connected_text(space, status);
}

// A missing `connected`, or one that isn't a boolean, counts as not connected.
Task<bool> lumenpost_connected(ConnectorState& connectors, std::string space) {
  Json status = co_await connector_status(connectors, std::move(space), std::string(kLumenpost));
  const Json* connected = json_member(status, "connected");
  co_return connected != nullptr && connected->is_boolean() && connected->get<bool>();
}

// Takes the connection's lock for the reset alone. The next request then has no cached token to
// reuse.
void forget_cached_token(ConnectorClient& connection) {
  auto lock = connection.lock();
  connection.state().tokens.reset();
}

// Does nothing when the space has no client. The lock is taken after the await has finished, so it
// isn't held while this task is suspended.
Task<void> forget_space_token(ConnectorState& connectors, std::string space) {
  auto client = co_await connector_client_for(connectors, std::move(space), std::string(kLumenpost));
  if (client) forget_cached_token(*client);
}

}  // namespace ax
