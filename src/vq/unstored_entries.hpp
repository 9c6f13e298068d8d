// A session's entries that the sessions store refused (a full disk), kept
// in the order they came so that the history is never short of a turn
// claude has: the mirror's next append of that session writes them first,
// and a retry every few seconds writes them once the store takes changes
// again. They live in memory only: what the store took is on the disk.
// There is one record per sessions store (unstored_entries_of).
//
// Thread safety: every member may be called from any thread (one lock).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace ax {

class SessionStore;

inline constexpr int kUnstoredRetryMs = 3000;

class UnstoredEntries {
 public:
  // The session's kept entries, then those of `events` not among them;
  // `events` as they are when it keeps none (`*none_kept` set true).
  std::vector<Json> with_kept(const std::string& session_id, const std::vector<Json>& events,
                              bool* none_kept = nullptr) const;
  // Keeps `entries` as the session's (replacing what it kept); an empty
  // list forgets the session.
  void keep(const std::string& session_id, std::vector<Json> entries);
  // The sessions that have entries kept.
  std::vector<std::string> sessions() const;
  // True for the caller that is to start the retry (none runs yet); the
  // retry calls retry_ended when it stops.
  bool claim_retry() { return !retrying_.exchange(true); }
  void retry_ended() { retrying_ = false; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Json>> kept_;
  std::atomic<bool> retrying_{false};
};

// The record of the store `store` holds (made at the first call; a store
// made later at the same place gets a fresh one).
UnstoredEntries& unstored_entries_of(const std::shared_ptr<SessionStore>& store);

}  // namespace ax
