#include "store/session_listing.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "store/session_store.hpp"
#include "store/sqlite.hpp"

namespace ax {

namespace {

// One pass over the fields rows in the database's order, each row's pack
// (its brief and listing text) kept, which costs less than finding each
// chosen row again.
constexpr std::string_view kBriefsSql =
    "SELECT row, listing_pack FROM session_fields NOT INDEXED WHERE deleted = 0 AND readable = 1 ORDER BY row";

// One written session as it is now: its fields row (listed when the pack
// says so), else its session row, read from its record as a row without
// fields is.
constexpr std::string_view kBriefOfSql =
    "SELECT row, listing_pack, deleted = 0 AND readable = 1 FROM session_fields WHERE session = ?";
constexpr std::string_view kWithoutFieldsOfSql = "SELECT rowid, data, id FROM sessions WHERE id = ? AND deleted = 0";

// Session rows without a fields row: read from their records.
constexpr std::string_view kWithoutFieldsSql =
    "SELECT s.rowid, s.data, s.id FROM sessions s WHERE s.deleted = 0 AND NOT EXISTS (SELECT 1 FROM session_fields f "
    "WHERE f.session = s.id)";
constexpr std::string_view kRecordsSql = "SELECT rowid, data, id FROM sessions WHERE deleted = 0 ORDER BY rowid";
constexpr std::string_view kRecordSql = "SELECT data, id FROM sessions WHERE rowid = ?";

// A list reads again at most this many written sessions, else every one.
constexpr std::size_t kReadAgainAtMost = 256;

Error read_error(const SqliteDb& db) {
  return Error{"read_failed", "The sessions could not be read: " + db.error_text() + "."};
}

// In place: keeps the string's room.
void assign_optional(std::optional<std::string>& out, bool present, std::string_view text) {
  if (!present) return out.reset();
  if (out) out->assign(text);
  else out.emplace(text);
}

}  // namespace

// The list's own connection to the store's file and what it keeps between
// lists.
class SessionListReader {
 public:
  explicit SessionListReader(std::filesystem::path path) : path_(std::move(path)) {}

  Status read(SessionStore& store, ListingSource source,
              const std::function<std::vector<std::size_t>(const SessionListing&)>& choose,
              const std::function<void(const SessionListing&, std::size_t, const ListedText&)>& write) {
    std::lock_guard hold(mu_);
    // Asked before the read begins: every row noted as written by then is
    // in what the read sees.
    const SessionRowsWritten written = store.session_rows_written_since(written_mark_);
    if (auto opened = open(); !opened) return opened;
    SqliteDb& db = *db_;
    if (auto begun = db.exec("BEGIN"); !begun) return std::unexpected(read_error(db));
    Status read = read_in_transaction(db, source, written, choose, write);
    (void)db.exec(read ? "COMMIT" : "ROLLBACK");
    return read;
  }

  void release() {
    std::lock_guard hold(mu_);
    db_.reset();
    listing_.let_go();
    kept_ = false;
    read_version_.reset();
    written_mark_.reset();
  }

 private:
  Status open() {
    if (db_) return {};
    // Read only and never made: a store file moved aside (a backup being
    // put back) is not replaced by an empty one.
    auto opened = SqliteDb::open_read_only(path_, "sessions store");
    if (!opened) return fail("read_failed", "The sessions could not be read: " + opened.error().message + ".");
    // Its own cache of the file's pages stays SQLite's small one: another
    // connection's commit empties it anyway, and the lists in between keep
    // what they read (the listing).
    if (auto set = opened->exec("PRAGMA busy_timeout = 5000"); !set) return std::unexpected(read_error(*opened));
    db_.emplace(std::move(*opened));
    return {};
  }

