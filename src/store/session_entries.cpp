/*
 * Keeps a session's events as JSON rows numbered by `seq`, and serves them as newest entries,
 * pages, searches and dirty batches. An append numbers and inserts its events in one transaction,
 * and moves them out of the caller's vector only after the commit. Readers select by `seq` and
 * hand entries back oldest first. Rows whose text does not parse are skipped by most readers,
 * while the dirty batch keeps them as null.
 */
#include "store/session_entries.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/json_within.hpp"
#include "common/text.hpp"
#include "store/session_rows.hpp"
#include "store/checked_writes.hpp"
#include "store/store_locked.hpp"

namespace ax {

namespace {

// insert_entries depends on this check: it then reads the member with operator[] on a const Json,
// which needs the key to exist.
bool has_uuid(const Json& event) {
  const Json* uuid = json_member(event, "uuid");
  return uuid != nullptr && uuid->is_string() && !uuid->get_ref<const std::string&>().empty();
}

// Reads each row's column 0 as JSON; rows that do not read are left out.
std::vector<Json> read_json_rows(Statement& s) {
  std::vector<Json> out;
  while (s.step() == Statement::Step::row) {
    auto text = s.column_text(0);
    if (!text) continue;
    if (auto v = parse_lenient(*text)) out.push_back(std::move(*v));
  }
  return out;
}

std::int64_t count_or_zero(Statement& s) {
  if (s.step() != Statement::Step::row) return 0;
  return s.column_i64(0).value_or(0);
}

}  // namespace

// The plain form turns a failure into an empty list, so its caller cannot tell that from "nothing
// new".
std::vector<Json> append_session_entry(SessionStore& store, std::string_view session_id, std::vector<Json> events,
                                       bool dirty, std::span<const std::string_view> texts) {
  return append_session_entries_checked(store, session_id, events, dirty, texts).value_or(std::vector<Json>{});
}

Result<std::vector<Json>> append_session_entries_checked(SessionStore& store, std::string_view session_id,
                                                         std::vector<Json>& events, bool dirty,
                                                         std::span<const std::string_view> texts) {
  std::vector<Json> stored;
  // Indexes into `events` rather than the events themselves, so nothing has been moved if the
  // commit fails.
  std::vector<std::size_t> taken;
  {
    auto c = store.lock_db();
    Transaction tx(c.db);
    if (!tx.active()) return std::unexpected(store_write_error());
    // A missing or deleted session is a success with nothing stored, not an error.
    if (!store_locked::session_is_live(c.db, session_id)) return stored;
    if (!store_locked::insert_entries(c.db, session_id, events, dirty, taken, texts))
      return std::unexpected(store_write_error());  // rolled back whole
    // Every event lacked a uuid or was stored before: there is nothing to commit and no notice is
    // sent.
    if (taken.empty()) return stored;
    if (!tx.commit()) return std::unexpected(store_write_error());
  }
  // Only a committed append takes the events: a caller keeps them on a failure.
  stored.reserve(taken.size());
  // `events` keeps its length; the taken places hold moved-from values, and the skipped events
  // stay intact.
  for (std::size_t i : taken) stored.push_back(std::move(events[i]));
  store.notify_change("entries", session_id);
  return stored;
}

namespace store_locked {

// Numbers go on from the session's highest `seq`. With 7 as the highest and events a, b, c of
// which b is stored already, a gets 8, c gets 9 and `taken` is 0, 2. On false, rows inserted
// earlier in the loop remain for the caller's transaction to roll back.
bool insert_entries(SqliteDb& db, std::string_view session_id, const std::vector<Json>& events, bool dirty,
                    std::vector<std::size_t>& taken, std::span<const std::string_view> texts) {
  std::int64_t seq = 0;
  {
    // COALESCE gives 0 for a session without entries, so its first entry gets 1.
    Statement s = db.cached("SELECT COALESCE(MAX(seq), 0) FROM entries WHERE session_id = ?");
    s.bind_text(1, session_id);
    if (s.step() == Statement::Step::row) seq = s.column_i64(0).value_or(0);
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Json& event = events[i];
    if (!has_uuid(event)) continue;
    const std::string& uuid = event["uuid"].get_ref<const std::string&>();
    std::string written;
    // `texts` may be shorter than `events` or hold empty items; such events are serialised here. A
    // given text is stored as it is, without a check against its event.
    std::string_view text = i < texts.size() ? texts[i] : std::string_view();
    // `written` owns the new text and `text` only views it, so it has to live until the insert has
    // run.
    if (text.empty()) text = written = dump_compact(event);
    // The primary key (session, uuid) refuses an entry stored before.
    bool ran = db.cached("INSERT OR IGNORE INTO entries (session_id, uuid, seq, data, dirty) VALUES (?, ?, ?, ?, ?)")
                   .bind_all(session_id, uuid, seq + 1, text, dirty)
                   .run();
    if (!ran) return false;
    // The row was ignored as a duplicate, which also covers the same uuid twice in one call. `seq`
    // does not move, so no number is skipped.
    if (db.changes() != 1) continue;
    ++seq;
    taken.push_back(i);
  }
  return true;
}

}  // namespace store_locked

namespace {

// The inner query picks the newest rows and the outer one puts them in ascending order: a limit of
// 3 over seq 1 to 10 gives 8, 9, 10.
constexpr std::string_view kNewestSql =
    "SELECT data FROM (SELECT data, seq FROM entries WHERE session_id = ? ORDER BY seq DESC LIMIT ?) ORDER BY seq";

}  // namespace

std::vector<Json> load_last_session_entries(SessionStore& store, std::string_view session_id, std::int64_t n) {
  auto c = store.lock_db();
  Statement s = c.db.cached(kNewestSql);
  s.bind_all(session_id, n);
  return read_json_rows(s);
}

EntryTexts load_last_session_entry_texts(SessionStore& store, std::string_view session_id, std::int64_t n) {
  EntryTexts out;
  auto c = store.lock_db();
  // Newest first by the index, turned round here rather than sorted again.
  Statement s = c.db.cached("SELECT data FROM entries WHERE session_id = ? ORDER BY seq DESC LIMIT ?");
  s.bind_all(session_id, n);
  while (s.step() == Statement::Step::row) {
    auto text = s.column_text(0);
    // The text is checked but not built into a Json, as it is handed on as text; a failing row is
    // counted so the caller knows the list has a gap.
    if (!text || !is_json_object_within(*text, kSplicedEntryDepth)) {
      ++out.left_out;
      continue;
    }
    out.texts.push_back(std::move(*text));
  }
  std::reverse(out.texts.begin(), out.texts.end());
  return out;
}

// Joins texts that must already be valid JSON; nothing is checked or escaped here. Two texts of
// "{}" append `[{},{}]`, and an empty list appends `[]`.
void append_entry_texts_array(std::string& out, const std::vector<std::string>& texts) {
  // Two brackets, then each text with one comma: slightly more than needed, so the string grows
  // once at most.
  std::size_t size = out.size() + 2;
  for (const auto& t : texts) size += t.size() + 1;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += texts[i];
  }
  out += ']';
}

