/*
 * These tests run the life of a session row against a real SQLite store: create, patch, list,
 * claim, sweep and delete. Writes stamp the row with a Lamport number and mark it dirty, and the
 * tests follow those two values to tell whether a call wrote anything. Raw SQL through lock_db
 * makes states the store functions would not write, such as broken JSON or triggers that refuse a
 * delete. Those statements sit in inner blocks, so the locked handle is gone before the next store
 * call.
 */
#include "store/session_rows.hpp"

#include <gtest/gtest.h>

#include "common/random.hpp"
#include "store/session_blobs.hpp"
#include "store/session_entries.hpp"
#include "store_test_util.hpp"

namespace ax {
namespace {

using Rows = test::StoreFixture;
// 24 * 60 * 60 * 1000: the times in the sweep tests are in milliseconds.
constexpr std::int64_t kDay = 86400000;

// Keys come out in the object's own iteration order. The tests on key order depend on Json keeping
// insertion order.
std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

std::string make_session(SessionStore& store, Json fields = Json::object()) {
  return create_session_record(store, fields).id;
}

TEST_F(Rows, ClockTicksPastSeenValuesAndNonNumbersCountAsZero) {
  // A tick stores and returns one more than the larger of the stored value and the one seen. With
  // 7 stored and 41 seen it gives 42, and the next tick, having seen 0, goes on from the stored 42
  // to 43.
  EXPECT_EQ(tick_lamport_clock(*store, 0), 1);
  put_store_kv(*store, "lamport", "7");
  EXPECT_EQ(tick_lamport_clock(*store, 41), 42);
  EXPECT_EQ(get_store_kv(*store, "lamport"), "42");
  EXPECT_EQ(tick_lamport_clock(*store, 0), 43);
  for (const char* junk : {"abc", "12x", "", "+-3", "--1", "99999999999999999999"}) {
    // The value has to be put back on each pass, because the tick before it stored a valid number.
    // Text that does not parse, or overflows 64 bits, counts as 0, so seeing 5 gives 6.
    put_store_kv(*store, "lamport", junk);
    EXPECT_EQ(tick_lamport_clock(*store, 5), 6) << junk;
  }
  put_store_kv(*store, "lamport", "+9");
  EXPECT_EQ(tick_lamport_clock(*store, 0), 10);
  put_store_kv(*store, "lamport", "-9");
  // A negative value parses but loses to the 0 that was seen, so the result is 0 + 1.
  EXPECT_EQ(tick_lamport_clock(*store, 0), 1);
}

TEST_F(Rows, CreateOrdersKeysAndStampsEveryFieldButId) {
  Json fields = {{"title", "T"}, {"machineId", "m1"}, {"folder", "/w"}};
  Session s = create_session_record(*store, fields);
  auto json = get_session_json(*store, s.id);
  ASSERT_TRUE(json);
  // The defaults come first, then the caller's keys in the order given, then the clock.
  EXPECT_EQ(keys_of(*json),
            (std::vector<std::string>{"id", "space", "titleAuto", "claudeSessionId", "status", "error", "createdAt",
                                      "lastActivityAt", "pinnedAt", "archivedAt", "archivedBy", "preview",
                                      "handedOverBy", "handovers", "title", "machineId", "folder", "clock"}));
  const Json& clock = (*json)["clock"];
  // The record has 18 keys. The clock stamps all but id and itself, which leaves 16, including
  // fields whose value is null.
  EXPECT_EQ(clock.size(), 16u);
  EXPECT_FALSE(clock.contains("id"));
  // A stamp is the Lamport number of the write and the device that made it. This is the first
  // write of a new store, hence 1.
  for (auto& [k, v] : clock.items()) EXPECT_EQ(v, Json::array({1, "devA"})) << k;
  EXPECT_EQ(s.title, "T");
  auto row = get_session_row(*store, s.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->lamport, 1);
  EXPECT_EQ(row->device, "devA");
  EXPECT_TRUE(row->dirty);
  EXPECT_FALSE(row->deleted);
  EXPECT_TRUE(is_uuid_text(s.id));
}

TEST_F(Rows, CreateWithGivenIdStoresUnderIt) {
  // The given id is used in place of a generated one, while the caller's clock is thrown away and
  // replaced by real stamps.
  Session s = create_session_record(*store, {{"id", "mine"}, {"clock", "x"}});
  EXPECT_EQ(s.id, "mine");
  auto json = get_session_json(*store, "mine");
  ASSERT_TRUE(json);
  EXPECT_TRUE((*json)["clock"].is_object());
  EXPECT_EQ(keys_of(*json).front(), "id");
}

TEST_F(Rows, PatchRestampsOnlyPatchedFieldsAndIgnoresIdAndClock) {
  std::string id = make_session(*store, {{"title", "a"}});
  // Creating took Lamport 1, so this patch takes 2. Fields it names get the new stamp and the
  // others keep theirs, which is what lets a merge compare single fields.
  auto patched = patch_session_record(*store, id, {{"title", "b"}, {"id", "other"}, {"clock", 1}, {"extra", 5}});
  ASSERT_TRUE(patched);
  EXPECT_EQ((*patched)["id"], id);
  EXPECT_EQ((*patched)["title"], "b");
  EXPECT_EQ((*patched)["clock"]["title"], Json::array({2, "devA"}));
  EXPECT_EQ((*patched)["clock"]["status"], Json::array({1, "devA"}));
  EXPECT_EQ((*patched)["clock"]["extra"], Json::array({2, "devA"}));
  // A new key goes to the end, after the clock that was already in the record.
  EXPECT_EQ(keys_of(*patched).back(), "extra");
  EXPECT_EQ(get_session_json(*store, id), patched);
}

// A second handle on the file writes as another process does, while this
// one's patch has read the record: it lands before that read or after the
// write (here it cannot land in between and says so), never in between to
// be written over with the old status.
TEST_F(Rows, AnotherWritersPatchIsNeverWrittenOverByAPatchUnderWay) {
  auto other = open_session_store(dir.path(), "devB");
  ASSERT_TRUE(other) << other.error().message;
  std::string id = make_session(*store, {{"status", "idle"}});
  std::optional<Json> theirs;
  // The callback runs after the record is read and before the patch is written, which is exactly
  // the gap another writer must not slip into. Returning true lets our patch go ahead.
  auto ours = patch_session_record_if(*store, id, {{"preview", "p"}}, [&](const Json&) {
    theirs = patch_session_record(**other, id, {{"status", "running"}});
    return true;
  });
  ASSERT_TRUE(ours);
  auto now = get_session_json(**other, id);
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["preview"], "p");
  // Either outcome of the other write is allowed, but it must be reported truthfully: the status
  // is "running" if their patch returned a record, and still "idle" if it returned nothing.
  EXPECT_EQ((*now)["status"] == "running", theirs.has_value()) << *now;
}

TEST_F(Rows, PatchOfMissingOrDeletedSessionWritesNothing) {
  EXPECT_FALSE(patch_session_record(*store, "nope", {{"title", "x"}}));
  std::string id = make_session(*store);
  delete_session(*store, id);
  auto before = get_session_row(*store, id);
  EXPECT_FALSE(patch_session_record(*store, id, {{"title", "x"}}));
  auto after = get_session_row(*store, id);
  ASSERT_TRUE(before && after);
  // An unchanged Lamport number shows that the refused patch did not touch the tombstone.
  EXPECT_EQ(before->lamport, after->lamport);
  EXPECT_EQ(after->data, Json({{"id", id}}));
}

TEST_F(Rows, PatchThatIsNotAnObjectReturnsTheRecordUnchanged) {
  std::string id = make_session(*store);
  auto stored = get_session_json(*store, id);
  // This is not treated as a failure: the caller gets the current record back, where a missing
  // session would give nothing.
  EXPECT_EQ(patch_session_record(*store, id, Json::array({1})), stored);
  EXPECT_EQ(get_session_json(*store, id), stored);
}

TEST_F(Rows, DataThatIsNotJsonReadsAsIdOnly) {
  {
    auto c = store->lock_db();
    ASSERT_TRUE(c.db.exec("INSERT INTO sessions (id, data, lamport, device, deleted, dirty) VALUES ('s1', 'not json', 3, 'd', 0, 1)"));
  }
  auto row = get_session_row(*store, "s1");
  ASSERT_TRUE(row);
  // Reads of a single row replace the broken text with a record holding just the id, taken from
  // the row's own column.
  EXPECT_EQ(row->data, Json({{"id", "s1"}}));
  EXPECT_EQ(get_session_json(*store, "s1"), Json({{"id", "s1"}}));
  // The listing drops such a row, while the dirty list below still reports it.
  EXPECT_TRUE(list_session_json(*store).empty());
  auto dirty = list_dirty_session_rows(*store);
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_EQ(dirty[0].data, Json({{"id", "s1"}}));
}

TEST_F(Rows, ListingsReadTheRecordWithoutItsClock) {
  std::string id = make_session(*store, {{"title", "one"}, {"folder", "/w"}});
  patch_session_record(*store, id, {{"title", "two"}});
  Json whole = *get_session_json(*store, id);
  ASSERT_TRUE(whole.contains("clock"));
  // The expected listing is the stored record less its clock, with the remaining keys in the same
  // order.
  Json listed = whole;
  listed.erase("clock");
  auto json = list_session_json(*store);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0], listed);
  EXPECT_EQ(keys_of(json[0]), keys_of(listed));
  auto records = list_session_records(*store);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].title, "two");
  EXPECT_EQ(records[0].folder, "/w");
}

