/*
 * Brings the log's new records into the local store and looks after this host's own notices. A
 * pull first collects the listing past the stored cursor, then fetches, opens and applies the
 * items by kind, and stores the new cursor last, so a pass that breaks off is repeated from the
 * old position. Posting and cleaning up notices share the "sync.notices" list, which both change
 * under one lock inside a blocking job.
 */
#include "sync/sync_pull.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/numbers.hpp"
#include "store/checked_writes.hpp"
#include "store/session_store.hpp"
#include "sync/sync_apply.hpp"
#include "sync/sync_key.hpp"
#include "sync/sync_push.hpp"

namespace ax {

namespace {

// The kind is the text before the first dot: "e.s1.dev.3" gives "e", rank 2, while "a." and "n."
// ids share rank 3. An id without a dot is compared whole. Sessions must rank ahead of entries and
// attachments, because those are dropped when the session they name is missing.
int kind_rank(std::string_view id) {
  std::string_view kind = id.substr(0, id.find('.'));
  if (kind == "m") return 0;
  if (kind == "s") return 1;
  if (kind == "e") return 2;
  return 3;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

std::int64_t notice_at(const Json& item) {
  const Json* at = json_member(item, "at");
  // A missing or non-number time counts as 0, so such a notice looks older than a day and goes at
  // the next clean-up.
  if (at == nullptr || !at->is_number()) return 0;
  return json_number_trunc_i64(*at).value_or(0);
}

}  // namespace

std::vector<LogListingItem> read_log_listing(const Json& answer) {
  std::vector<LogListingItem> out;
  const Json* records = json_member(answer, "records");
  if (records == nullptr || !records->is_array()) return out;
  for (const auto& item : *records) {
    const Json* id = json_member(item, "id");
    const Json* seq = json_member(item, "seq");
    // An item without a text id or a number seq could be neither fetched nor ordered, so it is
    // passed over and the rest of the page still counts.
    if (id == nullptr || !id->is_string() || seq == nullptr || !seq->is_number()) continue;
    const Json* deleted = json_member(item, "deleted");
    out.push_back(LogListingItem{id->get<std::string>(), json_number_trunc_i64(*seq).value_or(0),
                                 deleted != nullptr && deleted->is_boolean() && deleted->get<bool>()});
  }
  return out;
}

void sort_log_items(std::vector<LogListingItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const LogListingItem& a, const LogListingItem& b) {
    int ra = kind_rank(a.id), rb = kind_rank(b.id);
    if (ra != rb) return ra < rb;
    return a.seq < b.seq;
  });
}

std::vector<Json> read_sync_notices(SessionStore& store) {
  auto text = get_store_kv(store, "sync.notices");
  if (!text) return {};
  auto json = parse_lenient(*text);
  if (!json || !json->is_array()) return {};
  return std::vector<Json>(json->begin(), json->end());
}

