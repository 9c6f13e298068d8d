// The ssh tunnel to another machine's host: one `ssh -N -L` per machine
// that forwards a free port on this computer's 127.0.0.1 to the machine
// host's loopback port, after readying that host (machine_host.hpp).
// Everything this host asks of the machine goes to
// "http://127.0.0.1:<local port>" with the machine host's token.
//
// A run readies the machine, picks the local port (bound, not listening,
// and held until the run ends, so nothing else is given it before ssh
// listens beside it), starts ssh and asks GET /api/host through the
// forward, up to 62 times 250 ms apart. Runs of the host's tunnels take
// turns, a few at once (`run_slots`), and every ssh they start keeps to the
// host's pace of ssh starts (machines/ssh_command.hpp): thousands of
// machines whose ssh fails at once never flood the host with ssh
// processes. Each run starts its ssh calls one after another, so the slots
// bound the ssh starts under way.
// A run the person waits for (`hurry`: a Retry, a message to the machine)
// goes ahead of the others in that line. A run that fails, or an ssh that
// ends after the tunnel was up,
// marks the tunnel down and runs it again after 2 s, 4 s, ... up to 60 s;
// a message to the machine meanwhile makes that run at once
// (`run_again_now`).
// So does a far end that stopped answering while ssh lives on (the
// machine's host was killed, its port refuses): when a call through the
// tunnel fails at its connection, `check_far_end` asks the machine host
// once more, and when that fails at the connection too it ends the ssh and
// marks the tunnel down; the next run readies the machine, which starts
// its host again. Until that run ends the tunnel is coming back, and the
// calls that must get through wait for it (`wait_back_up`). A far end
// that takes connections and gives no answer (the host there is paused or
// stuck, the machine asleep) is asked the same way once a call through
// the tunnel has waited a while: given no answer either, the tunnel stays
// up (its ssh is fine) but is marked not answering, the calls under way
// through it are given up (`watch_call`), and the host there is asked
// again, 3 s apart at first and up to 30 s, until it answers. Only the
// current ssh process may change the state: a replaced or stopped one ends
// quietly.
//
// The token is sent through the forward only when the port's listener
// belongs to this user (a program that binds that number itself may take
// it before ssh does). The owner is asked of the system on the
// blocking pool while a run waits for the forward, until it is this
// user's; from then on it is known for as long as that ssh runs (the port
// stays its own), and forgotten when it ends. The token never appears in
// messages or logs.
//
// Thread safety: every member may be called from any thread; the state
// lock is short and never held across a wait. The run lock keeps one run
// at a time: callers that waited for it take the finished run's result.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "machines/machine_host.hpp"
#include "store/machine_rows.hpp"

namespace ax {

enum class TunnelState : std::uint8_t { idle = 0, connecting = 1, up = 2, down = 3, degraded = 4 };

inline constexpr std::string_view kTunnelPasswordsSuffix = " — use a key or ssh-agent (passwords are not supported).";

using PrepareHost = std::function<Task<PrepareOutcome>(Machine, PrepareProgress)>;
using TunnelSleep = std::function<Task<void>(std::chrono::milliseconds)>;

struct TunnelDeps {
  boost::asio::any_io_executor ex;   // where the tunnel's own tasks run
  std::function<void()> changed;     // after every state change; may be empty
  PrepareHost prepare;               // none: prepare_machine_host
  TunnelSleep sleep;                 // none: a timer (tests drive their own clock)
  // Whether the listener on a loopback port is this user's, asked on the
  // blocking pool; none: listener_uid(port) == getuid().
  std::function<bool(std::uint16_t)> port_is_ours;
  // Shared by the host's tunnels: how many runs go at once, the others
  // waiting their turn in order; none: no bound.
  std::shared_ptr<AsyncSlots> run_slots;
};

// What a reader sees at one moment.
struct TunnelView {
  TunnelState state = TunnelState::idle;
  std::optional<std::string> message;
  std::optional<std::string> token;
  std::optional<std::string> warning;
  std::uint16_t local_port = 0;
  // "http://127.0.0.1:<local port>" only while up or degraded.
  std::optional<std::string> base_url;
  // Up or degraded, but the host there gives no answer (check_far_end).
  bool not_answering = false;
};

class MachineTunnel : public std::enable_shared_from_this<MachineTunnel> {
 public:
  MachineTunnel(Machine machine, TunnelDeps deps);
  ~MachineTunnel();
  MachineTunnel(const MachineTunnel&) = delete;
  MachineTunnel& operator=(const MachineTunnel&) = delete;

