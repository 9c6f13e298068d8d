// How a machine is reached, and the calls that go there.
//
// A machine is this computer ("local", "dev-<this device>", or a row of
// kind "local" kept here), an ssh machine this device keeps (through its
// tunnel, machines/machine_tunnel.hpp, made on first use), or a machine
// another device keeps (through that device's host on the relay, under
// "/m/<machine>/..." through this host's link to that device: requests
// over the link, sockets as pipes over it). The relay road answers 503
// {"error":"starting"} until the shared state has its link callbacks.
//
// Calls to this computer go over loopback with the host's own port and
// token; calls through a tunnel carry the machine host's token, and only
// to a forward port whose listener is this user's. Bodies sent to a
// machine's host are never logged (they carry secrets), nor is a token.
//
// Thread safety: free functions; resolve_machine_reach and the list read
// the store (blocking: run them on the pool). The calls are coroutines
// that do their blocking work on the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"
#include "machines/machine_tunnel.hpp"
#include "server/websocket.hpp"

namespace ax {

class SharedState;
class VqState;

inline constexpr std::string_view kConnectingText = "Connecting to the machine…";

struct Reach {
  enum class Kind { local, tunnel, relay, unreachable };
  Kind kind = Kind::unreachable;
  std::string base_url;    // local, tunnel: "http://127.0.0.1:<port>"
  std::string token;       // local, tunnel
  std::uint16_t port = 0;  // local, tunnel: the loopback port behind base_url
  std::string host_id;     // relay: the keeping device's relay host
  std::string machine_id;  // relay: the id that device knows it by
  std::string message;     // unreachable
};

// Blocks (the store).
Reach resolve_machine_reach(VqState& vq, std::string_view machine_id, bool no_relay);
// This computer, or a machine of the store. Blocks (the store).
bool machine_is_known(VqState& vq, std::string_view machine_id);
// This computer itself, or a machine of kind "local" kept here: what
// resolve_machine_reach reaches on loopback, without starting anything.
// Blocks (the store).
bool machine_is_this_computer(VqState& vq, std::string_view machine_id);

// The machine's tunnel, made and started on first use (its first task
// runs the tunnel, then asks the machine host about Claude Code).
std::shared_ptr<MachineTunnel> ensure_machine_tunnel(VqState& vq, const Machine& machine);
std::shared_ptr<MachineTunnel> find_machine_tunnel(VqState& vq, std::string_view machine_id);
// Only for an ssh machine this device keeps: its tunnel is stopped and a
// fresh one started, ahead of the runs nobody waits for (the person asked
// for it: a Retry, a changed machine). Blocks (the store).
void restart_machine_tunnel(VqState& vq, std::string_view machine_id);
// Ends every tunnel (the host's stop).
void stop_machine_tunnels(VqState& vq);

// The first task of a new tunnel.
Task<void> check_machine_claude(std::weak_ptr<VqState> vq, std::shared_ptr<MachineTunnel> tunnel);

// An answer's tree with the room it holds in the host's budget for trees
// (BudgetedJson, common/json_budget.hpp), or none; used as an optional
// JSON value is. The tree goes before its room. A value made here holds no
// room.
class AnswerJson {
 public:
  AnswerJson() = default;
  AnswerJson(Json value) : read_(std::in_place, std::move(value), TreeBudget::Lease()) {}
  AnswerJson(BudgetedJson read) : read_(std::move(read)) {}
  AnswerJson(std::optional<Json> value) {
    if (value) read_.emplace(std::move(*value), TreeBudget::Lease());
  }

  explicit operator bool() const { return read_.has_value(); }
  bool has_value() const { return read_.has_value(); }
  Json& operator*() { return read_->value; }
  const Json& operator*() const { return read_->value; }
  Json* operator->() { return &read_->value; }
  const Json* operator->() const { return &read_->value; }
  Json value_or(Json other) const { return read_ ? read_->value : std::move(other); }
  friend bool operator==(const AnswerJson& a, const Json& b) { return a && *a == b; }
  friend bool operator==(const AnswerJson& a, std::nullopt_t) { return !a; }
  // The tree and its room, moved out; none left here.
  std::optional<BudgetedJson> take() { return std::exchange(read_, std::nullopt); }

