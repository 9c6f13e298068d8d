// What the remote host keeps of its relay connection, and what the relay
// connection task is given: the ticket source, the clock its waits run on,
// the wake-up signal, the events it tells the rest of the host.
//
// Thread safety: `RelayLink` is guarded by the remote host's link lock;
// `WakeSignal` and the clocks may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/reply_slot.hpp"
#include "remote_kit/socket.hpp"

namespace ax::remote_kit {

// What a ticket source gives: the person's ticket (a JSON Web Token whose
// middle part names them in "sub"), nothing (nobody is signed in), or a
// sentence saying why no ticket could be had.
struct TicketAnswer {
  enum class Kind { ticket, none, error };
  Kind kind = Kind::none;
  std::string text;

  static TicketAnswer ticket(std::string jwt) { return {Kind::ticket, std::move(jwt)}; }
  static TicketAnswer none() { return {Kind::none, {}}; }
  static TicketAnswer error(std::string sentence) { return {Kind::error, std::move(sentence)}; }
};
using TicketSource = std::function<Task<TicketAnswer>()>;

// The clock the relay connection's waits run on (the steady clock in the
// host; tests drive one of their own).
class RelayClock {
 public:
  virtual ~RelayClock() = default;
  // A monotonic time.
  virtual std::chrono::milliseconds now() const = 0;
  // Completes once `now()` has reached `when`; honours cancellation, so it
  // may be raced against other waits.
  virtual Task<void> sleep_until(std::chrono::milliseconds when) = 0;
};
std::shared_ptr<RelayClock> steady_relay_clock();

// A wake-up with one stored permit: raising it while nobody waits is
// remembered, raising it again then changes nothing.
class WakeSignal {
 public:
  void raise();
  // Takes the permit; false when there was none.
  bool take();
  // Completes when the signal may have been raised (take() tells); takes
  // nothing, so it may be raced against other waits.
  Task<void> raised();

 private:
  std::mutex mu_;
  bool permit_ = false;
  std::shared_ptr<Doorbell> bell_;
};

struct HostEvent {
  enum class Kind { ready, relay_status, pairing_requested, pairing_ended, paired, screen_connected, revoked };
  Kind kind = Kind::relay_status;
  std::string host_id;               // ready: the relay's id for this computer
  std::optional<std::string> error;  // relay_status: the last failure, none when cleared
  // pairing_requested: the request's view; pairing_ended: {"id", "device",
  // "outcome"}; paired: the screen's record; screen_connected: {"screen",
  // "logId"}; revoked: {"screen": the removed record, "by": the removing
  // screen's id or null}.
  Json detail;
};

// A screen's request to pair, waiting for the person at this computer.
struct PendingPairing {
  std::string id;  // 12 characters of base64url
  std::string device, name, platform;
  PublicKeyBytes screen_key{};
  Bytes host_nonce;                 // 32 bytes
  std::optional<std::string> code;  // six digits once the screen's nonce came
  std::int64_t requested_at = 0;    // Unix ms
  std::int64_t expires_at = 0;      // Unix ms
  std::uint64_t log_id = 0;
  std::uint32_t cid = 0;
};

struct ScreenChannel;  // channel.hpp
struct ScreenLoad;     // channel.hpp

// The relay connection as the library's parts see it.
struct RelayLink {
  SocketSender sender;       // present while a relay socket is installed
  std::uint64_t generation = 0;  // advanced at each install and each stop
  bool stopped = false;      // no attempt is made while set
  bool ready = false;        // the relay said "ready" on the current socket
  std::optional<std::string> last_error;  // the last failure, for the person
  std::vector<PendingPairing> pending;     // in arrival order
  std::map<std::uint32_t, std::shared_ptr<ScreenChannel>> channels;
  std::uint64_t channels_proven = 0;  // the last channel's `proven_order`
  std::uint64_t channels_opened = 0;  // the last channel's `opened`
  // Each screen's load by device id, for as long as a channel of it (or a
  // request it runs) keeps the load.
  std::map<std::string, std::weak_ptr<ScreenLoad>> screen_loads;
  // Pushes waiting for their "push-result", by ref (push.hpp); dropped
  // when the connection ends or is stopped.
  std::map<std::uint64_t, ReplySender<Json>> push_waiters;
  std::uint64_t push_ref = 0;  // the last ref given; the first push gets 1
};

}  // namespace ax::remote_kit