// Counts what lies before the newest kNewestEntries: five more than that gives 5, and fewer gives
// 0 instead of a negative number.
std::int64_t count_earlier_session_entries(SessionStore& store, std::string_view session_id) {
  auto c = store.lock_db();
  Statement s = c.db.cached("SELECT COUNT(*) FROM entries WHERE session_id = ?");
  s.bind_text(1, session_id);
  std::int64_t n = count_or_zero(s);
  return n > kNewestEntries ? n - kNewestEntries : 0;
}

// Finds the `seq` of `before_uuid`, takes up to `limit` entries below it, then counts what is
// older still. With seq 1 to 10, the uuid at 8 and a limit of 3, the page holds 5, 6, 7 and
// `earlier` is 4. All three queries run under one hold of the lock, so they agree.
EntriesPage load_session_entries_page(SessionStore& store, std::string_view session_id,
                                      std::string_view before_uuid, std::int64_t limit) {
  // Zero or a negative limit means the default size; a larger one is capped at kEntryPageMax.
  std::int64_t effective = limit <= 0 ? kNewestEntries : std::min(limit, kEntryPageMax);
  EntriesPage page;
  auto c = store.lock_db();
  std::int64_t start = 0;
  {
    Statement s = c.db.cached("SELECT seq FROM entries WHERE session_id = ? AND uuid = ?");
    s.bind_all(session_id, before_uuid);
    // An unknown uuid gives the empty page back.
    if (s.step() != Statement::Step::row) return page;
    auto seq = s.column_i64(0);
    if (!seq) return page;
    start = *seq;
  }
  // Stays at `start` when nothing is older, so the count below then finds 0.
  std::int64_t first_seq = start;
  {
    Statement s = c.db.cached(
        "SELECT data, seq FROM (SELECT data, seq FROM entries WHERE session_id = ? AND seq < ? "
        "ORDER BY seq DESC LIMIT ?) ORDER BY seq");
    s.bind_all(session_id, start, effective);
    bool first = true;
    while (s.step() == Statement::Step::row) {
      if (first) {
        // Taken before the text is looked at: an unreadable first row still marks where the page
        // begins and is not counted as earlier.
        first_seq = s.column_i64(1).value_or(start);
        first = false;
      }
      auto text = s.column_text(0);
      if (!text) continue;
      if (auto v = parse_lenient(*text)) page.entries.push_back(std::move(*v));
    }
  }
  Statement s = c.db.cached("SELECT COUNT(*) FROM entries WHERE session_id = ? AND seq < ?");
  s.bind_all(session_id, first_seq);
  page.earlier = count_or_zero(s);
  return page;
}

