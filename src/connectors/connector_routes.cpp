/*
 * Answers the connector requests by method and path. handle_connector_routes() tests paths in a
 * fixed order: a session's helper endpoints, the retired single-connector paths, then the
 * per-space routes, which need the shared ConnectorState. list_space_connectors() merges each
 * product's client status, its waiting flow and its last probe into one entry, and product_route()
 * adopts, connects, cancels or disconnects one product. The order matters because several retired
 * prefixes also cover live paths.
 */
#include "connectors/connector_routes.hpp"

#include <string_view>

#include <re2/re2.h>

#include "common/host_name.hpp"
#include "common/json_fields.hpp"
#include "common/not_saved.hpp"
#include "common/state_file.hpp"
#include "common/text.hpp"
#include "connectors/connector_products.hpp"
#include "connectors/connector_settings.hpp"
#include "connectors/product_connect.hpp"
#include "models/space_team.hpp"

namespace ax {

namespace {

// The list answer keeps this order. The path pattern in handle_connector_routes() spells out the
// same names, so a new product has to be added in both places.
constexpr std::string_view kProducts[] = {"vellichord", "ostrinadb", "lumenpost"};

// Missing, empty and blank names all come out as "personal".
std::string space_or_personal(std::string_view given) {
  std::string space(trim_unicode(given));
  return space.empty() ? "personal" : space;
}

Task<Answer> list_space_connectors(ConnectorState& state, const ConnectorRequest& request) {
  auto given = request.query.find("space");
  const std::string space = space_or_personal(given != request.query.end() ? given->second : "");
  if (!is_space_id(space)) co_return json_error_answer(400, "bad_space");
  // Comes after the id check, so a name is not remembered for a malformed space.
  if (auto name = request.query.find("spaceName"); name != request.query.end())
    remember_space_name(state, space, name->second);
  Json list = Json::array();
  for (std::string_view product_view : kProducts) {
    const std::string product(product_view);
    auto client = co_await connector_client_for(state, space, product);
    Json entry = Json::object();
    if (client) {
      // Replaces the whole entry, so fields added by this function have to be set after it.
      entry = co_await connector_client_status(*client);
    } else {
      entry["connected"] = false;
      entry["waiting"] = false;
      entry["error"] = nullptr;
    }
    {
      // The flow table has the last word on "waiting", overriding what the status or the defaults
      // above said. Flows are keyed like "personal.ostrinadb". The block ends before the next
      // co_await, so the mutex is not held while the coroutine is suspended.
      std::lock_guard lock(state.flows_mu);
      auto flow = state.flows.find(space + "." + product);
      entry["waiting"] = flow != state.flows.end();
      entry["url"] = flow != state.flows.end() && flow->second.auth_url ? Json(*flow->second.auth_url) : Json(nullptr);
    }
    entry["product"] = product;
    entry["name"] = product_display_name(product);
    entry["server"] = reserved_mcp_name_for_service(product).value_or("");
    const bool connected = entry.value("connected", false) == true;
    if (product == kOstrinadbService) {
      auto find_port = [dir = state.settings().connectors_dir] { return ostrinadb_port(dir); };
      const Result<OstrinadbPort> found = co_await run_blocking(std::move(find_port));
      // If the port cannot be read the product is still listed, with the default-constructed port
      // here and the error's message under "problem" below.
      const OstrinadbPort port = found.value_or(OstrinadbPort{});
      // What the last probe of the port found; while none has ended, not
      // known either way.
      const ProbeLook look = look_ostrinadb(state, port.port);
      // A probe that threw has found null, which is not an object, so it too falls back to the
      // form with "running" and "spaces" unknown.
      Json probe = look.found && look.found->is_object()
                       ? *look.found
                       : Json{{"port", port.port}, {"running", nullptr}, {"spaces", nullptr}};
      probe["checking"] = look.checking;
      probe["checkedAt"] = json_or_null(look.checked_at);
      probe["from"] = port.source;
      if (!found) probe["problem"] = found.error().message;
      const std::string address = ostrinadb_mcp_url(port.port, space);
      probe["resource"] = address;
      const Json* resource = json_member(entry, "resource");
      // The connection was made for another address than the current one. For example, one
      // recorded with port 4100 is marked moved once the port is 4200.
      if (connected && resource != nullptr && resource->is_string() && *resource != address) entry["moved"] = true;
      entry["ostrinadb"] = std::move(probe);
      entry["note"] =
          "OstrinaDB runs on this computer: only sessions on this computer reach it (dev machines and your other "
          "computers can't).";
    } else if (product == kLumenpostService) {
      entry["resource"] = lumenpost_mcp_url(space);
      entry["sourcesUrl"] = state.settings().site + "/account/lumenpost";
      entry["about"] = "Wakes this space's sessions when something happens on GitHub, Jira, Sentry and more.";
    } else {
      const Json* resource = json_member(entry, "resource");
      ProbeLook look;
      // A connected entry keeps the address it was connected with and asks for no probe. The look
      // then stays at its defaults, giving "checking" false and "checkedAt" null.
      if (!(connected && resource != nullptr && resource->is_string())) {
        // The address as the last probe found it; while none has ended,
        // not known yet.
        ListedAddress listed = vellichord_listed_url(state, space);
        entry["resource"] = json_or_null(listed.url);
        look = std::move(listed.look);
      }
      entry["checking"] = look.checking;
      entry["checkedAt"] = json_or_null(look.checked_at);
      if (entry.value("legacy", Json(nullptr)) == true)
        entry["note"] =
            "Made before connections were bound to one space: Pelorcast checks it reaches no team before using it "
            "in Personal.";
    }
    list.push_back(std::move(entry));
  }
  Json out = Json::object();
  Json space_json = Json::object();
  space_json["id"] = space;
  space_json["name"] = space_display_name(state, space);
  out["space"] = std::move(space_json);
  out["connectors"] = std::move(list);
  out["computer"] = device_host_name();
  // False for a request relayed from a paired screen, which is not a window on this computer.
  out["thisWindow"] = !request.device;
  if (auto notice = set_aside_notice(state.settings().connectors_dir / "settings.json")) out["notice"] = *notice;
  co_return json_answer(200, std::move(out));
}

std::string site_host(const std::string& site) {
  std::string_view rest = site;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

// The space acted on is the one in the path; the body's "space" object supplies only a display
// name to remember.
Task<Answer> product_route(ConnectorState& state, const ConnectorRequest& request, std::string space,
                           std::string product, std::string action) {
  if (const Json* given = json_member(request.body, "space"); given != nullptr && given->is_object()) {
    if (const Json* name = json_member(*given, "name"); name != nullptr && name->is_string())
      remember_space_name(state, space, name->get_ref<const std::string&>());
  }
  if (action.empty() && request.method == "PUT") {
    const Json* grant = json_member(request.body, "grant");
    Json given = grant != nullptr ? *grant : Json(nullptr);
    auto adopted = co_await adopt_connection_grant(state, space, product, std::move(given));
    // "not_read" is a failure on this computer and answers 500; any other refusal is put down to
    // the grant itself and answers 400. A body without "grant" is passed on as null and left to
    // adopt_connection_grant() to judge.
    if (!adopted && adopted.error().code == "not_read")
      co_return json_error_message_answer(500, "not_read", adopted.error().message);
    if (!adopted) co_return json_error_message_answer(400, "bad_grant", adopted.error().message);
    Json out = Json::object();
    out["connector"] = std::move(*adopted);
    co_return json_answer(200, std::move(out));
  }
  // From here on an action is needed: a POST to the bare product path and a PUT with an action
  // both end in 405.
  if (request.method != "POST" || action.empty()) co_return json_error_answer(405, "method");
  Json ok = Json::object();
  ok["ok"] = true;
  if (action == "connect") {
    // The browser has to open where the person is, so a relayed request is told to connect from
    // its own screen, and no flow starts here.
    if (request.device)
      co_return json_error_message_answer(409, "use_screen",
                                          "Connect from the screen you're using: it opens " +
                                              site_host(state.settings().site) +
                                              " there and hands the connection to this computer.");
    co_return co_await connect_product_here(state, std::move(space), std::move(product), device_host_name());
  }
  if (action == "cancel") {
    cancel_space_flow(state, space, product);
    co_return json_answer(200, std::move(ok));
  }
  // Reached only for "disconnect", since the path pattern admits just three actions. A new action
  // added to the pattern needs its own branch above, or it would disconnect the product.
  co_await disconnect_product(state, std::move(space), std::move(product));
  co_return json_answer(200, std::move(ok));
}

}  // namespace

Task<std::optional<Answer>> handle_connector_routes(const ConnectorRequest& request,
                                                    const SessionEndpointHooks& hooks,
                                                    std::shared_ptr<ConnectorState> state) {
  const std::string& path = request.path;
  // Tested before the 410 for everything below "/api/connector/", which would otherwise swallow
  // these three paths. They use the hooks alone and so work while `state` is null.
  if (request.method == "POST" &&
      (path == "/api/connector/headers" || path == "/api/connector/aws" || path == "/api/connector/hook")) {
    if (request.device) co_return json_error_answer(403, "local_only");
    std::string run = json_string_field(request.body, "run");
    if (path == "/api/connector/hook") {
      std::string tool = json_string_field(request.body, "tool");
      const Json* given = json_member(request.body, "input");
      Json input = given != nullptr ? *given : Json(nullptr);
      Json answer = co_await answer_connector_hook(hooks, std::move(run), std::move(tool), std::move(input));
      co_return json_answer(200, std::move(answer));
    }
    std::string server = json_string_field(request.body, "server");
    if (path == "/api/connector/headers")
      co_return co_await answer_connector_headers(hooks, std::move(run), std::move(server));
    co_return co_await answer_connector_aws(hooks, std::move(run), std::move(server));
  }
  if (request.method == "GET" && path == "/api/connector") {
    Json body = Json::object();
    body["connected"] = false;
    body["gone"] = true;
    body["message"] = "Connectors are per space now: Settings → Connectors.";
    co_return json_answer(200, std::move(body));
  }
  // The slash in the prefix matters: without it "/api/connectors" and all per-space routes would
  // be answered as gone.
  if (path == "/api/connector" || path.starts_with("/api/connector/"))
    co_return json_error_message_answer(410, "gone",
                                        "Pelorcast connects Vellichord per space now: update Pelorcast on this "
                                        "screen, then connect in Settings → Connectors.");
  // Gives the caller no answer instead of a 404, so it can tell routes that have no state yet from
  // unknown paths. Every line below may dereference `state`.
  if (!state) co_return std::nullopt;
  if (request.method == "POST" && path == "/api/agent/connectors/connect")
    co_return co_await connect_product_for_host(*state, request.body);
  if (request.method == "GET" && path == "/api/agent/connectors/flow") {
    Json out = Json::object();
    out["flow"] = agent_flow_json(*state);
    co_return json_answer(200, std::move(out));
  }
  if (request.method == "POST" && path == "/api/agent/connectors/cancel") {
    cancel_agent_flow(*state, json_string_field(request.body, "host"));
    Json out = Json::object();
    out["flow"] = agent_flow_json(*state);
    co_return json_answer(200, std::move(out));
  }
  // Has to follow the three agent routes above, whose paths share this prefix. A live path with
  // the wrong method also lands here, so a GET of "/api/agent/connectors/connect" answers 410.
  if (path.size() >= 20 && path.starts_with("/api/agent/connector"))
    co_return json_error_message_answer(410, "gone", "Connectors are per space now: Settings → Connectors.");
  if (request.method == "GET" && path == "/api/connectors") co_return co_await list_space_connectors(*state, request);
  if (request.method == "PUT" && path == "/api/connectors/settings") {
    // The directory is copied but the body is only referenced. That holds because this coroutine
    // awaits the save before going on, and it relies on the caller keeping the request alive until
    // the answer is ready.
    auto save = [dir = state->settings().connectors_dir, &body = request.body] { return save_connector_settings(dir, body); };
    auto saved = co_await run_blocking(std::move(save));
    // Only a bad port is the sender's mistake and answers 400; other failures are reported as
    // settings that were not saved.
    if (!saved && saved.error().code == "bad_port")
      co_return json_error_message_answer(400, "bad_port", saved.error().message);
    if (!saved) co_return not_saved_answer("The connectors' settings", saved.error());
    Json out = Json::object();
    out["settings"] = std::move(*saved);
    co_return json_answer(200, std::move(out));
  }
  // Compiled once, on first use, and then shared by all requests, which RE2 allows for matching.
  // "/api/connectors/personal/ostrinadb/connect" gives "personal", "ostrinadb" and "connect";
  // without the last part the action is empty, which product_route() takes as the product itself.
  // A space of more than 64 characters does not match and ends in the 404.
  static const RE2 product_path(
      "^/api/connectors/([A-Za-z0-9_-]{1,64})/(vellichord|ostrinadb|lumenpost)(?:/(connect|cancel|disconnect))?$");
  std::string space, product, action;
  if (RE2::FullMatch(path, product_path, &space, &product, &action))
    co_return co_await product_route(*state, request, std::move(space), std::move(product), std::move(action));
  co_return json_error_answer(404, "no_route");
}

}  // namespace ax
