// Shared secrets' rooms: the sealed head and value, sharing and stopping,
// pulling rooms and the room sync pass, between two people's computers
// (alice and bob of team T) on the stand-in relay.
#include "secrets/secret_rooms.hpp"

#include <gtest/gtest.h>

#include "common/random.hpp"
#include "common/time_text.hpp"
#include "remote_kit/crypto.hpp"
#include "remote_kit/seal.hpp"
#include "secrets/room_usage.hpp"
#include "secrets/secret_store.hpp"
#include "secrets/share_options.hpp"
#include "secrets/secrets_world.hpp"
#include "support/fake_relay.hpp"

namespace ax {
namespace {

namespace rk = remote_kit;

// A fresh room key in its stored form: 32 random bytes as base64url text, the only length
// room_key_for_gen accepts.
std::string key_text() { return rk::encode_base64url(make_random_bytes(32)); }
// Gives the failure text, or a marker on success, so that an unexpected success shows up readably
// in a comparison.
std::string message(const Result<Json>& r) { return r ? "<opened>" : r.error().message; }

TEST(RoomWire, RevisionsVersionsAndGenerations) {
  SecretRow row;
  row.name = "STRIPE_KEY";
  row.value = "sk_live_1";
  row.version = 5;
  row.keys = {{"3", key_text()}, {"4", key_text()}};
  row.gen = 4;
  // The arguments 4 and 8 are the key generation and the head revision. The opener is told only
  // the revision and has to find the generation's key in the row.
  auto head = seal_room_head(row, "room-1", 4, 8, "Alice");
  ASSERT_TRUE(head);
  auto opened = open_room_head(row, "room-1", 8, *head);
  ASSERT_TRUE(opened) << message(opened);
  // The head carries the descriptive members but not the value, which is sealed separately. The
  // owner's name comes from the argument, as the row has none.
  EXPECT_EQ(dump_compact(*opened),
            R"({"name":"STRIPE_KEY","description":"","domains":[],"kind":"","ownerName":"Alice"})");
  // Revision and room are bound into the sealing, so a head presented under a neighbouring
  // revision, or in another room, does not open even with the right key.
  for (std::int64_t other : {7, 9}) EXPECT_FALSE(open_room_head(row, "room-1", other, *head)) << other;
  EXPECT_FALSE(open_room_head(row, "room-2", 8, *head));

  // A value sealed at generation 3 opens with key "3" while the room is at 4.
  auto value = seal_room_value(row, "room-1", 3, 2);
  ASSERT_TRUE(value);
  // The generation stands in clear text after the prefix; the opener uses it to choose the key,
  // here "3" although the row's gen is 4.
  EXPECT_EQ(std::string(as_text(*value).substr(0, 8)), "vqsv1.3.");
  auto v = open_room_value(row, "room-1", 2, *value);
  ASSERT_TRUE(v) << message(v);
  // The 5 is the row's own version, sealed with the value. It is separate from the room version 2,
  // which numbers the upload and must match on opening.
  EXPECT_EQ(dump_compact(*v), R"({"value":"sk_live_1","version":5})");
  SecretRow without = row;
  without.keys.erase("3");
  // Key "4" is still held, but it is not tried in place of the missing one; the error names the
  // generation needed.
  EXPECT_EQ(message(open_room_value(without, "room-1", 2, *value)), "no key for generation 3");
  // Keys that do not decode to exactly 32 bytes count as missing.
  for (std::size_t n : {31u, 33u}) {
    without.keys["3"] = rk::encode_base64url(make_random_bytes(n));
    EXPECT_FALSE(room_key_for_gen(without.keys, 3)) << n;
  }
  EXPECT_EQ(room_key_context("room-1", 3), "vq-secret-key-v1 room-1 3");
}

TEST(RoomWire, RoomIdsAndCursors) {
  // The last good id has 64 characters and the last bad one 65. Slashes, dots, question marks and
  // percent signs are refused because an id becomes part of a request path.
  for (std::string_view good : {"a", "room_1-X", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})
    EXPECT_TRUE(is_room_id(good)) << good;
  for (std::string_view bad : {"", "../x", "a/b", "a b", "a?b", "%2e", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdefg"})
    EXPECT_FALSE(is_room_id(bad)) << bad;
  // A cursor is read whole or not at all: "12a" gives 0, not 12, and a number too large for 64
  // bits gives 0 instead of a clamped value. One leading sign is allowed.
  const std::pair<std::optional<std::string>, std::int64_t> cursors[] = {
      {std::nullopt, 0}, {"", 0}, {"-5", -5}, {"+12", 12}, {"12a", 0}, {"+", 0}, {"99999999999999999999", 0}};
  for (const auto& [text, n] : cursors) EXPECT_EQ(parse_room_cursor(text), n) << text.value_or("<none>");
}

// Two people of team T on the stand-in relay, each with a computer.
class Rooms : public ::testing::Test {
 protected:
  // The environment variable takes the relay's URL before either computer is built. This relies on
  // the declaration order of the members at the end of the class, not on the order written here.
  Rooms() : env_("PELORCAST_RELAY", relay.url()), alice("dev-alice"), bob("dev-bob"), carol_key(rk::generate_key_pair()) {
    // The relay knows people by bearer token, so each token set below must match an entry here for
    // requests to count as that person's.
    relay.set_people(Json{{"tok-alice", "alice"}, {"tok-bob", "bob"}});
    // The team can be described only now, since member() reads the device ids and public keys of
    // the finished worlds.
    set_team({member("alice", "Alice", alice), member("bob", "Bob", bob), carol("dev-carol")});
    alice.sign_in("alice", "Alice");
    alice.set_bearer("tok-alice");
    bob.sign_in("bob", "Bob");
    bob.set_bearer("tok-bob");
    // Both computers believe they are in T and U, but the relay has been told of T only. A test
    // that shares in U has to give the relay that team first.
    for (test::SecretsWorld* w : {&alice, &bob})
      w->set_teams(Json::array({Json{{"id", "T"}, {"name", "Team T"}}, Json{{"id", "U"}, {"name", "Team U"}}}));
  }

  // Describes a person as the relay lists them, with the one device of the given world under its
  // real id and public key, so that keys sealed to it can be opened there.
  static Json member(const std::string& user, const std::string& name, test::SecretsWorld& w) {
    return Json{{"user", user},
                {"name", name},
                {"email", user + "@example.com"},
                {"devices", Json::array({Json{{"id", w.service->device_id()}, {"name", name + "'s laptop"},
                                              {"pk", rk::encode_base64url(w.key.pub)}}})}};
  }
  // Carol has a key pair but no computer: tests can look at what is sealed to her, but no pass
  // runs for her.
  Json carol(const std::string& device) {
    return Json{{"user", "carol"},
                {"name", "Carol"},
                {"devices", Json::array({Json{{"id", device}, {"name", "Carol's"}, {"pk", rk::encode_base64url(carol_key.pub)}}})}};
  }
  void set_team(Json members) { relay.set_teams(Json{{"T", {{"members", std::move(members)}}}}); }

  // Stores a secret that Alice both owns and holds. The returned row is a snapshot; use stored()
  // to see what later calls changed.
  SecretRow alices(std::string name = "STRIPE_KEY", std::string value = "sk_live_1") {
    SecretRow row = alice.mine(std::move(name), std::move(value));
    row.owner = row.holder = "alice";
    return alice.put(row);
  }
  static Json person(const std::string& user, const std::string& name) {
    return Json{{"user", user}, {"name", name}, {"email", user + "@example.com"}};
  }
  // Runs one share request to its end. The lookup keeps its own copy of the service handle, as it
  // is called from inside the running task.
  Answer share(test::SecretsWorld& w, const std::string& id, Json body) {
    auto svc = w.service;
    MembersLookup lookup = [svc](std::string t) { return fetch_team_members_with_devices(svc, t); };
    return test::run_task(share_secret(w.service, id, lookup, std::move(body)));
  }
  // The people given are the complete new audience, not an addition: whoever is left out loses
  // access, and an empty list without everyone stops the sharing.
  Answer share_with(const std::string& id, Json people, bool everyone = false) {
    return share(alice, id, Json{{"team", "T"}, {"people", std::move(people)}, {"everyone", everyone}});
  }
  void pass(test::SecretsWorld& w) { test::run_task(run_room_sync_pass(w.service)); }
  // Fetches the current row by id. On a member's computer a shared secret is stored under its room
  // id, so tests pass the room there and the secret's own id on Alice's side. Deleted rows are not
  // found and throw.
  SecretRow stored(test::SecretsWorld& w, const std::string& id) {
    auto row = find_live_secret_record(w.service->vault(), id);
    if (!row) throw std::runtime_error("no record " + id);
    return *row;
  }
  // The method must match exactly but the path only in part, so "/v1/secrets/" also catches
  // requests for a room's head, versions and keys.
  std::vector<Json> requests_matching(const std::string& method, const std::string& path_part) {
    std::vector<Json> out;
    for (const Json& r : relay.requests())
      if (r["method"] == method && r["path"].get<std::string>().find(path_part) != std::string::npos) out.push_back(r);
    return out;
  }
  // The X-Rev, X-Base and X-Gen a request carried.
  static Json rev_headers(const Json& request) {
    // Headers that were not sent are left out, so comparing the whole object also proves that a
    // header is absent.
    Json out = Json::object();
    for (const char* h : {"x-rev", "x-base", "x-gen"})
      if (request.contains(h)) out[h] = request[h];
    return out;
  }
  // Alice's secret shared with Bob, as Bob's pass brought it in.
  SecretRow bobs_copy(const SecretRow& mine) {
    Answer a = share_with(mine.id, Json::array({person("bob", "Bob")}));
    // GoogleTest's ASSERT macros only work in functions returning void, so a helper with a result
    // throws to end the test.
    if (a.status != 200) throw std::runtime_error("not shared: " + dump_compact(a.body));
    pass(bob);
    return stored(bob, *stored(alice, mine.id).room);
  }
  static std::vector<Json> of_kind(const std::vector<Json>& notices, const std::string& kind) {
    std::vector<Json> out;
    for (const Json& n : notices)
      if (n.value("kind", "") == kind) out.push_back(n);
    return out;
  }

  // The order of these members matters. The relay must exist before env_ asks for its URL, and
  // env_ before the worlds are built; on destruction the worlds go first, while the relay and the
  // variable are still there.
  test::FakeRelay relay;
  test::ScopedEnv env_;
  test::SecretsWorld alice, bob;
  rk::KeyPair carol_key;
};

TEST_F(Rooms, AliceSharesWithBobWhosePassOpensIt) {
  const SecretRow mine = alices();
  // The safety code as Alice's screen would show it. Sent along with the request, it must still
  // fit the device's key when the share runs; here it does.
  const std::string code = rk::fingerprint_groups(bob.key.pub);
  Answer a = share(alice, mine.id, Json{{"team", "T"}, {"people", Json::array({person("bob", "Bob")})},
                                        {"codes", {{"dev-bob", code}}}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["secret"]["id"], mine.id);
  const SecretRow shared = stored(alice, mine.id);
  ASSERT_TRUE(shared.room);
  // A first share starts generation, head revision and room version at 1. A cleared roomDirty
  // means that no upload is outstanding.
  EXPECT_EQ(shared.gen, 1);
  EXPECT_FALSE(shared.roomDirty);
  EXPECT_EQ(shared.headRev, 1);
  EXPECT_EQ(shared.roomVersion, 1);
  EXPECT_TRUE(is_secret_shared(shared));
  // The owner is kept apart from the members, and only Bob's device has an envelope: Carol is in
  // the team but was not chosen, and Alice's own device needs none.
  const Json room = relay.rooms()[*shared.room];
  EXPECT_EQ(room["owner"], "alice");
  EXPECT_EQ(room["members"], Json::array({Json{{"user", "bob"}, {"name", "Bob"}, {"email", "bob@example.com"},
                                               {"role", "view"}}}));
  EXPECT_EQ(room["envelopes"], (Json{{"dev-bob", Json::array({Json{{"gen", 1}, {"user", "bob"}}})}}));

  pass(bob);
  const SecretRow got = stored(bob, *shared.room);
  EXPECT_EQ(got.name, "STRIPE_KEY");
  EXPECT_EQ(got.value, "sk_live_1");
  EXPECT_FALSE(got.mine);
  EXPECT_EQ(got.holder, "bob");
  EXPECT_EQ(got.ownerName, "Alice");
  ASSERT_TRUE(got.team);
  EXPECT_EQ(got.team->name, "Team T");
  // A second pass over the same room must not announce it again, hence the single notice below.
  pass(bob);
  auto notices = of_kind(bob.notices(), "secret-shared");
  ASSERT_EQ(notices.size(), 1u);
  // Only the first 90 characters are compared, as the stored notice has further members; its team
  // is checked on its own next.
  EXPECT_EQ(dump_compact(notices[0]).substr(0, 90),
            dump_compact(Json{{"id", "secret-shared-" + *shared.room}, {"kind", "secret-shared"}, {"name", "STRIPE_KEY"},
                              {"by", "Alice"}}).substr(0, 90));
  EXPECT_EQ(notices[0]["team"], (Json{{"id", "T"}, {"name", "Team T"}}));
  EXPECT_FALSE(bob.service->last_sync_error()) << *bob.service->last_sync_error();

  // A stale base: the first upload is refused, the pull raises the
  // counters, the second is taken.
  alice.service->vault().change([&](VaultContents& c) {
    for (SecretRow& r : c.secrets)
      if (r.id == mine.id) {
        // A changed value with both counters put back to 0, while the relay stands at 1. The
        // upload therefore names base 0 and is answered 409 until the pull has caught up.
        r.value = "sk_live_2";
        r.version = 2;
        r.headRev = 0;
        r.roomVersion = 0;
        r.roomDirty = true;
      }
    return true;
  });
  relay.clear_requests();
  pass(alice);
  EXPECT_FALSE(alice.service->last_sync_error()) << *alice.service->last_sync_error();
  auto heads = requests_matching("PUT", "/head");
  ASSERT_EQ(heads.size(), 2u) << relay.requests();
  EXPECT_EQ(heads[0]["status"], 409);
  EXPECT_EQ(heads[1]["status"], 200);
  // After the pull the base is the relay's 1 and the new revision is one above it. The generation
  // stays 1, since the audience did not change.
  EXPECT_EQ(rev_headers(heads[1]), (Json{{"x-rev", "2"}, {"x-base", "1"}, {"x-gen", "1"}}));
  EXPECT_EQ(stored(alice, mine.id).roomVersion, 2);
  pass(bob);
  EXPECT_EQ(stored(bob, *shared.room).value, "sk_live_2");

  // Counters 7 and 3: the head is put as revision 8 on 7, the value as
  // version 4 on 3 (the stand-in takes the head without looking).
  ASSERT_TRUE(test::run_task(push_room_value(alice.service, stored(alice, mine.id))));
  // Pushing uploads a new version even when the value is the same, so the counter goes from 2 to
  // 3.
  EXPECT_EQ(stored(alice, mine.id).roomVersion, 3);
  alice.service->vault().change([&](VaultContents& c) {
    for (SecretRow& r : c.secrets)
      if (r.id == mine.id) r.headRev = 7;
    return true;
  });
  relay.set_modes(Json::array({Json{{"method", "PUT"}, {"path", "/head$"}, {"status", 201}}}));
  relay.clear_requests();
  ASSERT_TRUE(test::run_task(push_room_value(alice.service, stored(alice, mine.id))));
  heads = requests_matching("PUT", "/head");
  ASSERT_EQ(heads.size(), 1u);
  // The revision sent is the stored headRev plus one, and the base is the stored headRev itself: 7
  // gives 8 on 7.
  EXPECT_EQ(rev_headers(heads[0]), (Json{{"x-rev", "8"}, {"x-base", "7"}, {"x-gen", "1"}}));
  auto values = requests_matching("PUT", "/versions/");
  ASSERT_EQ(values.size(), 1u);
  // A value's version number is part of the path, so this request carries no X-Rev, only its base
  // and generation.
  EXPECT_EQ(values[0]["path"], "/v1/secrets/" + *shared.room + "/versions/4");
  EXPECT_EQ(rev_headers(values[0]), (Json{{"x-base", "3"}, {"x-gen", "1"}}));
  // Both local counters follow the accepted uploads; the next push would build on 8 and 4.
  EXPECT_EQ(stored(alice, mine.id).headRev, 8);
  EXPECT_EQ(stored(alice, mine.id).roomVersion, 4);
  // Bob opens version 4 with the associated data naming 4.
  pass(bob);
  EXPECT_EQ(stored(bob, *shared.room).roomVersion, 4);
}

TEST_F(Rooms, NarrowingRotatesTheKeyAndWideningSealsTheCurrentOne) {
  const SecretRow mine = alices();
  ASSERT_EQ(share_with(mine.id, Json::array({person("bob", "Bob"), person("carol", "Carol")})).status, 200);
  const std::string room = *stored(alice, mine.id).room;
  // Two envelopes for two chosen people; the owner's device is again not among them.
  EXPECT_EQ(relay.rooms()[room]["envelopes"].size(), 2u);

  // Carol goes: generation 2, sealed to Bob only, a replace hint.
  Answer narrowed = share_with(mine.id, Json::array({person("bob", "Bob")}));
  ASSERT_EQ(narrowed.status, 200) << narrowed.body;
  SecretRow row = stored(alice, mine.id);
  // Carol still has the key of generation 1, so whatever is sealed from now on needs a key that
  // she was not given. The room itself is kept.
  EXPECT_EQ(row.gen, 2);
  EXPECT_EQ(row.room, room);
  Json envelopes = relay.rooms()[room]["envelopes"];
  EXPECT_EQ(envelopes["dev-bob"].back(), (Json{{"gen", 2}, {"user", "bob"}}));
  // Her old envelope may remain, but nothing of generation 2 has been sealed to her device.
  for (const Json& e : envelopes["dev-carol"]) EXPECT_EQ(e["gen"], 1);
  EXPECT_EQ(row.replaceHint["people"], Json::array({"Carol"}));
  // The hint names people when individuals lost access; everyone is filled only when a share with
  // the whole team ends.
  EXPECT_EQ(row.replaceHint["everyone"], nullptr);
  EXPECT_EQ(of_kind(alice.notices(), "secret-replace").size(), 1u);

  // Carol again at generation 2: her devices only, no new generation.
  set_team({member("alice", "Alice", alice), member("bob", "Bob", bob), carol("dev-carol")});
  relay.clear_requests();
  ASSERT_EQ(share_with(mine.id, Json::array({person("bob", "Bob"), person("carol", "Carol")})).status, 200);
  EXPECT_EQ(stored(alice, mine.id).gen, 2);
  envelopes = relay.rooms()[room]["envelopes"];
  // Adding a person does not change the key: she receives the current one, generation 2, after the
  // envelope she had before.
  EXPECT_EQ(envelopes["dev-carol"].back(), (Json{{"gen", 2}, {"user", "carol"}}));
  EXPECT_EQ(envelopes["dev-bob"].size(), 2u);  // nothing new for Bob
  // Widening gives no reason to replace the value, so the count stays at the one notice from the
  // narrowing.
  EXPECT_EQ(of_kind(alice.notices(), "secret-replace").size(), 1u);

  // A device verified with another key gets nothing; a code that changed
  // while the screen was open stops the share before anything changes.
  const SecretRow before = stored(alice, mine.id);
  relay.clear_requests();
  // This request would also drop Carol and so rotate the key. The wrong code has to be noticed
  // before that, which the unchanged record and the missing requests below confirm.
  Answer changed = share(alice, mine.id,
                         Json{{"team", "T"}, {"people", Json::array({person("bob", "Bob")})}, {"codes", {{"dev-bob", "0000 0000 0000"}}}});
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.body, (Json{{"error", "key_changed"},
                                {"message", "The safety code of Bob's laptop changed while this was open: look again before sharing."}}));
  // Comparing the written JSON covers the whole record, including keys, counters and hint.
  EXPECT_EQ(secret_record_json(stored(alice, mine.id)), secret_record_json(before));
  EXPECT_TRUE(requests_matching("POST", "/share").empty());
  EXPECT_TRUE(requests_matching("PUT", "/v1/secrets/").empty());

  // Marks Bob's device as verified with a key that is not the one the relay lists for it. The next
  // share still succeeds and rotates to generation 3 because Carol is dropped.
  alice.verify("dev-bob", rk::encode_base64url(rk::generate_key_pair().pub));
  ASSERT_EQ(share_with(mine.id, Json::array({person("bob", "Bob")})).status, 200);
  EXPECT_EQ(stored(alice, mine.id).gen, 3);
  // Bob remains in the audience, but his device got no envelope for generation 3; its last one is
  // still that of generation 2.
  EXPECT_EQ(relay.rooms()[room]["envelopes"]["dev-bob"].back()["gen"], 2);

  // Carol again at generation 3: the key of 3 sealed to her alone, the
  // generation stays.
  ASSERT_EQ(share_with(mine.id, Json::array({person("bob", "Bob"), person("carol", "Carol")})).status, 200);
  EXPECT_EQ(stored(alice, mine.id).gen, 3);
  envelopes = relay.rooms()[room]["envelopes"];
  EXPECT_EQ(envelopes["dev-carol"].back(), (Json{{"gen", 3}, {"user", "carol"}}));
  // Sharing once more does not make up for the skipped envelope, as the recorded key still differs
  // from the listed one.
  for (const Json& e : envelopes["dev-bob"]) EXPECT_LT(e["gen"].get<int>(), 3) << envelopes;
}

TEST_F(Rooms, WhoMayShareAndWhere) {
  const SecretRow mine = alices();
  // The team is checked against those the signed-in person belongs to, so an unknown id is refused
  // before a room is made.
  EXPECT_EQ(share(alice, mine.id, Json{{"team", "X"}, {"everyone", true}}).body,
            (Json{{"error", "not_your_team"}, {"message", "Choose one of your teams."}}));
  EXPECT_EQ(share(alice, "no-such-secret", Json{{"team", "T"}}).status, 404);
  ASSERT_EQ(share_with(mine.id, Json::array({person("bob", "Bob")})).status, 200);
  // A secret has one room in one team at a time. Moving it takes two steps: stop sharing in T,
  // then share in U.
  Answer other = share(alice, mine.id, Json{{"team", "U"}, {"everyone", true}});
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, (Json{{"error", "other_team"}, {"message", "It is shared in Team T now: stop sharing it there first."}}));

  pass(bob);
  const std::string room = *stored(alice, mine.id).room;
  // Bob has the secret only as a member, stored under the room id; belonging to the team does not
  // allow him to widen its audience.
  Answer not_owner = share(bob, room, Json{{"team", "T"}, {"everyone", true}});
  EXPECT_EQ(not_owner.status, 403);
  EXPECT_EQ(not_owner.body["error"], "forbidden");

  // Stopped, then shared in U: a new room at generation 1.
  ASSERT_EQ(share(alice, mine.id, Json{{"team", "T"}, {"people", Json::array()}}).status, 200);
  // An empty people list ended the share: the link to the room is gone, while the hint still names
  // who had the value.
  EXPECT_FALSE(stored(alice, mine.id).room);
  EXPECT_EQ(stored(alice, mine.id).replaceHint["people"], Json::array({"Bob"}));
  // From here on the relay lists members for U, with the devices to which the new room's key is
  // sealed.
  relay.set_teams(Json{{"U", {{"members", Json::array({member("alice", "Alice", alice), member("bob", "Bob", bob)})}}}});
  ASSERT_EQ(share(alice, mine.id, Json{{"team", "U"}, {"everyone", true}}).status, 200);
  const SecretRow moved = stored(alice, mine.id);
  // Nothing of the old room is reused; the generation starts again at 1 under a new room id.
  EXPECT_NE(moved.room, room);
  EXPECT_EQ(moved.gen, 1);
  EXPECT_EQ(relay.rooms()[*moved.room]["envelopes"]["dev-bob"].size(), 1u);

  // Bob's pass: the old room is gone for him ("secret-gone"), the new one
  // arrives.
  pass(bob);
  // Bob's copies are stored by room id, so the move shows as one record removed and another added,
  // not as one record changed.
  EXPECT_FALSE(find_live_secret_record(bob.service->vault(), room));
  EXPECT_EQ(of_kind(bob.notices(), "secret-gone").size(), 1u);
  EXPECT_EQ(stored(bob, *moved.room).value, "sk_live_1");
}

TEST_F(Rooms, StoppingSharing) {
  const SecretRow plain = alices("PLAIN");
  relay.clear_requests();
  // A body with neither people nor everyone asks to stop sharing. For a secret that is not shared
  // this succeeds at once, without contacting the relay.
  Answer none = share(alice, plain.id, Json{{"team", "T"}});
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(relay.requests().empty()) << relay.requests();

  const SecretRow mine = alices();
  ASSERT_EQ(share_with(mine.id, Json::array(), true).status, 200);
  const std::string room = *stored(alice, mine.id).room;
  // With the relay refusing the deletion, the caller gets 502 and the room stays linked locally,
  // so that stopping can be tried again.
  relay.set_modes(Json::array({Json{{"method", "DELETE"}, {"status", 500}}}));
  Answer refused = share(alice, mine.id, Json{{"team", "T"}});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, (Json{{"error", "relay"}, {"message", "The relay refused it (500)."}}));
  EXPECT_EQ(stored(alice, mine.id).room, room);

  // A 404 means the room is already gone, which is what was asked for, so it counts as success.
  relay.set_modes(Json::array({Json{{"method", "DELETE"}, {"status", 404}}}));
  ASSERT_EQ(share(alice, mine.id, Json{{"team", "T"}}).status, 200);
  // Stopping clears the room, its keys and the generation, but the secret itself stays with its
  // value.
  const SecretRow cleared = stored(alice, mine.id);
  EXPECT_FALSE(cleared.room);
  EXPECT_TRUE(cleared.keys.empty());
  EXPECT_EQ(cleared.gen, 0);
  // The share was with everyone, so the hint lists no individuals and gives the team's name
  // instead.
  EXPECT_EQ(cleared.replaceHint["people"], Json::array());
  EXPECT_EQ(cleared.replaceHint["everyone"], "Team T");
  EXPECT_EQ(cleared.value, "sk_live_1");
}

TEST_F(Rooms, PullingWhatHappenedElsewhere) {
  const SecretRow mine = alices();
  ASSERT_EQ(share_with(mine.id, Json::array({person("bob", "Bob")})).status, 200);
  const std::string room = *stored(alice, mine.id).room;

  // Keys arrive but the head does not open yet: kept nameless, no notice.
  relay.set_modes(Json::array({Json{{"path", "/head$"}, {"status", 500}}}));
  // Only the head request fails, and the pull still counts as done: the key of generation 1 is
  // kept, so a later pull has just the content left to fetch.
  ASSERT_TRUE(test::run_task(pull_room(bob.service, room)));
  SecretRow nameless = stored(bob, room);
  EXPECT_TRUE(nameless.name.empty());
  EXPECT_EQ(nameless.keys.count("1"), 1u);
  EXPECT_TRUE(bob.notices().empty());
  relay.set_modes(Json::array());
  pass(bob);  // nameless rooms are pulled at every pass
  EXPECT_EQ(stored(bob, room).name, "STRIPE_KEY");
  // The notice waits until the name is known, and comes once although the room was pulled twice.
  EXPECT_EQ(of_kind(bob.notices(), "secret-shared").size(), 1u);

  // 500: the answered-status failure, nothing changes.
  relay.set_modes(Json::array({Json{{"path", "^/v1/secrets/[^/]+$"}, {"status", 500}, {"times", 1}}}));
  auto failed = test::run_task(pull_room(bob.service, room));
  // The path pattern matches the room itself and not the paths below it, such as its head; "times"
  // limits this answer to one request.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The relay answered 500 for a shared secret.");
  // 403 for a member: removed with "secret-gone" naming the owner.
  relay.set_modes(Json::array({Json{{"path", "^/v1/secrets/[^/]+$"}, {"status", 403}}}));
  ASSERT_TRUE(test::run_task(pull_room(bob.service, room)));
  // Being turned away removes the member's record altogether, in contrast to the 500 above, after
  // which it was kept.
  EXPECT_FALSE(find_live_secret_record(bob.service->vault(), room));
  auto gone = of_kind(bob.notices(), "secret-gone");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["name"], "STRIPE_KEY");
  // Name and owner come from the copy that is being removed, as the 403 answer gives neither.
  EXPECT_EQ(gone[0]["by"], "Alice");
  // 404 on one's own: unlinked, the secret stays.
  relay.set_modes(Json::array({Json{{"path", "^/v1/secrets/[^/]+$"}, {"status", 404}}}));
  ASSERT_TRUE(test::run_task(pull_room(alice.service, room)));
  // For the owner a missing room ends only the sharing. The live record is still found under its
  // own id, and no notice is raised.
  EXPECT_FALSE(stored(alice, mine.id).room);
  EXPECT_EQ(stored(alice, mine.id).shared, nullptr);
  EXPECT_TRUE(alice.notices().empty());

