// What the remote host's events become for the rest of this host
// (`forward_relay_events`): a freshly paired screen is announced once, as
// soon as it registered its signing key or 10 seconds after pairing,
// whichever comes first; a removal is announced after it (a screen removed
// while it still waited is announced paired first); a pairing request's
// notice ends with its request; every other event and every rename of a
// screen calls the screen-change listeners. Announcements reach the relay
// listeners through `notify_relay_listeners`.
//
// Thread safety: the listener lists sit behind the context's lock, copied
// before the calls, so a listener may add listeners; the task holds the
// context weakly between rounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/blocking.hpp"
#include "common/broadcast.hpp"
#include "common/json.hpp"
#include "remote_kit/host.hpp"

namespace ax {

class RelayContext;

struct RelayEvent {
  enum class Kind {
    paired,        // detail: the screen's record
    removed,       // detail: {"screen": record, "by": id or null}
    renamed,       // detail: {"id", "name", "previous", "first"}
    notice_ended,  // detail: the pairing request as the host holds it
    host_event,    // detail: the library's event detail; `host_kind` says which
  };
  Kind kind = Kind::host_event;
  remote_kit::HostEvent::Kind host_kind = remote_kit::HostEvent::Kind::relay_status;
  Json detail;
};

// Calls every relay listener of the context, in the order registered.
void notify_relay_listeners(RelayContext& context, const RelayEvent& event);
// Calls every screen-change listener of the context.
void notify_screen_change_listeners(RelayContext& context);

// A freshly paired screen waiting for its signing key.
struct WaitingScreen {
  Json record;  // the screen's record (its "id" among the members)
  std::chrono::steady_clock::time_point deadline;
};
// Whether the screen goes on waiting; when not, the record to announce is
// appended to `announce` (as the host now holds it, else the copy).
bool keep_waiting_screen(const WaitingScreen& waiting, std::chrono::steady_clock::time_point now,
                         remote_kit::RemoteHost& host, std::vector<Json>& announce);

Task<void> forward_relay_events(std::weak_ptr<RelayContext> context,
                                BroadcastReceiver<remote_kit::HostEvent> events,
                                BroadcastReceiver<remote_kit::ScreenRenamed> renames,
                                std::chrono::milliseconds key_wait = std::chrono::seconds(10));

}  // namespace ax
