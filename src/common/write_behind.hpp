// Writing the newest state of something on the blocking pool, behind its
// changes. A change asks for a write and returns at once; one write runs at
// a time, and every change asked for while one runs is served by the next,
// so a burst of changes costs one or two writes. The write takes its own
// copy of the value under the value's lock when it starts: what it stores
// is never older than a change asked for before that.
//
// A value that must be on the disk before something else happens (the
// host's stop, a route that answers once its change is kept, a test
// reading the file) waits for the write that serves it, which hands back
// how it ended: a coroutine with `written` (its thread is free meanwhile,
// so a route that waits never holds the pool the write needs), a thread
// outside the pool with `wait_written`. A route that may or may not have
// changed the value takes a `mark` first and waits with `written_since`:
// when it asked for nothing, it neither waits nor hears of an older
// write's failure. A process that ends by exit() waits for the writes owed
// (30 s at most). A write that fails leaves the value as it was changed:
// the next write that succeeds stores it.
//
// Thread safety: every member may be called from any thread; `write` is
// never run twice at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/blocking.hpp"
#include "common/error.hpp"

namespace ax {

class WriteBehind {
 public:
  // `write` runs on the blocking pool; what it throws is logged and counts
  // as a failed write.
  explicit WriteBehind(std::function<Status()> write);
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Asks for a write. `keep` (the owner of what is written) stays held
  // until the write that serves this request has ended.
  void request(std::shared_ptr<const void> keep = nullptr);
  // Blocks until every write asked for before the call has ended, then
  // gives how the newest write that ended went: it stored a copy no older
  // than any of those requests, so its failure means the value as it is
  // now is not on the disk (success before the first write). Never on an
  // event-loop thread, nor on the blocking pool (the write may be queued
  // behind the waiting thread there).
  Status wait_written() const;
  // wait_written for a coroutine: it waits on its executor, holding no
  // thread.
  Task<Status> written() const;
  // The requests so far: a mark to wait from.
  std::uint64_t mark() const;
  // As written() when a write was asked for after `mark`; success at
  // once when none was.
  Task<Status> written_since(std::uint64_t mark) const;
  // Writes that ended (for tests and diagnostics).
  std::uint64_t writes() const;

 private:
  struct State;
  static void run_writes(const std::shared_ptr<State>& state);
  // Waits for the writes asked for up to now, when any came after `from`.
  static Task<Status> written_after(std::shared_ptr<State> state, std::uint64_t from);
  std::shared_ptr<State> state_;
};

// Blocks until no WriteBehind of the process owes a write, at most
// `limit`; false when one still did then. For the process's end and for a
// folder about to be removed (a test's): never on an event-loop thread.
bool wait_for_owed_writes(std::chrono::milliseconds limit);

}  // namespace ax
