// Applying other computers' records: the merge rules of sessions, machines,
// attachments in parts, notices and the records of other subsystems.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "store/machine_rows.hpp"
#include "store/session_blobs.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "support/test_support.hpp"
#include "sync/sync_apply.hpp"
#include "sync/sync_state.hpp"

namespace ax {
namespace {

// A fixed present in milliseconds, given to the sync state as its clock, so the age of a notice
// and the time of a blob come out exact.
constexpr std::int64_t kNow = 1'800'000'000'000;

// The member order matters: the store opens inside `dir`, and `sync` is built from the store and
// `io`. They are destroyed in reverse, so the folder goes last, after the rig has let go of the
// store. No test here runs `io`; records are applied within the call to apply.
struct ApplyRig {
  test::TempDir dir;
  std::shared_ptr<SessionStore> store = *open_session_store(dir / "data", "dev-here");
  boost::asio::io_context io;
  std::shared_ptr<SyncState> sync = [this] {
    SyncDeps deps;
    deps.store = store;
    deps.key_store = FileKeyStore{dir / "data" / "sessions-key.json"};
    deps.now = [] { return kNow; };
    return std::make_shared<SyncState>(std::move(deps), io.get_executor());
  }();
  void apply(const Json& record) { apply_sync_record(*sync, record); }
  // A record with the text it was opened as.
  void apply(const std::string& text) { apply_sync_record(*sync, *parse_lenient(text), text); }
};

// The meta is the stamp of the whole record. The cases below show it standing in for the clock of
// a field that has none of its own.
Json session_record(Json session, std::int64_t lamport, const std::string& device, bool deleted = false) {
  return Json{{"type", "session"},
              {"session", std::move(session)},
              {"meta", {{"lamport", lamport}, {"device", device}, {"deleted", deleted}}}};
}

// One stored row, one arriving record and the row that must result. Rows are compared as compact
// text, so the order of the members counts as well as their values.
struct MergeCase {
  const char* name;
  Json local;  // the stored data (alive)
  std::int64_t local_lamport;
  std::string local_device;
  Json record;
  Json expected;  // null: the row is left exactly as it was
};

TEST(ApplySyncRecords, SessionsMergeFieldByFieldUnderTheirClocks) {
  const std::string id = "s-1";
  // Puts "id" after the given fields, which is why it follows "clock" in the expected texts.
  auto data = [&](Json fields) {
    fields["id"] = id;
    return fields;
  };
  // Stamps compare by lamport first and then by device as text. When a record changes some field,
  // fields with equal values can take its stamp too: "title" stays "t" in the removal case but its
  // clock goes from [1,"a"] to [4,"b"]. When nothing changes, as with "same" under 9, the old
  // clocks stay. A removed field keeps a clock, so that "gone" is known to have been removed at 4.
  // The person's title even sets a clock back, from 9 to 2.
  std::vector<MergeCase> cases = {
      {"equal lamports: the greater device wins (\"ab\" beats \"a\")",
       data({{"title", "mine"}, {"clock", {{"title", {5, "a"}}}}}), 5, "a",
       session_record(data({{"title", "theirs"}, {"clock", {{"title", {5, "ab"}}}}}), 5, "ab"),
       data({{"title", "theirs"}, {"clock", {{"title", {5, "ab"}}}}})},
      {"equal lamports: the smaller device loses",
       data({{"title", "mine"}, {"clock", {{"title", {5, "ab"}}}}}), 5, "ab",
       session_record(data({{"title", "theirs"}, {"clock", {{"title", {5, "a"}}}}}), 5, "a"), nullptr},
      {"a stamp equal to the local field clock changes nothing",
       data({{"title", "mine"}, {"clock", {{"title", {7, "b"}}}}}), 7, "b",
       session_record(data({{"title", "theirs"}, {"clock", {{"title", {7, "b"}}}}}), 7, "b"), nullptr},
      {"newer equal values write nothing, not even their clocks",
       data({{"title", "same"}, {"clock", {{"title", {1, "a"}}}}}), 1, "a",
       session_record(data({{"title", "same"}, {"clock", {{"title", {9, "b"}}}}}), 9, "b"), nullptr},
      {"a field only here is removed by a newer record; one only there is added at the end",
       data({{"gone", 1}, {"title", "t"}, {"clock", {{"gone", {1, "a"}}, {"title", {1, "a"}}}}}), 1, "a",
       session_record(data({{"title", "t"}, {"added", true}}), 4, "b"),
       Json::parse(R"({"title":"t","clock":{"gone":[4,"b"],"title":[4,"b"],"added":[4,"b"]},"id":"s-1","added":true})")},
      {"a person's title beats an automatic one under an older clock",
       data({{"title", "auto"}, {"titleAuto", true}, {"clock", {{"title", {9, "a"}}, {"titleAuto", {9, "a"}}}}}), 9, "a",
       session_record(data({{"title", "Named"}, {"titleAuto", false}}), 2, "b"),
       data({{"title", "Named"}, {"titleAuto", false}, {"clock", {{"title", {2, "b"}}, {"titleAuto", {2, "b"}}}}})},
      {"a person's local title stays under a newer automatic one",
       data({{"title", "Named"}, {"titleAuto", false}}), 1, "a",
       session_record(data({{"title", "auto"}, {"titleAuto", true}}), 50, "b"), nullptr},
      {"the local space and a non-empty owner never change",
       data({{"space", nullptr}, {"owner", "u-1"}, {"note", ""}}), 1, "a",
       session_record(data({{"space", {{"id", "t"}}}, {"owner", "u-2"}, {"note", "x"}}), 5, "b"),
       Json::parse(R"({"space":null,"owner":"u-1","note":"x","id":"s-1","clock":{"note":[5,"b"]}})")},
      {"numbers are equal only as the same kind",
       data({{"n", 1}}), 1, "a", session_record(data({{"n", 1.0}}), 5, "b"),
       Json::parse(R"({"n":1.0,"id":"s-1","clock":{"n":[5,"b"]}})")},
  };
  for (const auto& c : cases) {
    // A fresh store for each case, so neither rows nor the store's clock carry over from the one
    // before.
    ApplyRig rig;
    // The last two arguments store the row as alive and dirty; the checks below expect both to
    // outlast the merge.
    put_session_row(*rig.store, id, c.local, c.local_lamport, c.local_device, false, true);
    rig.apply(c.record);
    auto row = get_session_row(*rig.store, id);
    ASSERT_TRUE(row) << c.name;
    // For a row that must not change, the lamport is checked too: a losing or equal record may not
    // restamp it.
    if (c.expected.is_null()) {
      EXPECT_EQ(dump_compact(row->data), dump_compact(c.local)) << c.name;
      EXPECT_EQ(row->lamport, c.local_lamport) << c.name;
    } else {
      EXPECT_EQ(dump_compact(row->data), dump_compact(c.expected)) << c.name;
    }
    EXPECT_TRUE(row->dirty) << c.name << ": a merge keeps the local dirty flag";
    EXPECT_FALSE(row->deleted) << c.name;
    // The store's clock moved past the record whatever it changed.
    EXPECT_GT(tick_lamport_clock(*rig.store, 0), c.record["meta"]["lamport"].get<std::int64_t>()) << c.name;
  }
}

TEST(ApplySyncRecords, ADeletionAlwaysWinsStaysDirtyAndIsFinal) {
  ApplyRig rig;
  const std::string id = "s-del";
  // Stored clean, so the dirty flag seen after the deletion can only come from applying it.
  put_session_row(*rig.store, id, Json{{"id", id}, {"title", "t"}}, 40, "dev-here", false, false);
  append_session_entry(*rig.store, id, {Json{{"uuid", "e-1"}}}, false);
  const std::string bytes = "hello";
  insert_session_blob(*rig.store, id, sha256_hex(bytes), "f", "text/plain", 5, 1, as_bytes(bytes), false);

  // An older deletion still wins; the row keeps the larger lamport and is
  // dirty so it goes out again; entries and blobs are gone.
  rig.apply(session_record(Json{{"id", id}}, 3, "dev-far", true));
  // The result mixes both sides: the lamport is the larger of 40 and 3, the device is the deleting
  // one, and of the data only the id is left.
  auto row = get_session_row(*rig.store, id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->deleted);
  EXPECT_TRUE(row->dirty);
  EXPECT_EQ(row->lamport, 40);
  EXPECT_EQ(row->device, "dev-far");
  EXPECT_EQ(dump_compact(row->data), R"({"id":"s-del"})");
  EXPECT_TRUE(load_last_session_entries(*rig.store, id, 10).empty());
  EXPECT_TRUE(list_session_blobs(*rig.store, id).empty());

  // A newer live record never revives it.
  rig.apply(session_record(Json{{"id", id}, {"title", "back"}}, 99, "dev-far"));
  row = get_session_row(*rig.store, id);
  EXPECT_TRUE(row->deleted);
  EXPECT_EQ(dump_compact(row->data), R"({"id":"s-del"})");

  // Without a usable meta nothing changes, not even the clock.
  const std::int64_t before = tick_lamport_clock(*rig.store, 0);
  rig.apply(Json{{"type", "session"}, {"session", {{"id", "s-new"}}}, {"meta", {{"lamport", 10000}, {"device", 5}}}});
  EXPECT_FALSE(get_session_row(*rig.store, "s-new"));
  EXPECT_EQ(tick_lamport_clock(*rig.store, 0), before + 1);
}

// Another computer's entries are kept as the text they came in where that
// is the text this store writes, and written so otherwise.
TEST(ApplySyncRecords, EntriesAreStoredAsTheStoreWritesThemWhicheverWayTheyCame) {
  ApplyRig rig;
  const std::string id = "s-e";
  put_session_row(*rig.store, id, Json{{"id", id}, {"title", "t"}}, 1, "dev-here", false, false);
  rig.apply(std::string(R"({"type":"entries","sessionId":"s-e","entries":[ {"uuid":"e1","text":"caf\u00e9"}]})"));
  // Already in the store's own form, with the tab escaped and the accented letter as it is, so it
  // must come back byte for byte.
  const std::string compact = R"({"uuid":"e2","text":"tab\t é","n":[0.5,-3]})";
  rig.apply(R"({"type":"entries","sessionId":"s-e","entries":[)" + compact + "]}");
  const std::vector<std::string> texts = load_last_session_entry_texts(*rig.store, id, 10).texts;
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], R"({"uuid":"e1","text":"café"})");
  EXPECT_EQ(texts[1], compact);
  // Stored clean: they came from the log.
  EXPECT_TRUE(load_dirty_entries_batch(*rig.store, 10).empty());
}

