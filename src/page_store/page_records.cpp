/*
 * Maps the records of the pages store to SQLite rows and back. Work on the database happens under
 * the store's lock, and notices to a page's watchers go out after it is let go. Version and draft
 * texts don't sit in their rows: they go into a blobs table under their SHA-256, the row holds the
 * two hashes, and a clean-up deletes texts that no row names. Readers walk the columns by
 * position, so column lists, readers and bind calls have to keep the same order.
 */
#include "page_store/page_records.hpp"

#include <set>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"

namespace ax {

namespace {

// Reads the columns of one row in order; a required column that does not
// hold its type marks the row unreadable.
class RowReader {
 public:
  explicit RowReader(Statement& s) : s_(s) {}
  bool ok() const { return ok_; }

  // Each call moves one column on, whatever it finds, so the order of calls is the order of the
  // SELECT list. A bad value gives an empty text and clears ok_; the row's reader checks ok() once
  // at the end.
  std::string text() {
    auto v = s_.column_text(col_++);
    if (!v) ok_ = false;
    return v.value_or("");
  }
  std::optional<std::string> opt_text() {
    // NULL is a fine answer here and leaves ok_ alone; only a value that is there but can't be
    // read as text clears it.
    const int c = col_++;
    if (s_.column_is_null(c)) return std::nullopt;
    auto v = s_.column_text(c);
    if (!v) ok_ = false;
    return v;
  }
  std::string text_or_empty() { return opt_text().value_or(""); }
  std::int64_t i64() {
    auto v = s_.column_i64(col_++);
    if (!v) ok_ = false;
    return v.value_or(0);
  }
  std::optional<std::int64_t> opt_i64() {
    const int c = col_++;
    if (s_.column_is_null(c)) return std::nullopt;
    auto v = s_.column_i64(c);
    if (!v) ok_ = false;
    return v;
  }
  bool flag() { return i64() != 0; }
  // NULL, or text that is not JSON, reads as null.
  Json json() {
    // ok_ stays as it is, so broken JSON costs one field and not the whole row.
    const int c = col_++;
    auto v = s_.column_text(c);
    if (!v) return nullptr;
    return parse_lenient(*v).value_or(Json(nullptr));
  }

