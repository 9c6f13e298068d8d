/*
 * Reads and changes sessions from what this host holds: the store, the live hub and the needs
 * board. A change is first gathered as a patch of record fields, written in one go, and followed
 * by the needs board before the list item is read back. The bulk route translates its action into
 * the same body a single change takes, so pinning and archiving follow one set of rules. Deletions
 * go to `delete_vq_session` instead.
 */
#include "vq/session_fields.hpp"

#include "common/not_saved.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "hubs/session_hubs.hpp"
#include "server/answers.hpp"
#include "store/checked_writes.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "streams/session_list_item.hpp"
#include "tasks/stored_tasks.hpp"
#include "vq/session_access.hpp"
#include "vq/session_drive.hpp"
#include "vq/session_helpers.hpp"
#include "vq/session_needs.hpp"
#include "vq/session_records.hpp"
#include "vq/session_start.hpp"
#include "vq/session_tasks.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

// A member of the given kind; another kind counts as absent.
const Json* member_of(const Json& body, std::string_view key, bool (Json::*is_kind)() const noexcept) {
  const Json* value = json_member(body, key);
  return value != nullptr && ((*value).*is_kind)() ? value : nullptr;
}

// The body's text of a bulk field: a text as it is, another value as its
// JSON text.
std::string bulk_text(const Json& value) { return value.is_string() ? value.get<std::string>() : dump_compact(value); }

}  // namespace

Answer session_detail_answer(VqState& vq, const std::string& session_id) {
  auto stored = get_shown_session_json(vq.store(), session_id);
  if (!stored) return json_error_answer(404, "not_found");
  Json out = Json::object();
  out["session"] = session_list_item(vq.list_deps(vq.read_account_snapshot()), *stored);
  Json entries = Json::array();
  for (Json& e : load_last_session_entries(vq.store(), session_id, kDetailEntries)) entries.push_back(std::move(e));
  out["entries"] = std::move(entries);
  out["earlier"] = count_earlier_session_entries(vq.store(), session_id);
  auto hub = vq.find_session_hub(session_id);
  // The run lives in the hub, not in the store: without a hub, or without a run in it, the screen
  // gets null.
  std::optional<Json> run = hub ? hub->run_value() : std::nullopt;
  out["run"] = run ? std::move(*run) : Json(nullptr);
  out["mcp"] = load_session_mcp_status(vq.store(), session_id).value_or(nullptr);
  out["tasks"] = stored_tasks_json(load_session_tasks(vq, session_id));
  return json_answer(200, std::move(out));
}

Answer session_entry_page(VqState& vq, const std::string& session_id, const std::optional<std::string>& before,
                          const std::optional<std::string>& limit) {
  if (!before || before->empty()) return json_error_answer(400, "before_required");
  const std::int64_t n = limit ? parse_decimal<std::int64_t>(*limit).value_or(kDetailEntries) : kDetailEntries;
  EntriesPage page = load_session_entries_page(vq.store(), session_id, *before, n);
  Json entries = Json::array();
  for (Json& e : page.entries) entries.push_back(std::move(e));
  return json_answer(200, Json{{"entries", std::move(entries)}, {"earlier", page.earlier}});
}

