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
// Saves still owed. A save whose last write failed (a full disk, say) owes
// the change it did not store until a later one succeeds. Every owner of
// such a save notes it here (note_owed_save) with what it names for the
// person and how to try it once more, and takes the note back once a save
// succeeds or the owner ends (note_save_settled); a WriteBehind given a
// name does both itself. The host's stop tries each save still owed once
// more before it ends (save_owed_again) and says in the log what it could
// not keep.
//
// Thread safety: every member may be called from any thread; `write` is
// never run twice at once. The owed saves are kept under a lock of their
// own, never held while a save is tried.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/error.hpp"

namespace ax {

class WriteBehind {
 public:
  // `write` runs on the blocking pool; what it throws is logged and counts
  // as a failed write. With `what` ("the remote access settings"), a write
  // that fails notes a save owed under that name until one succeeds or
  // this ends; it is tried again by asking for a write and waiting for it.
  explicit WriteBehind(std::function<Status()> write, std::string what = {});
  ~WriteBehind();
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
  static void ask(const std::shared_ptr<State>& state, std::shared_ptr<const void> keep);
  // One more write of the state, waited for (the owed save's try).
  static Task<Status> write_again(std::weak_ptr<State> state);
  // Waits for the writes asked for up to now, when any came after `from`.
  static Task<Status> written_after(std::shared_ptr<State> state, std::uint64_t from);
  std::shared_ptr<State> state_;
};

// Blocks until no WriteBehind of the process owes a write, at most
// `limit`; false when one still did then. For the process's end and for a
// folder about to be removed (a test's): never on an event-loop thread.
bool wait_for_owed_writes(std::chrono::milliseconds limit);

// Notes a save owed under `owner` (the owner's address; noting it again
// replaces the note): `what` names it in the log ("your connections"),
// `again` tries it once more and gives how that went. `again` must hold
// the owner weakly (succeeding at once once it is gone): the note may
// outlive a moment of it.
void note_owed_save(const void* owner, std::string what, std::function<Task<Status>()> again);
// The save under `owner` is owed no more (a save succeeded, or the owner
// ends). Nothing when none is noted.
void note_save_settled(const void* owner);
// The names of the saves owed now, in the order they were first noted.
std::vector<std::string> owed_saves();
// The host's stop: each save owed is tried once more, one after another,
// in the order they were noted. One that succeeds is owed no more; each
// that fails again is logged, "<what> could not be saved as Pelorcast
// stopped: what changed since its last save is lost (<why>)", and named
// in what this gives.
Task<std::vector<std::string>> save_owed_again();

}  // namespace ax
