/*
 * Converts machine records between JSON text and Machine, and keeps them as rows of the `machines`
 * table. Reads that give a Machine pass through read_machine_column, so a row whose text is NULL
 * or does not parse counts as absent. Writes tick the Lamport clock and store the row in one
 * transaction under the store's lock, always with this device and dirty 1. An error is built
 * before that lock is let go, and notify_change runs only after the locked block has ended.
 */
#include "store/machine_rows.hpp"

#include "common/host_name.hpp"
#include "common/json_fields.hpp"
#include "common/time_text.hpp"
#include "store/checked_writes.hpp"
#include "store/store_locked.hpp"

namespace ax {

namespace {

Result<Machine> bad(std::string why) { return fail("bad_machine", std::move(why)); }

// Folds a NULL column and a text parse_machine_json refuses into the same "none"; the reason for
// the refusal is dropped here.
std::optional<Machine> read_machine_column(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto m = parse_machine_json(*text);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// The row as stored, on the store's connection (its lock held).
std::optional<MachineRow> read_machine_row(SqliteDb& db, std::string_view id) {
  Statement s = db.cached("SELECT data, deleted FROM machines WHERE id = ?");
  s.bind_text(1, id);
  if (s.step() != Statement::Step::row) return std::nullopt;
  auto deleted = s.column_i64(1);
  auto m = read_machine_column(s.column_text(0));
  // A NULL `deleted` makes the row unreadable rather than live, so a caller never has to guess its
  // state.
  if (!m || !deleted) return std::nullopt;
  return MachineRow{std::move(*m), *deleted != 0};
}

}  // namespace

// Two stages: the syntax is checked first and fails with the parser's own message, then the
// members are read. `{"name":"x"}` passes the first and fails the second with `no "id"`, while
// `{"id":5}` gives `"id" has the wrong type`.
Result<Machine> parse_machine_json(std::string_view text) {
  auto parsed = parse_strict(text, {.root = JsonRoot::object});
  if (!parsed) return bad(parsed.error().message);
  auto read = read_json_record<Machine>(*parsed);
  if (read) return std::move(*read);
  if (read.error().missing) return bad("no \"" + read.error().member + "\"");
  return bad("\"" + read.error().member + "\" has the wrong type");
}

Json machine_json(const Machine& m) { return write_json_record(m); }

void put_machine_row(SessionStore& store, const Machine& machine, bool deleted) {
  (void)put_machine_row_checked(store, machine, deleted);
}

Status put_machine_row_checked(SessionStore& store, const Machine& machine, bool deleted) {
  // Stays a success unless the block below puts an error in it, so the notice can go out before
  // either outcome is returned.
  Status written;
  {
    auto c = store.lock_db();
    // The clock's tick and the row in one commit (one flush), or neither.
    Transaction tx(c.db);
    // When the transaction did not begin, the clock and the row are left alone and control falls
    // through to the error below.
    bool put = tx.active();
    if (put) {
      std::int64_t lamport = store_locked::tick_lamport_clock(c.db, 0);
      // OR REPLACE swaps the whole row: a missing one is created, and nothing of an existing
      // record is merged in, so `machine` must be complete.
      put = c.db.cached("INSERT OR REPLACE INTO machines (id, data, lamport, device, deleted, dirty) VALUES (?, ?, ?, ?, ?, 1)")
                .bind_all(machine.id, dump_compact(machine_json(machine)), lamport, store.device(), deleted)
                .run();
      // A failed insert skips the commit, and the clock's tick is then undone with the
      // transaction.
      put = put && tx.commit();
    }
    // Taken while the lock is still held: the reason is that of this thread's newest failed
    // statement, and a later failure would replace it.
    if (!put) written = std::unexpected(store_write_error());
  }
  store.notify_change("machine", machine.id);
  return written;
}

Result<Machine> change_machine_row(SessionStore& store, std::string_view id,
                                   const std::function<Status(Machine&)>& change) {
  Machine changed;
  {
    auto c = store.lock_db();
    // The read, the change and the write commit together: a writer of the
    // file in another process (another device's record the sync brings)
    // lands before the read or after the write, never between them.
    Transaction tx(c.db);
    if (!tx.active()) return std::unexpected(store_write_error());
    auto row = read_machine_row(c.db, id);
    if (!row || row->deleted) return fail("not_found", "No such machine.");
    // Moved to a variable outside the block, because it is returned after the lock and the
    // transaction are gone.
    changed = std::move(row->machine);
    // A refusal leaves before the clock is ticked and without a commit, so the row and its lamport
    // stay as they were.
    if (Status done = change(changed); !done) return std::unexpected(done.error());
    const std::int64_t lamport = store_locked::tick_lamport_clock(c.db, 0);
    if (!c.db.cached("UPDATE machines SET data = ?, lamport = ?, device = ?, dirty = 1 WHERE id = ?")
             .bind_all(dump_compact(machine_json(changed)), lamport, store.device(), id)
             .run() ||
        !tx.commit())
      return std::unexpected(store_write_error());
  }
  store.notify_change("machine", id);
  return changed;
}

// Works in two passes, first collecting the new texts and then updating the rows, so the SELECT is
// finished before the table it walks is changed. Ids are announced only once all updates are
// committed.
Result<std::size_t> stamp_machine_host_ids(SessionStore& store, std::string_view device_id, std::string_view host_id) {
  std::vector<std::string> stamped;
  {
    auto c = store.lock_db();
    Transaction tx(c.db);
    if (!tx.active()) return std::unexpected(store_write_error());
    std::vector<std::pair<std::string, std::string>> rows;  // id, the record with its new host id
    {
      Statement s = c.db.cached("SELECT data FROM machines WHERE deleted = 0");
      Statement::Step step;
      while ((step = s.step()) == Statement::Step::row) {
        auto text = s.column_text(0);
        auto m = read_machine_column(text);
        // Rows that already carry `host_id` are passed over, so a second call with the same
        // arguments writes nothing and returns 0. A record without a host id compares unequal and
        // is taken.
        if (!m || m->device_id != device_id || m->kind == "local" || m->host_id == host_id) continue;
        // The stored JSON is edited instead of writing the Machine back, because reading into a
        // Machine can lose values: a port of 70000 reads as none, and machine_json would then
        // leave it out.
        auto record = parse_lenient(*text);
        if (!record || !record->is_object()) continue;
        (*record)["hostId"] = std::string(host_id);
        rows.emplace_back(m->id, dump_compact(*record));
      }
      // The loop ends both at the last row and on an error. Without this check a cut-off list
      // would be committed as if it were whole.
      if (step == Statement::Step::error) return std::unexpected(store_write_error());
    }
    for (const auto& [id, data] : rows) {
      // Each row gets its own tick, so no two rows stamped here share a clock value.
      const std::int64_t lamport = store_locked::tick_lamport_clock(c.db, 0);
      if (!c.db.cached("UPDATE machines SET data = ?, lamport = ?, device = ?, dirty = 1 WHERE id = ?")
               .bind_all(data, lamport, store.device(), id)
               .run())
        return std::unexpected(store_write_error());
      stamped.push_back(id);
    }
    if (!tx.commit()) return std::unexpected(store_write_error());
  }
  // Reached only after the commit; the failure returns above announce nothing.
  for (const std::string& id : stamped) store.notify_change("machine", id);
  return stamped.size();
}

std::optional<MachineRow> get_machine_row(SessionStore& store, std::string_view id) {
  auto c = store.lock_db();
  return read_machine_row(c.db, id);
}

std::optional<Machine> get_machine(SessionStore& store, std::string_view id) {
  auto row = get_machine_row(store, id);
  if (!row || row->deleted) return std::nullopt;
  return std::move(row->machine);
}

std::vector<Machine> list_machines(SessionStore& store) {
  std::vector<Machine> out;
  auto c = store.lock_db();
  Statement s = c.db.cached("SELECT data FROM machines WHERE deleted = 0");
  while (s.step() == Statement::Step::row) {
    if (auto m = read_machine_column(s.column_text(0))) out.push_back(std::move(*m));
  }
  return out;
}

// Takes deleted rows too, since put_machine_row marks a removal dirty like any other write.
std::vector<DirtyMachineRow> list_dirty_machine_rows(SessionStore& store) {
  std::vector<DirtyMachineRow> out;
  auto c = store.lock_db();
  Statement s = c.db.cached("SELECT data, lamport, device, deleted FROM machines WHERE dirty = 1");
  while (s.step() == Statement::Step::row) {
    auto text = s.column_text(0);
    auto lamport = s.column_i64(1);
    auto device = s.column_text(2);
    auto deleted = s.column_i64(3);
    if (!text || !lamport || !device || !deleted) continue;
    // A text that does not parse still yields a row, with null data; only a NULL column leaves one
    // out.
    out.push_back(DirtyMachineRow{parse_lenient(*text).value_or(Json(nullptr)), *lamport, std::move(*device),
                                  *deleted == 1});
  }
  return out;
}

// The id comes from the device, so repeated calls meet the same row: device "ab12" gives
// "dev-ab12". Name and host id alone decide whether a write is needed.
Machine ensure_local_machine(SessionStore& store, const std::optional<std::string>& host_id,
                             std::string_view name) {
  Machine fresh;
  fresh.id = "dev-" + store.device();
  fresh.name = std::string(name);
  fresh.kind = "local";
  fresh.device_id = store.device();
  fresh.host_id = host_id;
  auto stored = get_machine_row(store, fresh.id);
  if (stored && stored->machine.name == fresh.name && stored->machine.host_id == fresh.host_id) {
    return std::move(stored->machine);
  }
  // The current time is used only when no readable row exists; a rename keeps the first creation
  // time.
  fresh.created_at = stored ? stored->machine.created_at : now_ms();
  put_machine_row(store, fresh, false);
  return fresh;
}

Machine ensure_local_machine(SessionStore& store, const std::optional<std::string>& host_id) {
  return ensure_local_machine(store, host_id, computer_name());
}

}  // namespace ax
