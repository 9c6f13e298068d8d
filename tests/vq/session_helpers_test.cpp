// The small session helpers, the orders of the lists and the run checks.
#include "vq/session_helpers.hpp"

#include <gtest/gtest.h>

#include "needs/needs.hpp"
#include "store/session_store.hpp"
#include "support/test_support.hpp"
#include "vq/session_checks.hpp"
#include "vq/session_list.hpp"

namespace ax {
namespace {

// The parse result is dereferenced without a check, so the text passed in must be one that
// parse_lenient accepts.
Json j(std::string_view text) { return *parse_lenient(text); }

// Copies each element of a JSON array whatever its type, so a case can mix stray numbers, strings
// and nulls in with its objects and show how the tested code treats them.
std::vector<Json> values(std::string_view list) {
  std::vector<Json> out;
  for (const Json& v : j(list)) out.push_back(v);
  return out;
}

TEST(SessionHelpers, FindJsonByIdSkipsWhatIsNotAnObjectWithATextId) {
  // The number 5 is not an object and the numeric id 7 is not the text "7", so both are passed
  // over. Of the two entries that do match, the first wins, which is why n is 1.
  Json list = j(R"([5, {"id": 7}, {"id": "7", "n": 1}, {"id": "7", "n": 2}])");
  ASSERT_NE(find_json_by_id(list, "7"), nullptr);
  EXPECT_EQ((*find_json_by_id(list, "7"))["n"], 1);
  EXPECT_EQ(find_json_by_id(list, "8"), nullptr);
  EXPECT_EQ(find_json_by_id(j("{}"), "7"), nullptr);
}

TEST(SessionHelpers, FieldsReadAndSet) {
  Json o = j(R"({"a": null, "b": 2})");
  // A field that is present but null counts as missing and gives the fallback. A null object
  // pointer does the same two lines below.
  EXPECT_EQ(json_field_or(&o, "a", "x"), "x");
  EXPECT_EQ(json_field_or(&o, "b", "x"), 2);
  EXPECT_EQ(json_field_or(nullptr, "b", 3), 3);
  json_set_or_remove(o, "c", Json(4));
  // An empty optional erases the key rather than storing null, so "a" is gone from the dump.
  json_set_or_remove(o, "a", std::nullopt);
  EXPECT_EQ(dump_compact(o), R"({"b":2,"c":4})");
  Json list = Json::array();
  // A target that is not an object stays as it is. Indexing a JSON array by a text key would
  // throw, so the helper has to look at the type first.
  json_set_or_remove(list, "c", Json(4));
  EXPECT_EQ(dump_compact(list), "[]");
}

TEST(SessionHelpers, OneLineTexts) {
  EXPECT_EQ(first_nonempty_line("\n  \n  ls -la  \nsecond"), "ls -la");
  // The no-break space counts as blank, so a text made only of such lines gives an empty result.
  EXPECT_EQ(first_nonempty_line(" \n\u00a0\n"), "");
  EXPECT_EQ(ellipsize_120(std::string(120, 'a')), std::string(120, 'a'));
  // These are 121 characters, one over the limit. The cut keeps 119, which are the 118 letters and
  // one space; that space is trimmed before the ellipsis is added, so the result is 119 characters
  // long and not 120.
  EXPECT_EQ(ellipsize_120(std::string(118, 'a') + "  b"), std::string(118, 'a') + "\u2026");
  std::string wide;
  // Each é takes two bytes in UTF-8, so this checks that the limit counts characters. 121 of them
  // become 119 and the ellipsis, and no character is split.
  for (int i = 0; i < 121; ++i) wide += "é";
  std::string cut;
  for (int i = 0; i < 119; ++i) cut += "é";
  EXPECT_EQ(ellipsize_120(wide), cut + "\u2026");
  EXPECT_EQ(message_content_text(j(R"("plain")")), "plain");
  // The image block and the empty text block are skipped, and the line naming the attached image
  // is dropped from the text that is left.
  EXPECT_EQ(message_content_text(j(R"([{"type":"image"},{"type":"text","text":""},)"
                                   R"({"type":"text","text":"look\n- attached image: /tmp/a.png"}])")),
            "look");
  EXPECT_EQ(message_content_text(j("42")), "");
  EXPECT_EQ(service_for_reserved_mcp_name("otrn"), "ostrinadb");
  EXPECT_EQ(service_for_reserved_mcp_name("vlch"), "vellichord");
  EXPECT_EQ(service_for_reserved_mcp_name("pcst"), std::nullopt);
}

TEST(SessionHelpers, SpaceForms) {
  SpaceRef team{"t-1", "Crew", "crew"};
  EXPECT_EQ(dump_compact(space_label_json(team)), R"({"id":"t-1","name":"Crew"})");
  // No space is written as the personal label here, while session_space_json turns the same empty
  // value into a JSON null. The two forms also differ in the slug, which the label leaves out.
  EXPECT_EQ(dump_compact(space_label_json(std::nullopt)), R"({"id":"personal","name":"Personal"})");
  EXPECT_EQ(dump_compact(session_space_json(team)), R"({"id":"t-1","name":"Crew","slug":"crew"})");
  EXPECT_EQ(session_space_json(std::nullopt), Json(nullptr));
}

TEST(SessionHelpers, MergeKeepsTheFirstPlaceAndTakesTheLaterValue) {
  EXPECT_EQ(dump_compact(merge_json_objects({j(R"({"a":1,"b":2})"), j(R"({"a":3})")})), R"({"a":3,"b":2})");
  // Inputs that are not objects are skipped. A null value still overwrites, so c goes from 1 to
  // null, and it stays ahead of d although the second object lists d first.
  EXPECT_EQ(dump_compact(merge_json_objects({j("[1]"), j(R"({"c":1})"), j("null"), j(R"({"d":2,"c":null})")})),
            R"({"c":null,"d":2})");
  EXPECT_EQ(dump_compact(merge_json_objects({j("5")})), "{}");
}

TEST(SessionHelpers, FolderQuery) {
  struct Case {
    const char* record;
    bool fresh, wait;
    const char* query;
  };
  // Values are form-encoded: a space becomes +, a slash %2F and an ampersand %26. A record without
  // a profile gives claude and one without a space gives personal, with no name or slug. The fresh
  // and wait flags appear only when true, in that order.
  const std::vector<Case> cases = {
      {R"({"folder":"/home/me/my project","choice":{"profile":"claude"}})", false, false,
       "folder=%2Fhome%2Fme%2Fmy+project&profile=claude&space=personal"},
      {R"({"folder":"/w","choice":{"profile":"work & play"},"space":{"id":"t-1","name":"Crew A","slug":"crew-a"}})",
       true, true, "folder=%2Fw&profile=work+%26+play&space=t-1&spaceName=Crew+A&spaceSlug=crew-a&fresh=1&wait=1"},
      {R"({"folder":"/w"})", false, true, "folder=%2Fw&profile=claude&space=personal&wait=1"},
  };
  for (const auto& c : cases) {
    Session s = session_or_default(session_from_json(j(c.record)));
    EXPECT_EQ(session_folder_query(s, c.fresh, c.wait), c.query) << c.record;
  }
}

TEST(SessionHelpers, ConversationMessages) {
  struct Case {
    const char* entries;
    std::size_t count;
  };
  // An entry counts when its kind is user or assistant, meta is not true and it holds some text
  // that is not blank. In a block list one such text block is enough, even beside a tool_result,
  // but a bare string among the blocks does not count.
  const std::vector<Case> cases = {
      {R"([{"kind":"user","content":"hi"},{"kind":"assistant","content":[{"type":"text","text":"yes"}]}])", 2},
      {R"([{"kind":"user","content":"  \n\t"}])", 0},
      {R"([{"kind":"assistant","meta":true,"content":"x"}])", 0},
      {R"([{"kind":"assistant","meta":false,"content":"x"}])", 1},
      {R"([{"kind":"system","content":"x"}])", 0},
      {R"([{"kind":"user","content":[{"type":"image"},"text",{"type":"text","text":" "}]}])", 0},
      {R"([{"kind":"user","content":[{"type":"tool_result"},{"type":"text","text":"ok"}]}])", 1},
      {R"([5,"user",null,{"kind":"user"}])", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_conversation_messages(values(c.entries)), c.count) << c.entries;
}

TEST(SessionHelpers, PathsUnderAFolder) {
  struct Case {
    const char* base;
    const char* entries;
    std::vector<std::string> paths;
  };
  // A match needs a whole folder name, so /a/bc/d is not under /a/b, and the folder itself is left
  // out. A path with a ".." segment is dropped, while a name that merely starts with two dots,
  // such as "..y", stays. Backslashes come out as slashes.
  const std::vector<Case> cases = {
      {"/a/b/",
       R"([{"path":"/a/b/c\\d"},{"path":"/a/b"},{"path":"/a/bc/d"},{"path":"/a/b/../x"},{"path":"/a/b/"},{"path":5},7])",
       {"c/d"}},
      {"/a/b", R"([{"path":"/a/b/x/y.txt"},{"path":"/a/b\\z"},{"path":"/a/b/x/..y"}])", {"x/y.txt", "z", "x/..y"}},
      {"/", R"([{"path":"/etc/hosts"}])", {"etc/hosts"}},
      {"C:\\w\\", R"([{"path":"C:\\w\\src\\m.cpp"},{"path":"C:\\w\\..\\x"}])", {"src/m.cpp"}},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_paths_under(values(c.entries), c.base), c.paths) << c.base;
}

TEST(SessionHelpers, ClosingNeedsAnnouncesOnlyWhatWasThere) {
  auto notices = std::make_shared<HostNotices>();
  // The board's clock always says 5, so the 9 expected in the message further down must come from
  // the time passed to close_session_needs.
  NeedsBoard board(nullptr, notices, [] { return std::int64_t{5}; });
  std::vector<std::pair<Json, bool>> sent;
  board.set_sink([&sent](const Json& m, bool push) { sent.emplace_back(m, push); });
  EXPECT_FALSE(close_session_needs(board, "s-1", "deleted", 9));
  EXPECT_TRUE(sent.empty());
  board.put(Need{"s-1", "ap-1", "approval", "Run ls", "Title", "local", nullptr, 3, false});
  // The last field is true here and false for s-1, and it decides the push flag given to the sink:
  // the first message is sent with push, the second without.
  board.put(Need{"s-2", "ap-2", "approval", "Run ls", "Other", "local", nullptr, 3, true});
  EXPECT_TRUE(close_session_needs(board, "s-1", "archived", 9));
  EXPECT_TRUE(close_session_needs(board, "s-2", "deleted", 9));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first["kind"], "needs-resolved");
  EXPECT_EQ(sent[0].first["why"], "archived");
  EXPECT_EQ(sent[0].first["sessionId"], "s-1");
  EXPECT_EQ(sent[0].first["at"], 9);
  EXPECT_TRUE(sent[0].second);
  EXPECT_FALSE(sent[1].second);  // arrived from another device
  EXPECT_FALSE(board.find("s-1"));
  // The first close took the need off the board, so closing again finds nothing and returns false.
  EXPECT_FALSE(close_session_needs(board, "s-1", "archived", 9));
}

TEST(SessionHelpers, ClosingNeedsForgetsWhatWasSaid) {
  test::TempDir dir;
  auto store = *open_session_store(dir.path(), "dev-test");
  put_store_kv(*store, "needs.said", R"({"s-1":{"item":"ap-1"},"s-2":{"item":"ap-2"}})");
  // The said map is put in the store before the board is made, so that the board has it to work
  // from.
  NeedsBoard board(store, std::make_shared<HostNotices>());
  std::size_t sent = 0;
  board.set_sink([&sent](const Json&, bool) { ++sent; });
  // Nothing on the table, but said: the said map is written without it.
  EXPECT_FALSE(close_session_needs(board, "s-1", "deleted", 9));
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(*get_store_kv(*store, "needs.said"), R"({"s-2":{"item":"ap-2"}})");
  // Neither on the table nor said: nothing is written.
  put_store_kv(*store, "needs.said", "left as it was");
  EXPECT_FALSE(close_session_needs(board, "s-3", "deleted", 9));
  EXPECT_EQ(*get_store_kv(*store, "needs.said"), "left as it was");
  // The store no longer holds a readable map, so this answer has to come from what the board keeps
  // in memory.
  EXPECT_EQ(board.said_about("s-2"), Json::parse(R"({"item":"ap-2"})"));
}

// The values that read as a Session, each with its record.
std::vector<StoredSession> stored_sessions(const std::vector<Json>& records) {
  // Records that do not read as a Session are dropped without an error and the rest keep their
  // order, so the result can be shorter than the input.
  std::vector<StoredSession> out;
  for (const Json& v : records)
    if (auto s = session_from_json(v)) out.push_back(StoredSession{v, std::move(*s)});
  return out;
}

TEST(ListOrders, SessionsNewestFirstAndStable) {
  std::vector<StoredSession> list =
      stored_sessions(values(R"([{"id":"a","lastActivityAt":300},{"id":"b","lastActivityAt":100},)"
                             R"({"id":"c","lastActivityAt":300},{"id":"d"},{"id":"e","lastActivityAt":5}])"));
  // a and c tie at 300 and keep their input order. d has no activity time and sorts as the oldest,
  // after the 5 of e.
  order_sessions_by_activity(list);
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.session.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "b", "e", "d"}));
}

