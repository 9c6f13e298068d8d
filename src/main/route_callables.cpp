/*
 * Builds the closures that routes call to reach team members, print tickets, sync and linked
 * computers. Those that work on the shared state lock a weak handle at call time, take out the one
 * member they need and fall back to an empty or error value when it is gone. The ones that wait on
 * the network hold that member rather than the state, so a slow request does not delay the state's
 * end. Coroutine lambdas read their captures from the closure, so a callable must outlive the
 * start of its task.
 */
#include "main/route_callables.hpp"

#include <chrono>

#include "account/team_account.hpp"
#include "agent/agent_hosts.hpp"
#include "common/encoding.hpp"
#include "common/env.hpp"
#include "common/numbers.hpp"
#include "common/http_client.hpp"
#include "common/random.hpp"
#include "common/time_text.hpp"
#include "server/link_callbacks.hpp"
#include "server/print_tickets.hpp"
#include "server/shared_state.hpp"
#include "share/teammates.hpp"
#include "sync/sync_service.hpp"

namespace ax {

FetchTeamMembers make_fetch_team_members(std::optional<std::string> token, std::string base_url) {
  return [token, base_url](std::string team_id) -> Task<std::optional<Json>> {
    if (!token) co_return std::nullopt;
    HttpRequest request;
    // Encoding the id keeps a "/" or "?" in it inside this one path segment.
    request.url = base_url + "/api/teams/" + percent_encode_component(team_id);
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.headers.emplace_back("Accept", "application/json");
    request.timeout = std::chrono::seconds(15);
    auto answer = co_await shared_http_client().fetch(std::move(request));
    if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
    auto body = parse_lenient(answer->body);
    if (!body || !body->is_object()) co_return std::nullopt;
    auto members = body->find("members");
    if (members == body->end() || !members->is_array()) co_return std::nullopt;
    // Returned by value: the iterator points into body, which ends with this coroutine.
    co_return *members;
  };
}

FetchTeamMembers host_fetch_team_members(std::weak_ptr<SharedState> state) {
  return [state](std::string team_id) -> Task<std::optional<Json>> {
    auto s = state.lock();
    std::shared_ptr<Account> account = s ? s->team_account.get() : nullptr;
    if (!account) co_return std::nullopt;
    std::string base = account->team_service_base();
    // Lets go of the state before the first wait. The account is held by its own pointer and the
    // base is already copied, so nothing below needs the state.
    s.reset();
    std::optional<std::string> token = co_await current_ticket_token(account);
    // A named local, since the inner coroutine reads token and base from this closure; it has to
    // live until the await below is over.
    auto fetch = make_fetch_team_members(std::move(token), std::move(base));
    co_return co_await fetch(std::move(team_id));
  };
}

TeamMembersForSharing list_team_members_for_sharing(std::shared_ptr<const ShareDeps> share) {
  return [share](std::string team_id) -> Task<Json> {
    if (!share) co_return Json::array();
    auto members = co_await list_team_members(*share, std::move(team_id));
    // A failure and an empty team look the same to the caller: both are [].
    co_return members && members->is_array() ? std::move(*members) : Json::array();
  };
}

MakePrintTicket make_print_ticket(std::weak_ptr<SharedState> state, std::int64_t lifetime_ms) {
  return [state, lifetime_ms](std::string page_id, std::int64_t version) -> std::string {
    std::string ticket = random_token(24);
    std::uint16_t port = 0;
    if (auto s = state.lock()) {
      port = s->bound_port();
      auto tickets = s->print_tickets.get();
      // The ticket is stored only while the host runs; without this entry the address is handed
      // out with nothing behind it.
      if (tickets && !s->stop.stop_requested())
        tickets->insert(ticket, PrintTicket{std::move(page_id), version, now_ms() + lifetime_ms});
    }
    return "http://127.0.0.1:" + std::to_string(port) + "/page-print/" + ticket;
  };
}

std::int64_t print_ticket_lifetime_ms() {
  auto text = read_env_nonempty("VQ_PRINT_TICKET_MS");
  auto ms = text ? parse_decimal<std::int64_t>(*text) : std::nullopt;
  // 0 is kept and gives a ticket whose expiry is the moment it is made; a negative number falls
  // back to the default.
  return ms && *ms >= 0 ? *ms : kPrintTicketMs;
}

namespace {

// The task owns its sender: it may outlive the pages that spawned it.
Task<void> put_design_choice(std::function<Task<Result<void>>(std::string, Json)> put, Json choice) {
  (void)co_await put("ds.personal", std::move(choice));
}

}  // namespace

UploadPersonalDesignChoice upload_personal_design_choice(std::weak_ptr<SharedState> state) {
  // Not a coroutine itself: it copies put into the parameters of put_design_choice, so the task
  // reads nothing from this closure once the call has returned.
  return [put = shared_state_put_sync_record(std::move(state))](Json choice) {
    return put_design_choice(put, std::move(choice));
  };
}

std::shared_ptr<SharedState> running_state(const std::weak_ptr<SharedState>& state) {
  auto s = state.lock();
  // True for the moment of the call only, as a stop can begin right after. The pointer returned
  // keeps the state alive for as long as the caller holds it.
  if (!s || s->stop.stop_requested()) return nullptr;
  return s;
}

UpgradeStateHandle upgrade_state_handle(std::weak_ptr<SharedState> state) {
  return [state]() -> std::shared_ptr<SharedState> { return running_state(state); };
}

namespace {

// Takes its arguments by value because they must last across the wait, after the callable that
// started it may be gone.
Task<Result<LinkAnswer>> hand_to_linked_host(std::weak_ptr<SharedState> weak, std::string host, std::string method,
                                             std::string path, std::string body) {
  std::shared_ptr<LinkCallbacks> links;
  // The strong pointer ends with this statement; only the callbacks are held during the request.
  if (auto s = weak.lock()) links = s->link_callbacks.get();
  if (!links || !links->request_host)
    co_return std::unexpected(Error{"unreachable", "That computer can't be reached from here."});
  // The content type is JSON for every method, also when the body is empty.
  remote_kit::LinkRequest request{std::move(method), std::move(path), std::move(body), std::string("application/json")};
  auto answer = co_await links->request_host(std::move(host), std::move(request));
  // An error without a code of its own gets "link", so callers can rely on a code being there. An
  // answer's status is passed on as it is, without being judged here.
  if (!answer) co_return std::unexpected(Error{answer.error().code.value_or("link"), answer.error().message});
  co_return LinkAnswer{answer->status, std::move(answer->body)};
}

}  // namespace

HostLinkFinder host_link_finder(std::weak_ptr<SharedState> state) {
  return [state](std::string host) -> Task<bool> {
    std::shared_ptr<AgentHosts> hosts;
    if (auto s = state.lock()) hosts = s->agent_hosts.get();
    if (!hosts) co_return false;
    // Copies both values, so the job run elsewhere does not depend on this closure.
    auto find = [hosts, host] { return link_for_host(*hosts, host).has_value(); };
    co_return co_await run_blocking(std::move(find));
  };
}

HostLinkRequest host_link_request(std::weak_ptr<SharedState> state) {
  return [state](std::string host, std::string method, std::string path, std::string body) {
    return hand_to_linked_host(state, std::move(host), std::move(method), std::move(path), std::move(body));
  };
}

}  // namespace ax
