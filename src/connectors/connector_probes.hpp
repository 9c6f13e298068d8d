// The probes of the maker's services that the connectors list shows and a
// connect or a session's grants need: whether OstrinaDB listens on its port
// on this computer, whether Vellichord serves per-space addresses. One probe
// at a time per service and address, whoever asks: the list never waits
// for one (it shows what the last one found and starts the next in the
// background), a connect joins the one under way. Each probe's end is told
// to the hook (the screens' "changed" event), so a screen that listed while
// it ran lists again.
//
// A probe says how long what it found holds (Vellichord's answer 10
// minutes, its silence 1 minute; OstrinaDB 10 seconds); a probe that throws
// found null, which holds for no time.
//
// Thread safety: every call may come from any thread; the table's lock and
// each slot's are held for one lookup or change, never across a wait. A
// probe runs on its own, whether or not the request that started it is
// still there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/blocking.hpp"
#include "common/json.hpp"

namespace ax {

// The longest a probe waits for its connection: a service behind a
// firewall that drops packets is silent, not slow.
inline constexpr std::chrono::milliseconds kProbeConnectLimit{2000};

// What a probe found and how long that holds.
struct ProbeFound {
  Json value;
  std::chrono::milliseconds fresh{0};
};
using ProbeRun = std::function<Task<ProbeFound>()>;

// What the list shows of a probe: what the last one that ended found (none
// while none has), when it ended, and whether one is under way.
struct ProbeLook {
  std::optional<Json> found;
  std::optional<std::int64_t> checked_at;  // ms since the epoch
  bool checking = false;
};

class ConnectorProbes {
 public:
  // What the last probe of `target` found; when none runs and what it
  // found no longer holds (or none ended yet), `run` starts on `ex` in the
  // background, and the look says it is checking.
  ProbeLook look(const boost::asio::any_io_executor& ex, const std::string& target, ProbeRun run);
  // What holds of `target`'s probe, else what the probe under way or a new
  // one finds; `anew`: only what a probe ending after this call finds.
  Task<Json> found(boost::asio::any_io_executor ex, std::string target, ProbeRun run, bool anew = false);
  // Called after each probe's end (from the thread it ended on).
  void set_ended_hook(std::function<void()> hook);

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_for(const std::string& target);
  void start(const boost::asio::any_io_executor& ex, std::shared_ptr<Slot> slot, ProbeRun run);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;  // under mu_
  std::shared_ptr<const std::function<void()>> ended_hook_;  // under mu_
};

}  // namespace ax
