// What the secret rooms keep for the host's whole run beside the vault:
// how they reach the team service, where their notices go, which device
// keys the person verified, the rooms whose key hand-out left somebody
// out, and the stop flag. The secrets service makes it and holds it; tasks
// reach it through the service, which they hold weakly.
//
// Thread safety: every member may be used from any thread; the pending
// table has its own lock, held only for one change or look-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/team_service.hpp"

namespace ax {

struct RoomLinks {
  // The signed-in person's token for the team service; empty: signed out.
  TeamAccessToken access;
  // A notice for the screens ("secret-shared", "secret-gone",
  // "secret-replace"); dropped when empty.
  std::function<void(const Json&)> notice;
  // The key (base64url) the person (`me`) verified the device `device` of
  // `user` with, or none; "not_read" when the marks did not read. Nothing
  // is sealed to a device whose key is now another, or whose mark did not
  // read. May block briefly.
  std::function<Result<std::optional<std::string>>(const std::string& me, const std::string& user,
                                                   const std::string& device)>
      verified_key;
  // The team directory of the team service: the members of a team, each
  // with `userId`, `name`, `email` and `products`; none when it cannot be
  // had.
  std::function<Task<std::optional<Json>>(std::string team)> fetch_team_directory;
  // The clock of the key hand-outs' retries, in Unix milliseconds; empty:
  // the system clock.
  std::function<std::int64_t()> clock;
  // Puts one record into the person's own sync log under `key` (the
  // sessions sync, sealed under the sessions key); empty, or while there is
  // no sync: fails "signed_out".
  std::function<Task<Result<void>>(std::string key, Json record)> put_sync_record;
  // The sessions sync's setting: while it is not zero that sync is off and
  // the secrets put nothing into the person's log. Empty reads as 0.
  std::function<std::uint32_t()> session_sync_setting;
};

class RoomSyncState {
 public:
  explicit RoomSyncState(RoomLinks links) : links_(std::move(links)) {}

  const RoomLinks& links() const { return links_; }
  std::int64_t now() const;
  void push_notice(const Json& notice) const {
    if (links_.notice) links_.notice(notice);
  }

  // The end of an owner's key hand-out: a room that left somebody out is
  // entered (or re-timed) with `now`, one that reached everybody leaves.
  void note_key_handout(const std::string& room, bool left_out, std::int64_t now);
  // The rooms whose entry is more than 60 s older than `now`, re-timed to
  // `now`, in room order.
  std::vector<std::string> take_due_key_rooms(std::int64_t now);
  std::optional<std::int64_t> pending_key_since(const std::string& room) const;

  // Set when the host stops: no delayed pass is started any more.
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

 private:
  RoomLinks links_;
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> pending_key_rooms_;
  std::atomic<bool> stopped_{false};
};

}  // namespace ax
