/*
 * These tests pin how a JSON record becomes a Session, for both shapes a record can take: an
 * object read by key and an array read by position. JSON text goes through read_session_record,
 * and the result is compared field by field or whole against a Session built by hand. They also
 * fix where reading is lenient, putting a default or converted text in place of an odd value, and
 * where it refuses the record. The last test covers session_or_default, which turns a refused read
 * into a Session all the same.
 */
#include "store/session_record.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

// A refused record is reported with its text and gives a default Session, so the checks after it
// still run instead of dereferencing an empty result.
Session read(std::string_view text) {
  auto s = read_session_record(Json::parse(text));
  EXPECT_TRUE(s) << text;
  return s ? *s : Session{};
}

TEST(SessionRecord, EmptyObjectReadsWithDefaults) {
  Session s = read("{}");
  EXPECT_EQ(s.id, "");
  EXPECT_EQ(s.title, "");
  EXPECT_TRUE(s.title_auto);
  EXPECT_EQ(s.status, "idle");
  EXPECT_EQ(s.created_at, 0);
  EXPECT_EQ(s.last_activity_at, 0);
  EXPECT_EQ(s.choice, AgentChoice{});
  EXPECT_EQ(s.choice.permission_mode, "bypassPermissions");
  // Each optional counts as true once it holds a value, even 0 or empty text, so this one check
  // fails if any of them was set.
  EXPECT_FALSE(s.space || s.profile_label || s.claude_session_id || s.error || s.pinned_at || s.archived_at ||
               s.archived_by || s.handed_over_by || s.handovers || s.seed || s.owner || s.connections);
}

TEST(SessionRecord, UnreadableRecords) {
  // A missing status reads as "idle", but an explicit null is refused. The array has 24 elements,
  // one more than the fullest list in StoredFormsReadWhole, and holds numbers where titleAuto and
  // status stand.
  for (const char* text : {R"({"status":null})", R"({"titleAuto":"yes"})", R"({"handovers":{}})", "null", "true",
                           "5", R"("text")",
                           R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24])"}) {
    EXPECT_FALSE(read_session_record(Json::parse(text))) << text;
  }
}

TEST(SessionRecord, LenientFields) {
  // Text fields take other kinds of value as their JSON text, times take numbers cut to whole
  // ones, and keys that Session has no member for, here clock and other, are passed over.
  Session s = read(R"({"title":42,"createdAt":"soon","lastActivityAt":1900.7,"pinnedAt":0,"handovers":null,
                       "profileLabel":"","identity":true,"clock":{"title":[1,"d"]},"other":[1]})");
  EXPECT_EQ(s.title, "42");
  EXPECT_EQ(s.identity, "true");
  EXPECT_EQ(s.created_at, 0);
  EXPECT_EQ(s.last_activity_at, 1900);
  // A stored 0 is kept apart from no value: pinned_at is set, yet the session does not count as
  // pinned.
  ASSERT_TRUE(s.pinned_at);
  EXPECT_EQ(*s.pinned_at, 0);
  EXPECT_FALSE(s.is_pinned());
  EXPECT_FALSE(s.handovers);
  EXPECT_EQ(s.profile_label, "");
  // Unlike title, which turns 42 into "42", an optional text drops a number and stays unset.
  EXPECT_FALSE(read(R"({"profileLabel":5})").profile_label);
  // Numbers beyond the 64-bit range stop at its ends. A plain cast of such a double would be
  // undefined behaviour.
  EXPECT_EQ(read(R"({"createdAt":1e300})").created_at, INT64_MAX);
  EXPECT_EQ(read(R"({"createdAt":-1e300})").created_at, INT64_MIN);
}

