#include "store/session_fields.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/json_file.hpp"

namespace ax {

namespace {

// One column: its name and type, how a Session's member is bound to it and
// read back from it.
struct FieldColumn {
  std::string_view name;
  std::string_view type;
  void (*bind)(Statement&, int, const Session&);
  void (*read)(const Statement&, int, Session&);
};

void bind_one(Statement& s, int i, const std::string& text) { s.bind_text(i, text); }
void bind_one(Statement& s, int i, std::int64_t n) { s.bind_i64(i, n); }
void bind_one(Statement& s, int i, bool flag) { s.bind_i64(i, flag ? 1 : 0); }

template <auto Member>
void bind_plain(Statement& s, int i, const Session& v) {
  bind_one(s, i, v.*Member);
}
// An optional member: none is NULL.
template <auto Member>
void bind_optional(Statement& s, int i, const Session& v) {
  if (const auto& value = v.*Member) bind_one(s, i, *value);
  else s.bind_null(i);
}

template <auto Member>
void read_text(const Statement& s, int col, Session& v) {
  v.*Member = std::string(s.column_chars(col).value_or(""));
}
template <auto Member>
void read_optional_text(const Statement& s, int col, Session& v) {
  if (auto t = s.column_chars(col)) v.*Member = std::string(*t);
  else (v.*Member).reset();
}
template <auto Member>
void read_integer(const Statement& s, int col, Session& v) {
  v.*Member = s.column_i64(col).value_or(0);
}
template <auto Member>
void read_flag(const Statement& s, int col, Session& v) {
  v.*Member = s.column_i64(col).value_or(0) != 0;
}
template <auto Member>
void read_optional_integer(const Statement& s, int col, Session& v) {
  v.*Member = s.column_i64(col);
}

// A member that is a JSON value (none: NULL), as its compact text.
template <auto Member>
void bind_json(Statement& s, int i, const Session& v) {
  if (const auto& j = v.*Member) s.bind_text(i, dump_compact(*j));
  else s.bind_null(i);
}
template <auto Member>
void read_json(const Statement& s, int col, Session& v) {
  auto text = s.column_chars(col);
  if (text) v.*Member = parse_lenient(*text).value_or(Json());
  else (v.*Member).reset();
}

void bind_handovers(Statement& s, int i, const Session& v) {
  if (v.handovers) s.bind_text(i, dump_compact(Json(*v.handovers)));
  else s.bind_null(i);
}
void read_handovers(const Statement& s, int col, Session& v) {
  auto text = s.column_chars(col);
  if (!text) return v.handovers.reset();
  std::vector<Json> list;
  if (*text != "[]") {
    if (auto parsed = parse_lenient(*text); parsed && parsed->is_array()) list.assign(parsed->begin(), parsed->end());
  }
  v.handovers = std::move(list);
}

// The space as its three parts; no id: the person's own space.
void bind_space_id(Statement& s, int i, const Session& v) {
  if (v.space) s.bind_text(i, v.space->id);
  else s.bind_null(i);
}
void bind_space_name(Statement& s, int i, const Session& v) {
  if (v.space) s.bind_text(i, v.space->name);
  else s.bind_null(i);
}
void bind_space_slug(Statement& s, int i, const Session& v) {
  if (v.space) s.bind_text(i, v.space->slug);
  else s.bind_null(i);
}
// The id comes first in the list, so it makes the space the others fill.
void read_space_id(const Statement& s, int col, Session& v) {
  if (auto id = s.column_chars(col)) v.space = SpaceRef{std::string(*id), {}, {}};
  else v.space.reset();
}
void read_space_name(const Statement& s, int col, Session& v) {
  if (v.space) v.space->name = std::string(s.column_chars(col).value_or(""));
}
void read_space_slug(const Statement& s, int col, Session& v) {
  if (v.space) v.space->slug = std::string(s.column_chars(col).value_or(""));
}

template <auto Part>
void bind_choice(Statement& s, int i, const Session& v) {
  bind_one(s, i, v.choice.*Part);
}
template <auto Part>
void read_choice(const Statement& s, int col, Session& v) {
  v.choice.*Part = std::string(s.column_chars(col).value_or(""));
}

using S = Session;
using A = AgentChoice;

// Every member of Session, in the order of the columns (a member added
// later goes at the end: an older table gets it appended).
constexpr FieldColumn kColumns[] = {
    {"id", "TEXT", bind_plain<&S::id>, read_text<&S::id>},
    {"space_id", "TEXT", bind_space_id, read_space_id},
    {"space_name", "TEXT", bind_space_name, read_space_name},
    {"space_slug", "TEXT", bind_space_slug, read_space_slug},
    {"title", "TEXT", bind_plain<&S::title>, read_text<&S::title>},
    {"title_auto", "INTEGER", bind_plain<&S::title_auto>, read_flag<&S::title_auto>},
    {"machine_id", "TEXT", bind_plain<&S::machine_id>, read_text<&S::machine_id>},
    {"folder", "TEXT", bind_plain<&S::folder>, read_text<&S::folder>},
    {"choice_profile", "TEXT", bind_choice<&A::profile>, read_choice<&A::profile>},
    {"choice_model", "TEXT", bind_choice<&A::model>, read_choice<&A::model>},
    {"choice_effort", "TEXT", bind_choice<&A::effort>, read_choice<&A::effort>},
    {"choice_permission_mode", "TEXT", bind_choice<&A::permission_mode>, read_choice<&A::permission_mode>},
    {"identity", "TEXT", bind_plain<&S::identity>, read_text<&S::identity>},
    {"profile_label", "TEXT", bind_optional<&S::profile_label>, read_optional_text<&S::profile_label>},
    {"claude_session_id", "TEXT", bind_optional<&S::claude_session_id>,
     read_optional_text<&S::claude_session_id>},
    {"status", "TEXT", bind_plain<&S::status>, read_text<&S::status>},
    {"error", "TEXT", bind_optional<&S::error>, read_optional_text<&S::error>},
    {"created_at", "INTEGER", bind_plain<&S::created_at>, read_integer<&S::created_at>},
    {"last_activity_at", "INTEGER", bind_plain<&S::last_activity_at>, read_integer<&S::last_activity_at>},
    {"pinned_at", "INTEGER", bind_optional<&S::pinned_at>, read_optional_integer<&S::pinned_at>},
    {"archived_at", "INTEGER", bind_optional<&S::archived_at>, read_optional_integer<&S::archived_at>},
    {"archived_by", "TEXT", bind_optional<&S::archived_by>, read_optional_text<&S::archived_by>},
    {"preview", "TEXT", bind_plain<&S::preview>, read_text<&S::preview>},
    {"handed_over_by", "TEXT", bind_json<&S::handed_over_by>, read_json<&S::handed_over_by>},
    {"handovers", "TEXT", bind_handovers, read_handovers},
    {"seed", "TEXT", bind_optional<&S::seed>, read_optional_text<&S::seed>},
    {"owner", "TEXT", bind_optional<&S::owner>, read_optional_text<&S::owner>},
    {"connections", "TEXT", bind_json<&S::connections>, read_json<&S::connections>},
};
constexpr int kMembers = static_cast<int>(std::size(kColumns));

// The database's user version once every fields row was made from its
// record text (never from the `listing` column), readable only for a
// record the screens are shown (shown_session: from version 2).
constexpr std::int64_t kFieldsFromRecords = 2;

// After the members: the record as the screens' list writes it and where
// its members lie, in two columns a host before the listing pack wrote
// (and lists from: written NULL now, so that such a host lists from the
// record), then the listing pack (session_fields.hpp).
constexpr FieldColumn kListingColumns[] = {
    {"listing_text", "TEXT", nullptr, nullptr},
    {"listing_spans", "BLOB", nullptr, nullptr},
    {"listing_pack", "BLOB", nullptr, nullptr},
};

// "<prefix>id, <prefix>space_id, …"
std::string member_list(std::string_view prefix = {}) {
  std::string out;
  for (const auto& c : kColumns) {
    if (!out.empty()) out += ", ";
    out += std::string(prefix) + std::string(c.name);
  }
  return out;
}

// "?<first>, ?<first + 1>, …" for `count` parameters.
std::string parameter_list(int first, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += "?" + std::to_string(first + i);
  }
  return out;
}

// Binds `readable` and the members for the record of the row `id` (none:
// text that is not JSON) from parameter `first` on: readable when it is
// one the screens are shown (shown_session). Returns the Session read.
std::optional<Session> bind_fields(Statement& statement, int first, std::string_view id,
                                   const std::optional<Json>& record) {
  std::optional<Session> session;
  if (record) session = shown_session(*record, id);
  statement.bind_i64(first, session ? 1 : 0);
  for (int i = 0; i < kMembers; ++i) {
    if (session) kColumns[i].bind(statement, first + 1 + i, *session);
    else statement.bind_null(first + 1 + i);
  }
  return session;
}

void read_members(const Statement& statement, int first, Session& out) {
  for (int i = 0; i < kMembers; ++i) kColumns[i].read(statement, first + i, out);
}

// The record without its field clock as the screens' list writes it, when
// every member it has is one of Session's: its members as compact JSON
// text and where each of them lies in it (ListedText); none otherwise.
struct ListingShape {
  std::optional<std::string> text;
  std::optional<std::string> spans;
};

void put_span(std::string& spans, std::size_t index, std::uint32_t start, std::uint32_t end) {
  std::memcpy(spans.data() + index * 8, &start, 4);
  std::memcpy(spans.data() + index * 8 + 4, &end, 4);
}

ListingShape listing_shape(const std::optional<Json>& listed, const std::optional<Session>& fields) {
  ListingShape none;
  if (!listed || !fields) return none;
  const std::size_t members = session_member_count();
  std::string text;
  std::string spans(members * 8, '\xFF');
  if (listed->is_object()) {
    for (auto it = listed->begin(); it != listed->end(); ++it) {
      std::size_t index = 0;
      while (index < members && session_member_name(index) != it.key()) ++index;
      if (index == members) return none;  // a member Session does not have
      if (!text.empty()) text += ',';
      const std::size_t start = text.size();
      text += dump_compact(Json(it.key()));
      text += ':';
      text += dump_compact(it.value());
      if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return none;
      put_span(spans, index, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(text.size()));
    }
  }
  return ListingShape{std::move(text), std::move(spans)};
}

// The pack's fixed head: form, presence bits, the three times, the
// brief texts' sizes, the text's and the spans' sizes.
constexpr std::uint8_t kPackForm = 1;
constexpr std::size_t kPackHead = 1 + 4 + 3 * 8 + SessionBrief::kTexts * 4 + 2 * 4;

template <class T>
void put_number(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}
template <class T>
T number_at(std::string_view in, std::size_t at) {
  T value;
  std::memcpy(&value, in.data() + at, sizeof(T));
  return value;
}

// The pack of a row whose record reads as `session`, with its shape.
std::string listing_pack(const Session& session, const ListingShape& shape) {
  using B = SessionBrief;
  const B::Texts texts = B::texts_of(session);
  std::uint32_t present = 0;
  for (int t = 0; t < B::kTexts; ++t)
    if (texts[t]) present |= 1u << t;
  if (session.pinned_at) present |= ListingPack::kPinned;
  if (session.archived_at) present |= ListingPack::kArchived;
  if (shape.text) present |= ListingPack::kText;
  std::string out;
  out.reserve(kPackHead + 256 + (shape.text ? shape.text->size() + shape.spans->size() : 0));
  out += static_cast<char>(kPackForm);
  put_number(out, present);
  put_number(out, session.last_activity_at);
  put_number(out, session.pinned_at.value_or(0));
  put_number(out, session.archived_at.value_or(0));
  for (const std::string* t : texts) put_number(out, static_cast<std::uint32_t>(t ? t->size() : 0));
  put_number(out, static_cast<std::uint32_t>(shape.text ? shape.text->size() : 0));
  put_number(out, static_cast<std::uint32_t>(shape.text ? shape.spans->size() : 0));
  for (const std::string* t : texts)
    if (t) out += *t;
  if (shape.text) {
    out += *shape.text;
    out += *shape.spans;
  }
  return out;
}

// Binds the listing's columns from parameter `first` on: the two an older
// host wrote NULL, the pack for a row whose record reads.
void bind_listing(Statement& statement, int first, const std::optional<Session>& session, const ListingShape& shape) {
  statement.bind_null(first);
  statement.bind_null(first + 1);
  if (!session) {
    statement.bind_null(first + 2);
    return;
  }
  const std::string pack = listing_pack(*session, shape);
  statement.bind_blob(first + 2, std::span(reinterpret_cast<const std::uint8_t*>(pack.data()), pack.size()));
}

const std::string& insert_sql() {
  static const std::string sql = "INSERT OR REPLACE INTO session_fields (row, session, deleted, readable, " +
                                 member_list() + ", listing_text, listing_spans, listing_pack) VALUES (?1, ?2, ?3, " +
                                 parameter_list(4, kMembers + 4) + ")";
  return sql;
}

}  // namespace