  Status read_in_transaction(SqliteDb& db, ListingSource source, const SessionRowsWritten& written,
                             const std::function<std::vector<std::size_t>(const SessionListing&)>& choose,
                             const std::function<void(const SessionListing&, std::size_t, const ListedText&)>& write) {
    Statement version = db.cached("PRAGMA data_version");
    if (version.step() != Statement::Step::row) return std::unexpected(read_error(db));
    const std::optional<std::int64_t> now = version.column_i64(0);
    version = Statement();
    // What the last list read is kept. From the fields, the sessions
    // written since are read again, unless which is not known (another
    // program wrote, or more were written than the store keeps noted) or
    // too many were: then all are. From the records, all are once the
    // database changed (a commit by any connection, this host's or another
    // program's, changes its data version).
    const bool kept = kept_ && source == read_source_ &&
                      (source == ListingSource::fields
                           ? !written.every && written.ids.size() <= kReadAgainAtMost && listing_.room_to_patch()
                           : now && now == read_version_);
    if (!kept) {
      kept_ = false;
      listing_.clear();
      if (source == ListingSource::records) {
        if (!read_records(db, kRecordsSql)) return std::unexpected(read_error(db));
      } else {
        if (!read_briefs(db)) return std::unexpected(read_error(db));
      }
    } else if (source == ListingSource::fields && !written.ids.empty()) {
      kept_ = false;
      if (!read_written(db, written.ids)) return std::unexpected(read_error(db));
    }
    kept_ = true;
    read_source_ = source;
    read_version_ = now;
    written_mark_ = written.mark;
    for (std::size_t i : choose(listing_)) {
      const SessionListing::Brief& b = listing_.brief(i);
      if (b.record >= 0) {
        write(listing_, i, ListedText{std::nullopt, {}, &listing_.records_[static_cast<std::size_t>(b.record)]});
        continue;
      }
      if (b.spans_size > 0) {
        const std::string_view kept(listing_.texts_);
        write(listing_, i, ListedText{kept.substr(b.text_at, b.text_size), kept.substr(b.spans_at, b.spans_size), nullptr});
        continue;
      }
      // Its record has members Session does not, or its fields were made
      // by a host that wrote no text: written from the record.
      Statement r = db.cached(kRecordSql);
      r.bind_i64(1, b.row);
      const Statement::Step got = r.step();
      if (got == Statement::Step::error) return std::unexpected(read_error(db));
      auto data = got == Statement::Step::row ? r.column_view(0) : std::nullopt;
      std::optional<Json> record = data ? record_without_clock(*data) : std::nullopt;
      if (record) write(listing_, i, ListedText{std::nullopt, {}, &*record});
    }
    return {};
  }

  // Every brief from the fields rows' packs, then the rows without fields
  // or packs from their records, all in the database's order.
  bool read_briefs(SqliteDb& db) {
    std::int64_t rows = 0;
    const bool all = every_session_has_fields(db, rows);
    std::vector<std::int64_t> from_records;
    {
      Statement s = db.cached(kBriefsSql);
      Statement::Step step;
      while ((step = s.step()) == Statement::Step::row) add_brief(s, from_records);
      if (step == Statement::Step::error) return false;
    }
    if (!add_from_records(db, from_records)) return false;
    if (all && from_records.empty()) return true;
    if (!all && !read_records(db, kWithoutFieldsSql)) return false;
    listing_.order_by_row(0);
    return true;
  }

  // The sessions written since the last list: their briefs go, and each
  // is read again as it is now, as the whole read reads it.
  bool read_written(SqliteDb& db, const std::vector<std::string>& ids) {
    listing_.drop(ids);
    const std::size_t kept = listing_.size();
    std::vector<std::int64_t> from_records;
    for (const std::string& id : ids) {
      Statement s = db.cached(kBriefOfSql);
      s.bind_text(1, id);
      const Statement::Step step = s.step();
      if (step == Statement::Step::error) return false;
      if (step == Statement::Step::row) {
        if (s.column_i64(2).value_or(0) == 1) add_brief(s, from_records);
        continue;
      }
      s = Statement();
      Statement without = db.cached(kWithoutFieldsOfSql);
      without.bind_text(1, id);
      if (!read_records(without)) return false;
    }
    if (!add_from_records(db, from_records)) return false;
    listing_.order_by_row(kept);
    return true;
  }