// Unlike a session, a deleted machine can come back. The deletion keeps its stamp though
// get_machine no longer gives the machine: (5,"b") again is not newer and is dropped, while
// (6,"a") wins because the lamport is compared before the device.
TEST(ApplySyncRecords, MachinesAreReplacedWholeOnlyByANewerStamp) {
  ApplyRig rig;
  auto machine = [](std::string name, std::int64_t lamport, std::string device, bool deleted) {
    return Json{{"type", "machine"},
                {"machine", {{"id", "ssh-1"}, {"name", std::move(name)}, {"kind", "ssh"}}},
                {"meta", {{"lamport", lamport}, {"device", std::move(device)}, {"deleted", deleted}}}};
  };
  rig.apply(machine("first", 5, "b", true));
  EXPECT_FALSE(get_machine(*rig.store, "ssh-1"));  // arrived deleted
  rig.apply(machine("second", 5, "b", false));     // the same stamp: nothing
  EXPECT_FALSE(get_machine(*rig.store, "ssh-1"));
  rig.apply(machine("third", 6, "a", false));      // newer: restores it
  auto m = get_machine(*rig.store, "ssh-1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "third");
}

TEST(ApplySyncRecords, AttachmentsAreJoinedFromTheirPartsAndCheckedAgainstTheirDigest) {
  ApplyRig rig;
  const std::string sid = "s-att";
  put_session_row(*rig.store, sid, Json{{"id", sid}}, 1, "a", false, false);
  // 100 + 50 + 1 = 151 bytes, cut into three parts of unequal length, so a join in the order of
  // arrival would give other bytes and another digest.
  const std::string whole = std::string(100, 'x') + std::string(50, 'y') + "z";
  const std::string sha = sha256_hex(whole);
  // Each part repeats the digest and size of the whole, and `p` counts from 0. The digest is a
  // parameter so that parts can also claim one their bytes do not have.
  auto part = [&](int p, std::string piece, std::string digest) {
    return Json{{"type", "attachment"}, {"sessionId", sid}, {"sha", std::move(digest)}, {"name", "f.txt"},
                {"mime", "text/plain"}, {"size", whole.size()}, {"at", 0}, {"part", p}, {"parts", 3},
                {"data", base64_encode(as_bytes(piece))}};
  };
  // Out of order; nothing is stored until the last part is in.
  rig.apply(part(2, "z", sha));
  rig.apply(part(0, std::string(100, 'x'), sha));
  EXPECT_TRUE(list_session_blobs(*rig.store, sid).empty());
  rig.apply(part(1, std::string(50, 'y'), sha));
  auto blob = find_blob_by_sha_prefix(*rig.store, sid, sha);
  ASSERT_TRUE(blob);
  EXPECT_EQ(as_text(blob->data), whole);
  EXPECT_EQ(blob->at, kNow);  // "at" 0 means now

  // Parts whose joined bytes do not match their digest leave nothing.
  const std::string wrong(64, 'a');
  for (int p = 0; p < 3; ++p) rig.apply(part(p, "bits", wrong));
  EXPECT_FALSE(find_blob_by_sha_prefix(*rig.store, sid, wrong));
  // Counts the waiting parts of both attachments: the joined one and the refused one must each
  // have left none behind.
  auto c = rig.store->lock_db();
  Statement q = c.db.prepare("SELECT COUNT(*) FROM blob_parts");
  ASSERT_EQ(q.step(), Statement::Step::row);
  EXPECT_EQ(q.column_i64(0), 0);
}

TEST(ApplySyncRecords, NoticesWhileFreshAndOtherKindsGoToTheirListeners) {
  ApplyRig rig;
  std::vector<std::string> notices, records;
  rig.sync->set_sync_notice_listener([&](const Json& n) { notices.push_back(n["id"].get<std::string>()); });
  // Several record listeners can be added and each hears every record passed on, in the order they
  // were added; the numbers "1:" and "2:" make that order visible.
  rig.sync->add_sync_record_listener([&](const Json& r) { records.push_back("1:" + r["type"].get<std::string>()); });
  rig.sync->add_sync_record_listener([&](const Json& r) { records.push_back("2:" + r["type"].get<std::string>()); });
  // A notice is fresh while its age is under 600000 ms, ten minutes: 599999 passes and 600000 does
  // not. One from 5 seconds ahead has a negative age and passes too, as the clocks of two
  // computers may differ.
  rig.apply(Json{{"type", "notice"}, {"notice", {{"id", "fresh"}, {"at", kNow - 599999}}}});
  rig.apply(Json{{"type", "notice"}, {"notice", {{"id", "old"}, {"at", kNow - 600000}}}});
  rig.apply(Json{{"type", "notice"}, {"notice", {{"id", "future"}, {"at", kNow + 5000}}}});
  // Of these only "pagekeys" and "connection" reach the listeners. "Session" and "secretx" are
  // dropped without a word to them, and so is the record below whose type is a number.
  for (const char* type : {"pagekeys", "Session", "secretx", "connection"}) rig.apply(Json{{"type", type}});
  rig.apply(Json{{"type", 7}});
  EXPECT_EQ(notices, (std::vector<std::string>{"fresh", "future"}));
  EXPECT_EQ(records, (std::vector<std::string>{"1:pagekeys", "2:pagekeys", "1:connection", "2:connection"}));
}

}  // namespace
}  // namespace ax