bool every_session_has_fields(SqliteDb& db, std::int64_t& sessions) {
  Statement s = db.cached("SELECT (SELECT count(*) FROM sessions), (SELECT count(*) FROM session_fields)");
  if (s.step() != Statement::Step::row) return false;
  sessions = s.column_i64(0).value_or(0);
  return s.column_i64(1) == sessions;
}

bool put_session_fields(SqliteDb& db, std::string_view id, bool deleted, std::string_view data) {
  static const std::string sql = [] {
    std::string out = insert_sql();
    out.replace(out.find("?1"), 2, "last_insert_rowid()");
    return out;
  }();
  const std::optional<Json> record = record_without_clock(data);
  Statement s = db.cached(sql);
  s.bind_text(2, id);
  s.bind_i64(3, deleted ? 1 : 0);
  auto session = bind_fields(s, 4, id, record);
  bind_listing(s, 5 + kMembers, deleted ? std::nullopt : session, deleted ? ListingShape{} : listing_shape(record, session));
  return s.run();
}

std::vector<Session> list_session_fields(SqliteDb& db) {
  static const std::string from_fields =
      "SELECT " + member_list() + " FROM session_fields WHERE deleted = 0 AND readable = 1 ORDER BY row";
  static const std::string from_both = "SELECT f.readable, " + member_list("f.") +
                                       ", CASE WHEN f.row IS NULL THEN s.data END, s.id"
                                       " FROM sessions s LEFT JOIN session_fields f ON f.session = s.id"
                                       " WHERE s.deleted = 0 ORDER BY s.rowid";
  std::vector<Session> out;
  std::int64_t rows = 0;
  bool all = every_session_has_fields(db, rows);
  out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(rows, 0)));
  if (all) {
    Statement s = db.cached(from_fields);
    while (s.step() == Statement::Step::row) read_members(s, 0, out.emplace_back());
    return out;
  }
  Statement s = db.cached(from_both);
  while (s.step() == Statement::Step::row) {
    auto readable = s.column_i64(0);
    if (readable == 1) {
      read_members(s, 1, out.emplace_back());
      continue;
    }
    if (readable) continue;
    auto data = s.column_view(1 + kMembers);
    if (!data) continue;
    auto v = record_without_clock(*data);
    if (!v) continue;
    if (auto record = shown_session(*v, s.column_chars(2 + kMembers).value_or(""))) out.push_back(std::move(*record));
  }
  return out;
}

