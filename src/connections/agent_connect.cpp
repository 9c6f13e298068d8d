/*
 * Runs a connect flow whose result is kept on another computer while the browser is on this one.
 * connect_for_another_computer starts a loopback listener, sends its address to the other computer
 * as the redirect, stores the flow with the listener's task in the vault and opens the service's
 * page. The browser's return reaches forward_connection_callback, which passes the query on and
 * records the outcome. The two halves meet only in the vault's flow slot, which the second finds
 * by host.
 */
#include "connections/agent_connect.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/answer_page.hpp"
#include "common/encoding.hpp"
#include "common/json_fields.hpp"
#include "common/opener.hpp"
#include "common/spawned_task.hpp"
#include "common/text.hpp"
#include "connections/connect_flows.hpp"
#include "connections/connection_catalog.hpp"
#include "models/space_team.hpp"

namespace ax {

namespace {

constexpr std::string_view kUnreachable = "That computer can't be reached from here.";

CallbackAnswer page(std::uint16_t status, std::string_view title, std::string_view text, bool done) {
  return CallbackAnswer{answer_page_html(title, text), status, done};
}

// The `message` text of an answer body, else `otherwise`.
std::string message_of(const std::string& body, std::string_view otherwise) {
  // A body that can't be parsed becomes null, so an error page that isn't JSON also gives the
  // fallback sentence.
  Json answer = parse_lenient(body).value_or(Json(nullptr));
  const Json* message = answer.is_object() ? json_member(answer, "message") : nullptr;
  return message != nullptr && message->is_string() ? message->get<std::string>() : std::string(otherwise);
}

}  // namespace

Json agent_connection_flow_json(const ConnectionVault& vault) {
  Json out = Json::object();
  out["flow"] = vault.agent_flow().value_or(Json(nullptr));
  return out;
}

Answer cancel_agent_connection_flow(ConnectionVault& vault, const Json& body) {
  vault.cancel_agent_flow(json_string_field(body, "host"));
  // Read after the cancel, so a flow of a different host, which the cancel leaves alone, still
  // shows in the answer.
  return json_answer(200, agent_connection_flow_json(vault));
}

Task<Answer> connect_for_another_computer(std::shared_ptr<ConnectionVault> vault, Json body,
                                          TreeBudget::Lease body_room) {
  const std::string host = json_string_field(body, "host");
  std::string space(trim_unicode(json_string_field(body, "space")));
  if (space.empty()) space = "personal";
  if (host.empty() || !is_space_id(space)) co_return json_error_answer(400, "bad_request");
  Json request = std::move(body);
  // The host only says where to send the request. A redirectUri from the caller is dropped so that
  // the listener's address, set below, is the only one passed on.
  if (request.is_object()) {
    request.erase("host");
    request.erase("redirectUri");
  }
  // The link is looked up first: without one nothing is cancelled or
  // opened.
  auto link = vault->host_link();
  if (!link || !*link || !co_await vault->links_to(host))
    co_return json_error_message_answer(409, "connection", std::string(kUnreachable));
  vault->cancel_agent_flow(host);

  auto ex = vault->connect_flows().executor();
  // The listener runs on the executor of the connect flows when there is one, else on this
  // coroutine's own.
  if (!ex) ex = co_await boost::asio::this_coro::executor;
  // The listener's task is handed to the vault below, so a strong pointer in its handler could
  // keep the vault and the listener alive through each other.
  std::weak_ptr<ConnectionVault> weak = vault;
  CallbackHandler handler = [weak, space, host](CallbackRequest r) {
    return forward_connection_callback(weak, space, host, std::move(r));
  };
  // Started before the other computer is asked, because the request must carry the port and that
  // is known only once the listener runs.
  auto server = start_callback_server(*ex, std::move(handler), [] {});
  if (!server) co_return json_error_message_answer(409, "connection", server.error().message);
  if (request.is_object())
    request["redirectUri"] = "http://127.0.0.1:" + std::to_string(server->port) + "/oauth/callback";

  const std::string path = "/api/connections/" + percent_encode_component(space) + "/connect";
  std::string sent = dump_compact(request);
  // Written out: the tree and its room go before the other computer is
  // asked.
  let_tree_go(request, body_room);
  auto answer = co_await (*link)(host, "POST", path, std::move(sent));
  if (!answer || answer->status != 200) {
    // No browser will be sent to this listener, and it isn't in the vault yet, where a cancel
    // could reach it, so it has to be stopped here.
    server->task->abort();
    const std::string message =
        !answer ? answer.error().message : message_of(answer->body, "That computer didn't start connecting.");
    co_return json_error_message_answer(409, "connection", message);
  }
  Json started = parse_lenient(answer->body).value_or(Json(nullptr));
  const Json* flow_id = started.is_object() ? json_member(started, "flow") : nullptr;
  Json flow = Json::object();
  flow["host"] = host;
  flow["space"] = space;
  flow["service"] = json_get_string_or_empty(started, "service");
  flow["flow"] = flow_id != nullptr ? *flow_id : Json(nullptr);
  flow["url"] = started.is_object() ? json_string_field(started, "url") : std::string();
  flow["waiting"] = true;
  flow["done"] = false;
  flow["error"] = nullptr;
  // The url and the flow id are copied out now because flow is moved into the vault below.
  const std::string url = flow["url"];
  Json out = Json::object();
  out["url"] = url;
  out["flow"] = flow["flow"];
  // Stored before the browser opens: a service that redirects at once could otherwise come back
  // before there is a flow to update.
  vault->store_agent_flow(std::move(flow), server->task);
  // The result is ignored because the answer carries the url too, so a browser that didn't open
  // fails nothing.
  auto open = [url] { (void)open_in_browser(url); };
  co_await run_blocking(std::move(open));
  co_return json_answer(200, std::move(out));
}

Task<CallbackAnswer> forward_connection_callback(std::weak_ptr<ConnectionVault> weak, std::string space,
                                                 std::string host, CallbackRequest request) {
  // Browsers also ask for other paths, such as an icon. Those get done = false and leave the flow
  // untouched, so the real return can still come.
  if (request.path != "/oauth/callback")
    co_return page(404, "Not found", "This address only finishes connecting Pelorcast.", false);
  Json params = Json::object();
  // A name that comes twice keeps its last value.
  for (const auto& [name, value] : request.query) params[name] = value;
  Json body = Json::object();
  body["params"] = std::move(params);
  const std::string path = "/api/connections/" + percent_encode_uri_component(space) + "/finish";

  std::optional<std::string> failure;
  Json connection = nullptr;
  std::shared_ptr<const HostLinkRequest> link;
  // The vault is held only while the link is fetched. The link has its own shared pointer, so the
  // request below can run without keeping the vault alive.
  if (auto vault = weak.lock()) link = vault->host_link();
  if (!link || !*link) {
    failure = std::string(kUnreachable);
  } else {
    auto answer = co_await (*link)(host, "POST", path, dump_compact(body));
    if (!answer) {
      failure = answer.error().message;
    } else if (answer->status == 200) {
      Json finished = parse_lenient(answer->body).value_or(Json(nullptr));
      if (const Json* c = finished.is_object() ? json_member(finished, "connection") : nullptr) connection = *c;
    } else {
      failure = message_of(answer->body, "That computer didn't take the connection.");
    }
  }
  // Locked afresh, since the vault may have gone during the request. The browser then still gets
  // its page, but no flow is marked.
  if (auto vault = weak.lock()) {
    vault->update_agent_flow(host, [&](Json& flow) {
      flow["waiting"] = false;
      flow["done"] = !failure.has_value();
      flow["error"] = json_or_null(failure);
    });
  }
  // The same failure text has gone into the flow, so the page and the flow agree. This answer is
  // done as well: a refused finish ends the flow just as a successful one does.
  if (failure) co_return page(400, "Not connected", *failure, true);
  co_return page(200, json_get_string_or_empty(connection, "label") + " is connected",
                 "That computer holds the connection now — this screen kept nothing. You can close this tab.", true);
}

}  // namespace ax
