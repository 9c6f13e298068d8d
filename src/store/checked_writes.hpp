// The sessions store's writes as a person's change makes them, telling
// their caller when they did not take: "not_saved" with SQLite's reason
// ("database or disk is full"), nothing of the write kept. The plain forms
// in session_rows.hpp, session_entries.hpp and machine_rows.hpp drop that
// error (the store's background writes); the routes that answer a person
// use these.
//
// Every call blocks (see session_store.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "store/machine_rows.hpp"
#include "store/session_record.hpp"
#include "store/session_store.hpp"

namespace ax {

// SQLite's reason for the newest statement that failed on this thread (a
// store's operations run whole on one thread, under its lock); empty
// before any did. Any store of the host: the pages store's too.
const std::string& last_sqlite_failure();
// "not_saved" with last_sqlite_failure; right after the write that failed.
Error store_write_error();

// put_store_kv.
Status put_store_kv_checked(SessionStore& store, std::string_view key, std::string_view value);
// create_session_record.
Result<Session> create_session_record_checked(SessionStore& store, const Json& fields);
// A blob a new session starts with (insert_session_blob's values).
struct NewSessionBlob {
  std::string sha;
  std::string name;
  std::string type;
  std::int64_t size = 0;
  std::int64_t at = 0;
  std::vector<std::uint8_t> data;
};
// What a new session starts with beside its record: entries (by
// append_session_entry's rule), blobs and kv pairs, all dirty.
struct NewSessionContents {
  std::vector<Json> entries;
  std::vector<NewSessionBlob> blobs;
  std::vector<std::pair<std::string, std::string>> kv;
};
// create_session_record with its contents, in one transaction: the
// record and all it starts with are stored, or nothing is.
Result<Session> create_session_with_checked(SessionStore& store, const Json& fields, const NewSessionContents& contents);
// patch_session_record(_if): "not_found" for a missing or deleted session
// or when `only_if` does not hold.
Result<Json> patch_session_record_checked(
    SessionStore& store, std::string_view id, const Json& patch,
    const std::function<bool(const Json& stored)>& only_if = [](const Json&) { return true; });
// delete_session: false when there was no live session to delete (or
// its record is one the screens are not shown, left as it is).
Result<bool> delete_session_checked(SessionStore& store, std::string_view id);
// append_session_entry: the events stored are moved out of `events` once
// the transaction is committed; on a failure none is stored and `events`
// is left as it was.
Result<std::vector<Json>> append_session_entries_checked(SessionStore& store, std::string_view session_id,
                                                         std::vector<Json>& events, bool dirty,
                                                         std::span<const std::string_view> texts = {});
// put_machine_row.
Status put_machine_row_checked(SessionStore& store, const Machine& machine, bool deleted);

// The writes of records other computers sent (sync_apply.hpp), which the
// pull takes again when they did not take. Each announces only what it
// wrote.
// put_session_row.
Status put_session_row_checked(SessionStore& store, std::string_view id, const Json& data, std::int64_t lamport,
                               std::string_view device, bool deleted, bool dirty);
// apply_synced_session_deletion.
Result<bool> apply_synced_session_deletion_checked(SessionStore& store, std::string_view id, std::int64_t lamport,
                                                   std::string_view device);
// insert_session_blob: true when a row went in.
Result<bool> insert_session_blob_checked(SessionStore& store, std::string_view session_id, std::string_view sha,
                                         std::string_view name, std::string_view type, std::int64_t size,
                                         std::int64_t at, std::span<const std::uint8_t> data, bool dirty);

}  // namespace ax