namespace {

// The members the brief index keeps after (deleted, row, readable): those
// the screens' list chooses, counts, orders and works out its items by
// (session_listing.hpp), then those the start's readers ask for.
constexpr std::string_view kBriefMembers[] = {
    "id",        "space_id",         "space_name", "space_slug",  "machine_id", "choice_profile",    "choice_model",
    "profile_label", "status",       "last_activity_at", "pinned_at", "archived_at", "owner", "claude_session_id",
    "folder"};
constexpr int kBriefs = static_cast<int>(std::size(kBriefMembers));

// Their places in kColumns, in the order of kBriefMembers.
const std::array<int, kBriefs>& brief_columns() {
  static const std::array<int, kBriefs> places = [] {
    std::array<int, kBriefs> out{};
    for (int i = 0; i < kBriefs; ++i) {
      out[i] = -1;
      for (int c = 0; c < kMembers; ++c)
        if (kColumns[c].name == kBriefMembers[i]) out[i] = c;
    }
    return out;
  }();
  return places;
}

std::string brief_member_list() {
  std::string out;
  for (int c : brief_columns()) {
    if (!out.empty()) out += ", ";
    out += std::string(kColumns[c].name);
  }
  return out;
}

}  // namespace

std::vector<Session> list_session_briefs(SqliteDb& db) {
  static const std::string sql = "SELECT " + brief_member_list() +
                                 " FROM session_fields WHERE deleted = 0 AND readable = 1 ORDER BY row";
  std::int64_t rows = 0;
  if (!every_session_has_fields(db, rows)) return list_session_fields(db);
  std::vector<Session> out;
  out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(rows, 0)));
  const auto& columns = brief_columns();
  Statement s = db.cached(sql);
  while (s.step() == Statement::Step::row) {
    Session& brief = out.emplace_back();
    for (int i = 0; i < kBriefs; ++i) kColumns[columns[i]].read(s, i, brief);
  }
  return out;
}

