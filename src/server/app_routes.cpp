/*
 * Answers the desktop app's HTTP routes by passing them on to the app through the AppLink of the
 * request's state, or by running the desktop's opener for an approvals link. One coroutine
 * compares method and path branch by branch, checks the body's members, asks or tells the app, and
 * turns the reply into an answer; where no branch fits it gives none, which leaves the request to
 * the caller. Members needed later are copied out before the body is let go. install_app_routes
 * puts the coroutine into the host's handler table together with the counter of busy runs.
 */
#include "server/app_routes.hpp"

#include <algorithm>
#include <chrono>

#include "common/blocking.hpp"
#include "common/env.hpp"
#include "common/regex.hpp"
#include "common/sync_command.hpp"
#include "server/request_guards.hpp"
#include "server/shared_state.hpp"

namespace ax {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kOpenerLimit = 30s;

constexpr std::string_view kOnlyAmbrodynLinks = "Only links into Ambrodyn's apps open from here.";
constexpr std::string_view kNoDatabaseApp =
    "OstrinaDB isn't installed on this computer (nothing opens ostrinadb:// links).";

const RE2& approvals_link_pattern() {
  static const RE2 pattern(R"(^ostrinadb://(approvals|approval/[A-Za-z0-9_-]{1,80})$)");
  return pattern;
}

std::optional<std::string> text_member(const Json& body, std::string_view key) {
  // A missing key, a value of another type and a body that is no object all come out as none, so
  // the routes need a single test.
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Answer no_app(std::string_view message) { return json_error_message_answer(503, "no_app", message); }

Json update_status_with_work(const AppLink& link, const BusyRunCount& busy_runs) {
  Json status = link.app_update_status();
  // Added only to an object: a status of another type goes out as it is. An empty counter gives 0
  // and is not called, as calling an empty std::function throws.
  if (status.is_object()) status["working"] = busy_runs ? busy_runs() : 0;
  return status;
}

// The reply's "error" as text, or the fallback.
std::string reply_error(const Json& reply, std::string_view fallback) {
  auto e = reply.find("error");
  if (e != reply.end() && e->is_string()) return e->get<std::string>();
  return std::string(fallback);
}

}  // namespace

Task<std::optional<ApiAnswer>> route_app_requests(ApiRequest& request, const BusyRunCount& busy_runs) {
  if (!request.state) co_return std::nullopt;
  AppLink& link = request.state->app_link();
  const std::string& m = request.method;
  const std::string& p = request.path;

  if (m == "GET" && p == "/api/app/update") co_return json_answer(200, update_status_with_work(link, busy_runs));

  if (m == "POST" && (p == "/api/app/update/check" || p == "/api/app/update/install")) {
    bool check = p == "/api/app/update/check";
    std::string op = check ? "update-check" : "update-install";
    std::chrono::milliseconds limit = check ? 150s : 20s;
    // Neither reads the body.
    request.let_body_go();
    auto reply = co_await link.ask_app(std::move(op), Json::object(), limit);
    // Three outcomes are kept apart: no reply at all is 503, a reply that carries an error is 502
    // for a check and 409 for an install, and the rest is 200.
    if (!reply) co_return no_app(reply.error().message);
    if (reply->contains("error")) {
      co_return json_error_message_answer(check ? 502 : 409, "update",
                                          reply_error(*reply, check ? "The check failed." : "The update could not start."));
    }
    // A check answers with the update member of its reply; without one, and for an install, the
    // link's current status goes out.
    if (check && reply->contains("update")) co_return json_answer(200, (*reply)["update"]);
    co_return json_answer(200, link.app_update_status());
  }

  if (m == "GET" && p == "/api/app/windows") {
    Json windows = Json::array();
    for (const auto& w : link.window_spaces()) windows.push_back(Json{{"window", w.window}, {"space", w.space}});
    co_return json_answer(200, Json{{"windows", std::move(windows)}});
  }

  if (m == "POST" && p == "/api/app/windows/open") {
    auto space = text_member(request.body, "space");
    if (!space || !is_window_space_id(*space)) co_return json_error_answer(400, "bad_space");
    auto window = text_member(request.body, "window");
    // A missing or malformed label is replaced by main here, whereas the close route refuses it,
    // and refuses main as well.
    if (!window || !is_window_label(*window)) window = "main";
    Json fields = Json::object();
    fields["space"] = *space;
    fields["from"] = *window;
    request.let_body_go();
    std::string op = "open-window";
    auto reply = co_await link.ask_app(std::move(op), std::move(fields), 10s);
    if (!reply) co_return no_app(reply.error().message);
    if (reply->contains("error")) {
      co_return json_error_message_answer(409, "window", reply_error(*reply, "The window did not open."));
    }
    co_return json_answer(200, std::move(*reply));
  }

  if (m == "POST" && p == "/api/app/windows/close") {
    auto window = text_member(request.body, "window");
    if (!window || !is_window_label(*window) || *window == "main") co_return json_error_answer(400, "bad_window");
    link.send_shell_line("close-window", Json{{"window", *window}});
    co_return json_answer(200, Json{{"ok", true}});
  }

  if (m == "POST" && p == "/api/app/windows/link") {
    auto url = text_member(request.body, "url");
    if (!url || !parse_app_link(*url)) co_return json_error_answer(400, "bad_url");
    auto window = text_member(request.body, "window");
    if (window && !is_window_label(*window)) window.reset();
    auto chosen = link.open_link_in_app(*url, std::move(window));
    co_return json_answer(200, Json{{"window", json_or_null(chosen)}});
  }

  if (m == "POST" && p == "/api/open-url") {
    auto url = text_member(request.body, "url");
    if (!url || !RE2::FullMatch(*url, approvals_link_pattern())) {
      co_return json_error_message_answer(400, "bad_url", kOnlyAmbrodynLinks);
    }
    request.let_body_go();
    auto failure = co_await open_approvals_link(*url);
    if (failure) co_return json_error_message_answer(404, "no_app", *failure);
    co_return json_answer(200, Json{{"ok", true}});
  }
  co_return std::nullopt;
}

Task<std::optional<std::string>> open_approvals_link(std::string url, std::string opener_program) {
  // The check holds for callers other than the route too, so only a fitting url becomes an
  // argument of the program.
  if (!RE2::FullMatch(url, approvals_link_pattern())) co_return std::string(kOnlyAmbrodynLinks);
  if (env_flag("PELORCAST_NO_BROWSER")) co_return std::nullopt;
  SyncCommand opener{std::move(opener_program), {url}};
  opener.keep_stdout = false;
  opener.keep_stderr = false;
  opener.time_limit = kOpenerLimit;
  auto job = [opener] { return run_command_sync(opener); };
  auto r = co_await run_blocking(std::move(job));
  if (!r.ok()) co_return std::string(kNoDatabaseApp);
  co_return std::nullopt;
}

void install_app_routes(HostView& view, BusyRunCount busy_runs) {
  // The closure owns busy_runs and each coroutine refers to that copy, so the installed handler
  // has to outlive the requests it started.
  view.api_handlers().install(ApiFamily::desktop_app,
                              [busy_runs = std::move(busy_runs)](ApiRequest& request, const std::vector<std::string>&) {
                                return route_app_requests(request, busy_runs);
                              });
}

}  // namespace ax