  const Machine& machine() const { return machine_; }
  const boost::asio::any_io_executor& executor() const { return deps_.ex; }

  TunnelView view() const;
  std::optional<std::string> tunnel_base_url() const { return view().base_url; }
  std::optional<std::string> tunnel_token() const { return view().token; }
  std::optional<std::string> tunnel_message() const { return view().message; }
  // Whether `port` is the forward of the ssh that runs now and its
  // listener was found to be this user's. Asks nothing: what the run
  // found.
  bool port_is_ours(std::uint16_t port) const;

  void set_tunnel_state(TunnelState state, std::optional<std::string> message);
  // Sets the state only while it is one of up and degraded (the Claude Code
  // check); true when it did.
  bool set_state_while_up(TunnelState state, std::optional<std::string> message);
  void report_tunnel_progress(std::string_view text);

  // One run; none on success, else the error text.
  Task<std::optional<std::string>> run_machine_tunnel();
  // Ends the current ssh, a readying of the machine under way (its ssh or
  // scp child is killed) and pending reconnects; a stopped tunnel
  // reconnects no more.
  void stop_machine_tunnel();
  void schedule_tunnel_reconnect();
  // The person waits for this tunnel: its run that waits for its turn, or
  // else its next one, goes ahead of the runs nobody waits for. Asks
  // nothing of ssh by itself.
  void hurry();
  // A call through the forward at `port` failed at its connection, or has
  // had no answer for a while. Nothing while the tunnel is not up on that
  // port or is stopped; a caller that finds a check under way waits for
  // its end (at most twice the check's own limit); otherwise GET /api/host
  // through it (3 s). An answer clears "not answering"; a failure at the
  // connection ends the ssh and the tunnel is down with "Pelorcast on the
  // machine stopped answering: <reason>", coming back, run again after the
  // reconnect delay; no answer in time marks the far end not answering:
  // the calls under way through it are given up, and it is asked again
  // until it answers.
  Task<void> check_far_end(std::uint16_t port);
  // Whether the far end was found not answering (and has not answered
  // since) while the tunnel is up.
  bool not_answering() const;
  // The give-up of a call through the forward at `port` under way (its
  // HttpRequest::give_up): raised when the far end is found not answering,
  // at once when it is so already. Kept for as long as the caller holds it.
  std::shared_ptr<std::atomic<bool>> watch_call(std::uint16_t port);

  // Whether the tunnel is on its way back after a drop: it went down from
  // up (its ssh ended, or the far end stopped answering) and the run that
  // brings it back has not failed yet.
  bool coming_back() const;
  // Until the tunnel is up again (true: a call may be made anew), no longer
  // coming back (its run failed, it was stopped) or past `until` (false).
  Task<bool> wait_back_up(std::chrono::steady_clock::time_point until);
  // The person waits for this tunnel (a message to the machine). Down after
  // a run that failed, it has a run to come: the one its reconnect waits to
  // make is made now instead, hurried (ahead of the runs nobody waits for,
  // at the host's pace), or one waits for its turn already. Gives the runs
  // completed before that run, or before the one under way while
  // connecting, for `wait_run_after`; none when it is stopped or neither
  // down nor connecting.
  std::optional<std::uint64_t> run_again_now();
  // Until more than `runs` runs completed (the last one's result in place:
  // the tunnel up, or down with what it met), the tunnel is up or stopped,
  // or past `until`.
  Task<void> wait_run_after(std::uint64_t runs, std::chrono::steady_clock::time_point until);

  // For tests and diagnostics.
  std::uint64_t reconnect_delay_ms() const;
  bool stopped() const;
  std::uint64_t runs_completed() const { return runs_completed_.load(); }