  // `deleted`: a member's copy goes without a notice.
  relay.set_modes(Json::array());
  const SecretRow second = alices("SECOND");
  ASSERT_EQ(share_with(second.id, Json::array({person("bob", "Bob")})).status, 200);
  const std::string room2 = *stored(alice, second.id).room;
  pass(bob);
  ASSERT_TRUE(find_live_secret_record(bob.service->vault(), room2));
  // Bob already has notices from the steps above, so the count is remembered and compared instead
  // of expecting none.
  const std::size_t seen = bob.notices().size();
  relay.set_modes(Json::array({Json{{"path", "^/v1/secrets/[^/]+$"}, {"status", 200}, {"body", {{"page", {{"deleted", true}}}}}}}));
  // The relay now answers 200 with a page marked deleted. The copy goes as it does after a 403,
  // but Bob is not told.
  ASSERT_TRUE(test::run_task(pull_room(bob.service, room2)));
  EXPECT_FALSE(find_live_secret_record(bob.service->vault(), room2));
  EXPECT_EQ(bob.notices().size(), seen);
}

TEST_F(Rooms, TheOwnersPullHandsOutKeysAndRemembersWhoHasNoDevice) {
  const SecretRow mine = alices();
  // Dan is in the team without any device yet.
  set_team({member("alice", "Alice", alice), member("bob", "Bob", bob), Json{{"user", "dan"}, {"name", "Dan"}}});
  ASSERT_EQ(share_with(mine.id, Json::array({person("bob", "Bob"), person("dan", "Dan")})).status, 200);
  const std::string room = *stored(alice, mine.id).room;
  // Dan was chosen but has no device to seal to. The share still succeeds, and the room is noted
  // with the time so that the key can be handed out later.
  ASSERT_TRUE(alice.service->rooms().pending_key_since(room));
  // A noted room is due only after a minute. It is not taken now, but it is at 61,000 ms. Taking
  // it starts the wait again, so at 62,000 ms, one second later, nothing is due.
  EXPECT_TRUE(alice.service->rooms().take_due_key_rooms(now_ms()).empty());
  EXPECT_EQ(alice.service->rooms().take_due_key_rooms(now_ms() + 61000), std::vector<std::string>{room});
  EXPECT_TRUE(alice.service->rooms().take_due_key_rooms(now_ms() + 62000).empty());

  // Dan's device appears while the person's marks do not read: the pull
  // seals nothing to it and the room stays in the table; once they read,
  // the owner's next pull seals the key to it and the room leaves the table.
  auto dan = rk::generate_key_pair();
  set_team({member("alice", "Alice", alice), member("bob", "Bob", bob),
            Json{{"user", "dan"}, {"devices", Json::array({Json{{"id", "dev-dan"}, {"pk", rk::encode_base64url(dan.pub)}}})}}});
  // The marks tell which device keys the person has verified. While they cannot be read, a
  // mismatch could not be noticed, so no key is handed out.
  alice.set_marks_unread(true);
  relay.clear_requests();
  ASSERT_TRUE(test::run_task(pull_room(alice.service, room)));
  EXPECT_TRUE(alice.service->rooms().pending_key_since(room));
  EXPECT_FALSE(relay.rooms()[room]["envelopes"].contains("dev-dan"));
  // No keys request is sent at all, so the devices are not posted with a part missing.
  EXPECT_TRUE(requests_matching("POST", "/keys").empty());
  alice.set_marks_unread(false);
  ASSERT_TRUE(test::run_task(pull_room(alice.service, room)));
  // With a device sealed for each chosen person, nothing is left to wait for and the room leaves
  // the table.
  EXPECT_FALSE(alice.service->rooms().pending_key_since(room));
  EXPECT_EQ(relay.rooms()[room]["envelopes"]["dev-dan"], Json::array({Json{{"gen", 1}, {"user", "dan"}}}));
  EXPECT_EQ(relay.rooms()[room]["envelopes"]["dev-bob"].size(), 1u);  // Bob was sealed already
}

TEST_F(Rooms, APassRetakesAnIncompleteKeyHandOutOnceAMinuteHasPassed) {
  const SecretRow mine = alices();
  set_team({member("alice", "Alice", alice), member("bob", "Bob", bob), Json{{"user", "dan"}, {"name", "Dan"}}});
  ASSERT_EQ(share_with(mine.id, Json::array({person("bob", "Bob"), person("dan", "Dan")})).status, 200);
  const std::string room = *stored(alice, mine.id).room;
  // The time noted by the share is the start of the wait; the checks below compare against it.
  const std::int64_t first = *alice.service->rooms().pending_key_since(room);
  // The list names no room, so only the retry pulls it.
  relay.set_modes(Json::array({Json{{"method", "GET"}, {"path", "^/v1/secrets$"}, {"status", 200},
                                    {"body", {{"secrets", Json::array()}, {"now", 0}}}}}));
  // Compares the whole path, so the list request and requests for the room's head or values are
  // not counted as pulls. Each match adds 1 to the count.
  auto room_pulls = [&] {
    int n = 0;
    for (const Json& r : relay.requests()) n += r["method"] == "GET" && r["path"] == "/v1/secrets/" + room;
    return n;
  };
  relay.clear_requests();
  // 59 seconds is just under the minute: the pass runs but leaves the room and its noted time
  // alone.
  alice.shift_clock(59000);
  pass(alice);
  EXPECT_EQ(room_pulls(), 0);
  EXPECT_EQ(alice.service->rooms().pending_key_since(room), first);
  alice.shift_clock(61000);
  pass(alice);
  // The minute has now passed, and since the list names no room, this one pull can only come from
  // the retry.
  EXPECT_EQ(room_pulls(), 1);
  // Dan still has no device: the room stays, timed at this pass.
  EXPECT_GE(*alice.service->rooms().pending_key_since(room), first + 61000);
  // The clock has not been moved since, and the noted time was renewed, so another pass at once
  // does not pull again.
  pass(alice);
  EXPECT_EQ(room_pulls(), 1);
}

TEST_F(Rooms, ThePass) {
  const SecretRow mine = alices();
  ASSERT_EQ(share_with(mine.id, Json::array({person("bob", "Bob")})).status, 200);
  pass(bob);
  // The cursor is kept as text in the vault, so a later pass can ask the relay only for what
  // changed since then.
  const std::int64_t cursor = parse_room_cursor(get_vault_kv(bob.service->vault(), "rooms.cursor"));
  EXPECT_GT(cursor, 0);
  // An answer from an earlier clock never moves the cursor back; an id
  // outside the pattern is never put into a path.
  relay.set_modes(Json::array({Json{{"method", "GET"}, {"path", "^/v1/secrets$"}, {"status", 200},
                                    {"body", {{"secrets", Json::array({Json{{"page", "../../v1/log"}}, Json{{"page", 7}}})},
                                              {"now", 40000}}}}}));
  relay.clear_requests();
  pass(bob);
  EXPECT_EQ(parse_room_cursor(get_vault_kv(bob.service->vault(), "rooms.cursor")), cursor);
  // Neither entry stops the pass: "../../v1/log" is not a room id and 7 is not even text, so both
  // are skipped.
  for (const Json& r : relay.requests()) EXPECT_EQ(r["path"].get<std::string>().find(".."), std::string::npos) << r;
  // The stored cursor is sent unchanged as since, even though the answer to this request then
  // reports an earlier time.
  EXPECT_EQ(requests_matching("GET", "/v1/secrets")[0]["query"], "?since=" + std::to_string(cursor));

  relay.set_modes(Json::array({Json{{"method", "GET"}, {"path", "^/v1/secrets$"}, {"status", 503}}}));
  pass(bob);
  // A failed list is a failure of the whole pass and is kept as the sync error; the next pass that
  // succeeds clears it.
  EXPECT_EQ(bob.service->last_sync_error(), "The relay's list of shared secrets answered 503.");
  relay.set_modes(Json::array());
  pass(bob);
  EXPECT_FALSE(bob.service->last_sync_error());

  // A deleted share of mine: a 500 keeps the room for the next pass, a 403
  // clears it.
  alice.service->vault().change([&](VaultContents& c) {
    // The row is only marked as deleted and keeps its room, which tells the pass that the relay
    // still has something to remove.
    for (SecretRow& r : c.secrets)
      if (r.id == mine.id) r.deleted = true;
    return true;
  });
  relay.set_modes(Json::array({Json{{"method", "DELETE"}, {"status", 500}}}));
  pass(alice);
  // All records are listed here, as stored() finds live ones only. The room is still set after the
  // 500, and the failed deletion is not reported as a sync error.
  EXPECT_TRUE(list_all_secret_records(alice.service->vault())[0].room);
  EXPECT_FALSE(alice.service->last_sync_error());
  relay.set_modes(Json::array({Json{{"method", "DELETE"}, {"status", 403}}}));
  pass(alice);
  // A 403 is taken as final, like a room that is already gone, so the link is dropped instead of
  // being tried at each pass.
  EXPECT_FALSE(list_all_secret_records(alice.service->vault())[0].room);

  // Signed out: only the tidy-up; nothing is sent.
  SecretRow orphan = alice.mine("ORPHAN");
  orphan.deleted = true;
  alice.put(orphan);
  alice.sign_in("");
  relay.clear_requests();
  // Set beforehand to show that a signed-out pass neither clears nor replaces the last error.
  alice.service->set_last_sync_error("before");
  pass(alice);
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(alice.service->last_sync_error(), "before");
  // The tidy-up needs no account: the deleted row is removed from the vault, not just hidden from
  // the live list.
  for (const SecretRow& r : list_all_secret_records(alice.service->vault())) EXPECT_NE(r.name, "ORPHAN");
}

// Bob's sessions use what Alice shared: each use is sealed to Alice's
// devices and lands in her usage log at her next pass.
TEST_F(Rooms, TeammatesUsesReachTheOwnersUsageLog) {
  const SecretRow mine = alices();
  const SecretRow copy = bobs_copy(mine);
  const std::string room = *copy.room;
  UseRow use;
  // Bob logs the use under the id of his own copy. Alice's row below carries the id of her secret
  // instead, as the two computers store it under different ids.
  use.secret = copy.id;
  use.name = copy.name;
  use.at = 1700000000123;
  use.tool = "run";
  use.detail = "npm publish";
  use.ok = true;
  use.session = "s-1";
  use.device = "dev-bob";
  // Posts the report through the relay; it enters Alice's log only when her own pass fetches and
  // opens it.
  test::run_task(report_secret_use(bob.service, copy, use));
  Json usage = relay.rooms()[room]["usage"];
  ASSERT_EQ(usage.size(), 1u) << usage;
  // The relay sees which device a report is for and who sent it. Alice has one device, so there is
  // one entry.
  EXPECT_EQ(usage[0]["device"], "dev-alice");
  EXPECT_EQ(usage[0]["by"], "bob");

  pass(alice);
  auto rows = usage_rows_of_secret(alice.service->vault(), mine.id);
  ASSERT_EQ(rows.size(), 1u);
  // The row is not a plain copy of Bob's. His session s-1 is left out, the sender appears by
  // display name, and device holds "report:" with the relay's sequence number instead of dev-bob.
  EXPECT_EQ(dump_compact(use_row_json(rows[0])),
            dump_compact(Json{{"secret", mine.id}, {"name", "STRIPE_KEY"}, {"at", 1700000000123}, {"tool", "run"},
                              {"detail", "npm publish"}, {"session", nullptr}, {"sessionTitle", nullptr}, {"ok", true},
                              {"why", nullptr}, {"by", "Bob"}, {"device", "report:1"}}));
  // The cursor is kept for each room and holds the highest sequence number handled, here 1.
  EXPECT_EQ(get_vault_kv(alice.service->vault(), "usage.cursor." + room), "1");
  // Fetched again after the cursor was lost: still one row.
  ASSERT_TRUE(set_vault_kv(alice.service->vault(), "usage.cursor." + room, "0"));
  // Going back to 0 makes the relay send report 1 again. It is recognised as already logged, so
  // losing the cursor does not double the log.
  pass(alice);
  EXPECT_EQ(usage_rows_of_secret(alice.service->vault(), mine.id).size(), 1u);
  EXPECT_EQ(get_vault_kv(alice.service->vault(), "usage.cursor." + room), "1");
  // Bob's own pass never asks about the secret that is not his.
  relay.clear_requests();
  pass(bob);
  EXPECT_TRUE(requests_matching("GET", "/usage").empty());
}

TEST_F(Rooms, AUseIsSealedToEachOwnerDeviceWhoseKeyReads) {
  const SecretRow mine = alices();
  const SecretRow copy = bobs_copy(mine);
  const std::string room = *copy.room;
  UseRow use;
  use.secret = copy.id;
  use.at = 5;
  use.tool = "http";
  // Three devices of Alice's, one of whose keys is not base64url.
  auto second = rk::generate_key_pair();
  // The bad device stands in the middle, so the test also shows that the loop goes on after a key
  // it cannot decode.
  Json alices_devices = Json::array({Json{{"id", "dev-alice"}, {"pk", rk::encode_base64url(alice.key.pub)}},
                                     Json{{"id", "dev-bad"}, {"pk", "not+base64/url="}},
                                     Json{{"id", "dev-alice-2"}, {"pk", rk::encode_base64url(second.pub)}}});
  set_team({Json{{"user", "alice"}, {"name", "Alice"}, {"devices", alices_devices}}, member("bob", "Bob", bob)});
  test::run_task(report_secret_use(bob.service, copy, use));
  Json usage = relay.rooms()[room]["usage"];
  // Two envelopes for three listed devices: the unreadable key is passed over without failing the
  // report.
  ASSERT_EQ(usage.size(), 2u) << usage;
  EXPECT_EQ(usage[0]["device"], "dev-alice");
  EXPECT_EQ(usage[1]["device"], "dev-alice-2");
  // The sender's public key travels with the envelope, as the owner needs it to open the report.
  EXPECT_EQ(usage[0]["fromPk"], rk::encode_base64url(bob.key.pub));

  // Nothing is posted without a room, for a room that turns Bob away, or
  // to an owner without devices.
  relay.clear_requests();
  SecretRow roomless = copy;
  // Without a room there is no one to ask, so not even the lookup of the owner's devices is sent.
  roomless.room.reset();
  test::run_task(report_secret_use(bob.service, roomless, use));
  EXPECT_TRUE(relay.requests().empty());
  relay.set_modes(Json::array({Json{{"method", "GET"}, {"path", "^/v1/secrets/[^/]+$"}, {"status", 403}}}));
  test::run_task(report_secret_use(bob.service, copy, use));
  relay.set_modes(Json::array({Json{{"method", "GET"}, {"path", "^/v1/secrets/[^/]+$"}, {"status", 200},
                                    {"body", {{"page", Json::object()}, {"ownerDevices", Json::array()}}}}}));
  test::run_task(report_secret_use(bob.service, copy, use));
  EXPECT_TRUE(requests_matching("POST", "/usage").empty());
  // The two calls with a room each asked for it first, which is where they learned that there was
  // nothing to post. The roomless call adds no request.
  EXPECT_EQ(requests_matching("GET", "/v1/secrets/").size(), 2u);
}

TEST_F(Rooms, TheOwnersPassReadsReportsItCanOpenAndMovesPastTheRest) {
  const SecretRow mine = alices();
  ASSERT_EQ(share_with(mine.id, Json::array({person("bob", "Bob")})).status, 200);
  const std::string room = *stored(alice, mine.id).room;
  // Starting at 5 puts report 3 below the cursor and 7 and 9 above it.
  ASSERT_TRUE(set_vault_kv(alice.service->vault(), "usage.cursor." + room, "5"));
  // A report sealed by somebody the answer does not name, without a name
  // of its own.
  auto zed = rk::generate_key_pair();
  // Awkward on purpose: ok is text and not a boolean, and why and by are empty. The row checks
  // below show how each is read.
  const std::string report = dump_compact(Json{{"name", "STRIPE_KEY"}, {"at", 42}, {"tool", "run"}, {"detail", "d"},
                                               {"ok", "yes"}, {"why", ""}, {"by", ""}});
  // The reader has to use exactly the same context, room id included, or the envelope does not
  // open.
  const std::string context = "vq-secret-use-v1 " + room;
  auto env = rk::seal_to_device_key(zed, alice.key.pub, as_bytes(report), as_bytes(context));
  ASSERT_TRUE(env);
  // Three reports out of order: 7 has a sender key that does not decode, 3 is older than the
  // cursor, and 9 is the one that can be opened. Zed is missing from both people lists.
  const Json answer{{"usage", Json::array({Json{{"seq", 7}, {"fromPk", "a+b"}, {"env", *env}, {"by", "zed"}},
                                           Json{{"seq", 3}, {"fromPk", rk::encode_base64url(zed.pub)}, {"env", "x"}},
                                           Json{{"seq", 9}, {"fromPk", rk::encode_base64url(zed.pub)}, {"env", *env},
                                                {"by", "zed"}}})},
                    {"members", Json::array({person("bob", "Bob")})},
                    {"team", Json::array({Json{{"user", "amy"}, {"email", "amy@example.com"}}})}};
  relay.set_modes(Json::array({Json{{"method", "GET"}, {"path", "/usage$"}, {"status", 200}, {"body", answer}}}));
  relay.clear_requests();
  pass(alice);
  auto asked = requests_matching("GET", "/usage");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["query"], "?device=dev-alice&since=5");
  // The cursor passes 7 although that report could not be read; otherwise it would be fetched
  // again at each pass and hold up the later ones.
  EXPECT_EQ(get_vault_kv(alice.service->vault(), "usage.cursor." + room), "9");
  auto rows = usage_rows_of_secret(alice.service->vault(), mine.id);
  ASSERT_EQ(rows.size(), 1u);
  // The name is looked up among members and team, which know only Bob and Amy, and the report's
  // own by is empty, so a general wording is used.
  EXPECT_EQ(rows[0].by, "A teammate");
  EXPECT_EQ(rows[0].device, "report:9");
  // Only a real boolean true counts as success, so "yes" reads as false; the empty why is stored
  // as no reason at all.
  EXPECT_FALSE(rows[0].ok);
  EXPECT_FALSE(rows[0].why);
  EXPECT_EQ(rows[0].at, 42);

