// The personal sync of secret records between the person's own computers:
// what one computer puts into the person's log (a stand-in log in the
// world) and how another applies what it finds there.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "remote_kit/crypto.hpp"
#include "secrets/personal_sync.hpp"
#include "secrets/secret_rooms.hpp"
#include "secrets/secret_store.hpp"
#include "secrets/secrets_world.hpp"

namespace ax {
namespace {

namespace rk = remote_kit;

// Makes a well-formed key of 32 equal bytes. Different letters give different keys, so a check can
// tell which of two copies was kept.
std::string key32(char fill) { return rk::encode_base64url(Bytes(32, static_cast<std::uint8_t>(fill))); }

// Looks up by id, because a placeholder has no name. The result is a copy, so a test has to call
// this again to see a later change.
std::optional<SecretRow> stored(test::SecretsWorld& w, const std::string& id) {
  for (const SecretRow& r : w.contents().secrets)
    if (r.id == id) return r;
  return std::nullopt;
}

std::optional<std::string> kv(test::SecretsWorld& w, const std::string& key) {
  return get_vault_kv(w.service->vault(), key);
}

// Wraps a row the way it lies in the log: type tells the receiver what to read, and secret holds
// the row itself.
Json secret_record(const SecretRow& row) { return Json{{"type", "secret"}, {"secret", secret_record_json(row)}}; }

// There is only one world, the computer dev-here with alice signed in. Other computers exist only
// as records the tests write by hand and pass to apply, while push sends to the world's log.
class PersonalSync : public ::testing::Test {
 protected:
  PersonalSync() : here("dev-here") { here.sign_in("alice", "Alice"); }

  // Gives a record alice owns and holds, already marked as synced. A push leaves such a record
  // alone, so a test that wants it sent must clear synced first.
  SecretRow alices(std::string name, std::int64_t updated, std::string device) {
    SecretRow row = here.mine(std::move(name));
    row.owner = row.holder = "alice";
    row.updatedAt = updated;
    row.byDevice = std::move(device);
    row.synced = true;
    return row;
  }
  // Runs one whole pass to its end, so the checks after it see the finished state.
  void push() { test::run_task(push_secrets_to_sync_log(here.service)); }
  // Hands the record straight to the receiving side without going through the log, so each test
  // controls exactly what arrives and in which order.
  void apply(const Json& record) { apply_synced_secret_record(*here.service, record); }