Task<SyncStatusResult> pull_sync_records(SyncState& state, const Bytes& key, std::uint64_t generation,
                                         const std::string& user_id) {
  SessionStore& store = state.store();
  // A missing or unreadable cursor reads as 0, which lists the log from its start. That costs time
  // but no data, since applying a record twice is harmless.
  auto cursor_job = [&store] {
    auto text = get_store_kv(store, "sync.cursor");
    return text ? parse_decimal<std::int64_t>(*text).value_or(0) : 0;
  };
  const std::int64_t start = co_await run_blocking(cursor_job);
  std::int64_t cursor = start;

  std::vector<LogListingItem> items;
  bool more = false;  // the pass stopped at its bound with pages still to come
  for (;;) {
    auto listed = co_await state.send_log_request(
        "GET", fmt::format("/v1/log?since={}&limit={}", cursor, kLogPage));
    if (!listed) co_return std::unexpected(listed.error());
    if (!is_success(listed->status))
      co_return std::unexpected(SyncFailure{fmt::format("the relay log answered {}", listed->status), false});
    auto answer = parse_lenient(listed->body);
    if (!answer) co_return std::unexpected(SyncFailure{"the relay log's answer is not JSON", false});
    auto page = read_log_listing(*answer);
    // Measured before the old items are erased: a page of 1000 that loses ten of them is still a
    // full page, and more may follow it.
    const bool full = static_cast<std::int64_t>(page.size()) >= kLogPage;
    // Only what lies past the cursor is new: a relay that answers the same
    // full page again, or pages that do not move on, ends the listing
    // instead of growing it without end.
    const std::int64_t since = cursor;
    std::erase_if(page, [since](const LogListingItem& item) { return item.seq <= since; });
    if (page.empty()) break;
    // What is left on the page lies above the old cursor, so this raises it, and the next request
    // asks for a later page.
    cursor = std::max(cursor, page.back().seq);
    items.insert(items.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    if (!full) break;
    // Checked after a whole page went in. With full pages of 1000 the listing stops after twenty
    // of them.
    if (items.size() >= kPullMostItems) {
      more = true;
      break;
    }
  }

  std::vector<LogListingItem> order = items;
  sort_log_items(order);
  // The cursor moves only past what was stored: below the smallest seq of
  // a record whose write did not take. The entries and attachments of a
  // session whose record did not take count with it (they need it).
  std::optional<std::int64_t> first_unstored;
  std::string unstored_reason;
  std::set<std::string> unstored_sessions;
  // Items are handled by kind, not by seq, so a machine at seq 40 can fail before a session at seq
  // 12. The smallest seq is therefore kept, while the reason is that of the first failure met.
  auto not_stored = [&](const LogListingItem& item, const Error& why) {
    if (!first_unstored || item.seq < *first_unstored) first_unstored = item.seq;
    if (unstored_reason.empty()) unstored_reason = why.message;
  };
  for (const auto& item : order) {
    std::string session_id;  // of an entries, attachment or session record
    if (item.id.size() > 1 && (item.id.starts_with("e.") || item.id.starts_with("a.") || item.id.starts_with("s."))) {
      std::string_view rest = std::string_view(item.id).substr(2);
      // "e.s1.dev.3", "a.s1.tag.0" and "s.s1.dev" all give "s1".
      session_id = std::string(rest.substr(0, rest.find('.')));
    }
    const bool part_of_session = item.id.starts_with("e.") || item.id.starts_with("a.");
    // The name is noted before the fetch, and for removed items too. When the session is later
    // deleted here, the push reads this list to remove the segments other computers wrote as well
    // as its own.
    if (part_of_session) {
      auto note = [&store, &session_id, &item]() -> Status {
        if (add_session_segment(store, session_id, item.id)) return {};
        return std::unexpected(store_write_error());
      };
      if (auto noted = co_await run_blocking(note); !noted) not_stored(item, noted.error());
      // Sessions sort first, so the set already holds the sessions that failed in this pass.
      // Applying an entry whose session is missing reports no error, so without this check the
      // cursor would move past it.
      if (unstored_sessions.contains(session_id))
        not_stored(item, Error{"not_saved", "its session could not be stored"});
    }
    if (item.deleted) continue;
    auto fetched = co_await state.send_log_request("GET", "/v1/log/" + percent_encode_uri_component(item.id));
    // Leaving here skips the cursor write. Records already applied stay applied and are taken
    // again by the next pass.
    if (!fetched) co_return std::unexpected(fetched.error());
    if (fetched->status == 404 || fetched->status == 410) continue;  // gone meanwhile
    if (!is_success(fetched->status))
      co_return std::unexpected(SyncFailure{fmt::format("the relay log answered {}", fetched->status), false});
    std::string plaintext;
    auto record = open_sync_record(key, user_id, item.id, fetched->body, &plaintext);
    // A body that does not open counts as handled and does not hold the cursor back.
    if (!record) continue;
    auto apply = [&state, &record, &plaintext] { return apply_sync_record(state, *record, plaintext); };
    if (auto applied = co_await run_blocking(apply); !applied) {
      not_stored(item, applied.error());
      if (item.id.starts_with("s.")) unstored_sessions.insert(session_id);
    }
  }

  // If the key changed during the pass, bodies sealed under the new one were passed over above.
  // Storing the cursor would then skip them for good, so it stays where it was.
  if (state.key_generation() == generation && !items.empty()) {
    std::int64_t top = start;
    // With a start of 4, items at 5, 8 and 12 and a failed write at 8, only 5 counts: the cursor
    // becomes 5, and 8 and 12 come again.
    for (const auto& item : items)
      if (!first_unstored || item.seq < *first_unstored) top = std::max(top, item.seq);
    if (top > start) {
      auto store_cursor = [&store, top] { put_store_kv(store, "sync.cursor", std::to_string(top)); };
      co_await run_blocking(store_cursor);
    }
    // The rest of a long log comes in the next round, at once.
    if (more && !first_unstored) state.schedule_sync(std::chrono::milliseconds(0));
  }
  if (first_unstored)
    co_return std::unexpected(SyncFailure{
        "Changes from your other computers could not be stored here (" + unstored_reason +
            "): they are taken again at the next sync.",
        false});
  co_return SyncStatusResult{};
}

Task<Result<void>> post_sync_notice(SyncState& state, Json notice) {
  auto account = co_await state.current_account();
  // With nobody signed in there is no log to post to, and the call succeeds without doing
  // anything.
  if (!account) co_return Result<void>{};
  const Json* id = json_member(notice, "id");
  // Built before the notice is moved into the record, because `id` points into it.
  const std::string name = "n." + (id != nullptr && id->is_string() ? id->get<std::string>() : std::string());
  auto key = co_await state.load_sessions_key();
  if (!key) co_return std::unexpected(key.error());
  Json record = Json::object();
  record["type"] = "notice";
  record["notice"] = std::move(notice);
  auto put = co_await state.put_sealed_record(*key, account->user_id, name, record);
  if (!put) co_return fail("sync_failed", put.error().text);
  SessionStore& store = state.store();
  const std::int64_t now = state.now_ms();
  // Reading, appending and writing back happen under one lock, or a clean-up in between could lose
  // the new name. The lock lives inside the job and is never held across a suspension.
  auto remember = [&state, &store, &name, now] {
    std::lock_guard lock(state.notices_lock());
    auto list = read_sync_notices(store);
    Json out = Json::array();
    for (auto& item : list) out.push_back(std::move(item));
    Json item = Json::object();
    item["id"] = name;
    item["at"] = now;
    out.push_back(std::move(item));
    put_store_kv(store, "sync.notices", dump_compact(out));
  };
  co_await run_blocking(remember);
  co_return Result<void>{};
}

Task<SyncStatusResult> clean_up_sync_notices(SyncState& state) {
  SessionStore& store = state.store();
  const std::int64_t now = state.now_ms();
  auto read = [&state, &store] {
    std::lock_guard lock(state.notices_lock());
    return read_sync_notices(store);
  };
  auto list = co_await run_blocking(read);
  std::vector<std::string> old;
  for (const auto& item : list) {
    // A notice exactly 86400000 ms old stays; one a millisecond older goes. The rewrite below uses
    // the opposite test with the same `now`, so the two agree on which notices are old.
    if (now - notice_at(item) > kNoticeKeepMs) {
      const Json* id = json_member(item, "id");
      old.push_back(id != nullptr && id->is_string() ? id->get<std::string>() : std::string());
    }
  }
  if (old.empty()) co_return SyncStatusResult{};
  for (const auto& name : old) {
    auto removed = co_await state.send_log_request("DELETE", "/v1/log/" + percent_encode_uri_component(name));
    // Returns before the list is rewritten, so the old names stay in it and a later clean-up tries
    // them again.
    if (!removed) co_return std::unexpected(removed.error());
  }
  // Written back from the list as it is now: a notice posted while the
  // removals ran stays in it.
  auto write = [&state, &store, now] {
    std::lock_guard lock(state.notices_lock());
    Json kept = Json::array();
    for (auto& item : read_sync_notices(store)) {
      if (now - notice_at(item) <= kNoticeKeepMs) kept.push_back(std::move(item));
    }
    put_store_kv(store, "sync.notices", dump_compact(kept));
  };
  co_await run_blocking(write);
  co_return SyncStatusResult{};
}

}  // namespace ax