  // A row whose fields were written by a host that made no pack is read
  // from its record, after the pass.
  void add_brief(const Statement& s, std::vector<std::int64_t>& from_records) {
    const std::int64_t row = s.column_i64(0).value_or(0);
    auto bytes = s.column_chars(1);
    auto pack = bytes ? read_listing_pack(*bytes) : std::nullopt;
    if (pack) listing_.add(*pack, row);
    else from_records.push_back(row);
  }

  // The rows of `rows` from their records, those that read as a Session.
  bool add_from_records(SqliteDb& db, const std::vector<std::int64_t>& rows) {
    for (std::int64_t row : rows) {
      Statement r = db.cached(kRecordSql);
      r.bind_i64(1, row);
      const Statement::Step got = r.step();
      if (got == Statement::Step::error) return false;
      auto data = got == Statement::Step::row ? r.column_view(0) : std::nullopt;
      std::optional<Json> record = data ? record_without_clock(*data) : std::nullopt;
      auto session = record ? shown_session(*record, r.column_chars(1).value_or("")) : std::nullopt;
      if (session) listing_.add(*session, row, std::move(*record));
    }
    return true;
  }

  // Rows (rowid, data) read from their records, those that read as a
  // Session.
  bool read_records(SqliteDb& db, std::string_view sql) {
    Statement s = db.cached(sql);
    return read_records(s);
  }
  bool read_records(Statement& s) {
    Statement::Step step;
    while ((step = s.step()) == Statement::Step::row) {
      auto data = s.column_view(1);
      std::optional<Json> record = data ? record_without_clock(*data) : std::nullopt;
      auto session = record ? shown_session(*record, s.column_chars(2).value_or("")) : std::nullopt;
      if (session) listing_.add(*session, s.column_i64(0).value_or(0), std::move(*record));
    }
    return step != Statement::Step::error;
  }