  test::SecretsWorld here;
};

// A later updatedAt wins. At equal times the device that sorts later as text wins, so all
// computers settle on the same copy whatever order the records arrive in: b beats a, dev2 beats
// dev, and an equal device changes nothing.
TEST_F(PersonalSync, TheNewerRecordWinsAndTheSameOneByDeviceOrder) {
  struct Case {
    std::int64_t at;
    std::string device;
    std::string stored_device;
    bool replaced;
  } cases[] = {
      {100, "b", "a", true},   {100, "a", "a", false}, {100, "", "a", false},
      {99, "z", "a", false},   {101, "", "a", true},   {100, "dev2", "dev", true},
  };
  for (const Case& c : cases) {
    SecretRow mine = here.put(alices("API_KEY", 100, c.stored_device));
    SecretRow incoming = mine;
    incoming.updatedAt = c.at;
    incoming.byDevice = c.device;
    incoming.value = "from elsewhere";
    // These two flags describe the sender's state, not the receiver's. They are set the wrong way
    // round here to show that a winning record doesn't carry them over.
    incoming.synced = false;
    incoming.roomDirty = true;
    apply(secret_record(incoming));
    auto after = stored(here, mine.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->value == "from elsewhere", c.replaced) << c.at << "/" << c.device;
    if (c.replaced) {
      EXPECT_TRUE(after->mine);
      EXPECT_TRUE(after->synced) << "it is in the log already";
      EXPECT_FALSE(after->roomDirty);
      EXPECT_EQ(after->holder, "alice");
    }
  }
}

// The incoming record is older, 100 against 200, so its fields lose, but its keys are merged one
// generation at a time. Without that, a computer could hold the newer record and lack the key to a
// generation. The generation number itself moves up only if the room matches and the new key is a
// valid one.
TEST_F(PersonalSync, ALosingRecordStillBringsItsKeys) {
  struct Case {
    std::string key;
    std::optional<std::string> room;
    std::int64_t gen_after;
  } cases[] = {
      {key32('k'), "room-1", 2},
      {rk::encode_base64url(Bytes(16, 1)), "room-1", 1},  // not a 32-byte key
      {key32('k'), "room-2", 1},                           // another room
      {key32('k'), std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SecretRow mine = alices("SHARED", 200, "z");
    mine.room = "room-1";
    mine.gen = 1;
    mine.keys = {{"1", key32('a')}};
    here.put(mine);
    SecretRow incoming = mine;
    incoming.updatedAt = 100;
    incoming.room = c.room;
    incoming.gen = 2;
    // Generation 1 comes with a different key, to show that the stored one isn't overwritten;
    // generation 2 is new. Key 2 is stored in every case, even when it is only 16 bytes long and
    // gen stays at 1.
    incoming.keys = {{"1", key32('x')}, {"2", c.key}};
    apply(secret_record(incoming));
    auto after = stored(here, mine.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->keys.at("1"), key32('a')) << "a generation it has is kept";
    EXPECT_EQ(after->keys.at("2"), c.key);
    EXPECT_EQ(after->gen, c.gen_after) << c.room.value_or("<none>");
    // The time stays at 200, so taking the keys doesn't make the record look edited.
    EXPECT_EQ(after->updatedAt, 200);
  }
}

TEST_F(PersonalSync, TheSharedViewSurvivesAnIncomingNull) {
  SecretRow mine = alices("SHARED", 100, "a");
  mine.room = "room-1";
  mine.shared = Json{{"members", Json::array({Json{{"user", "bob"}}})}, {"everyone", nullptr}};
  here.put(mine);
  SecretRow incoming = mine;
  incoming.updatedAt = 101;
  // This record is newer and wins, so a plain copy would wipe the stored view. A null here means
  // that the sender has none to offer, not that the view should be cleared.
  incoming.shared = nullptr;
  apply(secret_record(incoming));
  EXPECT_EQ(stored(here, mine.id)->shared, mine.shared);
  // The stored time is now 101, so the next record has to be later still or it would lose. Its
  // view replaces the old one as a whole: members is gone afterwards, not merged in.
  incoming.updatedAt = 102;
  incoming.shared = Json{{"everyone", Json{{"team", "T"}}}};
  apply(secret_record(incoming));
  EXPECT_EQ(stored(here, mine.id)->shared, incoming.shared);
}

TEST_F(PersonalSync, ADeletionLeavesAGoneMarkThatTurnsAwayOlderCopies) {
  SecretRow mine = here.put(alices("OLD", 50, "a"));
  ASSERT_TRUE(here.service->vault().change([&](VaultContents& c) {
    // A usage row is added so the test can show that a deletion takes the secret's usage with it.
    c.uses.push_back(UseRow{mine.id, "OLD", 1, "secret_use", "", {}, {}, true, {}, {}, "dev-here"});
    return true;
  }));
  Json tombstone{{"type", "secret"},
                 {"secret", {{"id", mine.id}, {"deleted", true}, {"updatedAt", 100}, {"byDevice", "b"}, {"mine", true}}}};
  apply(tombstone);
  EXPECT_FALSE(stored(here, mine.id));
  EXPECT_TRUE(here.contents().uses.empty());
  // The mark holds the time of the deletion as text. It is the only trace left once the row is
  // gone, and later copies are measured against it.
  EXPECT_EQ(kv(here, "gone." + mine.id), "100");

  SecretRow again = mine;
  // 100 equals the time of the deletion and is refused; 101 below is accepted. A copy must be
  // strictly newer to bring the secret back.
  again.updatedAt = 100;
  apply(secret_record(again));
  EXPECT_FALSE(stored(here, mine.id)) << "not newer than the deletion";
  again.updatedAt = 101;
  apply(secret_record(again));
  EXPECT_TRUE(stored(here, mine.id));

  // The text abc is no number, so it counts as no mark, and even a record with the time 1 gets in.
  ASSERT_TRUE(set_vault_kv(here.service->vault(), "gone.other", "abc"));
  SecretRow other = alices("OTHER", 1, "a");
  other.id = "other";
  apply(secret_record(other));
  EXPECT_TRUE(stored(here, "other")) << "an unreadable mark blocks nothing";
}

// Each record breaks one expectation: the outer shape, the type, the id, a key that isn't text, or
// a missing member. None may throw or leave a row behind, since one bad record would otherwise
// hold up those after it.
TEST_F(PersonalSync, RecordsThatCannotBeReadAreDropped) {
  const Json bad[] = {
      Json::array({1}),
      Json{{"type", 5}},
      Json{{"type", "secret"}},
      Json{{"type", "secret"}, {"secret", {{"id", 5}}}},
      Json{{"type", "secret"}, {"secret", {{"id", ""}, {"name", "X"}}}},
      Json{{"type", "secret"}, {"secret", {{"id", "s1"}, {"keys", {{"1", 7}}}}}},
      Json{{"type", "pagedesign"}, {"secret", {{"id", "s1"}}}},
      Json{{"type", "secretkeys"}, {"room", "r1"}},
  };
  for (const Json& record : bad) apply(record);
  EXPECT_TRUE(here.contents().secrets.empty());
  EXPECT_FALSE(here.service->secrets_sync_pending()) << "keys without \"keys\" ask for no pass";
}

TEST_F(PersonalSync, KeysOfARoomJoinItsRecordOrMakeAPlaceholder) {
  SecretRow held = here.shared("FROM_BOB", "T", "alice");
  // The record already has generation 1. Of the incoming keys, the other key for 1 is ignored, 2
  // is added, and 3 is dropped because its value is a number.
  held.keys = {{"1", key32('o')}};
  here.put(held);
  apply(Json{{"type", "secretkeys"}, {"room", *held.room}, {"keys", {{"1", key32('n')}, {"2", key32('t')}, {"3", 3}}}});
  auto after = stored(here, held.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->keys, (std::map<std::string, std::string>{{"1", key32('o')}, {"2", key32('t')}}));
  // The keys came out of the log, so they count as sent and the next push doesn't return them.
  EXPECT_TRUE(after->keysSynced);
  EXPECT_TRUE(here.service->secrets_sync_pending());

  // A room nobody here has heard of: a placeholder the next pass fills.
  ASSERT_TRUE(set_vault_kv(here.service->vault(), "rooms.cursor", "12345"));
  apply(Json{{"type", "secretkeys"}, {"room", "room-new"}, {"keys", Json::object()}});
  auto placeholder = stored(here, "room-new");
  // The room's name doubles as the placeholder's id, which is how it is found here without knowing
  // any secret.
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->room, "room-new");
  EXPECT_EQ(placeholder->holder, "alice");
  EXPECT_FALSE(placeholder->mine);
  EXPECT_TRUE(placeholder->keysSynced);
  EXPECT_TRUE(placeholder->keys.empty());
  EXPECT_TRUE(placeholder->name.empty());
  EXPECT_GT(placeholder->createdAt, 0);
  // Adding a room that was unknown puts the stored cursor back from 12345 to 0.
  EXPECT_EQ(kv(here, "rooms.cursor"), "0");
}

// Keys from the log are meant for a copy that alice holds from someone else. Here one record is
// held by carol and the other is alice's own, so both must stay as they are, down to the last
// member.
TEST_F(PersonalSync, KeysOverAnotherAccountsRecordOrMyOwnChangeNothing) {
  SecretRow others = here.shared("CAROLS", "T", "carol");
  others.keys = {{"1", key32('c')}};
  here.put(others);
  SecretRow mine = alices("MINE", 1, "a");
  mine.room = "room-mine";
  mine.keys = {{"1", key32('m')}};
  here.put(mine);
  const auto before = here.contents().secrets;
  apply(Json{{"type", "secretkeys"}, {"room", *others.room}, {"keys", {{"2", key32('x')}}}});
  apply(Json{{"type", "secretkeys"}, {"room", "room-mine"}, {"keys", {{"2", key32('x')}}}});
  const auto after = here.contents().secrets;
  // The sizes must match before the loop, which uses one index for both lists.
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i)
    EXPECT_EQ(secret_record_json(after[i]), secret_record_json(before[i])) << after[i].name;
}

// Records go out under x. and their id, room keys under y. and the room. Only unsent rows of the
// signed-in account travel: DONE is already synced, KEYLESS has no keys, and the copy held by
// carol isn't alice's to send.
TEST_F(PersonalSync, WhatThisComputerPuts) {
  SecretRow fresh = alices("FRESH", 10, "dev-here");
  fresh.synced = false;
  // Both flags are local notes. They are set here so the checks can show that the sent copy has
  // them cleared.
  fresh.roomDirty = true;
  fresh.keysSynced = true;
  here.put(fresh);
  SecretRow done = here.put(alices("DONE", 10, "dev-here"));
  SecretRow deleted = alices("", 20, "dev-here");
  deleted.deleted = true;
  deleted.synced = false;
  here.put(deleted);
  SecretRow deleted_in_room = alices("", 30, "dev-here");
  deleted_in_room.deleted = true;
  deleted_in_room.synced = false;
  deleted_in_room.room = "room-d";
  here.put(deleted_in_room);
  SecretRow held = here.shared("HELD", "T", "alice");
  // The keys are listed as 2, 1 but kept in a sorted map, so the expected text has 1 first.
  held.keys = {{"2", key32('2')}, {"1", key32('1')}};
  here.put(held);
  SecretRow keyless = here.shared("KEYLESS", "U", "alice");
  here.put(keyless);
  SecretRow carols = here.shared("CAROLS", "V", "carol");
  carols.keys = {{"1", key32('c')}};
  here.put(carols);

  push();
  auto log = here.log();
  ASSERT_TRUE(log.contains("x." + fresh.id));
  const Json& sent = log["x." + fresh.id]["secret"];
  EXPECT_EQ(sent["synced"], true);
  EXPECT_EQ(sent["roomDirty"], false);
  EXPECT_EQ(sent["keysSynced"], false);
  EXPECT_EQ(sent["value"], "v");
  EXPECT_FALSE(log.contains("x." + done.id));
  // A deletion travels as these few members only. The whole text is compared, so a name or value
  // slipping in would fail the check.
  EXPECT_EQ(dump_compact(log["x." + deleted.id]),
            R"({"type":"secret","secret":{"id":")" + deleted.id +
                R"(","deleted":true,"updatedAt":20,"byDevice":"dev-here","mine":true}})");
  EXPECT_TRUE(log.contains("x." + deleted_in_room.id));
  EXPECT_EQ(dump_compact(log["y.room-T"]),
            R"({"type":"secretkeys","room":"room-T","keys":{"1":")" + key32('1') + R"(","2":")" + key32('2') + R"("}})");
  EXPECT_FALSE(log.contains("y.room-U")) << "no keys, nothing to send";
  EXPECT_FALSE(log.contains("y.room-V")) << "another account's copy";

  EXPECT_TRUE(stored(here, fresh.id)->synced);
  // Once its deletion is in the log, a row without a room is removed and leaves a mark with its
  // time, 20. The row with a room is only marked as synced.
  EXPECT_FALSE(stored(here, deleted.id)) << "sent and removed";
  EXPECT_EQ(kv(here, "gone." + deleted.id), "20");
  ASSERT_TRUE(stored(here, deleted_in_room.id)) << "its room goes first";
  EXPECT_TRUE(stored(here, deleted_in_room.id)->synced);
  EXPECT_TRUE(stored(here, held.id)->keysSynced);

  // Forgets the puts of the first pass, so the next check sees the second pass alone.
  here.take_puts();
  push();
  EXPECT_TRUE(here.take_puts().empty()) << "nothing is sent twice";
}

