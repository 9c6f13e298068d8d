/*
 * Carries a need or a failed background task to the places a person may see it: the notice board,
 * the desktop shell and the paired screens, and for needs on request the synced log too. Both
 * publish functions put the notice on the board first, before any preference is read, so switching
 * notifications off silences the shell and the pushes but not the board. The shell follows the
 * "here" preferences, and each other screen follows its own entry.
 */
#include "main/attention_notices.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "needs/needs.hpp"
#include "needs/needs_prefs.hpp"
#include "relay/remote_access.hpp"
#include "remote_kit/push.hpp"
#include "server/shared_state.hpp"
#include "store/session_store.hpp"
#include "sync/sync_pull.hpp"
#include "sync/sync_state.hpp"

namespace ax {

namespace {

constexpr std::string_view kQuestionText = "Has a question for you";
constexpr std::string_view kApprovalText = "Needs your approval";
constexpr std::string_view kSomeTask = "A background task";

// The person's needs preferences: "here" and every screen's entry.
struct AttentionPrefs {
  NeedsPrefs here;
  Json all = Json::object();
};

// Without a session store `all` stays an empty object, so no screen is left out of a push.
AttentionPrefs read_attention_prefs(SharedState& state) {
  AttentionPrefs out;
  if (auto store = state.sessions_store.get()) out.all = load_needs_prefs(*store);
  out.here = read_needs_prefs(json_member_or_null(out.all, kHereScreen));
  return out;
}

// The screens (every entry but "here") that `left_out` says no to, in the
// preferences' order.
template <class LeftOut>
std::vector<std::string> screens_left_out(const AttentionPrefs& prefs, LeftOut left_out) {
  std::vector<std::string> out;
  for (const auto& [id, value] : prefs.all.items()) {
    // With s1 switched off and s2 on, a test for "off" gives ["s1"]. A screen that has no entry is
    // not listed, so its push is not held back.
    if (id != kHereScreen && left_out(read_needs_prefs(value))) out.push_back(id);
  }
  return out;
}

// The push to the paired screens with a registration but the left-out
// ones, in a task of the relay's own; its outcome is dropped.
void push_task(SharedState& state, std::string_view kind, const std::string& session_id,
               std::vector<std::string> left_out) {
  auto relay = state.remote_link.get();
  if (!relay || !relay->host) return;
  remote_kit::notify_screens(*relay->host, std::string(kind), session_id,
                             remote_kit::ScreenFilter::except_ids(std::move(left_out)));
}

void push_task_failed_task(SharedState& state, const std::string& session_id, std::vector<std::string> left_out) {
  push_task(state, kTaskFailedPushKind, session_id, std::move(left_out));
}

void send_notify(SharedState& state, std::string tag, std::string title, std::string body,
                 const std::string& session_id, bool only_away) {
  Json fields = Json::object();
  fields["tag"] = std::move(tag);
  fields["title"] = std::move(title);
  fields["body"] = std::move(body);
  fields["url"] = "pelorcast://session/" + session_id;
  fields["onlyAway"] = only_away;
  state.app_link().send_shell_line("notify", std::move(fields));
}

// "notify" and "unnotify" must build the same tag, or a resolved need would leave its notification
// standing. Session s1 gives "needs-s1", one tag per session, apart from the "task-" tags of
// failed tasks.
std::string needs_tag(const std::string& session_id) { return "needs-" + session_id; }

}  // namespace

// Space "Ops" with "  Fix build " gives "Ops · Fix build" when trimming, and keeps the blanks
// otherwise. A title of white space alone counts as untitled either way.
std::string attention_title(const Json& space, std::string_view session_title, bool trim_title) {
  std::string name = json_string_field(space, "name");
  if (name.empty()) name = kPersonalSpaceName;
  std::string_view trimmed = trim_unicode(session_title);
  std::string_view title = trimmed.empty() ? kUntitledSessionTitle : trim_title ? trimmed : session_title;
  return fmt::format("{} · {}", name, title);
}

std::size_t publish_notice(SharedState& state, const Json& notice) {
  auto board = state.needs.get();
  return board && board->notices() ? board->notices()->publish(notice) : 0;
}

void share_notice(SharedState& state, Json notice) {
  auto sync = state.sync.get();
  if (!sync) return;
  // A short-lived record of the person's log; the outcome is dropped.
  auto post = [sync, notice = std::move(notice)]() -> Task<void> { (void)co_await post_sync_notice(*sync, notice); };
  // The spawned callable owns the notice and a share of `sync`, so both last until the post ends,
  // after this function has returned.
  boost::asio::co_spawn(sync->executor(), std::move(post), boost::asio::detached);
}

// Runs from the widest audience to the narrowest: board and log get every event, the badge follows
// every event while a shell is there, and only a "needs-you" that is not quiet goes on to
// notifications and pushes.
void publish_needs_event(const std::shared_ptr<SharedState>& state, const Json& event, bool share) {
  if (!state->vq.get()) return;
  publish_notice(*state, event);
  const std::string kind = json_string_field(event, "kind");
  const std::string session_id = json_string_field(event, "sessionId");
  if (share) share_notice(*state, event);

  // The badge count and the look-up below read the board, not the event, so the board must already
  // hold the change when this is called.
  auto board = state->needs.get();
  AppLink& app = state->app_link();
  if (app.shell()) {
    const std::size_t open = board ? board->list_current_needs().size() : 0;
    app.send_shell_line("badge", Json{{"count", open}});
    if (kind == "needs-resolved") app.send_shell_line("unnotify", Json{{"tag", needs_tag(session_id)}});
  }
  if (kind != "needs-you") return;
  const Json* quiet = json_member(event, "quiet");
  // Only a boolean true silences; a missing field or the text "true" does not.
  if (quiet != nullptr && quiet->is_boolean() && quiet->get<bool>()) return;
  std::optional<Need> need = board ? board->find(session_id) : std::nullopt;
  // The need may have left the board since the event was made; then there is nothing to notify
  // about.
  if (!need) return;
  const bool question = need->need == "question";
  // One rule for this host and for the other screens: with `on` and `approvals` set but
  // `questions` not, an approval passes and a question does not. Any need that is not "question"
  // counts as an approval.
  auto switched_on = [question](const NeedsPrefs& p) { return p.on && (question ? p.questions : p.approvals); };

  const AttentionPrefs prefs = read_attention_prefs(*state);
  if (app.shell() && switched_on(prefs.here)) {
    const std::string_view said = question ? kQuestionText : kApprovalText;
    // "Needs your approval: delete build" with a summary, "Needs your approval." without.
    std::string body = need->summary.empty() ? fmt::format("{}.", said) : fmt::format("{}: {}", said, need->summary);
    send_notify(*state, needs_tag(session_id), attention_title(need->space, need->session_title, true),
                std::move(body), session_id, prefs.here.away);
  }
  // Outside the shell's condition on purpose of reach: screens get their push even with no shell
  // or with "here" switched off.
  push_task(*state, question ? kQuestionPushKind : kApprovalPushKind, session_id,
            screens_left_out(prefs, [&](const NeedsPrefs& p) { return !switched_on(p); }));
}

// Works from the notice alone, without looking up a need, and leaves the badge and the synced log
// untouched. Only the `on` switch counts here; the question and approval switches have no say.
void publish_task_failed_notice(const std::shared_ptr<SharedState>& state, const Json& notice) {
  if (!state->vq.get()) return;
  publish_notice(*state, notice);
  const std::string session_id = json_string_field(notice, "sessionId");
  const AttentionPrefs prefs = read_attention_prefs(*state);
  if (state->app_link().shell() && prefs.here.on) {
    std::string task = json_string_field(notice, "task");
    if (task.empty()) task = kSomeTask;
    const std::string summary = json_string_field(notice, "summary");
    std::string body = summary.empty() ? fmt::format("A background task failed: {}.", task)
                                       : fmt::format("A background task failed: {} \u2014 {}", task, summary);
    // The task id is part of the tag, so two failed tasks of one session get separate tags.
    send_notify(*state, fmt::format("task-{}-{}", session_id, json_string_field(notice, "taskId")),
                attention_title(json_member_or_null(notice, "space"), json_string_field(notice, "sessionTitle"), false),
                std::move(body), session_id, prefs.here.away);
  }
  push_task_failed_task(*state, session_id, screens_left_out(prefs, [](const NeedsPrefs& p) { return !p.on; }));
}

}  // namespace ax
