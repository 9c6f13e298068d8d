// Telling the person that a session waits for them or that one of its
// background tasks failed, wherever they are: the host's notice stream, the
// desktop app (a count on its badge and a system notification, through the
// app link's one-way lines), the person's other devices (a sync notice) and
// the paired screens that registered for pushes (through the relay). Each
// channel follows the person's needs preferences ("needs.prefs": "here" for
// the app on this computer, the screens by their device id).
//
// Desktop-app lines: "badge" {count}, "notify" {tag, title, body, url,
// onlyAway} and "unnotify" {tag}; a session's needs notification has the
// tag "needs-<session id>", a failed task's "task-<session id>-<task id>".
// Push kinds: "pelorcast.question", "pelorcast.approval" and
// "pelorcast.task-failed", each carrying the session id.
//
// Thread safety: free functions, run on the caller's thread; they read the
// sessions store (badge count, preferences) and so block briefly. The sync
// notice and the pushes go out as tasks of their own, never waited for;
// their failures stay inside them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ax {

class SharedState;

inline constexpr std::string_view kPersonalSpaceName = "Personal";
inline constexpr std::string_view kUntitledSessionTitle = "Untitled session";
inline constexpr std::string_view kQuestionPushKind = "pelorcast.question";
inline constexpr std::string_view kApprovalPushKind = "pelorcast.approval";
inline constexpr std::string_view kTaskFailedPushKind = "pelorcast.task-failed";

// The notice on the host's notice stream: the number of screens it
// reached (0 when it was dropped or there is no stream yet).
std::size_t publish_notice(SharedState& state, const Json& notice);
// The notice to the person's other devices: a short-lived record of their
// log through the sync, in a task of its own; nothing while the sync is
// not in its slot.
void share_notice(SharedState& state, Json notice);

// A needs event of the needs board ("needs-you", "needs-resolved", ...):
// published on the notice stream; shared with the person's other devices
// when `share` is set and the sync runs; the app's badge follows the open
// needs (and a resolved need's notification is withdrawn); a "needs-you"
// that is not `quiet` and whose session has an open need is notified in
// the app (unless "here" switched it off) and pushed to the paired screens
// (but those that switched it off). Dropped while the cross-machine
// service is not there.
void publish_needs_event(const std::shared_ptr<SharedState>& state, const Json& event, bool share);

// A failed background task's notice ({sessionId, taskId, task, summary,
// sessionTitle, space, ...}): published on the notice stream, notified in
// the app unless "here" is off, pushed to the paired screens but those
// that are off. Dropped while the cross-machine service is not there.
void publish_task_failed_notice(const std::shared_ptr<SharedState>& state, const Json& notice);

// "<space name or Personal> · <title or Untitled session>"; the title is
// trimmed of white space when `trim_title` is set (a title of white space
// alone is untitled either way).
std::string attention_title(const Json& space, std::string_view session_title, bool trim_title);

}  // namespace ax