TEST_F(PersonalSync, AFailedPutOrTheSyncOffChangesNothing) {
  SecretRow fresh = alices("FRESH", 10, "dev-here");
  fresh.synced = false;
  here.put(fresh);
  SecretRow held = here.shared("HELD", "T", "alice");
  held.keys = {{"1", key32('1')}};
  here.put(held);
  // With this mark all three kinds of work are waiting: a record, room keys and usage rows.
  ASSERT_TRUE(set_vault_kv(here.service->vault(), "uses.dirty." + fresh.id, "1"));
  const auto before = here.contents();

  // The value 1 switches the sync off and 0 switches it on again, so this pass must not even try a
  // put.
  here.set_sync_setting(1);
  push();
  EXPECT_TRUE(here.take_puts().empty());
  here.set_sync_setting(0);
  // The sync is on again but the log is down, so puts fail. Nothing may be marked as sent, or that
  // work would be lost.
  here.set_log_up(false);
  push();
  const auto after = here.contents();
  // Comparing the full payload covers rows, flags and marks at once.
  EXPECT_EQ(vault_payload_text(after), vault_payload_text(before));

  here.set_log_up(true);
  push();
  // Everything is still waiting after the two idle passes. It goes out in a fixed order: records,
  // then room keys, then usage.
  EXPECT_EQ(here.take_puts(),
            (std::vector<std::string>{"x." + fresh.id, "y.room-T", "u." + fresh.id + ".dev-here"}));
}