// A host without the listing column writes rows without it: they list
// from their data.
TEST_F(Rows, RowWithoutAListingListsFromItsData) {
  {
    auto c = store->lock_db();
    ASSERT_TRUE(c.db.exec("INSERT OR REPLACE INTO sessions (id, data, lamport, device, deleted, dirty) VALUES "
                          "('s1', '{\"id\":\"s1\",\"title\":\"old\",\"clock\":{\"title\":[3,\"d\"]}}', 3, 'd', 0, 1)"));
  }
  auto json = list_session_json(*store);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0].value("title", ""), "old");
  auto records = list_session_records(*store);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].title, "old");
  // Its next write gives it a listing.
  patch_session_record(*store, "s1", {{"title", "new"}});
  json = list_session_json(*store);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0].value("title", ""), "new");
  EXPECT_FALSE(json[0].contains("clock"));
}

TEST_F(Rows, NonIntegerLamportHidesTheRow) {
  {
    auto c = store->lock_db();
    // SQLite keeps text that is no number as text even in an INTEGER column, so the insert
    // succeeds and the read has to notice. The whole row then counts as absent.
    ASSERT_TRUE(c.db.exec("INSERT INTO sessions (id, data, lamport, device) VALUES ('s1', '{}', 'x', 'd')"));
  }
  EXPECT_FALSE(get_session_row(*store, "s1"));
}