 private:
  Statement& s_;
  int col_ = 0;
  bool ok_ = true;
};

// author and anchor: always the JSON text ("null" for null).
std::string json_always(const Json& v) { return dump_compact(v); }
// ds, conflict, shared, presence: the JSON text, or SQL NULL for null.
std::optional<std::string> json_or_null(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return dump_compact(v);
}
std::optional<std::string> space_column(const std::optional<PageSpace>& space) {
  if (!space) return std::nullopt;
  return dump_compact(write_json_record(*space));
}

// Call it while the lock is still held: the text is the connection's latest error, which another
// thread's statement could replace.
Error write_error(PageStore::Locked& c) {
  return Error{"store_write", "the pages store could not save the change: " + c.db.error_text()};
}

// Stores one text under its sha inside the caller's lock (and transaction).
std::optional<std::string> store_blob(PageStore::Locked& c, std::string_view bytes) {
  std::string sha = sha256_hex(bytes);
  // Equal texts have equal hashes and share one row, so a repeat insert is ignored; the sha comes
  // back either way.
  Statement s = c.db.prepare("INSERT OR IGNORE INTO blobs (sha, data) VALUES (?, ?)");
  s.bind_text(1, sha).bind_blob(2, as_bytes(bytes));
  if (!s.run()) return std::nullopt;
  return sha;
}

// Both texts of a version or draft, their shas put in `source` and `html`.
bool store_texts(PageStore::Locked& c, PageTexts texts, std::string& source, std::string& html) {
  auto source_sha = store_blob(c, texts.source);
  auto html_sha = store_blob(c, texts.html);
  // One text may be stored already when the other fails; the callers return without a commit, and
  // their transaction takes it back.
  if (!source_sha || !html_sha) return false;
  source = std::move(*source_sha);
  html = std::move(*html_sha);
  return true;
}

// Removes every blob no version or draft names, inside the caller's lock:
// a text and the row that names it go in under one hold of the lock, so
// the clean-up never sees one without the other.
void delete_unreferenced_blobs(PageStore::Locked& c) {
  // A text shared by several rows stays until the last of them is gone. SQL's NOT IN matches
  // nothing once its list holds a NULL, so the source and html columns must be filled for the
  // clean-up to work.
  c.db.prepare(
          "DELETE FROM blobs WHERE sha NOT IN (SELECT source FROM versions UNION SELECT html FROM versions UNION "
          "SELECT source FROM drafts UNION SELECT html FROM drafts)")
      .run();
}

// No row and a row the reader refuses both come back as none. The lock is held until the record is
// copied out of the row.
template <class Record, class Reader>
std::optional<Record> first_row(PageStore& store, std::string_view sql, Reader read, const auto&... args) {
  auto c = store.lock_db();
  Statement s = c.db.prepare(sql);
  s.bind_all(args...);
  if (s.step() != Statement::Step::row) return std::nullopt;
  return read(s);
}

// An unreadable row is left out and the others still come back, so a list can be shorter than the
// table.
template <class Record, class Reader>
std::vector<Record> all_rows(PageStore& store, std::string_view sql, Reader read, const auto&... args) {
  std::vector<Record> out;
  auto c = store.lock_db();
  Statement s = c.db.prepare(sql);
  s.bind_all(args...);
  while (s.step() == Statement::Step::row) {
    if (auto r = read(s)) out.push_back(std::move(*r));
  }
  return out;
}

std::string select_from(std::string_view columns, std::string_view tail) {
  return fmt::format("SELECT {}{}", columns, tail);
}

std::string insert_into(std::string_view verb, std::string_view table, std::string_view columns, int count) {
  std::string params;
  // A count of 3 gives "?1, ?2, ?3". The count has to match the column list and the values bound
  // by the caller.
  for (int i = 1; i <= count; ++i) params += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
  return fmt::format("{} INTO {} ({}) VALUES ({})", verb, table, columns, params);
}

}  // namespace

// Reads follow kPageColumns one by one, and put_page binds in that order too. A new column has to
// go into the same place in all three, and the count in put_page has to rise with it.
std::optional<Page> read_page_row(Statement& s) {
  RowReader r(s);
  Page p;
  p.id = r.text();
  p.owner = r.text();
  p.owner_name = r.opt_text();
  p.owner_email = r.opt_text();
  p.space = read_space_ref(r.json());
  p.slug = r.text();
  p.title = r.text();
  p.role = r.text();
  p.session_id = r.opt_text();
  p.session_title = r.opt_text();
  p.created_at = r.i64();
  p.updated_at = r.i64();
  p.latest = r.i64();
  p.access = r.text();
  p.shared = r.json();
  p.gen = r.i64();
  p.at_relay = r.flag();
  p.head_rev = r.i64();
  p.head_dirty = r.flag();
  p.deleted = r.flag();
  p.shared_at = r.opt_i64();
  p.shared_by = r.opt_text();
  p.seen = r.flag();
  p.presence = r.json();
  p.holder = r.text_or_empty();
  if (!r.ok()) return std::nullopt;
  return p;
}

// The same rule of order ties this to kVersionColumns and insert_page_version. `source` and `html`
// are hashes here, to be looked up with get_page_blob; restored_from and base may be NULL.
std::optional<PageVersion> read_page_version_row(Statement& s) {
  RowReader r(s);
  PageVersion v;
  v.page = r.text();
  v.n = r.i64();
  v.at = r.i64();
  v.author = r.json();
  v.note = r.text();
  v.size = r.i64();
  v.restored_from = r.opt_i64();
  v.format = r.text();
  v.source = r.text();
  v.html = r.text();
  v.base = r.opt_i64();
  v.title = r.text();
  v.uploaded = r.flag();
  v.by = r.text();
  v.ds = r.json();
  if (!r.ok()) return std::nullopt;
  return v;
}

// Follows kDraftColumns, as put_page_draft's bind does. `base` is required for a draft, where a
// version may go without one.
std::optional<PageDraft> read_page_draft_row(Statement& s) {
  RowReader r(s);
  PageDraft d;
  d.id = r.text();
  d.page = r.text();
  d.base = r.i64();
  d.at = r.i64();
  d.format = r.text();
  d.source = r.text();
  d.html = r.text();
  d.title = r.text();
  d.note = r.text();
  d.author = r.json();
  d.session_id = r.opt_text();
  d.restored_from = r.opt_i64();
  d.state = r.text();
  d.conflict = r.json();
  d.req = r.opt_text();
  d.ds = r.json();
  if (!r.ok()) return std::nullopt;
  return d;
}

std::optional<PageComment> read_page_comment_row(Statement& s) {
  RowReader r(s);
  PageComment c;
  c.id = r.text();
  c.page = r.text();
  c.n = r.i64();
  c.at = r.i64();
  c.body = r.text();
  c.anchor = r.json();
  c.author = r.json();
  c.state = r.text();
  c.sent_at = r.opt_i64();
  c.session = r.opt_text();
  if (!r.ok()) return std::nullopt;
  return c;
}

std::string space_name_for_people(const std::optional<std::string>& name, std::string_view space_id) {
  if (name) return *name;
  return space_id == "personal" ? "Personal" : "this team";
}

// --- pages ---------------------------------------------------------------

std::optional<Page> get_page(PageStore& store, std::string_view id) {
  return first_row<Page>(store, select_from(kPageColumns, " FROM pages WHERE id = ?"), read_page_row, id);
}

// A deleted page can keep its row with the flag set, so get_page still finds it while this answers
// none.
std::optional<Page> get_live_page(PageStore& store, std::string_view id) {
  auto page = get_page(store, id);
  if (page && page->deleted) return std::nullopt;
  return page;
}

std::vector<Page> list_pages(PageStore& store) {
  return all_rows<Page>(store, select_from(kPageColumns, " FROM pages WHERE deleted = 0 ORDER BY updated_at DESC"),
                        read_page_row);
}

// A page belongs to the session by a row in links or by its own session_id. Walking list_pages,
// and not the links, gives each page once and keeps the latest change first; deleted pages drop
// out there.
std::vector<Page> list_session_pages(PageStore& store, std::string_view session_id) {
  std::set<std::string> linked;
  for (const auto& link : list_page_links(store)) {
    if (link.session == session_id) linked.insert(link.page);
  }
  std::vector<Page> out;
  for (auto& page : list_pages(store)) {
    if (linked.contains(page.id) || page.session_id == session_id) out.push_back(std::move(page));
  }
  return out;
}

// Writes the whole row, so a caller changing one field has to read the page first and hand back
// the rest.
Status put_page(PageStore& store, const Page& p) {
  Status outcome;
  {
    auto c = store.lock_db();
    Statement s = c.db.prepare(insert_into("INSERT OR REPLACE", "pages", kPageColumns, 25));
    s.bind_all(p.id, p.owner, p.owner_name, p.owner_email, space_column(p.space), p.slug, p.title, p.role,
               p.session_id, p.session_title, p.created_at, p.updated_at, p.latest, p.access, json_or_null(p.shared),
               p.gen, p.at_relay, p.head_rev, p.head_dirty, p.deleted, p.shared_at, p.shared_by, p.seen,
               json_or_null(p.presence), p.holder);
    if (!s.run()) outcome = std::unexpected(write_error(c));
  }
  // Sent after the block above has let the lock go, so that a watcher can read the store.
  store.notify_page_changed(p.id);
  return outcome;
}

std::vector<Page> list_all_pages(PageStore& store) {
  return all_rows<Page>(store, select_from(kPageColumns, " FROM pages"), read_page_row);
}

void delete_page_row(PageStore& store, std::string_view id) {
  {
    auto c = store.lock_db();
    // One transaction, so a crash part way leaves the page whole; inside it
    // each statement stands alone: one that fails does not stop the next.
    Transaction tx(c.db);
    for (std::string_view sql :
         {"DELETE FROM versions WHERE page = ?", "DELETE FROM drafts WHERE page = ?", "DELETE FROM links WHERE page = ?",
          "DELETE FROM keys WHERE page = ?", "DELETE FROM comments WHERE page = ?", "DELETE FROM pages WHERE id = ?"}) {
      Statement s = c.db.prepare(sql);
      s.bind_all(id);
      s.run();
    }
    if (tx.active()) tx.commit();
    // Has to follow the deletes: only then are the page's texts without a row to name them. Texts
    // another page also uses stay.
    delete_unreferenced_blobs(c);
  }
  store.notify_page_changed(id);
}

// --- versions ------------------------------------------------------------

Result<bool> insert_page_version(PageStore& store, PageVersion v, PageTexts texts) {
  {
    // True means a new row, false that the version was there already, and an error that the
    // transaction was not committed.
    auto c = store.lock_db();
    // The texts, the row and the raise of latest go in together: a crash
    // between them would leave a version the page's latest does not count,
    // and a clean-up between a text and its row would take the text.
    Transaction tx(c.db);
    if (!tx.active() || !store_texts(c, texts, v.source, v.html)) return std::unexpected(write_error(c));
    Statement s = c.db.prepare(insert_into("INSERT OR IGNORE", "versions", kVersionColumns, 15));
    s.bind_all(v.page, v.n, v.at, json_always(v.author), v.note, v.size, v.restored_from, v.format, v.source, v.html,
               v.base, v.title, v.uploaded, v.by, json_or_null(v.ds));
    if (!s.run()) return std::unexpected(write_error(c));
    // changes() speaks of the latest statement, so it has to be asked before the UPDATE below
    // runs.
    if (c.db.changes() == 0) return false;  // the transaction rolls back: no stray texts
    // MAX keeps both values from going back when an older version arrives late: with latest 7,
    // version 5 leaves 7 and version 8 makes it 8. The parameters are numbered because the id
    // comes last in the SQL but first in the bind.
    Statement raise =
        c.db.prepare("UPDATE pages SET latest = MAX(latest, ?2), updated_at = MAX(updated_at, ?3) WHERE id = ?1");
    raise.bind_all(v.page, v.n, v.at);
    if (!raise.run() || !tx.commit()) return std::unexpected(write_error(c));
  }
  store.notify_page_changed(v.page);
  return true;
}

std::optional<PageVersion> get_page_version(PageStore& store, std::string_view page, std::int64_t n) {
  return first_row<PageVersion>(store, select_from(kVersionColumns, " FROM versions WHERE page = ? AND n = ?"),
                                read_page_version_row, page, n);
}

std::vector<PageVersion> list_page_versions(PageStore& store, std::string_view page) {
  return all_rows<PageVersion>(store, select_from(kVersionColumns, " FROM versions WHERE page = ? ORDER BY n DESC"),
                               read_page_version_row, page);
}

// Silent if there is no such version, and the page's watchers are not told.
void mark_page_version_uploaded(PageStore& store, std::string_view page, std::int64_t n) {
  auto c = store.lock_db();
  Statement s = c.db.prepare("UPDATE versions SET uploaded = 1 WHERE page = ? AND n = ?");
  s.bind_all(page, n);
  s.run();
}

// --- drafts --------------------------------------------------------------

Status put_page_draft(PageStore& store, PageDraft d, PageTexts texts) {
  {
    auto c = store.lock_db();
    Transaction tx(c.db);
    if (!tx.active() || !store_texts(c, texts, d.source, d.html)) return std::unexpected(write_error(c));
    // Replacing a draft drops its old hashes, but their texts stay in blobs until a later
    // clean-up, as none runs here.
    Statement s = c.db.prepare(insert_into("INSERT OR REPLACE", "drafts", kDraftColumns, 16));
    s.bind_all(d.id, d.page, d.base, d.at, d.format, d.source, d.html, d.title, d.note, json_always(d.author),
               d.session_id, d.restored_from, d.state, json_or_null(d.conflict), d.req, json_or_null(d.ds));
    if (!s.run() || !tx.commit()) return std::unexpected(write_error(c));
  }
  store.notify_page_changed(d.page);
  return {};
}

std::optional<PageDraft> get_page_draft(PageStore& store, std::string_view id) {
  return first_row<PageDraft>(store, select_from(kDraftColumns, " FROM drafts WHERE id = ?"), read_page_draft_row, id);
}

std::vector<PageDraft> list_page_drafts(PageStore& store, std::string_view page) {
  return all_rows<PageDraft>(store, select_from(kDraftColumns, " FROM drafts WHERE page = ? ORDER BY at"),
                             read_page_draft_row, page);
}

void delete_page_draft(PageStore& store, std::string_view id) {
  // Read before the delete, because the page to tell about is known only from the row; and before
  // the lock, which get_page_draft takes for itself.
  const auto draft = get_page_draft(store, id);
  {
    auto c = store.lock_db();
    Statement s = c.db.prepare("DELETE FROM drafts WHERE id = ?");
    s.bind_all(id);
    s.run();
    delete_unreferenced_blobs(c);
  }
  if (draft) store.notify_page_changed(draft->page);
}

std::vector<PageDraft> list_pending_page_drafts(PageStore& store) {
  return all_rows<PageDraft>(store, select_from(kDraftColumns, " FROM drafts WHERE state = 'pending' ORDER BY at"),
                             read_page_draft_row);
}

// Clears only the session's drafts in `conflict` or `merging`; pending ones stay. With nothing
// removed there is neither clean-up nor notice.
bool delete_session_open_page_drafts(PageStore& store, std::string_view page, std::string_view session) {
  bool removed = false;
  {
    auto c = store.lock_db();
    Statement s =
        c.db.prepare("DELETE FROM drafts WHERE page = ? AND session_id = ? AND state IN ('conflict', 'merging')");
    s.bind_all(page, session);
    removed = s.run() && c.db.changes() > 0;
    if (removed) delete_unreferenced_blobs(c);
  }
  if (removed) store.notify_page_changed(page);
  return removed;
}

// --- blobs ---------------------------------------------------------------

std::string page_blob_sha(std::string_view bytes) { return sha256_hex(bytes); }

std::optional<std::string> get_page_blob(PageStore& store, std::string_view sha) {
  auto c = store.lock_db();
  Statement s = c.db.prepare("SELECT data FROM blobs WHERE sha = ?");
  s.bind_all(sha);
  if (s.step() != Statement::Step::row) return std::nullopt;
  // store_blob writes blobs, but a text value is taken as well. Both are decoded leniently, so the
  // result may differ from the hashed bytes if those were not valid UTF-8.
  if (auto blob = s.column_blob(0)) return decode_utf8_lossy(as_text(*blob));
  if (auto text = s.column_text(0)) return decode_utf8_lossy(*text);
  return std::nullopt;
}

void delete_unreferenced_page_blobs(PageStore& store) {
  auto c = store.lock_db();
  delete_unreferenced_blobs(c);
}

// --- links ---------------------------------------------------------------

Status upsert_page_link(PageStore& store, std::string_view page, std::string_view session,
                        std::optional<std::int64_t> base) {
  Status outcome;
  {
    auto c = store.lock_db();
    // A second call for the same pair refreshes `at`, and changes `base` only when one is given: 4
    // stays 4 on a null and becomes 6 on a 6.
    Statement s = c.db.prepare(
        "INSERT INTO links (page, session, at, base) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (page, session) DO UPDATE "
        "SET at = ?3, base = COALESCE(?4, base)");
    s.bind_all(page, session, now_ms(), base);
    if (!s.run()) outcome = std::unexpected(write_error(c));
  }
  store.notify_page_changed(page);
  return outcome;
}

void set_page_link_editing_at(PageStore& store, std::string_view page, std::string_view session, bool editing) {
  auto c = store.lock_db();
  Statement s = c.db.prepare("UPDATE links SET editing_at = ? WHERE page = ? AND session = ?");
  // Editing is kept as the time of this call, and not editing as NULL. Without a link row nothing
  // is written.
  s.bind_all(editing ? std::optional<std::int64_t>(now_ms()) : std::nullopt, page, session);
  s.run();
}

std::vector<PageLink> list_page_links(PageStore& store) {
  return all_rows<PageLink>(store, "SELECT page, session, at, base, editing_at FROM links",
                            [](Statement& s) -> std::optional<PageLink> {
                              RowReader r(s);
                              PageLink l;
                              l.page = r.text();
                              l.session = r.text();
                              l.at = r.i64();
                              l.base = r.opt_i64();
                              l.editing_at = r.opt_i64();
                              if (!r.ok()) return std::nullopt;
                              return l;
                            });
}

// --- keys and requests ---------------------------------------------------

bool insert_page_key(PageStore& store, std::string_view page, std::int64_t gen, std::span<const std::uint8_t> key,
                     bool synced) {
  // A clash leaves the key that is there and is never an overwrite; false covers that as well as a
  // failed write.
  auto c = store.lock_db();
  Statement s = c.db.prepare("INSERT OR IGNORE INTO keys (page, gen, key, synced) VALUES (?, ?, ?, ?)");
  s.bind_all(page, gen, key, synced);
  return s.run() && c.db.changes() > 0;
}

std::vector<std::uint8_t> page_key_for_gen(PageStore& store, std::string_view page, std::int64_t gen) {
  // Gives the stored key or makes one. The lock is held from the first read to the last, so two
  // threads can't each make a key for the same gen.
  auto c = store.lock_db();
  auto read = [&]() -> std::optional<std::vector<std::uint8_t>> {
    Statement s = c.db.prepare("SELECT key FROM keys WHERE page = ? AND gen = ?");
    s.bind_all(page, gen);
    if (s.step() != Statement::Step::row) return std::nullopt;
    return s.column_blob(0);
  };
  if (auto key = read()) return *key;
  const Bytes fresh = make_random_bytes(32);
  // Stored as unsynced, so the page shows up in list_pages_with_unsynced_keys.
  Statement add = c.db.prepare("INSERT OR IGNORE INTO keys (page, gen, key, synced) VALUES (?, ?, ?, 0)");
  add.bind_all(page, gen, std::span<const std::uint8_t>(fresh));
  add.run();
  // Reads back what the table holds instead of returning `fresh`, so a key that was not saved is
  // not handed out. Empty means no key could be read, which the caller has to check.
  return read().value_or(std::vector<std::uint8_t>());
}

std::vector<std::string> list_pages_with_unsynced_keys(PageStore& store) {
  return all_rows<std::string>(store, "SELECT DISTINCT page FROM keys WHERE synced = 0",
                               [](Statement& s) { return s.column_text(0); });
}

std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> list_page_keys(PageStore& store,
                                                                               std::string_view page) {
  using Row = std::pair<std::int64_t, std::vector<std::uint8_t>>;
  return all_rows<Row>(store, "SELECT gen, key FROM keys WHERE page = ? ORDER BY gen",
                       [](Statement& s) -> std::optional<Row> {
                         auto gen = s.column_i64(0);
                         auto key = s.column_blob(1);
                         if (!gen || !key) return std::nullopt;
                         return Row{*gen, std::move(*key)};
                       },
                       page);
}

void mark_page_keys_synced(PageStore& store, std::string_view page, std::span<const std::int64_t> gens) {
  auto c = store.lock_db();
  // Only the listed gens are marked, so one added since the caller read its list stays unsynced.
  // Each update stands alone.
  for (std::int64_t gen : gens) {
    Statement s = c.db.prepare("UPDATE keys SET synced = 1 WHERE page = ? AND gen = ?");
    s.bind_all(page, gen);
    s.run();
  }
}

void remember_page_request(PageStore& store, std::string_view req) {
  const std::int64_t now = now_ms();
  auto c = store.lock_db();
  // The first time seen is kept, as a repeat is ignored, so repeats don't lengthen the stay. Each
  // call also sweeps out what is older than kPageRequestKeepMs.
  Statement add = c.db.prepare("INSERT OR IGNORE INTO reqs (req, at) VALUES (?, ?)");
  add.bind_all(req, now);
  add.run();
  Statement expire = c.db.prepare("DELETE FROM reqs WHERE at < ?");
  expire.bind_all(now - kPageRequestKeepMs);
  expire.run();
}

// Looks at presence only, not at age: an entry past its time still counts until the next
// remember_page_request sweeps it.
bool is_page_request_seen(PageStore& store, std::string_view req) {
  auto c = store.lock_db();
  Statement s = c.db.prepare("SELECT 1 FROM reqs WHERE req = ?");
  s.bind_all(req);
  return s.step() == Statement::Step::row;
}

// --- kv ------------------------------------------------------------------

std::optional<std::string> get_page_kv(PageStore& store, std::string_view key) {
  auto c = store.lock_db();
  Statement s = c.db.prepare("SELECT v FROM kv WHERE k = ?");
  s.bind_all(key);
  if (s.step() != Statement::Step::row) return std::nullopt;
  return s.column_text(0);
}

Status put_page_kv(PageStore& store, std::string_view key, std::string_view value) {
  auto c = store.lock_db();
  Statement s = c.db.prepare("INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)");
  s.bind_all(key, value);
  if (!s.run()) return std::unexpected(write_error(c));
  return {};
}

void delete_page_kv(PageStore& store, std::string_view key) {
  auto c = store.lock_db();
  Statement s = c.db.prepare("DELETE FROM kv WHERE k = ?");
  s.bind_all(key);
  if (!s.run()) (void)write_error(c);
}

std::vector<std::pair<std::string, std::string>> list_page_kv_by_prefix(PageStore& store, std::string_view prefix) {
  using Pair = std::pair<std::string, std::string>;
  // Comparing the front of the key, and not using LIKE, keeps % and _ as plain characters: "a_"
  // finds "a_1" but not "ab1". An empty prefix lists everything.
  return all_rows<Pair>(store, "SELECT k, v FROM kv WHERE substr(k, 1, length(?1)) = ?1 ORDER BY k",
                        [](Statement& s) -> std::optional<Pair> {
                          auto k = s.column_text(0);
                          auto v = s.column_text(1);
                          if (!k || !v) return std::nullopt;
                          return Pair{std::move(*k), std::move(*v)};
                        },
                        prefix);
}

// --- comments ------------------------------------------------------------

namespace {

// Runs one change whose statement ends "RETURNING page" and tells the
// page's watchers once the lock is let go; false when no row matched. The
// statement is stepped to its end, where the change commits: a commit the
// disk refuses is the store's error, not a change made.
template <typename... Args>
Result<bool> change_one_page_row(PageStore& store, const char* sql, const Args&... args) {
  std::optional<std::string> page;
  {
    auto c = store.lock_db();
    Statement s = c.db.prepare(sql);
    s.bind_all(args...);
    Statement::Step step = s.step();
    if (step == Statement::Step::row) {
      page = s.column_text(0);
      // Steps on past the first row, whose page is already taken; the first step that isn't a row
      // tells the end from an error.
      while ((step = s.step()) == Statement::Step::row) {
      }
    }
    if (step == Statement::Step::error) return std::unexpected(write_error(c));
  }
  if (page) store.notify_page_changed(*page);
  return page.has_value();
}

}  // namespace

Status put_page_comment(PageStore& store, const PageComment& m) {
  Status outcome;
  {
    auto c = store.lock_db();
    Statement s = c.db.prepare(insert_into("INSERT OR REPLACE", "comments", kCommentColumns, 10));
    // anchor and author go in as the text "null" when they are null, while an absent sent_at or
    // session becomes SQL NULL.
    s.bind_all(m.id, m.page, m.n, m.at, m.body, json_always(m.anchor), json_always(m.author), m.state, m.sent_at,
               m.session);
    if (!s.run()) outcome = std::unexpected(write_error(c));
  }
  store.notify_page_changed(m.page);
  return outcome;
}

std::optional<PageComment> get_page_comment(PageStore& store, std::string_view id) {
  return first_row<PageComment>(store, select_from(kCommentColumns, " FROM comments WHERE id = ?"),
                                read_page_comment_row, id);
}

std::vector<PageComment> list_page_comments(PageStore& store, std::string_view page) {
  // The rowid settles the order of comments with the same time.
  return all_rows<PageComment>(store, select_from(kCommentColumns, " FROM comments WHERE page = ? ORDER BY at, rowid"),
                               read_page_comment_row, page);
}

// The state test in the SQL makes sent comments fixed: for them, as for an unknown id, the answer
// is false and the text stays.
Result<bool> set_open_page_comment_body(PageStore& store, std::string_view id, std::string_view body) {
  return change_one_page_row(store, "UPDATE comments SET body = ? WHERE id = ? AND state = 'open' RETURNING page", body,
                             id);
}

Result<bool> delete_page_comment_row(PageStore& store, std::string_view id) {
  return change_one_page_row(store, "DELETE FROM comments WHERE id = ? RETURNING page", id);
}

// Open comments stay. A count of 0 is a success; only a failed statement is an error.
Result<std::int64_t> delete_sent_page_comments(PageStore& store, std::string_view page) {
  Result<std::int64_t> removed = 0;
  {
    auto c = store.lock_db();
    Statement s = c.db.prepare("DELETE FROM comments WHERE page = ? AND state = 'sent'");
    s.bind_all(page);
    if (s.run()) removed = c.db.changes();
    else removed = std::unexpected(write_error(c));
  }
  store.notify_page_changed(page);
  return removed;
}

// All or nothing for failures: the first update that fails ends the loop and nothing is committed.
// An id that is unknown, on another page or already sent matches no row, which is no failure, so
// the result doesn't say how many were marked.
Status mark_page_comments_sent(PageStore& store, std::string_view page, std::span<const std::string> ids,
                               std::string_view session, std::int64_t at) {
  Status marked;
  {
    auto c = store.lock_db();
    Transaction tx(c.db);
    bool done = tx.active();
    for (const std::string& id : ids) {
      if (!done) break;
      Statement s = c.db.prepare(
          "UPDATE comments SET state = 'sent', sent_at = ?, session = ? WHERE id = ? AND page = ? AND state = 'open'");
      s.bind_all(at, session, id, page);
      done = s.run();
    }
    if (!done || !tx.commit()) marked = std::unexpected(write_error(c));
  }
  store.notify_page_changed(page);
  return marked;
}

std::int64_t count_open_page_comments(PageStore& store, std::string_view page) {
  auto c = store.lock_db();
  Statement s = c.db.prepare("SELECT count(*) FROM comments WHERE page = ? AND state = 'open'");
  s.bind_all(page);
  if (s.step() != Statement::Step::row) return 0;
  return s.column_i64(0).value_or(0);
}

// An unknown id and a failed write both pass silently here; the watchers are told only when a row
// matched.
void set_page_draft_state(PageStore& store, std::string_view id, std::string_view state) {
  (void)change_one_page_row(store, "UPDATE drafts SET state = ? WHERE id = ? RETURNING page", state, id);
}

}  // namespace ax
