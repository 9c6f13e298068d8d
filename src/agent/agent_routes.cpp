#include "agent/agent_routes.hpp"

#include <re2/re2.h>

#include "agent/agent_hosts.hpp"
#include "common/regex.hpp"
#include "server/screen_identity.hpp"

namespace ax {

namespace rk = remote_kit;

namespace {

ApiAnswer no_pairing() { return json_error_answer(404, "no_pairing"); }

// The host's link told to forget this screen (10 s, outcome ignored), the
// link dropped and the host taken out of trust.json.
Task<ApiAnswer> remove_agent_host(std::shared_ptr<AgentHosts> hosts, std::string host_id) {
  auto find = [hosts, host_id] { return get_or_open_link(*hosts, host_id); };
  auto link = co_await run_blocking(std::move(find));
  if (link) {
    rk::LinkRequest request{"DELETE", "/_remote/screens/" + hosts->identity->id, std::string("{}"),
                            std::string("application/json")};
    (void)co_await rk::request_over_link(*link, std::move(request), std::chrono::seconds(10));
  }
  auto forget = [hosts, host_id] {
    drop_host_link(*hosts, host_id);
    save_agent_host(*hosts, host_id, std::nullopt);
  };
  co_await run_blocking(std::move(forget));
  co_return json_answer(200, Json{{"ok", true}});
}

Task<ApiAnswer> agent_route(std::shared_ptr<AgentHosts> hosts, ApiRequest& request) {
  static const RE2 one_host(R"(^/api/agent/hosts/([A-Za-z0-9_-]{6,64})$)");
  static const RE2 pairing(R"(^/api/agent/hosts/([A-Za-z0-9_-]{6,64})/pair$)");
  static const RE2 steering(R"(^/api/agent/hosts/([A-Za-z0-9_-]{6,64})/pair/(confirm|cancel)$)");
  const std::string& m = request.method;
  if (auto g = regex_find(pairing, request.path)) {
    std::string host_id((*g)[1]);
    if (m == "POST") {
      std::string name;
      if (auto it = request.body.find("name"); it != request.body.end() && it->is_string()) name = it->get<std::string>();
      auto status = start_agent_pairing(*hosts, host_id, name);
      co_return json_answer(200, pair_status_json(*status, false));
    }
    if (m == "GET") {
      auto status = find_pairing(*hosts, host_id);
      if (!status) co_return no_pairing();
      co_return json_answer(200, pair_status_json(*status, true));
    }
  } else if (auto g = regex_find(steering, request.path)) {
    if (m == "POST") {
      std::string host_id((*g)[1]);
      auto status = (*g)[2] == "confirm" ? confirm_pairing(*hosts, host_id) : cancel_pairing(*hosts, host_id);
      if (!status) co_return no_pairing();
      co_return json_answer(200, pair_status_json(*status, true));
    }
  } else if (auto g = regex_find(one_host, request.path)) {
    if (m == "DELETE") co_return co_await remove_agent_host(hosts, std::string((*g)[1]));
  }
  co_return json_error_answer(404, "no_route");
}

}  // namespace

void install_agent_routes(HostView& view, std::function<std::shared_ptr<AgentHosts>()> hosts) {
  view.api_handlers().install(
      ApiFamily::agent,
      [hosts](ApiRequest& request, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
        auto h = hosts();
        if (!h) co_return json_error_answer(503, "starting");
        co_return co_await agent_route(std::move(h), request);
      });
}

}  // namespace ax