TEST_F(Rows, DeleteLeavesTombstoneAndRemovesEverythingElseOnce) {
  std::string id = make_session(*store, {{"owner", "u1"}});
  std::string other = make_session(*store);
  // Both sessions hold an entry with uuid e1, so a delete that matched by uuid alone would also
  // take the other session's entry.
  append_session_entry(*store, id, {{{"uuid", "e1"}}, {{"uuid", "e2"}}}, true);
  append_session_entry(*store, other, {{{"uuid", "e1"}}}, true);
  std::vector<std::uint8_t> bytes{1, 2};
  std::string sha(64, 'a');
  insert_session_blob(*store, id, sha, "a.png", "image/png", 2, 5, bytes, true);
  {
    auto c = store->lock_db();
    ASSERT_TRUE(c.db.exec("INSERT INTO blob_parts VALUES ('" + id + "', 'b', 0, 2, '{}', x'00')"));
  }
  put_store_kv(*store, "mcp." + id, "{}");
  put_store_kv(*store, "tasks." + id, "{}");
  auto before = get_session_row(*store, id);
  // Subscribing after the setup means the first notice received is the delete's own.
  auto rx = store->subscribe();

  delete_session(*store, id);
  auto row = get_session_row(*store, id);
  ASSERT_TRUE(row && before);
  EXPECT_TRUE(row->deleted);
  EXPECT_TRUE(row->dirty);
  EXPECT_GT(row->lamport, before->lamport);
  // The tombstone keeps the owner beside the id and drops every other field, the clock included.
  EXPECT_EQ(row->data, Json({{"id", id}, {"owner", "u1"}}));
  EXPECT_FALSE(get_session(*store, id));
  EXPECT_TRUE(load_last_session_entries(*store, id, 2000).empty());
  EXPECT_EQ(load_last_session_entries(*store, other, 2000).size(), 1u);
  EXPECT_TRUE(list_session_blobs(*store, id).empty());
  EXPECT_EQ(test::count_rows(*store, "SELECT COUNT(*) FROM blob_parts"), 0);
  EXPECT_EQ(get_store_kv(*store, "mcp." + id), std::nullopt);
  // Not everything stored under the session's id goes: the mcp key is removed, the tasks key
  // stays.
  EXPECT_EQ(get_store_kv(*store, "tasks." + id), "{}");
  auto n = rx.try_recv();
  ASSERT_TRUE(n && n->value);
  EXPECT_EQ(*n->value, (ChangeNotice{"session", id}));

  // Deleting a tombstone again must be silent: no new Lamport number and no second notice.
  delete_session(*store, id);
  EXPECT_EQ(get_session_row(*store, id)->lamport, row->lamport);
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(Rows, TombstoneOmitsEmptyOwner) {
  // An empty owner means unowned, so the tombstone leaves the key out.
  std::string id = make_session(*store, {{"owner", ""}});
  delete_session(*store, id);
  EXPECT_EQ(get_session_row(*store, id)->data, Json({{"id", id}}));
}

TEST_F(Rows, ListsLeaveTombstonesOutButDirtyListKeepsThem) {
  std::string a = make_session(*store);
  std::string b = make_session(*store);
  delete_session(*store, b);
  auto live = list_session_records(*store);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].id, a);
  auto dirty = list_dirty_session_rows(*store);
  ASSERT_EQ(dirty.size(), 2u);
  // A push that finished after a newer write leaves the row dirty.
  auto row = get_session_row(*store, a);
  patch_session_record(*store, a, {{"title", "newer"}});
  {
    auto c = store->lock_db();
    // The number bound here was read before the patch, which has since raised it, so no row
    // matches and the newer write stays dirty. Without the lamport condition this would mark an
    // unsent change as sent.
    c.db.prepare("UPDATE sessions SET dirty = 0 WHERE id = ? AND lamport = ?").bind_all(a, row->lamport).run();
  }
  EXPECT_TRUE(get_session_row(*store, a)->dirty);
}