// A change made while its record travels is not marked as sent: the next
// pass sends it, so the other computers never keep the older copy.
TEST_F(PersonalSync, AChangeDuringThePutIsSentByTheNextPass) {
  SecretRow fresh = alices("FRESH", 10, "dev-here");
  fresh.synced = false;
  here.put(fresh);
  ASSERT_TRUE(set_vault_kv(here.service->vault(), "uses.dirty." + fresh.id, "1"));
  // The hook steps in while a put is on its way. For the record it sets a new value and moves the
  // time from 10 to 11; for the usage it adds a row after the list was put together.
  here.on_put([&](const std::string& key) {
    if (key == "x." + fresh.id)
      change_first_secret_record(here.service->vault(), fresh.id, [](SecretRow& r) {
        r.value = "changed meanwhile";
        r.updatedAt = 11;
      });
    if (key.starts_with("u."))
      (void)here.service->vault().change([&](VaultContents& c) {
        c.uses.push_back(UseRow{fresh.id, "FRESH", 50, "secret_use", "", {}, {}, true, {}, {}, "dev-here"});
        return true;
      });
  });
  push();
  // The stored row no longer matches the copy that was sent, so it stays unsynced. The usage mark
  // stays at 1 for the same reason.
  EXPECT_FALSE(stored(here, fresh.id)->synced);
  EXPECT_EQ(kv(here, "uses.dirty." + fresh.id), "1");
  // Without this the second pass would be disturbed again and never settle.
  here.on_put({});
  push();
  EXPECT_EQ(here.log()["x." + fresh.id]["secret"]["value"], "changed meanwhile");
  EXPECT_TRUE(stored(here, fresh.id)->synced);
  EXPECT_EQ(here.log()["u." + fresh.id + ".dev-here"]["uses"].size(), 1u);
  EXPECT_EQ(kv(here, "uses.dirty." + fresh.id), "0");
}