Answer update_vq_session_fields(VqState& vq, const std::string& session_id, const Json& body) {
  if (!get_session(vq.store(), session_id)) return json_error_answer(404, "not_found");
  const std::int64_t now = vq.now_ms();
  // Holds just the fields to write. Members that are absent or of the wrong kind add nothing, and
  // an empty patch skips the write altogether.
  Json patch = Json::object();
  if (body.is_object()) {
    if (const Json* title = member_of(body, "title", &Json::is_string)) {
      // Trimming comes before the cut, so spaces around the name don't use up its 120 UTF-16
      // units: 3 spaces and 130 letters give the first 120 letters. A name of spaces alone ends as
      // 400, before anything is written, so a pin in the same body is not applied either.
      std::string trimmed(trim_unicode(title->get_ref<const std::string&>()));
      std::string cut(cut_utf16(trimmed, kTitleMaxUnits));
      if (cut.empty()) return json_error_message_answer(400, "empty", "A session needs a name.");
      patch["title"] = std::move(cut);
      patch["titleAuto"] = false;
    }
    if (const Json* pinned = member_of(body, "pinned", &Json::is_boolean)) {
      // A pinned session is not left archived, and archiving below removes the pin. Unpinning
      // leaves the archive state alone.
      if (pinned->get<bool>()) {
        patch["pinnedAt"] = now;
        patch["archivedAt"] = nullptr;
        patch["archivedBy"] = nullptr;
      } else {
        patch["pinnedAt"] = nullptr;
      }
    }
    if (vq.test_mode()) {
      if (const Json* at = member_of(body, "_testLastActivityAt", &Json::is_number)) patch["lastActivityAt"] = *at;
      if (const Json* at = member_of(body, "_testCreatedAt", &Json::is_number)) patch["createdAt"] = *at;
    }
    // Comes after the pin, so archiving wins when both are true: `pinnedAt` is set above and put
    // back to null here. With pinned true and archived false, the session ends pinned.
    if (const Json* archived = member_of(body, "archived", &Json::is_boolean)) {
      if (archived->get<bool>()) {
        patch["archivedAt"] = now;
        patch["archivedBy"] = "you";
        patch["pinnedAt"] = nullptr;
      } else {
        patch["archivedAt"] = nullptr;
        patch["archivedBy"] = nullptr;
        // Taking a session out of the archive counts as activity. This also overwrites a test time
        // set above.
        patch["lastActivityAt"] = now;
      }
    }
  }
  if (!patch.empty()) {
    auto patched = patch_session_record_checked(vq.store(), session_id, patch);
    // A write that failed is told apart from a record that is gone, so the screen doesn't take a
    // full disk or the like for a deleted session.
    if (!patched && is_write_failure(patched.error())) return not_saved_answer("The session's change", patched.error());
    if (!patched) return json_error_answer(404, "not_found");
  }
  // Null stands for both "not in the patch" and "taken out of the archive". So a mere change of
  // title also refreshes the needs, if the session has a hub; only archiving closes them.
  const Json& archived_at = json_member_or_null(patch, "archivedAt");
  if (!archived_at.is_null()) {
    if (auto board = vq.needs()) close_session_needs(*board, session_id, "archived", now);
  } else if (auto hub = vq.find_session_hub(session_id)) {
    refresh_session_needs(vq, *hub);
  }
  // Read again after the write, so the item shows the stored state. The session can go in between,
  // which is why a null item is answered 404.
  Json item = vq_session_json(vq, session_id);
  if (item.is_null()) return json_error_answer(404, "not_found");
  return json_answer(200, Json{{"session", std::move(item)}});
}

Task<Answer> bulk_change_sessions(std::shared_ptr<VqState> vq, AccountSnapshot account, Json body, Json context,
                                  TreeBudget::Lease body_room) {
  std::vector<std::string> ids;
  if (const Json* list = body.is_object() ? json_member(body, "ids") : nullptr; list && list->is_array())
    for (const Json& id : *list) ids.push_back(bulk_text(id));
  const Json& action_value = json_member_or_null(body, "action");
  // A missing action becomes a word that matches none below, so it ends as {"done": 0} like any
  // unknown one.
  const std::string action = action_value.is_null() ? std::string("undefined") : bulk_text(action_value);
  // `list` and `action_value` point into the body and must not be used after this; the ids and the
  // action are copies by now.
  let_tree_go(body, body_room);
  Json change;
  if (action == "pin" || action == "unpin") change = Json{{"pinned", action == "pin"}};
  if (action == "archive" || action == "unarchive") change = Json{{"archived", action == "archive"}};
  const bool deletion = action == "delete";
  // `change` is still null when no pin or archive action matched, which marks an unknown action
  // unless it is a deletion.
  if (change.is_null() && !deletion) co_return json_answer(200, Json{{"done", 0}});

  const SessionAccess mode = deletion ? SessionAccess::remove : SessionAccess::change;
  std::int64_t done = 0;
  for (const std::string& id : ids) {
    auto access_job = [&vq, &account, &id, mode] { return check_session_access(*vq, account, id, mode); };
    // The check yields an answer when access is refused. That id is skipped without a word, and
    // the rest still go on.
    if (co_await run_blocking(access_job)) continue;
    Answer answer;
    if (deletion) {
      answer = co_await delete_vq_session(vq, id, context);
    } else {
      auto change_job = [&vq, &id, &change] { return update_vq_session_fields(*vq, id, change); };
      answer = co_await run_blocking(change_job);
    }
    // Counts changes, not distinct sessions: an allowed id listed twice for a pin is written twice
    // and adds 2.
    if (answer.status == 200) ++done;
  }
  co_return json_answer(200, Json{{"done", done}});
}

}  // namespace ax
