// Sync rounds against the stand-in relay: push, pull, notices, the key
// file, adoption of another computer's key, and when rounds run.
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/time_text.hpp"
#include "store/session_blobs.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "sync/sync_key.hpp"
#include "sync/sync_pull.hpp"
#include "sync/sync_rig.hpp"

namespace ax {
namespace {

using test::eventually;
using test::SyncRig;

// Runs sync rounds and checks them from two sides: what the host stored in its rows and its
// "sync." values, and what the relay was asked and now holds. Tests prepare local rows or seed the
// relay's log, run a round, then compare cursors, requests and opened records. Records are sealed
// and opened with the key the rig's own sync state loads, so make() has to come before those
// helpers. Relay modes match a method and a path and make a request fail or wait; a delayed
// request holds a round open while the test changes something under it.
std::vector<Json> requests_of(const Json& log, std::string_view method, std::string_view path_prefix) {
  std::vector<Json> out;
  for (const auto& r : log) {
    if (r["method"] == method && r["path"].get<std::string>().starts_with(path_prefix)) out.push_back(r);
  }
  return out;
}

std::string kv(SyncRig& rig, std::string_view key) { return get_store_kv(*rig.store, key).value_or("<none>"); }

// The records of the bearer's log, opened with the rig's key.
std::map<std::string, Json> opened_log(SyncRig& rig, const std::string& user = "u-1") {
  auto key = rig.run(rig.sync->load_sessions_key());
  std::map<std::string, Json> out;
  for (const auto& r : rig.relay->log("t-1")) {
    if (r["deleted"].get<bool>()) continue;
    auto body = base64_decode_strict(r["body"].get<std::string>()).value_or(Bytes{});
    // The name and the user are part of the seal, so a record opens only under the id it is listed
    // with. One that does not open stays in the map with a marker, which lets contains() still
    // find its name.
    auto record = open_sync_record(*key, user, r["id"].get<std::string>(), as_text(body));
    out[r["id"].get<std::string>()] = record ? *record : Json("<sealed otherwise>");
  }
  return out;
}

// Makes a log record as another computer with the same key would have sent it. The name is used
// both for the seal and as the id; if the two differed, the record could not be opened.
Json sealed_seed(SyncRig& rig, const std::string& name, const Json& record) {
  auto key = rig.run(rig.sync->load_sessions_key());
  auto body = seal_sync_record(*key, "u-1", name, record);
  return Json{{"id", name}, {"body", base64_encode(as_bytes(*body))}};
}

TEST(SyncPush, EntriesGoOutInSegmentsOf500AndAnAttachmentInParts) {
  SyncRig rig;
  rig.make();
  Session s = create_session_record(*rig.store, Json{{"title", "t"}});
  std::vector<Json> events;
  for (int i = 0; i < 1200; ++i) events.push_back(Json{{"uuid", "e-" + std::to_string(i)}, {"n", i}});
  append_session_entry(*rig.store, s.id, events, true);
  std::string bytes(10485760, 'q');
  bytes[7] = 'x';
  const std::string sha = sha256_hex(bytes);
  insert_session_blob(*rig.store, s.id, sha, "big.bin", "application/octet-stream", bytes.size(), 5, as_bytes(bytes),
                      true);

  // A round sends at most one segment of 500 entries for the session, so 1200 entries need three
  // rounds: 500, 500 and 200. The counter in "sync.seg." then stands at 3, the number of the last
  // segment.
  for (int i = 0; i < 3; ++i) rig.round();
  EXPECT_EQ(rig.status()["error"], nullptr);
  EXPECT_EQ(kv(rig, "sync.seg." + s.id), "3");
  auto log = opened_log(rig);
  const std::string prefix = "e." + s.id + ".dev-a.";
  std::vector<std::size_t> sizes;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(log.contains(prefix + std::to_string(n))) << n;
    sizes.push_back(log[prefix + std::to_string(n)]["entries"].size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));
  EXPECT_EQ(log[prefix + "1"]["entries"][0]["uuid"], "e-0");

