// The screens' session list as the store reads it for one list: the brief
// of every live session that reads (the members the list chooses, counts,
// orders and works out its items by: id, space, machine, the choice's
// profile and model, profile label, status, times, owner) with its listing
// text (store/session_fields.hpp ListedText), all from one pass over the
// fields rows' listing packs in the database's order, kept in the reader's
// own buffers; then each session the list writes, in its order, is handed
// to the writer from there (or from its record).
//
// Both steps are one read transaction on a connection of the list's own,
// the store's list reader: a list sees one state of the store and holds
// none of the store's other users back. What a list read is kept for the
// next: the next reads again only the sessions the store's connection
// wrote since (SessionStore::session_rows_written_since), and every one
// when that is not known (another program wrote to the file, or more were
// written than the store keeps noted) or many were. A session row without
// fields (another program wrote it since the store was opened), or whose
// fields a host without listing packs wrote, is read from its record. The
// reader reads the file through SQLite's own reads, never a map of it: a
// read error is an error of the list, never a short list or a signal. The
// connection opens the file for reading only and never makes it: a store
// file that is not there (moved aside while the host runs) fails the list
// with SQLite's reason, and no empty store takes its place.
// release_session_list_reader lets the connection and everything kept go.
//
// Thread safety: lists take turns on the reader, and the release waits for
// a list under way. The callbacks run on the caller's thread, inside the
// read: they must not list or release.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "store/session_fields.hpp"
#include "store/session_record.hpp"

namespace ax {

class SessionStore;
class SessionListReader;

// The briefs of one list, in the database's order. Valid inside the read.
class SessionListing {
 public:
  using Text = SessionBrief::Text;
  static constexpr int kTexts = SessionBrief::kTexts;
  struct Brief {
    std::int64_t last_activity_at = 0;
    std::int64_t pinned_at = 0;
    std::int64_t archived_at = 0;
    std::uint32_t present = 0;  // as ListingPack::present
    std::int32_t record = -1;   // its record among the listing's, when read from there
    std::int64_t row = 0;       // its row in the database
    std::array<std::uint32_t, kTexts> at{};
    std::array<std::uint32_t, kTexts> size{};
    // Its listing text and spans as read (none: written from its record).
    std::uint32_t text_at = 0, text_size = 0, spans_at = 0, spans_size = 0;
  };

  std::size_t size() const { return briefs_.size(); }
  const Brief& brief(std::size_t i) const { return briefs_[i]; }
  std::string_view text(std::size_t i, Text t) const {
    const Brief& b = briefs_[i];
    return std::string_view(texts_).substr(b.at[t], b.size[t]);
  }
  // Whether the session has the text (a space, a profile label, an owner
  // may be none).
  bool has(std::size_t i, Text t) const { return (briefs_[i].present & (1u << t)) != 0; }
  bool is_archived(std::size_t i) const {
    return (briefs_[i].present & ListingPack::kArchived) != 0 && briefs_[i].archived_at != 0;
  }
  // The brief's members into `out`, in place (its strings keep their room);
  // its other members are left as they are.
  void read_into(std::size_t i, Session& out) const;

 private:
  friend class SessionListReader;
  void clear();   // keeps the room
  void let_go();  // gives the room back
  // The brief of a session read from its record, the record kept.
  void add(const Session& session, std::int64_t row, Json record);
  // The brief and text of a pack, kept.
  void add(const ListingPack& pack, std::int64_t row);
  std::uint32_t keep_text(std::string_view text);
  // The briefs of the sessions `ids` (in order) go; what they kept stays
  // until the next clear.
  void drop(const std::vector<std::string>& ids);
  // The briefs from `from` on, added after those before it, put in the
  // database's order among them.
  void order_by_row(std::size_t from);
  // Whether what dropped briefs kept is at most as much again as the
  // briefs kept hold, so that a list may drop more rather than read all.
  bool room_to_patch() const;

  std::vector<Brief> briefs_;
  std::string texts_;
  std::vector<Json> records_;
  std::size_t dropped_text_ = 0, dropped_records_ = 0;
};

// Where the list reads its sessions from: the fields (the list's own
// road), or every session from its record text as a row without fields is
// read (for comparing the two; both give the same list).
enum class ListingSource { fields, records };

// The list's read: `choose` is given the briefs and gives the places of
// the sessions to write, in the order to write them; `write` is then given
// each of them with its text. "read_failed" with SQLite's reason when the
// store could not be read; by then `choose` and `write` may have been
// called (what they made is to be dropped).
Status read_session_listing(SessionStore& store, ListingSource source,
                            const std::function<std::vector<std::size_t>(const SessionListing&)>& choose,
                            const std::function<void(const SessionListing&, std::size_t, const ListedText&)>& write);

// Lets the list reader's connection, cache and buffers go; the next list
// opens it again. Blocks while a list is under way.
void release_session_list_reader(SessionStore& store);

// The reader of the store whose database is `path` (SessionStore makes
// it; nothing is opened until the first list).
std::shared_ptr<SessionListReader> make_session_list_reader(std::filesystem::path path);

}  // namespace ax