 private:
  struct Process;
  Task<std::optional<std::string>> open_machine_tunnel();
  Task<void> sleep(std::chrono::milliseconds d) const;
  // Until `decided`, asked under the state lock after each change, gives
  // an answer (which is given back), or false past `until`.
  Task<bool> wait_for_state(std::chrono::steady_clock::time_point until,
                            std::function<std::optional<bool>()> decided);
  // Wakes the waits and calls deps_.changed.
  void tell_changed();
  // Whether the forward's listener is this user's, for the ssh of
  // generation `gen`: asked on the blocking pool until it is, then known.
  Task<bool> check_listener(std::uint16_t port, std::uint64_t gen);
  static Task<void> run_now(std::weak_ptr<MachineTunnel> weak);
  static Task<void> reconnect_tunnel_after(std::weak_ptr<MachineTunnel> weak, std::chrono::milliseconds delay,
                                           std::uint64_t ticket);
  static Task<void> watch_tunnel_process(std::shared_ptr<MachineTunnel> self, std::shared_ptr<Process> p);
  // Asks a far end found not answering again, the pause growing, until it
  // answers or the ssh of generation `gen` is no longer the tunnel's.
  static Task<void> ask_until_answering(std::weak_ptr<MachineTunnel> weak, std::uint16_t port, std::uint64_t gen);
  static Task<void> collect_ssh_stderr_tail(std::shared_ptr<Process> p);

  const Machine machine_;
  const TunnelDeps deps_;
  // Rung by the stop: a readying under way ends.
  const std::shared_ptr<Doorbell> stop_bell_;

  mutable std::mutex mu_;
  TunnelState state_ = TunnelState::idle;
  std::optional<std::string> message_;
  std::optional<PreparedHost> prepared_;
  std::optional<std::string> warning_;
  std::optional<std::string> token_;
  std::optional<std::string> last_result_;
  std::uint64_t reconnect_delay_ms_ = 2000;
  std::uint64_t reconnect_ticket_ = 0;  // 0: no reconnect pending
  std::shared_ptr<Doorbell> stop_sender_;
  std::uint64_t generation_ = 0;
  // The generation whose forward's listener was found to be this user's;
  // 0: none.
  std::uint64_t owned_generation_ = 0;
  std::uint16_t local_port_ = 0;
  bool stopped_ = false;
  bool coming_back_ = false;
  // The far end of the ssh that runs now gives no answer; one task asks it
  // again meanwhile, for the generation noted here (0: none).
  bool not_answering_ = false;
  std::uint64_t asking_again_ = 0;
  // The give-ups of the calls under way through the forward.
  std::vector<std::weak_ptr<std::atomic<bool>>> calls_;
  // Raised after every change of the state above: what the waits for it
  // wake on.
  Watch<std::uint64_t> changes_{0};
  // A check of the far end under way.
  Watch<bool> checking_far_end_{false};

  AsyncLock run_lock_;
  // Set by `hurry` until a run has its slot.
  std::atomic<bool> hurried_{false};
  // Counted under the state lock with the run's result in place.
  std::atomic<std::uint64_t> runs_completed_{0};
  std::atomic<std::uint64_t> process_counter_{0};
  std::atomic<std::uint64_t> reconnect_counter_{0};
};

// The tail of ssh's standard error after `piece`: at most the last `limit`
// bytes, starting on a character boundary.
void append_stderr_tail(std::string& tail, std::string_view piece, std::size_t limit = 2000);

// The run's error with the passwords suffix when it speaks of a denied
// permission.
std::string tunnel_failure_message(std::string_view error);

}  // namespace ax

namespace ax {

// The host's tunnels by machine id.
//
// Thread safety: every member may be called from any thread; the lock is
// never held while a tunnel is made or started.
class MachineTunnelTable {
 public:
  std::shared_ptr<MachineTunnel> find(std::string_view id) const;
  // The tunnel under the id, else `made`, put in; true when `made` went in.
  std::pair<std::shared_ptr<MachineTunnel>, bool> find_or_put(const std::string& id,
                                                              std::shared_ptr<MachineTunnel> made);
  std::shared_ptr<MachineTunnel> take(std::string_view id);
  std::vector<std::shared_ptr<MachineTunnel>> take_all();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<MachineTunnel>, std::less<>> tunnels_;
};

}  // namespace ax