  auto key = *rig.run(rig.sync->load_sessions_key());
  // The name of a part carries the first 32 hex digits of an HMAC over the attachment's hash, not
  // the hash itself. The same key and bytes give the same name again, while the relay sees no
  // plain content hash.
  const std::string tag = hmac_sha256_hex(key, "vq-attachment\n" + sha).substr(0, 32);
  std::string joined;
  // Parts count from 0, segments from 1. Each part repeats the total, and joining them in order
  // must give back the original hash.
  for (int p = 0; p < 3; ++p) {
    const std::string name = "a." + s.id + "." + tag + "." + std::to_string(p);
    ASSERT_TRUE(log.contains(name)) << name;
    EXPECT_EQ(log[name]["parts"], 3);
    joined += as_text(*base64_decode_strict(log[name]["data"].get<std::string>()));
  }
  EXPECT_EQ(joined.size(), bytes.size());
  EXPECT_EQ(sha256_hex(joined), sha);
  EXPECT_EQ(log["s." + s.id + ".dev-a"]["session"]["owner"], "u-1");  // claimed before it went out
  EXPECT_EQ(rig.status()["pending"], 0);
}

TEST(SyncPush, ARefusedEntriesUploadEndsTheRoundAndItsNumberIsNotUsedAgain) {
  SyncRig rig;
  rig.make();
  Session s = create_session_record(*rig.store, Json{{"title", "t"}});
  append_session_entry(*rig.store, s.id, {Json{{"uuid", "e-1"}}}, true);
  // Only the entries upload is refused. The pattern is anchored and its dot escaped, so the
  // session's own record, "s.", still goes through.
  rig.relay->set_modes(Json::array({{{"method", "PUT"}, {"path", "^/v1/log/e\\."}, {"status", 413}}}));
  rig.round();
  auto status = rig.status();
  EXPECT_EQ(status["error"], "the relay did not take e (413)");
  EXPECT_EQ(status["lastSync"], nullptr);
  EXPECT_EQ(status["pending"], 1);  // the entry stays dirty
  // The number is taken before the upload and not given back: segment 1 was refused, yet the
  // counter stays at 1, so the next round sends the same entry as segment 2.
  EXPECT_EQ(kv(rig, "sync.seg." + s.id), "1");

  rig.relay->set_modes(Json::array());
  rig.round();
  EXPECT_EQ(rig.status()["error"], nullptr);
  EXPECT_NE(rig.status()["lastSync"], nullptr);
  auto log = opened_log(rig);
  EXPECT_TRUE(log.contains("e." + s.id + ".dev-a.2"));
  EXPECT_FALSE(log.contains("e." + s.id + ".dev-a.1"));
  // Both names are noted, so a deletion of the session removes whatever
  // reached the log.
  EXPECT_EQ(kv(rig, "sync.segs." + s.id),
            "[\"e." + s.id + ".dev-a.1\",\"e." + s.id + ".dev-a.2\"]");
}

TEST(SyncPull, ListsInPagesOf1000AndMovesTheCursorPastEverything) {
  // The two counts cover both ways a listing ends. With 2500 records the third page holds 500, and
  // a short page is the last. With 1000 the only page is full, so the host cannot know it is the
  // last and asks once more from 1000, which brings nothing.
  for (int count : {2500, 1000}) {
    SyncRig rig;
    rig.make();
    Json seed = Json::array();
    for (int i = 0; i < count; ++i)
      seed.push_back(sealed_seed(rig, "x." + std::to_string(i), Json{{"type", "notice"}, {"notice", {{"at", 0}}}}));
    rig.relay->seed("t-1", seed);
    rig.round();
    auto lists = requests_of(rig.relay->requests(), "GET", "/v1/log");
    std::vector<std::string> queries;
    for (const auto& r : lists) {
      // The prefix also matches fetches of single records, "/v1/log/<name>"; only the bare path is
      // a listing.
      if (r["path"] == "/v1/log") queries.push_back(r["query"].get<std::string>());
    }
    if (count == 2500) {
      EXPECT_EQ(queries, (std::vector<std::string>{"?since=0&limit=1000", "?since=1000&limit=1000",
                                                   "?since=2000&limit=1000"}));
    } else {
      EXPECT_EQ(queries, (std::vector<std::string>{"?since=0&limit=1000", "?since=1000&limit=1000"}));
    }
    // The relay numbers its records from 1, so the last one seeded has a seq equal to the count.
    EXPECT_EQ(kv(rig, "sync.cursor"), std::to_string(count));
  }
}

TEST(SyncPull, OnePassHoldsABoundedNumberAndTheNextRoundGoesOnAtOnce) {
  SyncRig rig;
  rig.make();
  // The excess of 500 is what the first pass has to leave behind. The records are marked deleted,
  // so they are listed but not fetched one by one.
  const std::size_t count = kPullMostItems + 500;
  Json seed = Json::array();
  for (std::size_t i = 0; i < count; ++i)
    seed.push_back(Json{{"id", "x." + std::to_string(i)}, {"body", ""}, {"deleted", true}});
  rig.relay->seed("t-1", seed);
  rig.round();
  // The first pass stopped at its bound and stored the cursor there; the
  // round it asked for takes the rest.
  ASSERT_TRUE(eventually([&] { return kv(rig, "sync.cursor") == std::to_string(count); })) << kv(rig, "sync.cursor");
  std::vector<std::string> queries;
  for (const auto& r : requests_of(rig.relay->requests(), "GET", "/v1/log"))
    if (r["path"] == "/v1/log") queries.push_back(r["query"].get<std::string>());
  const std::string bound = fmt::format("?since={}&limit=1000", kPullMostItems);
  // The listing from the bound appears once, as the start of the second round, and the one from 0
  // appears once as well: the second round resumes at the stored cursor and does not read the log
  // again from its beginning.
  EXPECT_EQ(std::count(queries.begin(), queries.end(), bound), 1) << dump_compact(Json(queries));
  EXPECT_EQ(std::count(queries.begin(), queries.end(), std::string("?since=0&limit=1000")), 1);
}

TEST(SyncPull, AFailedFetchKeepsTheCursorAGoneRecordIsPassedOver) {
  SyncRig rig;
  rig.make();
  put_session_row(*rig.store, "s-9", Json{{"id", "s-9"}}, 1, "dev-b", false, false);
  Json seed = Json::array({sealed_seed(rig, "e.s-9.dev-b.1", Json{{"type", "entries"}, {"sessionId", "s-9"},
                                                                   {"entries", {{{"uuid", "u1"}}}}}),
                           sealed_seed(rig, "e.s-9.dev-b.2", Json::object()),
                           sealed_seed(rig, "s.gone.dev-b", Json::object())});
  // The record keeps its sealed body, so only the deleted flag can be what stops the host from
  // fetching it.
  seed[1]["deleted"] = true;
  rig.relay->seed("t-1", seed);

  // The two failures differ in kind. A 500 may pass, so it has to end the round with an error; a
  // 404, like the 410 used below, means that the record no longer exists and waiting for it would
  // block the pull for good.
  rig.relay->set_modes(Json::array({{{"method", "GET"}, {"path", "^/v1/log/e\\.s-9\\.dev-b\\.1$"}, {"status", 500}},
                                    {{"method", "GET"}, {"path", "^/v1/log/s\\.gone"}, {"status", 404}}}));
  rig.round();
  EXPECT_EQ(rig.status()["error"], "the relay log answered 500");
  // With the cursor left unset, the next round lists the same records again; had it moved, the
  // entry in segment 1 would be lost to this host. The segment's name is noted even though its
  // fetch failed.
  EXPECT_EQ(kv(rig, "sync.cursor"), "<none>");
  EXPECT_EQ(kv(rig, "sync.segs.s-9"), R"(["e.s-9.dev-b.1"])");

  // Once the relay answers again, the entry arrives; the gone record is
  // passed over and the cursor moves past everything listed (the three and
  // the session this host claimed and sent, seq 4). The deleted segment is
  // noted for the session but never fetched.
  rig.relay->set_modes(Json::array({{{"method", "GET"}, {"path", "^/v1/log/s\\.gone"}, {"status", 410}}}));
  rig.round();
  EXPECT_EQ(rig.status()["error"], nullptr);
  EXPECT_EQ(load_last_session_entries(*rig.store, "s-9", 5).size(), 1u);
  EXPECT_EQ(kv(rig, "sync.cursor"), "4");
  EXPECT_EQ(kv(rig, "sync.segs.s-9"), R"(["e.s-9.dev-b.1","e.s-9.dev-b.2"])");
  EXPECT_TRUE(requests_of(rig.relay->requests(), "GET", "/v1/log/e.s-9.dev-b.2").empty());
}

TEST(SyncNotices, APostDuringTheCleanUpSurvivesItAndNothingOldMeansNoRewrite) {
  SyncRig rig;
  rig.make();
  const std::int64_t now = now_ms();
  // Nothing older than a day: the stored text stays byte for byte.
  const std::string recent = "[ {\"id\":\"n.r\", \"at\":" + std::to_string(now - 86400000 + 60000) + "} ]";
  put_store_kv(*rig.store, "sync.notices", recent);
  rig.round();
  EXPECT_EQ(kv(rig, "sync.notices"), recent);

  // A little more than one minute past the day, so this notice is due for removal from the relay
  // and from the stored list.
  put_store_kv(*rig.store, "sync.notices", "[{\"id\":\"n.old\",\"at\":" + std::to_string(now - 86400001 - 60000) + "}]");
  rig.relay->set_modes(Json::array({{{"method", "DELETE"}, {"path", "^/v1/log/n\\.old$"}, {"delayMs", 1500}}}));
  // Spawned directly because run() would block the test until the round is over, and the post has
  // to happen in the middle of it.
  auto fut = boost::asio::co_spawn(rig.io, rig.sync->run_sync_round(), boost::asio::use_future);
  // Once the DELETE has reached the relay, the clean-up is under way and is held there for 1.5 s.
  // If it later wrote back the list as it stood before the delay, the notice posted meanwhile
  // would be lost.
  ASSERT_TRUE(eventually([&] { return !requests_of(rig.relay->requests(), "DELETE", "/v1/log/n.old").empty(); }));
  auto posted = rig.run(post_sync_notice(*rig.sync, Json{{"id", "new"}, {"kind", "needs-you"}}));
  ASSERT_TRUE(posted);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto notices = Json::parse(kv(rig, "sync.notices"));
  ASSERT_EQ(notices.size(), 1u);
  // The stored and the sent name is the posted id with "n." in front: "new" becomes "n.new".
  EXPECT_EQ(notices[0]["id"], "n.new");
  EXPECT_EQ(opened_log(rig)["n.new"]["notice"]["kind"], "needs-you");
}

TEST(SyncKeyFile, AnUnreadableFileIsKeptAndNamedAShortKeyIsReplaced) {
  SyncRig rig;
  const auto file = rig.dir / "data" / "sessions-key.json";
  // Text that is not JSON may still be a damaged copy of the real key, so it is left as it is, the
  // status names the file, and no request goes out.
  test::write_text(file, "{not json");
  rig.make();
  rig.round();
  EXPECT_EQ(test::read_text(file), "{not json");
  auto error = rig.status()["error"];
  ASSERT_TRUE(error.is_string());
  EXPECT_NE(error.get<std::string>().find(file.string()), std::string::npos) << error;
  EXPECT_TRUE(rig.relay->requests().empty());

  SyncRig other;
  const auto short_file = other.dir / "data" / "sessions-key.json";
  // 31 bytes encode without complaint but do not decode as a key. As the file itself parses, only
  // this field is replaced and the others in it are kept.
  const std::string short_key = encode_sessions_key(Bytes(31, 3));
  test::write_text(short_file, dump_compact(Json{{"sessions-key", short_key}, {"other", "kept"}}));
  other.make();
  other.round();
  auto stored = Json::parse(test::read_text(short_file));
  EXPECT_EQ(stored["other"], "kept");
  ASSERT_TRUE(stored["sessions-key"].is_string());
  EXPECT_NE(stored["sessions-key"], short_key);
  EXPECT_TRUE(decode_sessions_key(stored["sessions-key"].get<std::string>()));
  EXPECT_EQ(other.status()["error"], nullptr);
}

// The linked host's answer is adopted only when its key differs from the local one and its user is
// the signed-in one. Each case changes one of these conditions.
TEST(SyncKeyAdoption, OnlyAnotherKeyOfTheSameUserIsAdopted) {
  struct Case {
    const char* name;
    bool same_key;
    std::string user;
    bool adopted;
  };
  for (const Case& c : {Case{"the same key", true, "u-1", false}, Case{"another key of the user", false, "u-1", true},
                        Case{"another user's key", false, "u-2", false}}) {
    SyncRig rig;
    Bytes theirs = Bytes(32, 9);
    rig.make([&](SyncDeps& deps) {
      // Plays the linked computer's key route. rig.sync is read when the callback runs, after
      // make() has set it, not when the callback is made.
      deps.request_linked_host = [&](std::string host, std::string method,
                                     std::string path) -> Task<Result<TeamServiceAnswer>> {
        EXPECT_EQ(host, "host-b");
        EXPECT_EQ(method, "GET");
        EXPECT_EQ(path, "/api/vq/sync/key");
        auto own = co_await rig.sync->load_sessions_key();
        Bytes key = c.same_key ? *own : theirs;
        co_return TeamServiceAnswer{200, dump_compact(Json{{"key", encode_sessions_key(key)}, {"user", c.user}})};
      };
    });
    Bytes own = *rig.run(rig.sync->load_sessions_key());
    // A row that is not dirty and a cursor of 77 are the traces to look for. Adoption has to send
    // the row again and list from 0; a refused key must leave both untouched.
    put_session_row(*rig.store, "s-1", Json{{"id", "s-1"}}, 1, "dev-a", false, false);
    put_store_kv(*rig.store, "sync.cursor", "77");
    const auto rounds = rig.sync->rounds_started();
    rig.run(reset_sessions_sync_key(rig.sync, "host-b"));
    if (c.adopted) {
      EXPECT_EQ(*rig.sync->cached_sessions_key(), theirs) << c.name;
      EXPECT_EQ(rig.sync->key_generation(), 1u) << c.name;
      // The reset only asks for the round, which then runs by itself, so the test polls for it.
      EXPECT_TRUE(eventually([&] { return rig.sync->rounds_started() > rounds; })) << c.name;
      EXPECT_TRUE(eventually([&] { return rig.status()["lastSync"] != nullptr; })) << c.name;
      // Every row went out again under the new key, read from the start.
      EXPECT_TRUE(opened_log(rig).contains("s.s-1.dev-a")) << c.name;
      EXPECT_TRUE(requests_of(rig.relay->requests(), "GET", "/v1/log")[0]["query"] == "?since=0&limit=1000")
          << c.name;
    } else {
      EXPECT_EQ(*rig.sync->cached_sessions_key(), own) << c.name;
      EXPECT_EQ(rig.sync->key_generation(), 0u) << c.name;
      EXPECT_EQ(kv(rig, "sync.cursor"), "77") << c.name;
      EXPECT_FALSE(get_session_row(*rig.store, "s-1")->dirty) << c.name;
      // Time for a round that should not have been asked for to show itself before the count is
      // compared.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(rig.sync->rounds_started(), rounds) << c.name;
    }
  }
}

TEST(SyncRounds, NoticesAreCoalescedAndAChangeDuringARoundAsksForAnother) {
  SyncRig rig;
  rig.make();
  rig.sync->start();
  ASSERT_TRUE(eventually([&] { return rig.status()["lastSync"] != nullptr; }));
  ASSERT_EQ(rig.sync->rounds_started(), 1u);

  // A hundred changes in a row must end in a single round, so the count goes from 1 to 2. The
  // pause that follows gives a surplus round the time to start.
  for (int i = 0; i < 100; ++i) rig.store->notify_change("session", "x");
  ASSERT_TRUE(eventually([&] { return rig.sync->rounds_started() == 2u; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(rig.sync->rounds_started(), 2u);

  // A change while a round waits on the relay: one more round after it.
  rig.relay->set_modes(Json::array({{{"method", "GET"}, {"path", "^/v1/log$"}, {"delayMs", 2000}, {"times", 1}}}));
  // rounds_started() counts starts, not ends: it reaches 3 while the listing is still held for 2
  // s, so the change after it falls inside that round. The delay applies to one listing only,
  // which leaves the fourth round unhindered.
  rig.sync->schedule_sync(std::chrono::milliseconds(0));
  ASSERT_TRUE(eventually([&] { return rig.sync->rounds_started() == 3u; }));
  rig.store->notify_change("session", "y");
  ASSERT_TRUE(eventually([&] { return rig.sync->rounds_started() == 4u; }));
}

TEST(SyncRounds, SignedOutChangesNothingAndASignOutMidRoundIsNoError) {
  SyncRig rig;
  rig.make();
  // Signed out before the first round: the new session waits locally, the relay gets no request,
  // and the status shows neither a sync nor an error.
  rig.account.set(std::nullopt);
  create_session_record(*rig.store, Json{{"title", "t"}});
  rig.round();
  auto status = rig.status();
  EXPECT_EQ(status["signedIn"], false);
  EXPECT_EQ(status["lastSync"], nullptr);
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_TRUE(rig.relay->requests().empty());

  rig.account.set(SyncAccount{"t-1", "u-1"});
  rig.relay->seed("t-1", Json::array({sealed_seed(rig, "x.1", Json{{"type", "notice"}})}));
  rig.relay->set_modes(Json::array({{{"method", "GET"}, {"path", "^/v1/log$"}, {"delayMs", 1500}}}));
  auto fut = boost::asio::co_spawn(rig.io, rig.sync->run_sync_round(), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return !requests_of(rig.relay->requests(), "GET", "/v1/log").empty(); }));
  // The listing has been asked for but not answered. It contains x.1, which would move the cursor
  // to 1; with the account gone, the round must drop the answer, store no cursor and not count as
  // a sync.
  rig.account.set(std::nullopt);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  status = rig.status();
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["lastSync"], nullptr);
  EXPECT_EQ(kv(rig, "sync.cursor"), "<none>");
}

}  // namespace
}  // namespace ax