TEST_F(PersonalSync, UsageRowsOfThisComputerTravelNewestFirst) {
  SecretRow mine = here.put(alices("USED", 1, "dev-here"));
  SecretRow eleven = here.put(alices("ELEVEN", 1, "dev-here"));
  SecretRow empty = here.put(alices("EMPTY", 1, "dev-here"));
  ASSERT_TRUE(here.service->vault().change([&](VaultContents& c) {
    // The times run from 1000 to 1149. The newest hundred travel, so the first one sent is 1149
    // and the last is 1149 - 99 = 1050.
    for (int i = 0; i < 150; ++i)
      c.uses.push_back(UseRow{mine.id, "USED", 1000 + i, "secret_use", "", {}, {}, true, {}, {}, "dev-here"});
    // These reports, and the row of dev-elsewhere below, are newer than all the others but carry
    // another device. They must be left out before the limit is applied, or they would push out
    // rows of this computer.
    for (int i = 0; i < 20; ++i)
      c.uses.push_back(UseRow{mine.id, "USED", 5000 + i, "report", "", {}, {}, true, {}, "Bob", "report:" + std::to_string(i)});
    c.uses.push_back(UseRow{mine.id, "USED", 9000, "secret_use", "", {}, {}, true, {}, {}, "dev-elsewhere"});
    c.meta["uses.dirty." + mine.id] = "1";
    // Only the exact text 1 asks for a send. The value 11 merely starts with it, so nothing goes
    // out and the mark is left alone.
    c.meta["uses.dirty." + eleven.id] = "11";
    c.meta["uses.dirty." + empty.id] = "1";
    return true;
  }));
  push();
  auto log = here.log();
  const Json& sent = log["u." + mine.id + ".dev-here"];
  EXPECT_EQ(sent["type"], "secretuses");
  EXPECT_EQ(sent["secret"], mine.id);
  EXPECT_EQ(sent["device"], "dev-here");
  ASSERT_EQ(sent["uses"].size(), kSyncedUsesPerDevice);
  EXPECT_EQ(sent["uses"][0]["at"], 1149);
  EXPECT_EQ(sent["uses"][99]["at"], 1050);
  EXPECT_FALSE(log.contains("u." + eleven.id + ".dev-here"));
  // A marked secret without rows still sends an empty list, and its mark is cleared.
  EXPECT_EQ(log["u." + empty.id + ".dev-here"]["uses"], Json::array());
  EXPECT_EQ(kv(here, "uses.dirty." + mine.id), "0");
  EXPECT_EQ(kv(here, "uses.dirty." + empty.id), "0");
  EXPECT_EQ(kv(here, "uses.dirty." + eleven.id), "11");
}

