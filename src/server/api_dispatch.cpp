/*
 * Turns the method and path of an /api/ request into a route family and has that family's
 * installed handler answer it. Matching walks through two row lists in which the first row that
 * fits wins, so the order of rows is part of the behaviour, and a request that fits none is given
 * to models_and_accounts. Dispatch answers the few cases it can settle itself, fills in arguments
 * for one family, and awaits the handler. A handler that yields no answer leads to a second family
 * or to a 404.
 */
#include "server/api_dispatch.hpp"

#include <initializer_list>
#include <optional>
#include <string>

#include "common/env.hpp"
#include "common/host_name.hpp"
#include "common/version.hpp"
#include "server/answers.hpp"

namespace ax {

namespace {

using F = ApiFamily;

struct Row {
  std::string_view method;
  std::string_view path;
};

bool any_of(std::string_view method, std::string_view path, std::initializer_list<Row> rows) {
  for (const Row& r : rows) {
    if (r.path == path && r.method == method) return true;
  }
  return false;
}

// The prefix itself, or the prefix followed by "/".
bool in_family(std::string_view path, std::string_view prefix) {
  // The size test comes first because path[prefix.size()] would lie past the end when the two are
  // equal. With the prefix /api/pages, /api/pages and /api/pages/7 belong, while /api/pagesize
  // does not.
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

bool method_in(std::string_view method, std::initializer_list<std::string_view> methods) {
  for (auto m : methods) {
    if (m == method) return true;
  }
  return false;
}

std::optional<ApiRouteMatch> pattern_row(std::string_view method, std::initializer_list<std::string_view> methods,
                                         std::string_view pattern, std::string_view path, ApiFamily family) {
  // The method is compared first, so the pattern runs only for a method the row takes. A wrong
  // method and a path that does not fit both give none, and the caller goes on to its next row.
  // DELETE /api/agent/forwards/8080 yields the capture 8080.
  if (!method_in(method, methods)) return std::nullopt;
  auto groups = match_route_pattern(pattern, path);
  if (!groups) return std::nullopt;
  return ApiRouteMatch{family, std::move(*groups)};
}

ApiRouteMatch take(ApiFamily family) { return ApiRouteMatch{family, {}}; }

// Steps 1 to 8: page frames, the host, the account, speech, the relay, the
// desktop app and port forwards.
std::optional<ApiRouteMatch> match_first_rows(std::string_view m, std::string_view path, const HostView& host) {
  if (m == "POST" && path == "/api/page-frames") return take(F::page_frames);
  if (auto r = pattern_row(m, {"DELETE"}, R"(^/api/page-frames/([A-Za-z0-9_-]{16,64})$)", path, F::page_frames))
    return r;
  if (is_host_summary_request(m, path)) return take(F::host);
  if (any_of(m, path,
             {{"GET", "/api/account"},
              {"POST", "/api/account/sign-in"},
              {"POST", "/api/account/refresh"},
              {"POST", "/api/account/sign-in/cancel"},
              {"POST", "/api/account/sign-out"},
              {"POST", "/api/account/fresh"}}))
    return take(F::account);
  if (any_of(m, path, {{"GET", "/api/relay"}, {"PUT", "/api/relay"}})) return take(F::relay);
  if (path.starts_with("/api/speech/")) return take(F::speech);
  if (auto r = pattern_row(m, {"POST"}, R"(^/api/pairing/([A-Za-z0-9_-]{6,40})/(allow|deny)$)", path, F::relay))
    return r;
  if (auto r = pattern_row(m, {"DELETE"}, R"(^/api/devices/([A-Za-z0-9_-]{6,64})$)", path, F::relay)) return r;
  if (m == "GET" && path == "/api/relay/log") return take(F::relay);
  if (any_of(m, path,
             {{"GET", "/api/app/update"}, {"POST", "/api/app/update/check"}, {"POST", "/api/app/update/install"}}))
    return take(F::desktop_app);
  // Has to stand before the literal window rows, which would otherwise hand the request to the
  // family although no app is there. It tests the bare start of the path and no method, so without
  // the app even DELETE /api/app/windows/x ends here with no_app set.
  if (path.starts_with("/api/app/windows") && !host.has_service(HostService::desktop_app)) {
    ApiRouteMatch r = take(F::desktop_app);
    r.no_app = true;
    return r;
  }
  if (any_of(m, path,
             {{"POST", "/api/open-url"},
              {"GET", "/api/app/windows"},
              {"POST", "/api/app/windows/open"},
              {"POST", "/api/app/windows/link"},
              {"POST", "/api/app/windows/close"}}))
    return take(F::desktop_app);
  if (any_of(m, path, {{"GET", "/api/agent/forwards"}, {"POST", "/api/agent/forwards"}}))
    return take(F::port_forwards);
  if (auto r = pattern_row(m, {"DELETE"}, R"(^/api/agent/forwards/(\d{1,5})$)", path, F::port_forwards)) return r;
  return std::nullopt;
}

// Steps 9 to 13: the families by prefix and the last literals and patterns.
std::optional<ApiRouteMatch> match_family_rows(std::string_view m, std::string_view path, const HostView& host) {
  // Stands before the /api/agent row below, which would take /api/agent/connections and
  // /api/agent/connector as its own.
  if (in_family(path, "/api/connections") || path.starts_with("/api/agent/connections"))
    return take(F::connections);
  if (in_family(path, "/api/connector") || in_family(path, "/api/connectors") ||
      path.starts_with("/api/agent/connector"))
    return take(F::connectors);
  if (in_family(path, "/api/agent")) return take(F::agent);
  // A host without a device id passes this row over, and the request ends at models_and_accounts,
  // since no later row fits the path.
  if (m == "GET" && path == "/api/claude-accounts") {
    if (auto device = host.device_id()) return take(F::claude_accounts);
  }
  // Must precede the /api/vq/ prefix. Only these two methods are taken out of it: GET
  // /api/vq/verified still goes to the vq family.
  if (any_of(m, path, {{"POST", "/api/vq/verified"}, {"DELETE", "/api/vq/verified"}})) return take(F::verified);
  if (path.starts_with("/api/vq/")) return take(F::vq);
  if (in_family(path, "/api/pages")) return take(F::pages);
  if (in_family(path, "/api/secrets")) return take(F::secrets);
  if (in_family(path, "/api/events/subs")) return take(F::event_subs);
  if (in_family(path, "/api/browser")) return take(F::browser);
  if (m == "GET" && path == "/api/share/teams") return take(F::share);
  if (auto r = pattern_row(m, {"GET"}, R"(^/api/teams/([A-Za-z0-9_-]{1,64})/members$)", path, F::share)) return r;
  if (auto r = pattern_row(m, {"GET", "PUT", "DELETE"}, R"(^/api/sessions/([0-9a-f-]{36})/share$)", path, F::share))
    return r;
  if (m == "GET" && path == "/api/plugins") return take(F::plugins);
  if (auto r =
          pattern_row(m, {"POST"}, R"(^/api/plugins/(install|uninstall|enable|disable|update)$)", path, F::plugins))
    return r;
  if (m == "GET" && path == "/api/registry/mcp") return take(F::mcp_registry);
  if (m == "GET" && path == "/api/commands") return take(F::commands);
  if (in_family(path, "/api/mcp")) return take(F::mcp);
  return std::nullopt;
}

ApiAnswer no_route() { return json_error_answer(404, "no_route"); }

Task<std::optional<ApiAnswer>> run_family(HostView& host, ApiFamily family, ApiRequest& request,
                                          const std::vector<std::string>& captures) {
  // None has two sources here, a family with no handler installed and a handler that declined the
  // request, and the caller treats both alike.
  auto handler = host.api_handlers().find(family);
  if (!handler) co_return std::nullopt;
  co_return co_await (*handler)(request, captures);
}

// The claude-accounts row reads its machine (this computer by default) and
// space here.
std::vector<std::string> claude_accounts_arguments(const HostView& host, const ApiRequest& request) {
  // Position 0 is the machine in either case. Position 1 exists only when the query names a space,
  // so a handler has to look at the count before reading it. For a device id of k3 and no query
  // the result is the one entry dev-k3.
  std::vector<std::string> out;
  auto machine = request.query.find("machine");
  out.push_back(machine != request.query.end() ? machine->second : "dev-" + host.device_id().value_or(""));
  if (auto space = request.query.find("space"); space != request.query.end()) out.push_back(space->second);
  return out;
}

}  // namespace

ApiRouteMatch match_api_route(std::string_view method, std::string_view path, const HostView& host) {
  if (auto r = match_first_rows(method, path, host)) return std::move(*r);
  if (auto r = match_family_rows(method, path, host)) return std::move(*r);
  return take(F::models_and_accounts);
}

const HostView::Identity& HostView::identity() const {
  // call_once makes the first caller fill identity_ while others arriving at the same time wait,
  // so the returned reference is to a value that no later call changes.
  std::call_once(identity_once_, [this] { identity_ = Identity{device_host_name(), home_dir_or_root()}; });
  return identity_;
}

Json host_summary(const HostView& host) {
  const HostView::Identity& identity = host.identity();
  Json out = Json::object();
  out["hostname"] = identity.host_name;
  out["platform"] = "linux";
  out["home"] = identity.home;
  out["version"] = kVersion;
  out["lan"] = host.lan();
  out["insecureLan"] = host.lan();
  out["port"] = host.port();
  return out;
}

bool is_host_summary_request(std::string_view method, std::string_view path) {
  return method == "GET" && path == "/api/host";
}

HttpAnswer host_summary_answer(const HostView& host) {
  // Keyed by what the summary holds, not only by the host's address: a host
  // made later at the same address must not get an earlier one's answer.
  struct Made {
    std::string host_name;
    std::string home;
    std::uint16_t port = 0;
    bool lan = false;
    HttpAnswer answer;
  };
  // One copy per thread needs no lock, and it holds one host's answer: a thread that alternates
  // between two differing hosts builds it anew each time.
  thread_local std::optional<Made> made;
  const HostView::Identity& identity = host.identity();
  std::uint16_t port = host.port();
  bool lan = host.lan();
  if (!made || made->port != port || made->lan != lan || made->host_name != identity.host_name ||
      made->home != identity.home)
    made = Made{identity.host_name, identity.home, port, lan, send_json_answer(200, host_summary(host))};
  return made->answer;
}

Task<ApiAnswer> dispatch_api(HostView& host, ApiRequest& request) {
  ApiRouteMatch match = match_api_route(request.method, request.path, host);
  if (match.no_app) co_return json_error_message_answer(503, "no_app", "Only the Pelorcast app has windows.");
  if (match.family == F::host) co_return json_answer(200, host_summary(host));
  // A host built without speech input (as on macOS) never installs the
  // speech routes; it answers the whole /api/speech/ row so.
  if (match.family == F::speech && !host.api_handlers().find(F::speech))
    co_return json_error_message_answer(404, "no_route", "Voice input is not part of this ax-host.");
  if (match.family == F::claude_accounts) match.captures = claude_accounts_arguments(host, request);
  // The fallback is two families in turn. When the first gives no answer, match.family becomes
  // sessions and the shared call below runs it with the same request and the same empty captures;
  // only if that declines too does no_route follow.
  if (match.family == F::models_and_accounts) {
    if (auto a = co_await run_family(host, F::models_and_accounts, request, match.captures)) co_return std::move(*a);
    match.family = F::sessions;
  }
  auto answer = co_await run_family(host, match.family, request, match.captures);
  co_return answer ? std::move(*answer) : no_route();
}

}  // namespace ax