TEST_F(Rows, ClaimGivesOwnerOnlyToUnownedSessions) {
  // Four ways of having no owner: key missing, null, not text, and empty text. All are open to a
  // claim.
  std::string missing = make_session(*store);
  std::string null_owner = make_session(*store, {{"owner", nullptr}});
  std::string number = make_session(*store, {{"owner", 5}});
  std::string empty = make_session(*store, {{"owner", ""}});
  std::string other = make_session(*store, {{"owner", "u2"}});
  // A claim with an empty user id must change nothing.
  claim_unowned_sessions(*store, "");
  EXPECT_FALSE(get_session(*store, missing)->owner);
  claim_unowned_sessions(*store, "u1");
  for (const auto& id : {missing, null_owner, number, empty}) EXPECT_EQ(get_session(*store, id)->owner, "u1") << id;
  EXPECT_EQ(get_session(*store, other)->owner, "u2");
}

TEST_F(Rows, IdleSweepArchivesDeletesAndSparesAsTheLimitsSay) {
  const std::int64_t t0 = 1'700'000'000'000;
  // The extra fields are copied over the base, so each session differs from a plain idle one by a
  // single field.
  auto idle = [&](Json extra = Json::object()) {
    Json f = {{"lastActivityAt", t0}};
    for (auto& [k, v] : extra.items()) f[k] = v;
    return make_session(*store, f);
  };
  std::string plain = idle();
  std::string pinned = idle({{"pinnedAt", t0}});
  // A pin time of 0 does not count as pinned, and an archive time of 0 does not count as archived,
  // so both are swept like the plain session.
  std::string pinned_zero = idle({{"pinnedAt", 0}});
  std::string running = idle({{"status", "running"}});
  std::string needs = idle({{"status", "needs_you"}});
  std::string archived_zero = idle({{"archivedAt", 0}});

  auto at8 = sweep_idle_sessions(*store, t0 + 8 * kDay);
  EXPECT_EQ(at8.deleted, std::vector<std::string>{});
  std::vector<std::string> archived = at8.archived;
  // The ids are generated, so both lists are sorted to compare which sessions were archived
  // without depending on the sweep's order.
  std::sort(archived.begin(), archived.end());
  std::vector<std::string> want{plain, pinned_zero, archived_zero};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(archived, want);
  auto rec = get_session_json(*store, plain);
  // The archive time is the time passed to the sweep, not the moment of the last activity.
  EXPECT_EQ((*rec)["archivedAt"], t0 + 8 * kDay);
  EXPECT_EQ((*rec)["archivedBy"], "inactive");
  // Sessions already archived are not reported a second time.
  EXPECT_TRUE(sweep_idle_sessions(*store, t0 + 8 * kDay).archived.empty());

  auto at61 = sweep_idle_sessions(*store, t0 + 61 * kDay);
  // The three sessions archived on day 8 go by day 61. The pinned one outlasts them.
  EXPECT_EQ(at61.deleted.size(), 3u);
  EXPECT_TRUE(get_session(*store, pinned));
  EXPECT_FALSE(get_session(*store, plain));

  // The limit for a pinned session is inclusive: at one millisecond short of 90 days it stays, at
  // exactly 90 days it is deleted, without having been archived first.
  auto just_before = sweep_idle_sessions(*store, t0 + 90 * kDay - 1);
  EXPECT_TRUE(just_before.deleted.empty());
  auto at90 = sweep_idle_sessions(*store, t0 + 90 * kDay);
  EXPECT_EQ(at90.deleted, std::vector<std::string>{pinned});
  // Sessions that are running or waiting for the user are spared at any age tried here, up to 9000
  // days.
  auto much_later = sweep_idle_sessions(*store, t0 + 9000 * kDay);
  EXPECT_TRUE(much_later.deleted.empty() && much_later.archived.empty());
  EXPECT_TRUE(get_session(*store, running));
  EXPECT_TRUE(get_session(*store, needs));
}