TEST_F(PersonalSync, UsageRowsOfAnotherComputerJoinTheLogOnce) {
  SecretRow mine = here.put(alices("USED", 1, "dev-here"));
  auto row = [&](std::int64_t at, std::string device) {
    return use_row_json(UseRow{mine.id, "USED", at, "secret_use", "", {}, {}, true, {}, {}, std::move(device)});
  };
  auto uses = [&](std::string device, Json rows) {
    return Json{{"type", "secretuses"}, {"secret", mine.id}, {"device", std::move(device)}, {"uses", std::move(rows)}};
  };
  Json bad = row(7, "dev-there");
  // The time is text instead of a number. The good row next to it is turned away as well, so a
  // record is taken whole or not at all.
  bad["at"] = "seven";
  apply(uses("dev-there", Json::array({row(5, "dev-there"), bad})));
  EXPECT_TRUE(here.contents().uses.empty()) << "one bad row: none of them";
  // A record under this computer's own name is ignored, because its rows start here and the log
  // holds only a copy of them.
  apply(uses("dev-here", Json::array({row(5, "dev-here")})));
  EXPECT_TRUE(here.contents().uses.empty()) << "this computer's own rows";
  // The rows arrive newest first but are kept oldest first, 5 before 9. The second record repeats
  // 9, which must not be added again.
  apply(uses("dev-there", Json::array({row(9, "dev-there"), row(5, "dev-there")})));
  apply(uses("dev-there", Json::array({row(9, "dev-there")})));
  const auto log = here.contents().uses;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].at, 5);
  EXPECT_EQ(log[1].at, 9);
  EXPECT_EQ(log[1].device, "dev-there");
}

TEST_F(PersonalSync, TheTickerAsksForPassesUntilTheHostStops) {
  // A deleted row without a room is what a tidying pass removes, so its disappearance shows that
  // the ticker really started one.
  SecretRow leftover;
  leftover.id = "left-over";
  leftover.mine = true;
  leftover.deleted = true;
  here.put(leftover);
  here.sign_in("");  // signed out: a pass only tidies
  bool ended = false;
  // The lambda is a coroutine that uses its captures after it has been suspended. It needs a name,
  // because a temporary would be gone by the time the coroutine resumes.
  auto ticker = [&]() -> Task<void> {
    co_await room_sync_ticker(here.service, std::chrono::milliseconds(20));
    ended = true;
  };
  boost::asio::co_spawn(here.io, ticker(), boost::asio::detached);
  // Polls in steps of 5 ms, at most 2000 times, and stops as soon as the row is gone. The
  // coroutine moves on only while io is being run, so merely waiting would not help.
  for (int i = 0; i < 2000 && stored(here, "left-over"); ++i) here.io.run_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(stored(here, "left-over")) << "a pass ran";
  here.service->rooms().stop();
  // stop() alone doesn't finish the ticker: io has to run again for the coroutine to wake, return
  // and set ended.
  for (int i = 0; i < 2000 && !ended; ++i) here.io.run_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace ax
