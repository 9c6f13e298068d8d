// The table of running sessions: session id -> SessionRun, and beside it
// the runs that await their Claude Code session id (a new or forked
// session is known under the id the screen used until `claude` reports its
// own). A lookup never gives a run whose state is "exited".
//
// Thread safety: every member may be called from any thread. Each table
// has its own lock, held only for one lookup, insert or removal; a table's
// lock may be held while a run's lock is taken, never the other way round.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "runner/session_run.hpp"

namespace ax {

// A run that is mid-turn or has running background tasks, as the stop
// sees it.
struct BusyRun {
  std::optional<std::string> claude_session_id;
  bool mid_turn = false;
  std::vector<std::string> tasks;  // the running tasks' descriptions
  Editor starter;                  // who drives the run
  std::shared_ptr<SessionRun> run;
};

class LiveRuns {
 public:
  // The run under the id in the table of running sessions.
  std::shared_ptr<SessionRun> find_live_run(const std::string& id) const;
  // The same, else the run awaiting its id under that id.
  std::shared_ptr<SessionRun> find_live_run_or_alias(const std::string& id) const;
  // The awaiting run under the id, exited or not.
  std::shared_ptr<SessionRun> find_awaiting(const std::string& id) const;

  // Puts the run under the key, replacing the run there.
  void insert_run(const std::string& key, std::shared_ptr<SessionRun> run);
  // The same for a run just made (register_session_run): true when the
  // stop had closed the table, the run then noted among runs_since_stop.
  bool enter_run(const std::string& key, const std::shared_ptr<SessionRun>& run);
  // The same, unless this very run is there already: true when it changed.
  bool replace_run_unless_same(const std::string& key, const std::shared_ptr<SessionRun>& run);
  void insert_awaiting(const std::string& id, std::shared_ptr<SessionRun> run);
  void remove_awaiting(const std::string& id);
  // Drops every entry of both tables that holds this run.
  void forget_run(const SessionRun* run);

  // Claude Code session id -> run snapshot, for every run that is not
  // exited and knows its session id.
  Json runs_by_claude_session() const;

  // The host's stop begins: no run takes a message from now on, those
  // entered later included (feed_session_message refuses "stopping"), and
  // none entered later starts its claude (start_claude_run refuses it).
  void close_for_stop();
  bool closed_for_stop() const;
  // Every run the stop has to see end: those that had not exited when it
  // closed the table, and every one entered since, each once and whether
  // it has exited since or not (none before the stop).
  std::vector<std::shared_ptr<SessionRun>> runs_since_stop() const;
  // The host's stop: each run that has not exited loses its input queue
  // (its process reads the end of its input) and its kill switch (its
  // receiver learns it will never fire); gives their started processes,
  // each once, for the host to end.
  std::vector<ProcessEntry> close_live_runs() const;
  // Every run of both tables that has not exited, each once.
  std::vector<std::shared_ptr<SessionRun>> all_live_runs() const;
  // The started processes of those runs, each once.
  std::vector<ProcessEntry> live_run_processes() const;
  // How many of those runs are mid-turn or have running background tasks.
  std::size_t busy_count() const;
  // Those runs, each once.
  std::vector<BusyRun> busy_runs() const;

  // The screens' run streams of a session look again (its run started,
  // moved, stopped or was handed a message; its transcript was carried or
  // rewritten). Nothing until the streams have set their wake-up.
  void set_stream_wake(std::function<void(const std::string& session_id)> wake);
  void wake_streams(const std::string& session_id) const;
  // The same for every session with a live run (the host's stop).
  void wake_all_streams() const;

 private:
  // Under runs_mu_: the run among runs_since_stop, once.
  void note_since_stop(std::shared_ptr<SessionRun> run);

  mutable std::mutex wake_mu_;
  std::function<void(const std::string&)> wake_;

  mutable std::mutex runs_mu_;
  std::map<std::string, std::shared_ptr<SessionRun>> runs_;
  bool closed_ = false;  // under runs_mu_
  std::vector<std::shared_ptr<SessionRun>> since_stop_;  // under runs_mu_
  mutable std::mutex awaiting_mu_;
  std::map<std::string, std::shared_ptr<SessionRun>> awaiting_;
};

// A run's state event ({"t":"state","sessionId": id}) keeps the table of
// running sessions pointing at the run that reports the session: when the
// id maps to another run (or none), it maps to this one from now on and
// the screens' streams of the session look again. True when it changed the
// table; false for any other event, a gone table or run, or a run already
// in place (nobody is woken).
bool on_session_state_event(const std::weak_ptr<LiveRuns>& table, const std::weak_ptr<SessionRun>& run,
                            const Json& event);

// Enters the run under its key and removes it from both tables once it
// has ended; its state events go to on_session_state_event. A run entered
// once the stop has closed the table takes no message and is among the
// runs the stop sees end (runs_since_stop).
void register_session_run(const std::shared_ptr<LiveRuns>& runs, const std::shared_ptr<SessionRun>& run,
                          const std::string& key);

}  // namespace ax
