// The host's notification requests: `notify` (a desktop notification,
// unless the person is at the computer), `unnotify` (nothing: a shown
// notification stays until the notification service removes it) and
// `badge` (the count on the app's launcher entry). The decisions are made
// here; the window system shows the notification and sets the badge.
//
// Thread safety: called on the reader of the host's output, one request at
// a time. The window system is asked one question at a time, with no lock
// of the app held.
#pragma once

#include <cstdint>

#include "common/json.hpp"

namespace ax::desktop {

struct App;

// Whether the person counts as present: some window of the list is at once
// focused, visible and not minimised (a failed minimised question counts as
// not minimised).
bool person_present(App& app);

void notify_request(App& app, const Json& request);
void unnotify_request(App& app, const Json& request);
void badge_request(App& app, const Json& request);

// The badge count a request asks for: `count` when it is a JSON integer of
// at least 1 that fits a signed 64-bit number, else 0 (no badge).
std::int64_t badge_count(const Json& request);

}  // namespace ax::desktop
