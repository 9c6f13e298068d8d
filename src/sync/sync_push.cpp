/*
 * Uploads what changed on this host: rows marked dirty are listed from the store, sealed, put into
 * the log and only then marked clean. A failed upload ends the push at once and leaves the
 * remaining rows dirty for the next one. Entries and attachments also record their log names per
 * session under "sync.segs.", a list the pull adds to as well; when a session's deletion goes out,
 * that list says which log records to remove.
 */
#include "sync/sync_push.hpp"

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/numbers.hpp"
#include "store/machine_rows.hpp"
#include "store/session_blobs.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"

namespace ax {

namespace {

// The stamp is that of the row's last write, not of this upload, so sending a row again does not
// make it look newer to other computers.
Json sync_meta(std::int64_t lamport, const std::string& device, bool deleted) {
  Json meta = Json::object();
  meta["lamport"] = lamport;
  meta["device"] = device;
  meta["deleted"] = deleted;
  return meta;
}

std::string id_of(const Json& data) {
  const Json* id = json_member(data, "id");
  return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
}

Json id_only(const std::string& id) {
  Json out = Json::object();
  out["id"] = id;
  return out;
}

// A machine or session row's record: {"type": kind, kind: payload, "meta"},
// the payload only the id for a deleted row.
template <class Row>
Json replicated_record(const std::string& kind, const std::string& id, const Row& row) {
  Json record = Json::object();
  record["type"] = kind;
  record[kind] = row.deleted ? id_only(id) : row.data;
  record["meta"] = sync_meta(row.lamport, row.device, row.deleted);
  return record;
}

// Clears the row only while it still holds the version that went out.
Task<void> clear_replicated_row(SessionStore& store, std::string_view table_update, const std::string& id,
                                std::int64_t lamport) {
  // If lamport 7 went out and an edit made the row 8 meanwhile, the statement matches nothing and
  // the row stays dirty for the next push. The statement passed in must take the id first and the
  // lamport second.
  auto clear = [&store, table_update, &id, lamport] {
    auto c = store.lock_db();
    c.db.cached(table_update).bind_all(id, lamport).run();
  };
  co_await run_blocking(clear);
}

// An unknown session or one with a missing or empty owner does not count as another's. The stored
// row is read afresh, so an owner set since the rows were listed is seen.
bool session_owned_by_other(SessionStore& store, std::string_view id, std::string_view user_id) {
  auto row = get_session_row(store, id);
  if (!row || !row->data.is_object()) return false;
  const Json* owner = json_member(row->data, "owner");
  if (owner == nullptr || !owner->is_string()) return false;
  const std::string& text = owner->get_ref<const std::string&>();
  return !text.empty() && text != user_id;
}

// "+12", "-3", "7": the number; anything else 0.
std::int64_t read_decimal(const std::optional<std::string>& text) {
  if (!text) return 0;
  return parse_decimal<std::int64_t>(*text).value_or(0);
}

SyncFailure store_failure(std::string_view what) {
  return SyncFailure{fmt::format("the sessions store did not take {}", what), false};
}

// Holds only what identifies a blob. The bytes are loaded one attachment at a time during the
// push, so a long list does not bring them all into memory.
struct DirtyBlob {
  std::string session_id;
  std::string sha;
};

std::vector<DirtyBlob> list_dirty_blobs(SessionStore& store) {
  std::vector<DirtyBlob> out;
  auto c = store.lock_db();
  Statement q = c.db.cached("SELECT session_id, sha FROM blobs WHERE dirty = 1");
  while (q.step() == Statement::Step::row) {
    auto sid = q.column_text(0);
    auto sha = q.column_text(1);
    if (sid && sha) out.push_back(DirtyBlob{std::move(*sid), std::move(*sha)});
  }
  return out;
}

Task<SyncStatusResult> push_machines(SyncState& state, const Bytes& key, const std::string& user_id) {
  SessionStore& store = state.store();
  auto list = [&store] { return list_dirty_machine_rows(store); };
  auto rows = co_await run_blocking(list);
  for (const auto& row : rows) {
    const std::string id = id_of(row.data);
    auto record = replicated_record("machine", id, row);
    // The device at the end of the name keeps two computers that push the same machine from
    // writing over each other's record.
    auto put = co_await state.put_sealed_record(key, user_id, "m." + id + "." + store.device(), record);
    if (!put) co_return put;
    co_await clear_replicated_row(store, "UPDATE machines SET dirty = 0 WHERE id = ? AND lamport = ?", id, row.lamport);
  }
  co_return SyncStatusResult{};
}

Task<SyncStatusResult> push_sessions(SyncState& state, const Bytes& key, const std::string& user_id) {
  SessionStore& store = state.store();
  auto list = [&store, &user_id] {
    // Claiming comes before listing, in the same job, so the rows listed already show what the
    // claim changed.
    claim_unowned_sessions(store, user_id);
    return list_dirty_session_rows(store);
  };
  auto rows = co_await run_blocking(list);
  for (const auto& row : rows) {
    const std::string id = id_of(row.data);
    auto other = [&store, &id, &user_id] { return session_owned_by_other(store, id, user_id); };
    // The row stays dirty, so it is looked at again in later pushes and goes out once its owner is
    // the signed-in user.
    if (co_await run_blocking(other)) continue;
    auto record = replicated_record("session", id, row);
    auto put = co_await state.put_sealed_record(key, user_id, "s." + id + "." + store.device(), record);
    if (!put) co_return put;
    // The deletion record goes out before the segments are removed. If a removal cannot be sent,
    // the return skips the clearing below, and the next push repeats both the record and the
    // removals.
    if (row.deleted) {
      auto names_job = [&store, &id] { return read_session_segments(store, id); };
      auto names = co_await run_blocking(names_job);
      for (const auto& name : names) {
        auto removed = co_await state.send_log_request("DELETE", "/v1/log/" + percent_encode_uri_component(name));
        if (!removed) co_return std::unexpected(removed.error());
      }
    }
    co_await clear_replicated_row(store, "UPDATE sessions SET dirty = 0 WHERE id = ? AND lamport = ?", id, row.lamport);
  }
  co_return SyncStatusResult{};
}

Task<SyncStatusResult> push_entries(SyncState& state, const Bytes& key, const std::string& user_id) {
  SessionStore& store = state.store();
  // One call takes a single batch; entries beyond it stay dirty for a later push. Each group in
  // the batch becomes one segment of one session.
  auto batch_job = [&store] { return load_dirty_entries_batch(store, kPushEntryBatch); };
  auto groups = co_await run_blocking(batch_job);
  for (const auto& group : groups) {
    const std::string& sid = group.session_id;
    auto other = [&store, &sid, &user_id] { return session_owned_by_other(store, sid, user_id); };
    if (co_await run_blocking(other)) continue;
    // The number and the name are stored before the upload: a segment that
    // may have reached the log is always removed with its session, and its
    // number is never used again.
    std::string name;
    // A stored "4" gives number 5 and the name "e.<session>.<device>.5"; a missing or unreadable
    // count starts at 1. The number is written before the name, and if either write does not take,
    // nothing is uploaded. After a failed upload 5 stays spent, and the same entries go out as 6.
    auto number_job = [&store, &sid, &name]() -> bool {
      const std::string seg_key = "sync.seg." + sid;
      const std::int64_t n = read_decimal(get_store_kv(store, seg_key)) + 1;
      name = "e." + sid + "." + store.device() + "." + std::to_string(n);
      return put_store_kv(store, seg_key, std::to_string(n)) && add_session_segment(store, sid, name);
    };
    if (!co_await run_blocking(number_job)) co_return std::unexpected(store_failure("the segment number"));
    Json entries = Json::array();
    for (const auto& [entry, seq] : group.entries) {
      if (!entry.is_null()) entries.push_back(entry);
    }
    Json record = Json::object();
    record["type"] = "entries";
    record["sessionId"] = sid;
    record["entries"] = std::move(entries);
    auto put = co_await state.put_sealed_record(key, user_id, name, record);
    if (!put) co_return put;
    // Runs only once the segment is in the log. Entries are matched by session and uuid, without
    // the lamport check that rows get, and the whole group is cleared under one database lock.
    auto clear = [&store, &group] {
      auto c = store.lock_db();
      for (const auto& [entry, seq] : group.entries) {
        const Json* uuid = json_member(entry, "uuid");
        if (uuid == nullptr || !uuid->is_string()) continue;
        c.db.cached("UPDATE entries SET dirty = 0 WHERE session_id = ? AND uuid = ?")
            .bind_all(group.session_id, uuid->get<std::string>())
            .run();
      }
    };
    co_await run_blocking(clear);
  }
  co_return SyncStatusResult{};
}

Task<SyncStatusResult> push_attachments(SyncState& state, const Bytes& key, const std::string& user_id) {
  SessionStore& store = state.store();
  auto list = [&store] { return list_dirty_blobs(store); };
  auto rows = co_await run_blocking(list);
  for (const auto& row : rows) {
    auto read = [&store, &row, &user_id]() -> std::optional<SessionBlob> {
      // Another person's blob is skipped but stays dirty, unlike the case below, where nothing is
      // left to send.
      if (session_owned_by_other(store, row.session_id, user_id)) return std::nullopt;
      auto blob = find_blob_by_sha_prefix(store, row.session_id, row.sha);
      // With the blob or its session gone there is nothing to upload, so the mark is cleared;
      // otherwise each push would find it again.
      if (!blob || !get_session(store, row.session_id)) {
        mark_blob_clean(store, row.session_id, row.sha);
        return std::nullopt;
      }
      return blob;
    };
    auto blob = co_await run_blocking(read);
    if (!blob) continue;
    const std::size_t size = blob->data.size();
    // Rounds up: a blob of exactly one part size gives 1 part, one byte more gives 2. An empty
    // blob still gets one part with empty data, so other computers learn of it.
    const std::int64_t parts = size == 0 ? 1 : static_cast<std::int64_t>((size + kAttachmentPartBytes - 1) / kAttachmentPartBytes);
    const std::string tag = attachment_tag(key, row.sha);
    for (std::int64_t p = 0; p < parts; ++p) {
      const std::size_t from = static_cast<std::size_t>(p) * kAttachmentPartBytes;
      // The inner minimum keeps the unsigned subtraction from wrapping. For a blob one byte over
      // the part size, part 0 takes a full part and part 1 the single byte left.
      const std::size_t len = std::min(kAttachmentPartBytes, size - std::min(size, from));
      Json record = Json::object();
      record["type"] = "attachment";
      record["sessionId"] = row.session_id;
      record["sha"] = blob->sha;
      record["name"] = blob->name;
      record["mime"] = blob->type;
      record["size"] = blob->size;
      record["at"] = blob->at;
      record["part"] = p;
      record["parts"] = parts;
      record["data"] = base64_encode(std::span<const std::uint8_t>(blob->data.data() + from, len));
      // The name holds no device: computers with the same key give the same part of the same
      // attachment the same name. A repeated push therefore reuses its names instead of adding new
      // ones.
      const std::string name = "a." + row.session_id + "." + tag + "." + std::to_string(p);
      auto put = co_await state.put_sealed_record(key, user_id, name, record);
      if (!put) co_return put;
      auto note = [&store, &row, &name] { return add_session_segment(store, row.session_id, name); };
      co_await run_blocking(note);
    }
    // Reached only after the last part went out. A failure halfway leaves the blob dirty, and all
    // its parts are sent again.
    auto clean = [&store, &row] { mark_blob_clean(store, row.session_id, row.sha); };
    co_await run_blocking(clean);
  }
  co_return SyncStatusResult{};
}

}  // namespace

std::vector<std::string> read_session_segments(SessionStore& store, std::string_view session_id) {
  std::vector<std::string> out;
  auto text = get_store_kv(store, "sync.segs." + std::string(session_id));
  if (!text) return out;
  auto json = parse_lenient(*text);
  if (!json || !json->is_array()) return out;
  for (const auto& v : *json) {
    // One element that is not text voids the whole list instead of giving a partial one.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Returns true without a write when the name is already there, so repeated pulls and pushes cost
// nothing. It reads and rewrites the whole list without a lock of its own, so calls for the same
// session must not overlap.
bool add_session_segment(SessionStore& store, std::string_view session_id, std::string_view name) {
  auto names = read_session_segments(store, session_id);
  for (const auto& n : names) {
    if (n == name) return true;
  }
  Json list = Json::array();
  for (auto& n : names) list.push_back(std::move(n));
  list.push_back(std::string(name));
  return put_store_kv(store, "sync.segs." + std::string(session_id), dump_compact(list));
}

// The log name is visible to the relay, so it carries a keyed hash instead of the content's own
// SHA-256, which travels only inside the sealed record. 32 hex digits keep 16 of the 32 hash
// bytes. Changing the message or the length would give attachments already in the log new names.
std::string attachment_tag(const Bytes& key, std::string_view sha) {
  std::string message = "vq-attachment\n";
  message += sha;
  return hmac_sha256_hex(key, message).substr(0, 32);
}

// The order matters: a session's record goes up before the segments that need it, and a failure
// there stops entries from going ahead of their session.
Task<SyncStatusResult> push_dirty_sync_rows(SyncState& state, const Bytes& key, const std::string& user_id) {
  if (auto r = co_await push_machines(state, key, user_id); !r) co_return r;
  if (auto r = co_await push_sessions(state, key, user_id); !r) co_return r;
  if (auto r = co_await push_entries(state, key, user_id); !r) co_return r;
  co_return co_await push_attachments(state, key, user_id);
}

}  // namespace ax