 private:
  std::optional<BudgetedJson> read_;
};

struct MachineAnswer {
  int status = 0;
  // The answer's text as it came (request_machine_host); empty once it is
  // read into `json` (call_machine_api).
  std::string text;
  AnswerJson json;
  std::string content_type;  // as the machine host sent it; empty when none
  bool answered = true;      // false: made here, the machine's host gave no answer
};

// 503 {"error":"machine_unreachable","message"}, not answered.
MachineAnswer unreachable_answer(std::string_view message);
// 503 {"error":"stopping","message":"Pelorcast is stopping."}, not answered.
MachineAnswer stopping_answer();
// Whether this host's stop has begun (never without a host: a service
// made on its own).
bool host_is_stopping(const VqState& vq);
// The answer's JSON, null when it was not JSON.
const Json& answer_json(const MachineAnswer& answer);
// The answer as this host passes it on: its status, its JSON (null when
// it was not JSON).
Answer host_answer(const MachineAnswer& answer);
// The same for an answer passed on to the screen as it came: its tree
// moved into the answer with the room it holds in the host's budget
// (Answer::room), so that it stays counted until it is written out, where
// a copy or a tree moved out of its room was not.
Answer passed_on_answer(MachineAnswer&& answer);

// How a call meets a machine whose tunnel was just found down (its ssh
// ended, or the host there stopped answering, also at this very call):
// `at_once` answers with what the tunnel says; `after_restart`, for what
// the person sends to a session (a message, a drive, a stop, an answer),
// waits for the restart the drop started, up to kComeBackLimit, and is
// made then; past that it is refused with a sentence the person can act
// on, never with the transport's own words. So is such a call to a tunnel
// that is down and not coming back (its ssh cannot connect, say): the
// machine named, what to do, and the reason after it, once a run made at
// once for it met that reason again (`MachineTunnel::run_again_now`: the
// timed retry is not waited for); one that finds a run trying again after
// a failure waits for that run first, and so does one that finds a new
// tunnel's first run under way (right after this host's start, or at the
// machine's first use): what the person sends is not answered with the
// tunnel's progress. A run still under way at the limit refuses it with
// the machine named ("Pelorcast has not connected to <name> within 30
// seconds (<where the run is>), so this was not sent. …").
enum class MachineCallWait { at_once, after_restart };
inline constexpr std::chrono::seconds kComeBackLimit{30};

// One request of this host's API at the machine's host. Never fails: every
// failure is a 503 answer. Through a tunnel, a call that goes 5 s without
// its answer has the host there asked whether it answers at all
// (MachineTunnel::check_far_end); found not answering, the call is given up
// and refused, as is a call while it stays so (after one more ask): "Pelorcast
// on <name> is not answering, so this may not have been done. Is <name>
// asleep, or is Pelorcast there paused or stuck? Look at it there, then try
// again."; one that host, still answering, leaves unanswered for 120 s is
// refused with the machine named too. The answer's text is read within the
// host's budget for trees, on the blocking pool
// (read_json_in_budget_on_pool). For a call other than GET it waits for
// room as long as that takes: the machine has acted on the call, so what
// it carried out is never answered as failed; a GET's that finds no room
// within the budget's wait is 503 {"error":"busy"} with the budget's
// sentence, not answered. An answer whose tree would take more than its share
// keeps its status for a call other than GET, with {"warning":"It went
// through on the machine, but its answer is not read: what it holds would
// take more than <n> MiB of memory."} (2xx) or {"error":"answer_not_read",
// "message":"The machine answered <status>, but its answer is not read:
// …"}, answered; a GET's is 502 {"error":"too_large","message":"The
// machine's answer is not read: what it holds would take more than <n> MiB
// of memory."}, not answered. A text that is not JSON leaves `json` empty
// and the text as it came. Once this host's stop has begun it is not made
// (stopping_answer), and one that fails to be made or answered meanwhile
// is answered so too: the stop's sentence, not the connection's.
Task<MachineAnswer> call_machine_api(std::shared_ptr<VqState> vq, std::string machine_id, std::string method,
                                     std::string path, std::optional<Json> body,
                                     MachineCallWait wait = MachineCallWait::at_once);
// The same with a body as raw bytes (the front door's forwarding), sent
// with `content_type` when not empty; `no_relay` for a request that came
// from another device. The answer is passed on as its text, not read
// (`json` empty but for an answer made here).
Task<MachineAnswer> request_machine_host(std::shared_ptr<VqState> vq, std::string machine_id, std::string method,
                                         std::string path, std::optional<std::string> body,
                                         std::string content_type, bool no_relay = false,
                                         MachineCallWait wait = MachineCallWait::at_once);

// A WebSocket to the machine's host at `path` ("/ws/sessions/<id>"), or
// the message for the person: the reach's, the opener's or the link's, or
// "starting" while the relay road has no link callbacks. Through a tunnel only to a forward
// port whose listener is this user's. With `pipe`, a socket of a forward
// whose reader waits once a few pieces came and were not yet received
// (kPipeRoomBytes).
using MachineSocket = std::expected<std::shared_ptr<WebSocketConnection>, std::string>;
Task<MachineSocket> open_machine_socket(std::shared_ptr<VqState> vq, std::string machine_id, std::string path,
                                        bool no_relay, bool pipe = false);

// What a forwarded socket goes to: a machine (by its id), or another host
// reached through a link (by its host id).
struct SocketTarget {
  enum class Kind { machine, linked_host };
  Kind kind = Kind::machine;
  std::string id;
  bool no_relay = false;  // the request came from another device
};
// The front door's opener for forwarded sockets: "stopped" once the host's
// state is gone, "starting" while the part the target needs is not there
// (the cross-machine service; the links to other hosts), else
// open_machine_socket as a forward's pipe.
Task<MachineSocket> open_forwarded_socket(std::weak_ptr<SharedState> state, SocketTarget target, std::string path);

// {"ok","text","version"[,"warning"][,"pending"]}: whether the machine
// host answers through the tunnel; starts nothing.
Task<Json> check_machine_host_through_tunnel(std::shared_ptr<VqState> vq, std::string machine_id);

// This computer's relay host id (through which other devices reach its
// machines), once it has registered with the relay.
std::optional<std::string> own_relay_host_id(const VqState& vq);

// Whether new sessions on the machine run on its own Claude Code login:
// the default profile of a space the machine is used in (its list, else
// Personal) is not a custom one, whose endpoint and key go with each
// session. Blocks (the models settings).
bool sessions_need_machine_login(const VqState& vq, const Machine& m);

// {"machines":[...],"thisMachine"}: every machine with what this host
// knows of it (one whose host is found not answering "unreachable", with
// why in its detail); a machine another device keeps is "connecting" with
// "Through <that device>" (or "offline" while that device has no relay
// host). This computer's own record is first made true (its name, its
// relay host id), and so are the relay host ids of the machines it keeps.
// Blocks.
Json list_machines_json(VqState& vq);

// GET /api/vq/machines: the list above, where each machine another device
// keeps shows that device's own status of it, marked as seen through it:
// `through` the device's name, `status` as the device's own list gives it
// (its own computer "connected"), `detail` "Through <device>" followed by
// ": " and the device's detail when it has one, `warning` the device's.
// When the device cannot be asked (its link fails, or it has not answered
// 4 s after the asking began), its machines are "unreachable", `detail`
// "Through <device>: <the reason>". Each keeping device is asked once, all
// of them at the same time, for its own list only (`kept_here`, which asks
// nobody in turn).
Task<Json> list_machines_seen(std::shared_ptr<VqState> vq, bool kept_here);

}  // namespace ax