SessionBrief::Texts SessionBrief::texts_of(const Session& session) {
  Texts texts{};
  const SpaceRef* space = session.space ? &*session.space : nullptr;
  texts[id] = &session.id;
  texts[space_id] = space ? &space->id : nullptr;
  texts[space_name] = space ? &space->name : nullptr;
  texts[space_slug] = space ? &space->slug : nullptr;
  texts[machine_id] = &session.machine_id;
  texts[profile] = &session.choice.profile;
  texts[model] = &session.choice.model;
  texts[profile_label] = session.profile_label ? &*session.profile_label : nullptr;
  texts[status] = &session.status;
  texts[owner] = session.owner ? &*session.owner : nullptr;
  return texts;
}

std::optional<ListingPack> read_listing_pack(std::string_view pack) {
  if (pack.size() < kPackHead || static_cast<std::uint8_t>(pack[0]) != kPackForm) return std::nullopt;
  ListingPack out;
  std::size_t at = 1;
  out.present = number_at<std::uint32_t>(pack, at);
  at += 4;
  out.last_activity_at = number_at<std::int64_t>(pack, at);
  out.pinned_at = number_at<std::int64_t>(pack, at + 8);
  out.archived_at = number_at<std::int64_t>(pack, at + 16);
  at += 24;
  std::array<std::uint32_t, SessionBrief::kTexts> sizes{};
  for (auto& size : sizes) {
    size = number_at<std::uint32_t>(pack, at);
    at += 4;
  }
  const std::uint32_t text_size = number_at<std::uint32_t>(pack, at);
  const std::uint32_t spans_size = number_at<std::uint32_t>(pack, at + 4);
  at += 8;
  for (int t = 0; t < SessionBrief::kTexts; ++t) {
    if (sizes[t] > pack.size() - at) return std::nullopt;
    out.texts[t] = pack.substr(at, sizes[t]);
    at += sizes[t];
  }
  if ((out.present & ListingPack::kText) != 0) {
    if (text_size > pack.size() - at || spans_size != pack.size() - at - text_size) return std::nullopt;
    out.text = pack.substr(at, text_size);
    out.spans = pack.substr(at + text_size);
    if (!ListedText::spans_fit(out.spans)) return std::nullopt;
  }
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> ListedText::member_span(std::size_t index) const {
  if ((index + 1) * 8 > spans.size()) return std::nullopt;
  std::uint32_t start = 0, end = 0;
  std::memcpy(&start, spans.data() + index * 8, 4);
  std::memcpy(&end, spans.data() + index * 8 + 4, 4);
  if (start == std::numeric_limits<std::uint32_t>::max() || !text || end > text->size() || start > end)
    return std::nullopt;
  return std::pair<std::size_t, std::size_t>(start, end);
}

bool ListedText::spans_fit(std::string_view spans) { return spans.size() == session_member_count() * 8; }

std::optional<Json> record_without_clock(std::string_view data) {
  // The record's field clock (about half its bytes) is no part of a
  // listing: the parser drops it as it goes.
  Json::parser_callback_t skip_clock = [](int depth, Json::parse_event_t event, Json& parsed) {
    return !(depth == 1 && event == Json::parse_event_t::key && parsed.is_string() &&
             parsed.get_ref<const std::string&>() == "clock");
  };
  return parse_lenient_keeping(data, skip_clock);
}

Status add_session_fields_table(SqliteDb& db) {
  auto has_data = query_has_row(db, "SELECT 1 FROM pragma_table_info('sessions') WHERE name = 'data'");
  if (!has_data) return std::unexpected(has_data.error());
  if (!*has_data) return {};
  std::string create = "CREATE TABLE IF NOT EXISTS session_fields (row INTEGER PRIMARY KEY, session TEXT NOT NULL "
                       "UNIQUE, deleted INTEGER NOT NULL, readable INTEGER NOT NULL";
  for (const auto& c : kColumns) create += ", " + std::string(c.name) + " " + std::string(c.type);
  for (const auto& c : kListingColumns) create += ", " + std::string(c.name) + " " + std::string(c.type);
  create += ");"
            "CREATE TRIGGER IF NOT EXISTS session_fields_after_insert AFTER INSERT ON sessions BEGIN"
            " DELETE FROM session_fields WHERE session = NEW.id; END;"
            "CREATE TRIGGER IF NOT EXISTS session_fields_after_update AFTER UPDATE OF id, data, deleted ON sessions"
            " BEGIN DELETE FROM session_fields WHERE session IN (OLD.id, NEW.id); END;"
            "CREATE TRIGGER IF NOT EXISTS session_fields_after_delete AFTER DELETE ON sessions BEGIN"
            " DELETE FROM session_fields WHERE session = OLD.id; END;";
  if (auto s = db.exec(create); !s) return s;

  // Members a table made by an older host lacks: added, and every row
  // filled again.
  bool added = false;
  std::vector<FieldColumn> every(std::begin(kColumns), std::end(kColumns));
  every.insert(every.end(), std::begin(kListingColumns), std::end(kListingColumns));
  for (const auto& c : every) {
    Statement s = db.prepare("SELECT 1 FROM pragma_table_info('session_fields') WHERE name = ?");
    s.bind_text(1, c.name);
    auto step = s.step();
    if (step == Statement::Step::error) return fail("sqlite", db.error_text());
    if (step == Statement::Step::row) continue;
    if (auto a = db.exec("ALTER TABLE session_fields ADD COLUMN " + std::string(c.name) + " " + std::string(c.type));
        !a)
      return a;
    added = true;
  }
  // Fields made before they were made from the records themselves may hold
  // a stale listing column's members, and those made before the one rule
  // of shown records a record without its row's id: every row is filled
  // again, once.
  Statement version = db.prepare("PRAGMA user_version");
  const bool from_records = version.step() == Statement::Step::row &&
                            version.column_i64(0).value_or(0) >= kFieldsFromRecords;
  version = Statement();
  if (added || !from_records) {
    if (auto d = db.exec("DELETE FROM session_fields"); !d) return d;
  }
  if (!from_records) {
    if (auto v = db.exec("PRAGMA user_version = " + std::to_string(kFieldsFromRecords)); !v) return v;
  }

  // The brief index: what the screens' list and the start read of every
  // session, without the rows' other members.
  std::string index = "CREATE INDEX IF NOT EXISTS session_fields_brief ON session_fields (deleted, row, readable, " +
                      brief_member_list() + ")";
  if (auto i = db.exec(index); !i) return i;

  std::int64_t rows = 0;
  if (every_session_has_fields(db, rows)) return {};
  // A fields row that lost its session row (none should) goes; then every
  // session row without fields gets them, a batch at a time by rowid.
  if (auto d = db.exec("DELETE FROM session_fields WHERE NOT EXISTS (SELECT 1 FROM sessions s WHERE s.rowid = "
                       "session_fields.row AND s.id = session_fields.session)");
      !d)
    return d;
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    struct Row {
      std::int64_t rowid;
      std::string id;
      bool deleted;
      std::optional<Json> record;  // without its field clock
    };
    std::vector<Row> batch;
    {
      Statement s = db.prepare(
          "SELECT rowid, id, deleted, data FROM sessions s WHERE rowid > ? AND NOT EXISTS (SELECT 1 FROM "
          "session_fields f WHERE f.session = s.id) ORDER BY rowid LIMIT 256");
      s.bind_i64(1, after);
      Statement::Step step;
      while ((step = s.step()) == Statement::Step::row) {
        auto rowid = s.column_i64(0);
        auto id = s.column_text(1);
        if (!rowid || !id) continue;
        auto data = s.column_view(3);
        batch.push_back(Row{*rowid, std::move(*id), s.column_i64(2).value_or(0) != 0,
                            data ? record_without_clock(*data) : std::nullopt});
      }
      if (step == Statement::Step::error) return fail("sqlite", db.error_text());
    }
    if (batch.empty()) return {};
    for (const Row& row : batch) {
      Statement u = db.cached(insert_sql());
      u.bind_i64(1, row.rowid);
      u.bind_text(2, row.id);
      u.bind_i64(3, row.deleted ? 1 : 0);
      auto session = bind_fields(u, 4, row.id, row.record);
      bind_listing(u, 5 + kMembers, row.deleted ? std::nullopt : session,
                   row.deleted ? ListingShape{} : listing_shape(row.record, session));
      if (!u.run()) return fail("sqlite", db.error_text());
      after = row.rowid;
    }
  }
}

}  // namespace ax
