#include "vq/machine_reach.hpp"

#include <map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "common/first_of.hpp"
#include "common/gather.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "relay/remote_access.hpp"
#include "remote_kit/socket.hpp"
#include "server/link_callbacks.hpp"
#include "server/shared_state.hpp"
#include "server/websocket_client.hpp"
#include "machine_test/ssh_failure.hpp"
#include "machines/machine_records.hpp"
#include "store/machine_rows.hpp"
#include "store/session_store.hpp"
#include "models/run_profile.hpp"
#include "vq/session_list.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kCallLimit{120'000};
// How long a call through a tunnel goes without an answer before the host
// there is asked whether it answers at all (and again as often).
constexpr std::chrono::milliseconds kSlowCall{5'000};
constexpr std::string_view kNotAnsweringDetail =
    "Pelorcast on the machine is not answering: it may be asleep, paused or stuck.";
// How long a machine list waits for a keeping computer's own list.
constexpr std::chrono::milliseconds kKeeperLimit{4'000};
constexpr std::string_view kClaudeSignedOut = "Claude Code is not signed in there.";
constexpr std::chrono::milliseconds kDoctorLimit{30'000};
constexpr std::chrono::milliseconds kHostCheckLimit{5'000};
// Once its ssh listens, a tunnel's port is its own until that ssh ends: a
// port found no longer the tunnel's right after a look that found it up
// means the tunnel went down or on to its next run in between, which a
// look again finds (a few times, should it keep moving).
constexpr int kTunnelRelooks = 3;

// One client for every loopback call: it uses no proxy.
HttpClient& loopback_client() {
  static const std::shared_ptr<HttpClient> client = build_http_client();
  return *client;
}

bool keeps_here(const VqState& vq, const Machine& m) { return m.device_id == vq.device_id(); }

Reach unreachable(std::string message) {
  Reach r;
  r.kind = Reach::Kind::unreachable;
  r.message = std::move(message);
  return r;
}

// The words of a status line, for the person.
std::string_view status_reason(int status) { return http_status_reason(status); }

std::string status_words(int status) {
  auto reason = status_reason(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// The text before a final "…", for "still connecting (...)".
std::string without_final_ellipsis(std::string text) {
  constexpr std::string_view kEllipsis = "…";
  if (text.ends_with(kEllipsis)) text.erase(text.size() - kEllipsis.size());
  return text;
}

const char* machine_status_word(TunnelState s) {
  switch (s) {
    case TunnelState::idle: return "connecting";
    case TunnelState::connecting: return "bootstrapping";
    case TunnelState::up: return "connected";
    case TunnelState::down: return "unreachable";
    case TunnelState::degraded: return "needs_claude";
  }
  return "connecting";
}

bool answers_true(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  return is_json_truthy(json_member(object, key));
}

// Why an answer of `text` past its share is not read.
std::string unread_words(std::string_view text) {
  return fmt::format("answer is not read: what it holds would take more than {} MiB of memory.",
                     TreeBudget::host().share_for(text.size()) >> 20);
}

// The sentence of an answer the budget for trees did not read: one past
// its share, or one that found no room in time.
std::string answer_not_read(const Error& why, std::string_view text) {
  if (why.code != "too_large") return why.message;
  return "The machine's " + unread_words(text);
}

// What a call the machine may have carried out says of an answer whose
// tree would pass its share: its status stands, the call went through, and
// its answer is not read.
MachineAnswer unread_answer(int status, std::string_view text) {
  const std::string why = "its " + unread_words(text);
  Json j = status >= 200 && status < 300
               ? Json{{"warning", "It went through on the machine, but " + why}}
               : Json{{"error", "answer_not_read"},
                      {"message", "The machine answered " + status_words(status) + ", but " + why}};
  return MachineAnswer{status, dump_compact(j), j, "application/json", true};
}

// The answer's text read into its tree, within the host's budget and on
// the blocking pool; an answer made here is as it was. A call that changes
// something (any `method` but GET) has been acted on by now: its answer
// waits for room as long as that takes, never refused busy, and one past
// its share keeps its status and says that it went through
// (unread_answer). A GET did nothing there: one that finds no room in the
// budget's wait is refused busy and one past its share too_large, so its
// text is let go.
Task<MachineAnswer> read_machine_answer(MachineAnswer answer, std::string_view method) {
  if (answer.json || answer.text.empty()) co_return answer;
  for (;;) {
    auto read = co_await read_json_in_budget_on_pool(answer.text);
    if (read) {
      answer.json = AnswerJson(std::move(*read));
      answer.text = std::string();
      co_return answer;
    }
    const bool busy = read.error().code == "busy";
    if (busy && method != "GET") continue;
    if (read.error().code == "bad_json") co_return answer;
    if (method != "GET") co_return unread_answer(answer.status, answer.text);
    Json j{{"error", busy ? "busy" : "too_large"}, {"message", answer_not_read(read.error(), answer.text)}};
    co_return MachineAnswer{busy ? 503 : 502, dump_compact(j), j, "application/json", false};
  }
}

}  // namespace

namespace {

std::shared_ptr<LinkCallbacks> link_callbacks_of(SharedState* shared) {
  auto links = shared ? shared->link_callbacks.get() : nullptr;
  return links && links->request_host && links->open_pipe ? links : nullptr;
}

// A call through the machine's tunnel failed at its connection: the
// tunnel checks whether the machine's host is still at its far end, and
// goes down to be run again when it is not.
void look_at_far_end(VqState& vq, std::string_view machine_id, std::uint16_t port) {
  auto tunnel = find_machine_tunnel(vq, machine_id);
  if (!tunnel) return;
  asio::co_spawn(tunnel->executor(), tunnel->check_far_end(port), asio::detached);
}

// Each kSlowCall that a call through the tunnel goes without its answer,
// the far end is asked whether it answers at all; once it is found not
// answering the tunnel gives the call up.
Task<void> watch_slow_call(std::weak_ptr<MachineTunnel> weak, std::uint16_t port, std::shared_ptr<Doorbell> answered) {
  while (!co_await answered->wait(kSlowCall)) {
    auto tunnel = weak.lock();
    if (!tunnel || tunnel->not_answering()) co_return;
    co_await tunnel->check_far_end(port);
  }
}

Task<Result<HttpResponse>> fetch_through_tunnel(std::shared_ptr<MachineTunnel> tunnel, std::uint16_t port,
                                                HttpRequest req) {
  req.give_up = tunnel->watch_call(port);
  auto answered = std::make_shared<Doorbell>(tunnel->executor());
  asio::co_spawn(tunnel->executor(), watch_slow_call(tunnel, port, answered), asio::detached);
  auto res = co_await loopback_client().fetch(std::move(req));
  answered->ring();
  co_return res;
}

bool is_this_computer(VqState& vq, std::string_view machine_id) {
  return machine_id == "local" || machine_id == vq.this_machine_id();
}

MachineAnswer starting_answer() {
  Json j{{"error", "starting"}};
  return MachineAnswer{503, dump_compact(j), j, "application/json", false};
}

// The request at the machine's path on the device that keeps it
// ("/m/<its id there>/..."), through this host's link to that device.
Task<MachineAnswer> request_through_relay(std::shared_ptr<LinkCallbacks> links, Reach reach, std::string method,
                                          std::string path, std::optional<std::string> body,
                                          std::string content_type) {
  std::optional<std::string> type;
  if (body) type = content_type.empty() ? std::string("application/json") : std::move(content_type);
  remote_kit::LinkRequest request{std::move(method), "/m/" + reach.machine_id + path, std::move(body), std::move(type)};
  auto answer = co_await links->request_host(reach.host_id, std::move(request));
  if (!answer) co_return unreachable_answer(answer.error().message);
  MachineAnswer out;
  out.status = answer->status;
  out.text = std::move(answer->body);
  out.content_type = std::move(answer->content_type);
  co_return out;
}

// A socket at `path` on a host reached through its link, or the link's
// sentence.
Task<MachineSocket> pipe_through_link(std::shared_ptr<LinkCallbacks> links, std::string host_id, std::string path) {
  auto pipe = co_await links->open_pipe(std::move(host_id), std::move(path));
  if (!pipe) co_return std::unexpected(std::move(pipe.error().message));
  co_return queued_client_socket(remote_kit::OpenedSocket{std::move(pipe->to_host), std::move(pipe->from_host)});
}

}  // namespace

bool machine_is_known(VqState& vq, std::string_view machine_id) {
  return is_this_computer(vq, machine_id) || get_machine(vq.store(), machine_id).has_value();
}

bool machine_is_this_computer(VqState& vq, std::string_view machine_id) {
  if (is_this_computer(vq, machine_id)) return true;
  auto machine = get_machine(vq.store(), machine_id);
  return machine && keeps_here(vq, *machine) && machine->kind == "local";
}

Reach resolve_machine_reach(VqState& vq, std::string_view machine_id, bool no_relay) {
  Reach local;
  local.kind = Reach::Kind::local;
  auto fill_local = [&vq, &local] {
    if (auto shared = vq.shared()) {
      local.port = shared->bound_port();
      local.token = shared->access_token();
    }
    local.base_url = fmt::format("http://127.0.0.1:{}", local.port);
    return local;
  };
  if (is_this_computer(vq, machine_id)) return fill_local();
  auto machine = get_machine(vq.store(), machine_id);
  if (!machine) return unreachable("That machine is not known here.");
  if (!keeps_here(vq, *machine)) {
    if (no_relay) return unreachable("That machine is reached through its own device.");
    if (!machine->host_id || machine->host_id->empty())
      return unreachable("The device that runs it has not connected to the relay yet.");
    Reach r;
    r.kind = Reach::Kind::relay;
    r.host_id = *machine->host_id;
    r.machine_id = machine->kind == "local" ? std::string("local") : machine->id;
    return r;
  }
  if (machine->kind == "local") return fill_local();
  auto tunnel = ensure_machine_tunnel(vq, *machine);
  TunnelView view = tunnel->view();
  if (view.base_url && view.token) {
    Reach r;
    r.kind = Reach::Kind::tunnel;
    r.base_url = *view.base_url;
    r.token = *view.token;
    r.port = view.local_port;
    return r;
  }
  if (view.message && !view.message->empty()) return unreachable(*view.message);
  return unreachable(std::string(kConnectingText));
}

std::shared_ptr<MachineTunnel> find_machine_tunnel(VqState& vq, std::string_view machine_id) {
  return vq.tunnels().find(machine_id);
}

namespace {

std::shared_ptr<MachineTunnel> make_and_start(VqState& vq, const Machine& machine, bool replace) {
  auto made = std::make_shared<MachineTunnel>(machine, vq.tunnel_deps(machine.id));
  // A replacement is the person's: its first run goes ahead.
  if (replace) made->hurry();
  std::shared_ptr<MachineTunnel> tunnel = made;
  if (replace) {
    if (auto old = vq.tunnels().take(machine.id)) old->stop_machine_tunnel();
    auto [t, put] = vq.tunnels().find_or_put(machine.id, made);
    if (!put) return t;  // another caller made one meanwhile
  } else {
    auto [t, put] = vq.tunnels().find_or_put(machine.id, made);
    if (!put) return t;
  }
  std::weak_ptr<VqState> weak;
  if (auto shared = vq.shared()) {
    if (auto held = shared->vq.get(); held.get() == &vq) weak = held;
  }
  asio::co_spawn(tunnel->executor(), check_machine_claude(weak, tunnel), asio::detached);
  return tunnel;
}

}  // namespace

std::shared_ptr<MachineTunnel> ensure_machine_tunnel(VqState& vq, const Machine& machine) {
  if (auto t = vq.tunnels().find(machine.id)) return t;
  return make_and_start(vq, machine, false);
}

void restart_machine_tunnel(VqState& vq, std::string_view machine_id) {
  auto machine = get_machine(vq.store(), machine_id);
  if (!machine || machine->kind != "ssh" || !keeps_here(vq, *machine)) return;
  make_and_start(vq, *machine, true);
}

void stop_machine_tunnels(VqState& vq) {
  for (auto& t : vq.tunnels().take_all()) t->stop_machine_tunnel();
}

Task<void> check_machine_claude(std::weak_ptr<VqState> weak, std::shared_ptr<MachineTunnel> tunnel) {
  if (co_await tunnel->run_machine_tunnel()) co_return;
  // Without the service (a tunnel made outside a running host) the tunnel
  // itself is asked.
  if (auto vq = weak.lock()) {
    if (vq->tunnels().find(tunnel->machine().id) != tunnel) co_return;
  }
  TunnelView view = tunnel->view();
  if (!view.base_url || !view.token || !tunnel->port_is_ours(view.local_port)) co_return;
  HttpRequest req;
  req.url = *view.base_url + "/api/doctor";
  req.headers.emplace_back("Authorization", "Bearer " + *view.token);
  req.timeout = kDoctorLimit;
  auto res = co_await loopback_client().fetch(std::move(req));
  if (!res) co_return;
  auto body = co_await read_json_in_budget_on_pool(res->body);
  if (!body) co_return;
  const bool found = answers_true(body->value, "found");
  const bool signed_in = answers_true(body->value, "signedIn");
  if (!found)
    tunnel->set_state_while_up(TunnelState::degraded, "Claude Code is not installed there.");
  else if (signed_in)
    tunnel->set_state_while_up(TunnelState::up, std::nullopt);
  else
    tunnel->set_state_while_up(TunnelState::degraded, std::string(kClaudeSignedOut));
}

MachineAnswer stopping_answer() {
  Json j{{"error", "stopping"}, {"message", kHostStoppingText}};
  return MachineAnswer{503, dump_compact(j), j, "application/json", false};
}

bool host_is_stopping(const VqState& vq) {
  auto shared = vq.shared();
  return shared && shared->stop.stop_requested();
}

MachineAnswer unreachable_answer(std::string_view message) {
  Json j{{"error", "machine_unreachable"}, {"message", message}};
  return MachineAnswer{503, dump_compact(j), j, "application/json", false};
}

const Json& answer_json(const MachineAnswer& answer) {
  static const Json none;
  return answer.json ? *answer.json : none;
}

Answer host_answer(const MachineAnswer& answer) {
  return json_answer(static_cast<std::uint16_t>(answer.status), answer_json(answer));
}

Answer passed_on_answer(MachineAnswer&& answer) {
  std::optional<BudgetedJson> read = answer.json.take();
  if (!read) return json_answer(static_cast<std::uint16_t>(answer.status), nullptr);
  Answer out = json_answer(static_cast<std::uint16_t>(answer.status), std::move(read->value));
  if (read->lease.held() > 0) out.room = std::make_shared<TreeBudget::Lease>(std::move(read->lease));
  return out;
}

namespace {

std::string machine_name_of(const MachineTunnel& tunnel) {
  return tunnel.machine().name.empty() ? std::string("The machine") : tunnel.machine().name;
}

// The refusal of a call for the person while the tunnel is down and no
// run brings it back yet: the machine named, what to do, and the reason
// after it. An ssh failure says what ssh met.
MachineAnswer unreached_answer(const MachineTunnel& tunnel) {
  const std::string name = machine_name_of(tunnel);
  TunnelView view = tunnel.view();
  const std::string why = without_full_stops(trim_unicode(view.message.value_or("")));
  const SshFailure failure = classify_ssh_failure(why, name);
  if (failure.code == "other")
    return unreachable_answer(fmt::format("Pelorcast can't connect to {} ({}), so this was not sent. Look at {} in "
                                          "Settings → Machines and press Retry there.",
                                          name, why, name));
  return unreachable_answer(fmt::format("Pelorcast can't connect to {} over SSH, so this was not sent. {} Then press "
                                        "Retry on {} in Settings → Machines. ({})",
                                        name, failure.message, name, why));
}

// The refusal of a call that waited for the machine to come back. When
// the run that tried to bring it back met an ssh failure, the machine's
// ssh is what failed, not Pelorcast there: it says so as a call that found
// the tunnel down does.
MachineAnswer not_back_answer(const MachineTunnel& tunnel) {
  const std::string name = machine_name_of(tunnel);
  TunnelView view = tunnel.view();
  if (view.state == TunnelState::down && !tunnel.coming_back() && view.message && !view.message->empty()) {
    std::string why(trim_unicode(without_final_ellipsis(*view.message)));
    while (why.ends_with('.')) why.pop_back();
    if (classify_ssh_failure(why, name).code != "other") return unreached_answer(tunnel);
    return unreachable_answer(
        fmt::format("Pelorcast on {} stopped answering and could not be started again ({}), so this was not sent. "
                    "Look at {} in Settings → Machines and press Retry there.",
                    name, why, name));
  }
  return unreachable_answer(
      fmt::format("Pelorcast on {} stopped answering and has not come back within {} seconds, so this was not sent. "
                  "Try again in a moment; if it keeps happening, press Retry on {} in Settings → Machines.",
                  name, kComeBackLimit.count(), name));
}

// The refusal of a call that waited for a run of the tunnel still under
// way at the limit: the machine named, and where the run is.
MachineAnswer not_connected_answer(const MachineTunnel& tunnel) {
  const std::string name = machine_name_of(tunnel);
  TunnelView view = tunnel.view();
  std::string where(trim_unicode(without_final_ellipsis(view.message.value_or(""))));
  while (where.ends_with('.')) where.pop_back();
  const std::string aside = where.empty() ? std::string() : fmt::format(" ({})", where);
  return unreachable_answer(fmt::format("Pelorcast has not connected to {} within {} seconds{}, so this was not sent. "
                                        "Try again in a moment; if it keeps happening, look at {} in Settings → "
                                        "Machines.",
                                        name, kComeBackLimit.count(), aside, name));
}

// A call to a host there that takes it and gives no answer.
MachineAnswer not_answering_answer(const MachineTunnel& tunnel) {
  const std::string name = machine_name_of(tunnel);
  return unreachable_answer(fmt::format("Pelorcast on {} is not answering, so this may not have been done. Is {} "
                                        "asleep, or is Pelorcast there paused or stuck? Look at it there, then try "
                                        "again.",
                                        name, name));
}

// A call that the host there, still answering, did not answer in time.
MachineAnswer timed_out_answer(const MachineTunnel& tunnel) {
  return unreachable_answer(fmt::format("Pelorcast on {} did not answer within {} seconds, so this may not have "
                                        "been done. Try again in a moment.",
                                        machine_name_of(tunnel),
                                        std::chrono::duration_cast<std::chrono::seconds>(kCallLimit).count()));
}

// A call that broke at its connection while the host there still answers.
MachineAnswer broken_call_answer(const MachineTunnel& tunnel) {
  return unreachable_answer(fmt::format(
      "The connection to {} broke before Pelorcast there answered, so this may not have been done. Try again.",
      machine_name_of(tunnel)));
}

}  // namespace

Task<MachineAnswer> request_machine_host(std::shared_ptr<VqState> vq, std::string machine_id, std::string method,
                                         std::string path, std::optional<std::string> body,
                                         std::string content_type, bool no_relay, MachineCallWait wait) {
  const bool waits = wait == MachineCallWait::after_restart;
  const auto until = std::chrono::steady_clock::now() + kComeBackLimit;
  // The tunnel this call waited for: it is then refused with a sentence.
  std::shared_ptr<MachineTunnel> waited;
  bool waited_for_run = false;
  int relooks = 0;
  auto wait_for = [&waited, until](std::shared_ptr<MachineTunnel> tunnel) -> Task<bool> {
    waited = tunnel;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_return co_await tunnel->wait_back_up(until);
  };
  for (;;) {
    // Once this host stops, what it would send is refused with the stop's
    // sentence: the tunnels and this host's own listener are going.
    if (host_is_stopping(*vq)) co_return stopping_answer();
    auto job = [&vq, &machine_id, no_relay] { return resolve_machine_reach(*vq, machine_id, no_relay); };
    Reach reach = co_await run_blocking(job);
    if (host_is_stopping(*vq)) co_return stopping_answer();
    if (reach.kind == Reach::Kind::unreachable) {
      auto tunnel = waits ? find_machine_tunnel(*vq, machine_id) : nullptr;
      // What the person sent: the run that brings the tunnel up goes ahead.
      if (tunnel) tunnel->hurry();
      if (tunnel && tunnel->coming_back()) {
        if (co_await wait_for(tunnel)) continue;
        co_return not_back_answer(*tunnel);
      }
      if (waited) co_return not_back_answer(*waited);
      if (tunnel) {
        // A run decides: a new tunnel's first one (at the host's start, or
        // at the machine's first use), else one that tries again after a
        // failure, the one under way or one made now for what the person
        // sent (a machine back since the last try is reached at once). The
        // call is made once the tunnel is up, or refused with what that run
        // met, or with the machine named when it is still under way at the
        // limit.
        if (!waited_for_run) {
          std::optional<std::uint64_t> runs;
          if (tunnel->runs_completed() > 0) runs = tunnel->run_again_now();
          else if (!tunnel->stopped()) runs = 0;
          if (runs) {
            waited_for_run = true;
            co_await tunnel->wait_run_after(*runs, until);
            continue;
          }
        }
        if (tunnel->view().state == TunnelState::down) co_return unreached_answer(*tunnel);
        if (waited_for_run) co_return not_connected_answer(*tunnel);
      }
      co_return unreachable_answer(reach.message);
    }
    if (reach.kind == Reach::Kind::relay) {
      // Through the relay once this host's links to other devices are there.
      auto shared = vq->shared();
      auto links = link_callbacks_of(shared.get());
      if (!links) co_return starting_answer();
      shared.reset();
      MachineAnswer relayed = co_await request_through_relay(std::move(links), std::move(reach), std::move(method),
                                                             std::move(path), std::move(body), std::move(content_type));
      if (!relayed.answered && host_is_stopping(*vq)) co_return stopping_answer();
      co_return relayed;
    }
    std::shared_ptr<MachineTunnel> tunnel;
    std::uint64_t runs = 0;
    if (reach.kind == Reach::Kind::tunnel) {
      tunnel = find_machine_tunnel(*vq, machine_id);
      if (!tunnel || !tunnel->port_is_ours(reach.port)) {
        if (relooks++ < kTunnelRelooks) continue;
        co_return unreachable_answer("The tunnel's port is held by another program.");
      }
      runs = tunnel->runs_completed();
      // A far end found not answering is asked once more (or the ask under
      // way waited for) before the call is made.
      if (tunnel->not_answering()) co_await tunnel->check_far_end(reach.port);
      if (tunnel->not_answering()) co_return not_answering_answer(*tunnel);
    }
    HttpRequest req;
    req.method = method;
    req.url = reach.base_url + path;
    req.headers.emplace_back("Authorization", "Bearer " + reach.token);
    req.timeout = kCallLimit;
    if (body) {
      req.headers.emplace_back("Content-Type", content_type.empty() ? std::string("application/json") : content_type);
      req.body = *body;
    }
    Result<HttpResponse> res = std::unexpected(Error{});
    if (tunnel) res = co_await fetch_through_tunnel(tunnel, reach.port, std::move(req));
    else res = co_await loopback_client().fetch(std::move(req));
    // A call the stop cut (this host's listener closed, a tunnel ended).
    if (!res && host_is_stopping(*vq)) co_return stopping_answer();
    if (!res) {
      if (tunnel && (res.error().code == "given_up" || tunnel->not_answering())) co_return not_answering_answer(*tunnel);
      if (res.error().code == "timed_out")
        co_return tunnel ? timed_out_answer(*tunnel) : unreachable_answer("The machine did not answer in time.");
      if (tunnel && res.error().code == "http_failed") {
        if (!waits) {
          look_at_far_end(*vq, machine_id, reach.port);
        } else {
          // Whether the host there is gone is known before the call is
          // answered: then it waits for the new one.
          co_await tunnel->check_far_end(reach.port);
          if (tunnel->runs_completed() != runs || tunnel->coming_back()) {
            if (co_await wait_for(tunnel)) continue;
            co_return not_back_answer(*tunnel);
          }
          if (tunnel->not_answering()) co_return not_answering_answer(*tunnel);
          co_return broken_call_answer(*tunnel);
        }
      }
      co_return unreachable_answer(res.error().message);
    }
    MachineAnswer out;
    out.status = res->status;
    out.text = std::move(res->body);
    if (auto* type = res->header("content-type")) out.content_type = *type;
    co_return out;
  }
}

Task<MachineAnswer> call_machine_api(std::shared_ptr<VqState> vq, std::string machine_id, std::string method,
                                     std::string path, std::optional<Json> body, MachineCallWait wait) {
  std::optional<std::string> text;
  if (body) {
    try {
      text = dump_compact(*body);
    } catch (const std::exception&) {
      text = "{}";
    }
    // Written out: the tree goes before the other host is asked.
    drop_json_tree(*body);
  }
  const std::string asked = method;
  MachineAnswer answer = co_await request_machine_host(std::move(vq), std::move(machine_id), std::move(method),
                                                      std::move(path), std::move(text), "application/json", false, wait);
  co_return co_await read_machine_answer(std::move(answer), asked);
}

Task<MachineSocket> open_machine_socket(std::shared_ptr<VqState> vq, std::string machine_id, std::string path,
                                        bool no_relay, bool pipe) {
  auto job = [&vq, &machine_id, no_relay] { return resolve_machine_reach(*vq, machine_id, no_relay); };
  Reach reach = co_await run_blocking(job);
  for (int relooks = 0; reach.kind == Reach::Kind::tunnel && relooks < kTunnelRelooks; ++relooks) {
    auto tunnel = find_machine_tunnel(*vq, machine_id);
    if (tunnel && tunnel->port_is_ours(reach.port)) break;
    reach = co_await run_blocking(job);
  }
  if (reach.kind == Reach::Kind::unreachable) co_return std::unexpected(std::move(reach.message));
  // Sockets through the relay open once this host's links are there.
  if (reach.kind == Reach::Kind::relay) {
    auto shared = vq->shared();
    auto links = link_callbacks_of(shared.get());
    if (!links) co_return std::unexpected(std::string("starting"));
    shared.reset();
    co_return co_await pipe_through_link(std::move(links), std::move(reach.host_id),
                                         "/m/" + reach.machine_id + path);
  }
  if (reach.kind == Reach::Kind::tunnel) {
    auto tunnel = find_machine_tunnel(*vq, machine_id);
    if (!tunnel || !tunnel->port_is_ours(reach.port))
      co_return std::unexpected(std::string("The tunnel's port is held by another program."));
  }
  HeaderList headers{{"Authorization", "Bearer " + reach.token}};
  const std::size_t room = pipe ? remote_kit::kPipeRoomBytes : remote_kit::kQueueRoomBytes;
  MachineSocket opened = co_await open_client_websocket("127.0.0.1", reach.port, std::move(path), std::move(headers),
                                                        std::chrono::seconds(30), kClientMessageLimit, room);
  if (!opened && reach.kind == Reach::Kind::tunnel) look_at_far_end(*vq, machine_id, reach.port);
  co_return opened;
}

Task<MachineSocket> open_forwarded_socket(std::weak_ptr<SharedState> weak, SocketTarget target, std::string path) {
  auto state = weak.lock();
  if (!state) co_return std::unexpected(std::string("stopped"));
  if (target.kind == SocketTarget::Kind::linked_host) {
    auto links = link_callbacks_of(state.get());
    if (!links) co_return std::unexpected(std::string("starting"));
    state.reset();
    co_return co_await pipe_through_link(std::move(links), std::move(target.id), std::move(path));
  }
  auto vq = state->vq.get();
  if (!vq) co_return std::unexpected(std::string("starting"));
  state.reset();
  co_return co_await open_machine_socket(std::move(vq), std::move(target.id), std::move(path), target.no_relay,
                                         /*pipe=*/true);
}

Task<Json> check_machine_host_through_tunnel(std::shared_ptr<VqState> vq, std::string machine_id) {
  auto tunnel = find_machine_tunnel(*vq, machine_id);
  if (!tunnel) co_return Json{{"ok", false}, {"text", "Pelorcast has no tunnel to it."}, {"version", nullptr}};
  TunnelView view = tunnel->view();
  if (view.state == TunnelState::idle || view.state == TunnelState::connecting) {
    std::string text = "Pelorcast is still connecting to it";
    if (view.message && !view.message->empty()) text += " (" + without_final_ellipsis(*view.message) + ")";
    text += ".";
    co_return Json{{"ok", false}, {"text", text}, {"version", nullptr}, {"pending", true}};
  }
  if (view.base_url && view.token) {
    if (!tunnel->port_is_ours(view.local_port))
      co_return Json{{"ok", false},
                     {"text", "No answer through the tunnel: its port is held by another program."},
                     {"version", nullptr}};
    HttpRequest req;
    req.url = *view.base_url + "/api/host";
    req.headers.emplace_back("Authorization", "Bearer " + *view.token);
    req.timeout = kHostCheckLimit;
    auto res = co_await loopback_client().fetch(std::move(req));
    if (!res)
      co_return Json{{"ok", false}, {"text", "No answer through the tunnel: " + res.error().message}, {"version", nullptr}};
    if (res->status < 200 || res->status > 299)
      co_return Json{{"ok", false},
                     {"text", "Pelorcast there answered " + status_words(res->status) + " through the tunnel."},
                     {"version", nullptr}};
    Json out{{"ok", true}, {"text", "Pelorcast answers through the tunnel."}, {"version", nullptr}};
    if (auto body = co_await read_json_in_budget_on_pool(res->body); body && body->value.is_object()) {
      if (const Json* v = json_member(body->value, "version"); v && v->is_string()) {
        out["text"] = "Pelorcast " + v->get<std::string>() + " answers through the tunnel.";
        out["version"] = *v;
      }
    }
    out["warning"] = json_or_null(view.warning);
    co_return out;
  }
  co_return Json{{"ok", false},
                 {"text", view.message && !view.message->empty() ? *view.message : std::string("The tunnel is not up.")},
                 {"version", nullptr}};
}

std::optional<std::string> own_relay_host_id(const VqState& vq) {
  auto shared = vq.shared();
  auto relay = shared ? shared->remote_link.get() : nullptr;
  return relay && relay->host ? remote_kit::host_id(*relay->host) : std::nullopt;
}

bool sessions_need_machine_login(const VqState& vq, const Machine& m) {
  if (!vq.models()) return true;
  std::vector<std::optional<SpaceTeam>> spaces;
  if (m.spaces) {
    for (const std::string& id : *m.spaces) {
      if (id == kPersonalSpace) spaces.emplace_back(std::nullopt);
      else spaces.emplace_back(SpaceTeam{id, id, id});
    }
  }
  if (spaces.empty()) spaces.emplace_back(std::nullopt);
  for (const auto& space : spaces) {
    AgentChoice choice = shown_default_choice(*vq.models(), space);
    auto profile = shown_profile(*vq.models(), choice.profile, space);
    if (!profile || !profile->is_custom()) return true;
  }
  return false;
}

Json list_machines_json(VqState& vq) {
  const std::optional<std::string> own_host = own_relay_host_id(vq);
  ensure_local_machine(vq.store(), own_host);
  (void)stamp_kept_machines(MachineWriter{vq.store(), vq.device_id(), own_host, 0});
  std::vector<Machine> machines = list_machines(vq.store());
  const std::string this_id = vq.this_machine_id();
  auto holder_of = [&](const Machine& m) -> std::string {
    for (const auto& other : machines)
      if (other.kind == "local" && other.device_id == m.device_id) return other.name;
    return "another device";
  };
  std::vector<Json> items;
  for (const auto& m : machines) {
    Json item = machine_json(m);
    const bool is_this = m.id == this_id;
    Json status, detail = nullptr, warning = nullptr;
    if (is_this) {
      status = "this";
    } else if (keeps_here(vq, m)) {
      auto tunnel = find_machine_tunnel(vq, m.id);
      TunnelView view = tunnel ? tunnel->view() : TunnelView{};
      status = m.kind == "local" ? "this" : machine_status_word(view.state);
      detail = json_or_null(view.message);
      // Signed out there matters only to sessions that use that login.
      if (view.state == TunnelState::degraded && view.message == kClaudeSignedOut &&
          !sessions_need_machine_login(vq, m)) {
        status = machine_status_word(TunnelState::up);
        detail = nullptr;
      }
      if (view.state == TunnelState::up || view.state == TunnelState::degraded) warning = json_or_null(view.warning);
      if (view.not_answering) {
        status = machine_status_word(TunnelState::down);
        detail = kNotAnsweringDetail;
      }
    } else if (!m.host_id || m.host_id->empty()) {
      status = "offline";
      detail = holder_of(m) + " has not connected to the relay";
    } else {
      status = "connecting";
      detail = "Through " + holder_of(m);
    }
    item["isThis"] = is_this;
    item["status"] = std::move(status);
    item["detail"] = std::move(detail);
    item["warning"] = std::move(warning);
    items.push_back(std::move(item));
  }
  order_machines(items);
  Json list = Json::array();
  for (auto& i : items) list.push_back(std::move(i));
  return Json{{"machines", std::move(list)}, {"thisMachine", this_id}};
}

namespace {

using KeeperList = std::expected<Json, std::string>;

// The machine list a keeping device gives of its own machines, or why it
// gave none by `until`.
Task<KeeperList> keeper_machines(std::shared_ptr<LinkCallbacks> links, std::string host_id,
                                 std::chrono::steady_clock::time_point until) {
  remote_kit::LinkRequest request{"GET", "/api/vq/machines?kept=here", std::nullopt, std::nullopt};
  auto ask = links->request_host(std::move(host_id), std::move(request));
  const auto left = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto timer = sleep_for(std::chrono::ceil<std::chrono::milliseconds>(left));
  auto raced = co_await first_of(std::move(ask), std::move(timer));
  if (raced.index() == 1) co_return std::unexpected(std::string("It did not answer in time."));
  auto& answer = std::get<0>(raced);
  if (!answer) co_return std::unexpected(std::move(answer.error().message));
  auto body = co_await read_json_in_budget_on_pool(answer->body);
  if (!body && body.error().code != "bad_json") co_return std::unexpected(answer_not_read(body.error(), answer->body));
  const Json none;
  const Json& read = body ? body->value : none;
  const Json* machines = read.is_object() ? json_member(read, "machines") : nullptr;
  if (answer->status != 200 || !machines || !machines->is_array()) {
    const Json* message = read.is_object() ? json_member(read, "message") : nullptr;
    if (message && message->is_string()) co_return std::unexpected(message->get<std::string>());
    co_return std::unexpected("It answered " + status_words(answer->status) + ".");
  }
  co_return *machines;
}

std::string holder_name(const Json& items, const Json& machine) {
  for (const Json& other : items)
    if (other.value("kind", "") == "local" && other["deviceId"] == machine["deviceId"])
      return other.value("name", "");
  return "another device";
}

// "Through <holder>", and what the holder says after ": ".
std::string through_words(const std::string& holder, const Json& said) {
  std::string out = "Through " + holder;
  if (said.is_string() && !said.get_ref<const std::string&>().empty()) out += ": " + said.get<std::string>();
  return out;
}

}  // namespace

Task<Json> list_machines_seen(std::shared_ptr<VqState> vq, bool kept_here) {
  auto job = [&vq] { return list_machines_json(*vq); };
  Json list = co_await run_blocking(job);
  if (kept_here) co_return list;
  Json& items = list["machines"];
  // The machines other devices keep, by the relay host of their keeper.
  std::map<std::string, std::vector<std::size_t>> kept_by;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& m = items[i];
    const Json& host = json_member_or_null(m, "hostId");
    if (m.value("isThis", false) || m.value("deviceId", "") == vq->device_id() || !host.is_string() ||
        host.get_ref<const std::string&>().empty())
      continue;
    kept_by[host.get<std::string>()].push_back(i);
  }
  if (kept_by.empty()) co_return list;
  auto shared = vq->shared();
  auto links = link_callbacks_of(shared.get());
  shared.reset();
  // Every keeper is asked at once, all within the one limit.
  std::vector<KeeperList> lists(kept_by.size(), std::unexpected(std::string("starting")));
  if (links) {
    const auto until = std::chrono::steady_clock::now() + kKeeperLimit;
    std::vector<Task<KeeperList>> asks;
    for (const auto& [host, kept] : kept_by) asks.push_back(keeper_machines(links, host, until));
    lists = co_await gather(std::move(asks));
  }
  std::size_t asked = 0;
  for (const auto& [host, kept] : kept_by) {
    const KeeperList& seen = lists[asked++];
    for (std::size_t i : kept) {
      Json& item = items[i];
      const std::string holder = holder_name(items, item);
      item["through"] = holder;
      if (!seen) {
        item["status"] = "unreachable";
        item["detail"] = through_words(holder, Json(seen.error()));
        continue;
      }
      for (const Json& there : *seen) {
        if (there["id"] != item["id"]) continue;
        const std::string status = there.value("status", "");
        // The keeper's own computer answered: it is there.
        item["status"] = status == "this" ? std::string("connected") : status;
        item["detail"] = through_words(holder, json_member_or_null(there, "detail"));
        item["warning"] = json_member_or_null(there, "warning");
      }
    }
  }
  co_return list;
}

}  // namespace ax