  // All at or below the cursor: it stays; a refused fetch leaves it too.
  pass(alice);
  EXPECT_EQ(get_vault_kv(alice.service->vault(), "usage.cursor." + room), "9");
  relay.set_modes(Json::array({Json{{"method", "GET"}, {"path", "/usage$"}, {"status", 500}}}));
  pass(alice);
  EXPECT_EQ(get_vault_kv(alice.service->vault(), "usage.cursor." + room), "9");
  // Usage reports are an extra: a refused fetch does not mark the pass as failed.
  EXPECT_FALSE(alice.service->last_sync_error());
  // A list that fails skips the reports altogether.
  relay.set_modes(Json::array({Json{{"method", "GET"}, {"path", "^/v1/secrets$"}, {"status", 503}}}));
  relay.clear_requests();
  pass(alice);
  EXPECT_TRUE(requests_matching("GET", "/usage").empty());
}

TEST(UsageNames, NameElseEmailLaterOnesWin) {
  std::map<std::string, std::string> names;
  // Ann's later entry has an empty name, so her email replaces it. C has neither and gets no
  // entry, the entry without a user is filed under the empty id, and the bare 7 is skipped.
  collect_people_names(names, Json::parse(R"([{"user":"a","name":"Ann"},{"user":"b","email":"b@x"},{"user":"c"},
                                              {"name":"Nobody's"},{"user":"a","name":"","email":"ann@x"},7])"));
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"a", "ann@x"}, {"b", "b@x"}, {"", "Nobody's"}}));
}