TEST(SessionRecord, SpaceRules) {
  struct Case {
    const char* space;
    std::optional<SpaceRef> want;
  };
  // Without a usable id there is no space. A name that is missing or not text becomes "Team" and a
  // missing slug takes the id, but empty text that was given is kept: name 7 with slug "" reads as
  // "Team" and "".
  const Case cases[] = {
      {R"({"id":"personal"})", std::nullopt},
      {R"({"id":""})", std::nullopt},
      {R"("t1")", std::nullopt},
      {R"({"name":"x"})", std::nullopt},
      {R"({"id":"t1"})", SpaceRef{"t1", "Team", "t1"}},
      {R"({"id":"t1","name":7,"slug":""})", SpaceRef{"t1", "Team", ""}},
      {R"({"id":"t1","name":"","slug":"s"})", SpaceRef{"t1", "", "s"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_space_ref(Json::parse(c.space)), c.want) << c.space;
    // The same space inside a record gives the same answer, and a refused one leaves the record
    // itself readable.
    EXPECT_EQ(read(std::string(R"({"space":)") + c.space + "}").space, c.want) << c.space;
  }
}

TEST(SessionRecord, ChoiceTakesOnlyTexts) {
  Session s = read(R"({"choice":{"model":"opus","effort":3}})");
  // The effort of 3 is not text, so it falls back to "default" while the model beside it is kept.
  EXPECT_EQ(s.choice, (AgentChoice{"claude", "opus", "default", "bypassPermissions"}));
  EXPECT_EQ(read(R"({"choice":"opus"})").choice, AgentChoice{});
}

TEST(SessionRecord, ArrayFormReadsByPosition) {
  // Positions past the end of the array take the same defaults as missing keys.
  Session one = read(R"(["abc"])");
  EXPECT_EQ(one.id, "abc");
  EXPECT_EQ(one.status, "idle");
  Session more = read(R"(["abc",{"id":"t"},"title",false,"m","/f",{},"ident",null,"cs","running"])");
  EXPECT_EQ(more.title, "title");
  EXPECT_FALSE(more.title_auto);
  EXPECT_EQ(more.machine_id, "m");
  EXPECT_EQ(more.claude_session_id, "cs");
  EXPECT_EQ(more.status, "running");
  ASSERT_TRUE(more.space);
  EXPECT_EQ(more.space->id, "t");
}

// A record as the store holds it (the creation defaults, the caller's keys,
// later patches and the field clock), and the same record by position,
// read member for member.
TEST(SessionRecord, StoredFormsReadWhole) {
  Session want;
  want.id = "3b0c";
  want.space = SpaceRef{"t1", "Team One", "one"};
  want.title = "Fix the build ✓";
  want.title_auto = false;
  want.machine_id = "dev-a";
  want.folder = "/home/me/p";
  want.choice = AgentChoice{"p1", "opus", "high", "plan"};
  want.identity = "acct:1";
  want.profile_label = "Work";
  want.claude_session_id = "cs-1";
  want.status = "needs_you";
  want.error = "It stopped.";
  want.created_at = 1700000000000;
  want.last_activity_at = 1700000005000;
  want.pinned_at = 1700000001000;
  // Set to 0 on purpose: equality then shows that a stored 0 is not read as unset.
  want.archived_at = 0;
  want.archived_by = "inactive";
  want.preview = "last words";
  want.handed_over_by = Json::parse(R"({"device":"dev-b"})");
  want.handovers = std::vector<Json>{Json::parse(R"({"at":1})"), Json(2)};
  want.seed = "seed text";
  want.owner = "u1";
  want.connections = Json::parse(R"(["db"])");
  // The keys are not in positional order, and clock and later have no place in Session, so they
  // must not disturb the comparison.
  const char* object = R"({"id":"3b0c","space":{"id":"t1","name":"Team One","slug":"one"},"titleAuto":false,)"
                       R"("claudeSessionId":"cs-1","status":"needs_you","error":"It stopped.","createdAt":1700000000000,)"
                       R"("lastActivityAt":1700000005000,"pinnedAt":1700000001000,"archivedAt":0,"archivedBy":"inactive",)"
                       R"("preview":"last words","handedOverBy":{"device":"dev-b"},"handovers":[{"at":1},2],)"
                       R"("title":"Fix the build ✓","machineId":"dev-a","folder":"/home/me/p",)"
                       R"("choice":{"profile":"p1","model":"opus","effort":"high","permissionMode":"plan"},)"
                       R"("identity":"acct:1","profileLabel":"Work","seed":"seed text","owner":"u1","connections":["db"],)"
                       R"("clock":{"title":[4,"dev-a"],"status":[5,"dev-a"]},"later":{"kept":true}})";
  // The order here is the contract of the positional form: 23 values, from id at 0 to connections
  // at 22. Moving one shifts the meaning of all after it.
  const char* list = R"(["3b0c",{"id":"t1","name":"Team One","slug":"one"},"Fix the build ✓",false,"dev-a","/home/me/p",)"
                     R"({"profile":"p1","model":"opus","effort":"high","permissionMode":"plan"},"acct:1","Work","cs-1",)"
                     R"("needs_you","It stopped.",1700000000000,1700000005000,1700000001000,0,"inactive","last words",)"
                     R"({"device":"dev-b"},[{"at":1},2],"seed text","u1",["db"]])";
  for (const char* text : {object, list}) {
    EXPECT_EQ(read(text), want) << text;
  }
  // Null and values of other kinds where the record is lenient.
  Session odd = read(R"([null,null,null,true,7,[1],null,{"a":1},3,null,"idle",false,null,"x",null,1.9,4])");
  EXPECT_EQ(odd.id, "");
  EXPECT_FALSE(odd.space);
  EXPECT_EQ(odd.machine_id, "7");
  EXPECT_EQ(odd.folder, "[1]");
  EXPECT_EQ(odd.choice, AgentChoice{});
  EXPECT_EQ(odd.identity, R"({"a":1})");
  EXPECT_FALSE(odd.profile_label || odd.claude_session_id || odd.error || odd.pinned_at || odd.archived_by);
  EXPECT_EQ(odd.created_at, 0);
  EXPECT_EQ(odd.last_activity_at, 0);
  // Position 15 holds 1.9, which is cut to 1, not rounded to 2.
  EXPECT_EQ(odd.archived_at, 1);
}

TEST(SessionRecord, DefaultForUnreadable) {
  // The fallback is not what an empty object reads as: that gives status "idle" and title_auto
  // true, this gives "" and false.
  Session d = session_or_default(session_from_json(Json::parse(R"({"status":null})")));
  EXPECT_EQ(d.status, "");
  EXPECT_FALSE(d.title_auto);
  EXPECT_EQ(session_or_default(session_from_json(Json::parse(R"({"id":"x"})"))).id, "x");
}

}  // namespace
}  // namespace ax
