/*
 * Applies one synced record to the local store. apply_sync_record picks a handler by the record's
 * type; a record of an unknown type or without the members its handler needs changes no data and
 * still counts as success, so errors mean that a store write failed. Competing versions are
 * settled by clock_is_newer, for a machine as a whole and for a live session field by field.
 * Attachments collect in parts until their digest can be checked, and notices and some other types
 * go to listeners instead of the store.
 */
#include "sync/sync_apply.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "store/checked_writes.hpp"
#include "store/session_blobs.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "sync/sync_state.hpp"

namespace ax {

namespace {

constexpr std::int64_t kNoticeLifeMs = 599999;
constexpr std::int64_t kMaxParts = 64;

std::int64_t number_or(const Json& v, std::int64_t fallback) {
  if (!v.is_number()) return fallback;
  return json_number_trunc_i64(v).value_or(fallback);
}

std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  const Json* v = json_member(object, key);
  if (v == nullptr || !v->is_string()) return std::string(fallback);
  return v->get<std::string>();
}

Json stamp_json(const ClockStamp& c) { return Json::array({c.lamport, c.device}); }

Json id_only(const std::string& id) {
  Json out = Json::object();
  out["id"] = id;
  return out;
}

// True only for a boolean false that is present: a missing member, null or 0 does not count. A
// title is thus a person's own only when "titleAuto" says false outright.
bool is_false(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v != nullptr && v->is_boolean() && !v->get<bool>();
}

// The merge of an incoming live session into a live local one; none when
// nothing changes.
std::optional<Json> merge_session(const Json& local_data, const Json& incoming, const ClockStamp& c_in,
                                  const ClockStamp& c_loc) {
  // Stored data that is not an object merges as an empty one.
  const Json local = local_data.is_object() ? local_data : Json::object();
  Json merged = local;
  const Json* local_clock_ptr = json_member(local, "clock");
  const Json local_clock = local_clock_ptr && local_clock_ptr->is_object() ? *local_clock_ptr : Json::object();
  Json clock = local_clock;
  const Json* in_clock_ptr = json_member(incoming, "clock");
  const Json in_clock = in_clock_ptr ? *in_clock_ptr : Json(nullptr);
  bool changed = false;

  // "clock" is rebuilt field by field below and "id" never changes. A local space, or a local
  // owner that is not empty, stays whatever the clocks say; an empty owner can still be filled in.
  std::set<std::string> skip{"clock", "id"};
  if (local.contains("space")) skip.insert("space");
  if (const Json* owner = json_member(local, "owner"); owner && owner->is_string() && !owner->get<std::string>().empty())
    skip.insert("owner");

  // A title a person set beats an automatic one, whatever the clocks.
  const bool in_set = is_false(incoming, "titleAuto");
  const bool local_set = is_false(local, "titleAuto");
  if (in_set && !local_set) {
    merged["title"] = incoming.contains("title") ? incoming["title"] : Json(nullptr);
    merged["titleAuto"] = false;
    // The stamp may be older than the local one. An automatic title stamped 9 gives way to a
    // person's title stamped 4, and the field's clock then reads 4.
    clock["title"] = stamp_json(read_field_clock(in_clock, "title").value_or(c_in));
    clock["titleAuto"] = stamp_json(read_field_clock(in_clock, "titleAuto").value_or(c_in));
    changed = true;
    skip.insert({"title", "titleAuto"});
  } else if (local_set && !in_set) {
    // When both titles are a person's or both automatic, neither branch runs and the loop below
    // settles them by clock.
    skip.insert({"title", "titleAuto"});
  }

  // The names of both sides are needed: a field that only the local side has may have been removed
  // on the other.
  std::set<std::string> names;
  for (const auto& [k, v] : local.items()) names.insert(k);
  for (const auto& [k, v] : incoming.items()) names.insert(k);
  for (const std::string& k : names) {
    if (skip.contains(k)) continue;
    // A field without a clock of its own takes its record's stamp. With an incoming record at 7
    // and a local field at 5 the incoming value wins, but not if that field carries its own stamp
    // of 3.
    ClockStamp ci = read_field_clock(in_clock, k).value_or(c_in);
    ClockStamp cl = read_field_clock(local_clock, k).value_or(c_loc);
    if (!clock_is_newer(ci, cl)) continue;
    const bool in_has = incoming.contains(k);
    // Equal values only move the field's clock on and do not count as a change. If no other field
    // changes, the merge returns none and the new stamp is not stored.
    if (in_has && merged.contains(k) && sync_json_equal(incoming[k], merged[k])) {
      clock[k] = stamp_json(ci);
    } else if (!in_has) {
      // A newer side without the field means it was removed. The stamp stays in the clock after
      // the field is gone, so a removal at 8 still beats a value stamped 6 that arrives later.
      merged.erase(k);
      changed = true;
      clock[k] = stamp_json(ci);
    } else {
      merged[k] = incoming[k];
      changed = true;
      clock[k] = stamp_json(ci);
    }
  }
  if (!changed) return std::nullopt;
  merged["clock"] = std::move(clock);
  return merged;
}

Status apply_session(SyncState& state, const Json& record) {
  const Json* s = json_member(record, "session");
  auto meta = read_record_meta(json_member_or_null(record, "meta"));
  if (s == nullptr || !meta || !s->is_object()) return {};
  const Json* id_value = json_member(*s, "id");
  if (id_value == nullptr || !id_value->is_string()) return {};
  const std::string id = id_value->get<std::string>();
  SessionStore& store = state.store();

  // Held from reading the row to writing it, so that no other holder of this lock changes the row
  // between the merge and the write.
  std::lock_guard write(store.write_lock());
  auto local = get_session_row(store, id);
  // Runs before the returns below, so the store's clock is told of the incoming lamport even when
  // the record itself changes nothing.
  tick_lamport_clock(store, meta->lamport);
  const ClockStamp c_in{meta->lamport, meta->device};
  // A deletion of a session not known here is stored too, as a deleted row with only its id. A
  // live copy that arrives later then meets that row and is not revived.
  if (!local)
    return put_session_row_checked(store, id, meta->deleted ? id_only(id) : *s, meta->lamport, meta->device,
                                   meta->deleted, false);
  if (local->deleted) return {};  // a deleted session is never revived
  if (meta->deleted) {
    auto deleted = apply_synced_session_deletion_checked(store, id, meta->lamport, meta->device);
    if (!deleted) return std::unexpected(deleted.error());
    return {};
  }
  const ClockStamp c_loc{local->lamport, local->device};
  auto merged = merge_session(local->data, *s, c_in, c_loc);
  if (!merged) return {};
  // The row keeps the newer of the two stamps: a record at 7 merged into a row at 9 may bring in
  // fields with newer clocks of their own, yet the row stays at 9. The dirty flag is carried over
  // as it was.
  const ClockStamp& c_new = clock_is_newer(c_in, c_loc) ? c_in : c_loc;
  return put_session_row_checked(store, id, *merged, c_new.lamport, c_new.device, false, local->dirty);
}

// The newer record replaces the whole row, deleted flag included; unlike sessions, machines have
// no merge by field.
Status apply_machine(SyncState& state, const Json& record) {
  const Json* m = json_member(record, "machine");
  auto meta = read_record_meta(json_member_or_null(record, "meta"));
  if (m == nullptr || !meta || !m->is_object()) return {};
  const Json* id_value = json_member(*m, "id");
  if (id_value == nullptr || !id_value->is_string()) return {};
  const std::string id = id_value->get<std::string>();
  SessionStore& store = state.store();

  std::optional<ClockStamp> local;
  {
    auto c = store.lock_db();
    Statement q = c.db.cached("SELECT lamport, device FROM machines WHERE id = ?");
    q.bind_all(id);
    if (q.step() == Statement::Step::row) {
      auto lamport = q.column_i64(0);
      auto device = q.column_text(1);
      // A row with a NULL stamp counts as having none, so the incoming record replaces it.
      if (lamport && device) local = ClockStamp{*lamport, std::move(*device)};
    }
  }
  tick_lamport_clock(store, meta->lamport);
  // An equal stamp is not newer, so the same record arriving again stops here, without a write or
  // a change notice.
  if (local && !clock_is_newer(ClockStamp{meta->lamport, meta->device}, *local)) return {};
  // Stays "{}" if dumping throws; the row is then still written with its stamp.
  std::string data = "{}";
  try {
    data = dump_compact(*m);
  } catch (const std::exception&) {
  }
  {
    auto c = store.lock_db();
    if (!c.db.cached("INSERT OR REPLACE INTO machines (id, data, lamport, device, deleted, dirty) VALUES (?, ?, ?, ?, ?, 0)")
             .bind_all(id, data, meta->lamport, meta->device, meta->deleted)
             .run())
      return std::unexpected(store_write_error());
  }
  store.notify_change("machine", id);
  return {};
}

// A missing list becomes an empty one and a missing session id an empty text; both still go to the
// store, whose error is the only one returned.
Status apply_entries(SyncState& state, const Json& record, std::string_view text) {
  const Json* list = json_member(record, "entries");
  std::vector<Json> entries;
  if (list != nullptr && list->is_array()) entries.assign(list->begin(), list->end());
  const std::vector<std::string_view> texts = compact_member_element_texts(text, record, "entries");
  auto stored =
      append_session_entries_checked(state.store(), text_or(record, "sessionId", ""), entries, false, texts);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

// A SHA-256 digest is 32 bytes, so 64 hex digits. Upper case is refused because the digest is
// later compared as text.
bool is_sha_text(std::string_view sha) { return sha.size() == 64 && is_lower_hex(sha); }

// Each record brings one part, kept in blob_parts. The call that finds enough of them joins them,
// checks the digest, stores the blob and then removes the parts.
Status apply_attachment(SyncState& state, const Json& record) {
  const std::string session_id = text_or(record, "sessionId", "");
  const std::string sha = text_or(record, "sha", "");
  const std::string name = text_or(record, "name", "file");
  const std::string mime = text_or(record, "mime", "application/octet-stream");
  const std::int64_t size = number_or(json_member_or_null(record, "size"), 0);
  std::int64_t at = number_or(json_member_or_null(record, "at"), 0);
  if (at == 0) at = state.now_ms();
  const std::int64_t part = number_or(json_member_or_null(record, "part"), 0);
  std::int64_t parts = number_or(json_member_or_null(record, "parts"), 1);
  // A record without "part" and "parts" is thus part 0 of 1, a whole attachment by itself.
  if (parts == 0) parts = 1;
  Bytes data;
  if (const Json* d = json_member(record, "data"); d != nullptr && d->is_string()) {
    // Data that does not decode counts as empty; the digest check decides on the joined result.
    data = decode_base64_lenient(d->get<std::string>()).value_or(Bytes{});
  }
  SessionStore& store = state.store();
  if (!get_session_json(store, session_id)) return {};
  if (!is_sha_text(sha)) return {};
  // With 3 parts, `part` may be 0 to 2. A negative `parts` fails here as well, since no part from
  // 0 up lies below it.
  if (part < 0 || part >= parts || parts > kMaxParts) return {};

  Bytes joined;
  {
    auto c = store.lock_db();
    Statement known = c.db.cached("SELECT 1 FROM blobs WHERE session_id = ? AND sha = ?");
    known.bind_all(session_id, sha);
    if (known.step() == Statement::Step::row) return {};
    Json meta = Json::object();
    meta["name"] = name;
    meta["type"] = mime;
    meta["size"] = size;
    meta["at"] = at;
    if (!c.db.cached("INSERT OR REPLACE INTO blob_parts (session_id, sha, part, parts, meta, data) VALUES (?, ?, ?, ?, ?, ?)")
             .bind_all(session_id, sha, part, parts, dump_compact(meta), std::span<const std::uint8_t>(data))
             .run())
      return std::unexpected(store_write_error());
    std::vector<Bytes> pieces;
    {
      // The order comes from the part numbers, not from arrival. If part 1 of 2 comes first, that
      // call finds one piece and returns; the call with part 0 finds both and joins them 0, 1.
      Statement q = c.db.cached("SELECT data FROM blob_parts WHERE session_id = ? AND sha = ? ORDER BY part");
      q.bind_all(session_id, sha);
      while (q.step() == Statement::Step::row) {
        // An empty part may read back as NULL: it is an empty piece.
        auto bytes = q.column_blob(0);
        if (!bytes) bytes = Bytes{};
        pieces.push_back(std::move(*bytes));
      }
    }
    if (static_cast<std::int64_t>(pieces.size()) < parts) return {};
    // The parts go once the blob is in (below); until then a pass that
    // fails keeps them.
    for (std::int64_t i = 0; i < parts; ++i) joined.insert(joined.end(), pieces[i].begin(), pieces[i].end());
  }
  // On a mismatch all the parts go, as nothing tells which one is wrong; the attachment then has
  // to arrive again in full.
  if (sha256_hex(as_text(joined)) != sha) {
    auto c = store.lock_db();
    c.db.cached("DELETE FROM blob_parts WHERE session_id = ? AND sha = ?").bind_all(session_id, sha).run();
    return {};
  }
  auto inserted = insert_session_blob_checked(store, session_id, sha, name, mime, size, at, joined, false);
  if (!inserted) return std::unexpected(inserted.error());
  auto c = store.lock_db();
  c.db.cached("DELETE FROM blob_parts WHERE session_id = ? AND sha = ?").bind_all(session_id, sha).run();
  return {};
}

Status apply_notice(SyncState& state, const Json& record) {
  const Json* n = json_member(record, "notice");
  if (n == nullptr || !n->is_object()) return {};
  const Json* at = json_member(*n, "at");
  if (at == nullptr || !at->is_number()) return {};
  // An age of exactly 599999 ms still passes and 600000 does not. A time ahead of this clock gives
  // a negative age and passes too.
  if (state.now_ms() - number_or(*at, 0) > kNoticeLifeMs) return {};
  if (auto listener = state.notice_listener()) listener(Json(*n));
  return {};
}

Status hand_to_listeners(SyncState& state, const Json& record) {
  for (const auto& listener : state.record_listeners()) listener(Json(record));
  return {};
}

}  // namespace

// A strict order: equal stamps are not newer either way. The device breaks a tie, so that devices
// comparing the same two stamps pick the same winner: (5, "b") beats (5, "a"), and (5, "ab") beats
// (5, "a").
bool clock_is_newer(const ClockStamp& a, const ClockStamp& b) {
  if (a.lamport != b.lamport) return a.lamport > b.lamport;
  // Byte by byte over the common length, then the longer is greater.
  const std::size_t n = std::min(a.device.size(), b.device.size());
  int c = n == 0 ? 0 : std::memcmp(a.device.data(), b.device.data(), n);
  if (c != 0) return c > 0;
  return a.device.size() > b.device.size();
}

// Needs a numeric lamport and a text device, else none. "deleted" counts only as a boolean true,
// so a malformed one leaves the record live.
std::optional<RecordMeta> read_record_meta(const Json& meta) {
  if (!meta.is_object()) return std::nullopt;
  const Json* lamport = json_member(meta, "lamport");
  const Json* device = json_member(meta, "device");
  if (lamport == nullptr || !lamport->is_number() || device == nullptr || !device->is_string()) return std::nullopt;
  const Json* deleted = json_member(meta, "deleted");
  return RecordMeta{device->get<std::string>(), number_or(*lamport, 0),
                    deleted != nullptr && deleted->is_boolean() && deleted->get<bool>()};
}

// An entry is [lamport, device], and elements after these are ignored. For a malformed entry the
// result is none, and merge_session falls back to the record's stamp.
std::optional<ClockStamp> read_field_clock(const Json& clock, std::string_view field) {
  if (!clock.is_object()) return std::nullopt;
  const Json* entry = json_member(clock, field);
  if (entry == nullptr || !entry->is_array() || entry->size() < 2) return std::nullopt;
  if (!(*entry)[0].is_number() || !(*entry)[1].is_string()) return std::nullopt;
  return ClockStamp{number_or((*entry)[0], 0), (*entry)[1].get<std::string>()};
}

bool sync_json_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // The library finds 1 and 1.0 equal; here they differ, at any depth. Signed and unsigned
    // integers of the same value are equal, which is why numbers are handled before the types are
    // compared.
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sync_json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of one side in the other proves that the key sets match,
    // so one direction is enough.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      const Json* other = json_member(b, k);
      if (other == nullptr || !sync_json_equal(v, *other)) return false;
    }
    return true;
  }
  return a == b;
}

Status apply_sync_record(SyncState& state, const Json& record, std::string_view text) {
  if (!record.is_object()) return {};
  const Json* type = json_member(record, "type");
  if (type == nullptr || !type->is_string()) return {};
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "session") return apply_session(state, record);
  if (t == "machine") return apply_machine(state, record);
  if (t == "entries") return apply_entries(state, record, text);
  if (t == "attachment") return apply_attachment(state, record);
  if (t == "notice") return apply_notice(state, record);
  static const std::set<std::string> others{"secret", "secretuses", "secretkeys", "pagekeys", "pagedesign",
                                            "connection"};
  // Listeners return no status, so handing a record over always counts as applied.
  if (others.contains(t)) return hand_to_listeners(state, record);
  return {};
}

}  // namespace ax