std::vector<Json> list_tool_use_entries(SessionStore& store, std::string_view session_id) {
  auto c = store.lock_db();
  // The search includes the quotes. Inside a JSON string they would be escaped, so prose that
  // merely quotes the word does not match, but a key or a whole string value at any depth does.
  Statement s = c.db.cached("SELECT data FROM entries WHERE session_id = ? AND instr(data, ?) > 0 ORDER BY seq");
  s.bind_all(session_id, "\"tool_use\"");
  return read_json_rows(s);
}

// Escapes the wildcards and the escape character itself, so they match literally: `50%_a` becomes
// `%50\%\_a%`. Works only in a LIKE with ESCAPE '\'.
std::string like_contains_pattern(std::string_view text) {
  std::string out = "%";
  for (char ch : text) {
    if (ch == '\\' || ch == '%' || ch == '_') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('%');
  return out;
}

// Sessions matching by title or preview come first, then those matching only in an entry; `seen`
// keeps each id to one place. An empty text matches every listed session.
std::vector<std::string> search_session_ids(SessionStore& store, std::string_view text) {
  std::string needle = to_lower_unicode(text);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const Session& s : list_session_records(store)) {
    if (to_lower_unicode(s.title).find(needle) != std::string::npos ||
        to_lower_unicode(s.preview).find(needle) != std::string::npos) {
      if (seen.insert(s.id).second) out.push_back(s.id);
    }
  }
  auto c = store.lock_db();
  Statement q = c.db.cached("SELECT DISTINCT session_id FROM entries WHERE data LIKE ? ESCAPE '\\'");
  // The text goes in without lowering, since LIKE does its own case folding, by default for ASCII
  // letters only.
  q.bind_text(1, like_contains_pattern(text));
  while (q.step() == Statement::Step::row) {
    auto id = q.column_text(0);
    if (id && seen.insert(*id).second) out.push_back(std::move(*id));
  }
  return out;
}

// `limit` counts entries, not groups, so a session's dirty entries may be split between two
// batches.
std::vector<DirtyEntryGroup> load_dirty_entries_batch(SessionStore& store, std::int64_t limit) {
  std::vector<DirtyEntryGroup> out;
  auto c = store.lock_db();
  Statement s = c.db.cached("SELECT session_id, seq, data FROM entries WHERE dirty = 1 ORDER BY session_id, seq LIMIT ?");
  s.bind_i64(1, limit);
  while (s.step() == Statement::Step::row) {
    auto id = s.column_text(0);
    auto seq = s.column_i64(1);
    auto text = s.column_text(2);
    if (!id || !seq || !text) continue;
    // A text that does not parse becomes null but keeps its `seq`, so the caller still learns of
    // the row.
    Json value = parse_lenient(*text).value_or(Json(nullptr));
    // Comparing with the last group alone is enough because the query sorts by session_id, which
    // puts a session's rows side by side.
    if (out.empty() || out.back().session_id != *id) out.push_back(DirtyEntryGroup{std::move(*id), {}});
    out.back().entries.emplace_back(std::move(value), *seq);
  }
  return out;
}

}  // namespace ax
