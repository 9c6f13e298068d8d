/*
 * Runs background probes, one slot per target, and shares each result among all who ask. The
 * slot's Watch holds the last result, the running mark and a count of ended probes. look() answers
 * at once from that state, while found() may wait for the count to rise. Both set the running mark
 * inside one update before calling start(), so two callers at the same moment cannot both start a
 * probe.
 */
#include "connectors/connector_probes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/async_signal.hpp"
#include "common/time_text.hpp"

namespace ax {

namespace {

struct SlotState {
  std::optional<ProbeFound> found;
  std::int64_t at = 0;  // when it was found
  bool running = false;
  std::uint64_t ended = 0;  // probes ended so far
};

// With fresh at 10000 ms and a probe that ended at 5000, the result holds at 14999 but not at
// 15000.
bool holds(const SlotState& s, std::int64_t now) { return s.found && now - s.at < s.found->fresh.count(); }

}  // namespace

struct ConnectorProbes::Slot {
  Watch<SlotState> state;
};

std::shared_ptr<ConnectorProbes::Slot> ConnectorProbes::slot_for(const std::string& target) {
  std::lock_guard lock(mu_);
  auto& slot = slots_[target];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

void ConnectorProbes::set_ended_hook(std::function<void()> hook) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(hook));
  std::lock_guard lock(mu_);
  ended_hook_ = std::move(shared);
}

void ConnectorProbes::start(const boost::asio::any_io_executor& ex, std::shared_ptr<Slot> slot, ProbeRun run) {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(mu_);
    hook = ended_hook_;
  }
  // The lambda captures nothing: slot, run and hook are parameters, so the coroutine's own frame
  // keeps them alive after the lambda object is gone.
  auto probe = [](std::shared_ptr<Slot> slot, ProbeRun run,
                  std::shared_ptr<const std::function<void()>> hook) -> Task<void> {
    ProbeFound found{Json(nullptr), std::chrono::milliseconds(0)};
    try {
      found = co_await run();
    } catch (const std::exception&) {
    }
    slot->state.update([&](SlotState& s) {
      s.found = std::move(found);
      s.at = now_ms();
      s.running = false;
      ++s.ended;
    });
    // Runs after the update, so a hook that looks again finds the running mark cleared and the new
    // result in place.
    if (hook && *hook) (*hook)();
  };
  boost::asio::co_spawn(ex, probe(std::move(slot), std::move(run), std::move(hook)), boost::asio::detached);
}

ProbeLook ConnectorProbes::look(const boost::asio::any_io_executor& ex, const std::string& target, ProbeRun run) {
  auto slot = slot_for(target);
  ProbeLook out;
  bool starts = false;
  const std::int64_t now = now_ms();
  slot->state.update([&](SlotState& s) {
    if (s.found) {
      out.found = s.found->value;
      out.checked_at = s.at;
    }
    starts = !s.running && !holds(s, now);
    s.running = s.running || starts;
    out.checking = s.running;
  });
  if (starts) start(ex, std::move(slot), std::move(run));
  return out;
}

Task<Json> ConnectorProbes::found(boost::asio::any_io_executor ex, std::string target, ProbeRun run, bool anew) {
  auto slot = slot_for(target);
  std::optional<Json> holding;
  std::uint64_t wanted = 0;
  bool starts = false;
  const std::int64_t now = now_ms();
  slot->state.update([&](SlotState& s) {
    if (!anew && holds(s, now)) {
      holding = s.found->value;
      return;
    }
    // With 4 probes ended this waits for the fifth, be it under way already or started below.
    wanted = s.ended + 1;
    starts = !s.running;
    s.running = true;
  });
  if (holding) co_return std::move(*holding);
  if (starts) start(ex, slot, std::move(run));
  co_await slot->state.wait_until([wanted](const SlotState& s) { return s.ended >= wanted; });
  co_return slot->state.get().found->value;
}

}  // namespace ax