// A delete that fails leaves the session as it was, and the sweep does not
// report it deleted.
TEST_F(Rows, IdleSweepReportsOnlyTheDeletesThatWentThrough) {
  const std::int64_t t0 = 1'700'000'000'000;
  std::string kept = make_session(*store, {{"lastActivityAt", t0}, {"title", "keep me"}});
  {
    auto c = store->lock_db();
    // Two triggers, so the tombstone is refused whether it is written by updating the row or by
    // inserting over it. RAISE(ABORT) makes that statement fail with an error.
    ASSERT_TRUE(c.db.exec(
        "CREATE TRIGGER no_tombstone BEFORE UPDATE ON sessions WHEN NEW.deleted = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "CREATE TRIGGER no_tombstone_insert BEFORE INSERT ON sessions WHEN NEW.deleted = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  EXPECT_FALSE(delete_session(*store, kept));
  auto refused = sweep_idle_sessions(*store, t0 + 61 * kDay);
  EXPECT_EQ(refused.deleted, std::vector<std::string>{});
  ASSERT_TRUE(get_session(*store, kept));
  // A tombstone would have lost the title, so finding it shows that the record survived the failed
  // delete whole.
  EXPECT_EQ((*get_session_json(*store, kept))["title"], "keep me");
  {
    auto c = store->lock_db();
    ASSERT_TRUE(c.db.exec("DROP TRIGGER no_tombstone; DROP TRIGGER no_tombstone_insert;"));
  }
  // The same sweep at the same time succeeds once the triggers are gone, so the earlier failure
  // left nothing behind that blocks a retry.
  EXPECT_EQ(sweep_idle_sessions(*store, t0 + 61 * kDay).deleted, std::vector<std::string>{kept});
  EXPECT_FALSE(get_session(*store, kept));
  EXPECT_FALSE(delete_session(*store, kept));  // already a tombstone
}

TEST_F(Rows, SweepJsonHasBothListsInOrder) {
  Json j = sweep_idle_sessions_json(*store);
  // Comparing the text fixes the order of the keys too, and shows that empty lists are written as
  // [] and not left out. With no sessions in the store, the time of the run cannot change the
  // result.
  EXPECT_EQ(dump_compact(j), R"({"archived":[],"deleted":[]})");
}

}  // namespace
}  // namespace ax
