// /ws/vq/sessions/<id>: the socket on which a screen follows one session of
// the cross-machine list, whatever computer runs it. First a snapshot —
// "session" (its summary), "history" (the newest 2000 stored entries,
// oldest first, with `earlier`, the count of older ones), "tasks", then
// "run" and "machine" when the session's hub knows them ("machine" with
// the removal's `message` once the session's machine was removed) — then every
// message the hub fans out (the run's streaming text, "partial", as the
// newest text each time this screen's turn comes, however many it fell
// behind), and a fresh "session" (or "deleted") whenever the store says
// the record changed. A session that may not be shown here
// (missing, deleted, unreadable, owned by another account) gets
// {"t":"error","code":"not_found","message":"No such session."} and the
// close code 4404. What the screen sends is read and dropped.
//
// Thread safety: each stream runs as one task on its socket's strand; store
// reads go to the blocking pool.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"

namespace ax {

class SessionStore;
class SessionHubs;
class WebSocketConnection;

struct SessionStreamServices {
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<SessionHubs> hubs;
  // The signed-in account's id; empty when nobody is signed in. Called
  // on the blocking pool.
  std::function<std::string()> account_id;
  // The list's summary of a stored session; without one the stored JSON.
  // Called on the blocking pool.
  std::function<Json(const Json& stored)> summarize;
};

Task<void> stream_session_socket(std::shared_ptr<WebSocketConnection> socket, std::string session_id,
                                 SessionStreamServices services);

}  // namespace ax