  std::mutex mu_;
  const std::filesystem::path path_;
  std::optional<SqliteDb> db_;
  SessionListing listing_;
  // Whether `listing_` holds a whole list, from which source, at which
  // data version of the database, and the store's mark of the rows
  // written after it.
  bool kept_ = false;
  ListingSource read_source_ = ListingSource::fields;
  std::optional<std::int64_t> read_version_;
  std::optional<std::uint64_t> written_mark_;
};

void SessionListing::clear() {
  briefs_.clear();
  texts_.clear();
  records_.clear();
  dropped_text_ = dropped_records_ = 0;
}

void SessionListing::let_go() {
  // Swapped out, not assigned: a string moved over keeps its own room.
  std::vector<Brief>().swap(briefs_);
  std::string().swap(texts_);
  std::vector<Json>().swap(records_);
  dropped_text_ = dropped_records_ = 0;
}

void SessionListing::drop(const std::vector<std::string>& ids) {
  auto dropped = [&](const Brief& b) {
    const std::string_view id = std::string_view(texts_).substr(b.at[SessionBrief::id], b.size[SessionBrief::id]);
    if (!std::binary_search(ids.begin(), ids.end(), id, std::less<>())) return false;
    for (std::uint32_t size : b.size) dropped_text_ += size;
    dropped_text_ += b.text_size + b.spans_size;
    if (b.record >= 0) ++dropped_records_;
    return true;
  };
  briefs_.erase(std::remove_if(briefs_.begin(), briefs_.end(), dropped), briefs_.end());
}

void SessionListing::order_by_row(std::size_t from) {
  auto by_row = [](const Brief& a, const Brief& b) { return a.row < b.row; };
  const auto middle = briefs_.begin() + static_cast<std::ptrdiff_t>(from);
  std::sort(middle, briefs_.end(), by_row);
  std::inplace_merge(briefs_.begin(), middle, briefs_.end(), by_row);
}

bool SessionListing::room_to_patch() const {
  return dropped_text_ <= texts_.size() / 2 && dropped_records_ <= records_.size() / 2 + 32;
}

std::uint32_t SessionListing::keep_text(std::string_view text) {
  const auto at = static_cast<std::uint32_t>(texts_.size());
  texts_.append(text);
  return at;
}

void SessionListing::add(const ListingPack& pack, std::int64_t row) {
  Brief& b = briefs_.emplace_back();
  b.row = row;
  b.present = pack.present;
  b.last_activity_at = pack.last_activity_at;
  b.pinned_at = pack.pinned_at;
  b.archived_at = pack.archived_at;
  for (int t = 0; t < kTexts; ++t) {
    b.at[t] = keep_text(pack.texts[t]);
    b.size[t] = static_cast<std::uint32_t>(pack.texts[t].size());
  }
  if (pack.text) {
    b.text_at = keep_text(*pack.text);
    b.text_size = static_cast<std::uint32_t>(pack.text->size());
    b.spans_at = keep_text(pack.spans);
    b.spans_size = static_cast<std::uint32_t>(pack.spans.size());
  }
}

void SessionListing::add(const Session& session, std::int64_t row, Json record) {
  records_.push_back(std::move(record));
  Brief& b = briefs_.emplace_back();
  b.row = row;
  b.record = static_cast<std::int32_t>(records_.size() - 1);
  const SessionBrief::Texts texts = SessionBrief::texts_of(session);
  for (int t = 0; t < kTexts; ++t) {
    if (texts[t]) b.present |= 1u << t;
    b.at[t] = keep_text(texts[t] ? std::string_view(*texts[t]) : std::string_view());
    b.size[t] = static_cast<std::uint32_t>(texts[t] ? texts[t]->size() : 0);
  }
  b.last_activity_at = session.last_activity_at;
  if (session.pinned_at) {
    b.present |= ListingPack::kPinned;
    b.pinned_at = *session.pinned_at;
  }
  if (session.archived_at) {
    b.present |= ListingPack::kArchived;
    b.archived_at = *session.archived_at;
  }
}

void SessionListing::read_into(std::size_t i, Session& out) const {
  const Brief& b = briefs_[i];
  out.id.assign(text(i, SessionBrief::id));
  if (has(i, SessionBrief::space_id)) {
    if (!out.space) out.space.emplace();
    out.space->id.assign(text(i, SessionBrief::space_id));
    out.space->name.assign(text(i, SessionBrief::space_name));
    out.space->slug.assign(text(i, SessionBrief::space_slug));
  } else {
    out.space.reset();
  }
  out.machine_id.assign(text(i, SessionBrief::machine_id));
  out.choice.profile.assign(text(i, SessionBrief::profile));
  out.choice.model.assign(text(i, SessionBrief::model));
  assign_optional(out.profile_label, has(i, SessionBrief::profile_label), text(i, SessionBrief::profile_label));
  out.status.assign(text(i, SessionBrief::status));
  assign_optional(out.owner, has(i, SessionBrief::owner), text(i, SessionBrief::owner));
  out.last_activity_at = b.last_activity_at;
  out.pinned_at = (b.present & ListingPack::kPinned) != 0 ? std::optional<std::int64_t>(b.pinned_at) : std::nullopt;
  out.archived_at =
      (b.present & ListingPack::kArchived) != 0 ? std::optional<std::int64_t>(b.archived_at) : std::nullopt;
}

Status read_session_listing(SessionStore& store, ListingSource source,
                            const std::function<std::vector<std::size_t>(const SessionListing&)>& choose,
                            const std::function<void(const SessionListing&, std::size_t, const ListedText&)>& write) {
  return store.list_reader().read(store, source, choose, write);
}

void release_session_list_reader(SessionStore& store) { store.list_reader().release(); }

std::shared_ptr<SessionListReader> make_session_list_reader(std::filesystem::path path) {
  return std::make_shared<SessionListReader>(std::move(path));
}

}  // namespace ax