TEST_F(Rooms, ShareOptionsListTeammatesWhoUsePelorcastWithTheirDevices) {
  const SecretRow mine = alices();
  // Collects what the options need from one person's computer: their teams, the relay's member
  // lookup and the team directory. It is rebuilt at each call, so later changes to teams, marks or
  // directory take effect.
  auto options = [&](test::SecretsWorld& w, const std::string& id) {
    ShareOptionsInputs in;
    in.teams = *w.service->my_teams();
    auto svc = w.service;
    in.members = [svc](std::string t) { return fetch_team_members_with_devices(svc, t); };
    in.directory = w.service->rooms().links().fetch_team_directory;
    return test::run_task(secret_share_options(w.service, id, std::move(in)));
  };
  auto entry = [](const std::string& user, const std::string& name) {
    return Json{{"userId", user}, {"name", name}, {"email", user + "@example.com"}, {"products", Json::array({"pelorcast"})}};
  };
  // Carol is listed with another product only, and Fay below with no product list at all. Both are
  // left out of the options.
  Json carol_listed = entry("carol", "Carol");
  carol_listed["products"] = Json::array({"other"});
  Json fay = entry("fay", "Fay");
  fay.erase("products");
  // Dave and Ed have names that differ only in case, which tests how a tie is ordered.
  alice.set_directory(Json{{"T", Json::array({entry("alice", "Alice"), entry("bob", "bob"), carol_listed,
                                              entry("dave", "Alice"), entry("ed", "alice"), fay})}});
  auto people_of = [](const Json& team) {
    std::vector<std::string> out;
    for (const Json& p : team["people"]) out.push_back(p["user"].get<std::string>());
    return out;
  };

  Answer a = options(alice, mine.id);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.body["teams"].size(), 2u);
  const Json& t = a.body["teams"][0];
  EXPECT_EQ(t["id"], "T");
  EXPECT_EQ(t["name"], "Team T");
  // Alice herself is left out. The rest are sorted by name without regard to case, and in a tie
  // the lower-case "alice" (ed) comes before "Alice" (dave), although the directory lists them the
  // other way round.
  EXPECT_EQ(people_of(t), (std::vector<std::string>{"ed", "dave", "bob"}));
  const std::string bob_code = rk::fingerprint_groups(bob.key.pub);
  // Two sources are joined by user id: name and email come from the directory, which writes "bob",
  // and the devices from the relay. A platform the relay does not give appears as null.
  EXPECT_EQ(t["people"][2], (Json{{"user", "bob"}, {"name", "bob"}, {"email", "bob@example.com"}, {"ready", true},
                                  {"devices", Json::array({Json{{"id", "dev-bob"}, {"name", "Bob's laptop"},
                                                                {"platform", nullptr}, {"code", bob_code},
                                                                {"verified", false}, {"changed", false}}})}}));
  // Ed is in the directory but the relay knows no device of his, so he is offered as not ready
  // instead of being hidden.
  EXPECT_EQ(t["people"][0]["ready"], false);
  EXPECT_EQ(t["people"][0]["devices"], Json::array());
  // Team U: no directory, and the relay lists nobody for Alice there.
  EXPECT_EQ(a.body["teams"][1]["people"], Json::array());
  // These members describe an existing share, so they are present but null while the secret has no
  // room.
  for (const char* k : {"team", "members", "everyone", "people", "teamPeople"}) EXPECT_EQ(a.body[k], nullptr) << k;
  EXPECT_EQ(a.body["secret"]["id"], mine.id);
  // The answer describes the secret for display and must not carry its value.
  EXPECT_FALSE(a.body["secret"].contains("value"));

  // Verified with this key, or with another.
  alice.verify("dev-bob", rk::encode_base64url(bob.key.pub));
  // Verified holds only while the marked key equals the device's current one. With another key
  // marked, the device is reported as changed, not merely as unverified.
  EXPECT_EQ(options(alice, mine.id).body["teams"][0]["people"][2]["devices"][0]["verified"], true);
  alice.verify("dev-bob", rk::encode_base64url(rk::generate_key_pair().pub));
  const Json changed = options(alice, mine.id).body["teams"][0]["people"][2]["devices"][0];
  EXPECT_EQ(changed["verified"], false);
  EXPECT_EQ(changed["changed"], true);

  // The directory down: the relay's members as they are, Alice too.
  alice.set_directory(std::nullopt);
  // Without the directory there is nothing to filter or sort by, so Carol is back as well and the
  // relay's order is kept.
  EXPECT_EQ(people_of(options(alice, mine.id).body["teams"][0]), (std::vector<std::string>{"alice", "bob", "carol"}));

  // Shared in T: only T, with the audience of its room.
  alice.verify("dev-bob", rk::encode_base64url(bob.key.pub));
  ASSERT_EQ(share_with(mine.id, Json::array({person("bob", "Bob")})).status, 200);
  Answer shared = options(alice, mine.id);
  // As a shared secret cannot move to another team directly, U is not offered while the room in T
  // exists.
  ASSERT_EQ(shared.body["teams"].size(), 1u);
  EXPECT_EQ(shared.body["teams"][0]["id"], "T");
  EXPECT_EQ(shared.body["team"], (Json{{"id", "T"}, {"name", "Team T"}}));
  EXPECT_EQ(shared.body["members"][0]["user"], "bob");
  // Null here because the secret was shared with named people and not with the whole team.
  EXPECT_EQ(shared.body["everyone"], nullptr);
  EXPECT_TRUE(shared.body["people"].is_array());
  EXPECT_TRUE(shared.body["teamPeople"].is_array());
  alice.set_teams(Json::array({Json{{"id", "U"}, {"name", "Team U"}}}));
  // Alice's list now has only U, while the secret is still shared in T. Neither can be offered, so
  // the list is empty.
  EXPECT_EQ(options(alice, mine.id).body["teams"], Json::array());

  // Not the owner, or no such secret.
  pass(bob);
  const std::string room = *stored(alice, mine.id).room;
  // Bob asks by the room id, under which his copy is stored. He may use the secret, but the
  // options are for its owner.
  Answer theirs = options(bob, room);
  EXPECT_EQ(theirs.status, 403);
  EXPECT_EQ(theirs.body, (Json{{"error", "forbidden"}, {"message", "Only its owner shares a secret."}}));
  EXPECT_EQ(options(alice, "no-such-secret").status, 404);
}

}  // namespace
}  // namespace ax