TEST(ListOrders, SessionsVisibleToTheSignedInPersonOrToEveryone) {
  auto list = values(R"([{"id":"a"},{"id":"b","owner":""},{"id":"c","owner":"u-1"},{"id":"d","owner":"u-2"},)"
                     R"({"id":"e","titleAuto":"no"},7])");
  auto ids = [&](std::string_view user) {
    std::vector<std::string> out;
    for (const auto& s : stored_sessions(list))
      if (is_visible_to(s.session, user)) out.push_back(s.session.id);
    return out;
  };
  // A missing owner and an empty one both mean visible to everyone. e has no owner either, yet it
  // is absent: its titleAuto is a text, so the record does not read as a Session.
  EXPECT_EQ(ids(""), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids("u-1"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ListOrders, MachinesThisComputerFirstThenByName) {
  struct Case {
    const char* entries;
    std::vector<std::string> names;
  };
  // The entry marked isThis leads whatever its name. The others compare without regard to case,
  // and this covers É too: by raw bytes Émile would come before éa. Accented letters still sort
  // after plain ones, so eb precedes both.
  const std::vector<Case> cases = {
      {R"([{"name":"beta"},{"name":"Alpha"},{"name":"alpha"},{"name":"zeta","isThis":true}])",
       {"zeta", "Alpha", "alpha", "beta"}},
      {R"([{"name":"ab"},{"name":"a"}])", {"a", "ab"}},
      {R"([{"name":"Émile"},{"name":"éa"},{"name":"eb"}])", {"eb", "éa", "Émile"}},
      {R"([{"name":"x","id":1},{"name":"x","id":2},{"name":"x","id":3}])", {"x", "x", "x"}},
  };
  for (const auto& c : cases) {
    auto entries = values(c.entries);
    order_machines(entries);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e["name"]);
    EXPECT_EQ(names, c.names) << c.entries;
  }
  // Equal names cannot show whether the sort is stable, so the ids are checked as well.
  auto same = values(R"([{"name":"x","id":1},{"name":"x","id":2},{"name":"x","id":3}])");
  order_machines(same);
  EXPECT_EQ(same[0]["id"], 1);
  EXPECT_EQ(same[2]["id"], 3);
}

TEST(SessionChecks, RunVerdicts) {
  struct Case {
    const char* status;  // null: no session
    std::optional<std::string> hub;
    const char* verdict;
  };
  // The hub's state outweighs the record: without one, or with exited or starting, the verdict is
  // closed even if the record says running. The record matters when the hub is idle, where
  // needs_you still gives running.
  const std::vector<Case> cases = {
      {nullptr, "busy", "closed"},    {"idle", "busy", "running"},      {"needs_you", "idle", "running"},
      {"needs_you", "exited", "closed"}, {"needs_you", std::nullopt, "closed"}, {"idle", "idle", "idle"},
      {"running", std::nullopt, "closed"}, {"stopped", "exited", "closed"},  {"running", "starting", "closed"},
  };
  for (const auto& c : cases) {
    std::optional<Session> s;
    if (c.status) s = session_or_default(session_from_json(Json{{"id", "s"}, {"status", c.status}}));
    EXPECT_EQ(session_run_verdict(s, c.hub), c.verdict) << (c.status ? c.status : "none") << " " << c.hub.value_or("-");
  }
}

TEST(SessionChecks, LiveRuns) {
  struct Case {
    const char* record;
    std::optional<Json> hub_run;
    bool live;
  };
  // Unlike the verdict above, a missing hub state falls back to the record, which is live when it
  // has a claudeSessionId and its status is running or needs_you. A hub state that is a text
  // decides alone, so starting is live and an empty one is not. The number 5 is no text and counts
  // as missing.
  const std::vector<Case> cases = {
      {R"({"id":"s","status":"running"})", std::nullopt, false},
      {R"({"id":"s","status":"running","claudeSessionId":"c"})", std::nullopt, true},
      {R"({"id":"s","status":"needs_you","claudeSessionId":"c"})", std::nullopt, true},
      {R"({"id":"s","status":"idle","claudeSessionId":"c"})", std::nullopt, false},
      {R"({"id":"s","status":"running","claudeSessionId":"c"})", j(R"({"state":"exited"})"), false},
      {R"({"id":"s","status":"idle","claudeSessionId":"c"})", j(R"({"state":"starting"})"), true},
      {R"({"id":"s","status":"idle","claudeSessionId":"c"})", j(R"({"state":""})"), false},
      {R"({"id":"s","status":"running","claudeSessionId":"c"})", j(R"({"state":5})"), true},
  };
  for (const auto& c : cases) {
    Session s = session_or_default(session_from_json(j(c.record)));
    EXPECT_EQ(is_session_run_live(s, hub_run_state(c.hub_run)), c.live) << c.record;
  }
}

}  // namespace
}  // namespace ax
