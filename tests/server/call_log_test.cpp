/*
 * Checks reading and writing the stored log of connection calls, which holds a queue, personal
 * calls and an optional list of teams. The reading tests put a text into a real file and compare
 * the whole Local that comes back, so a field that is lost or wrongly filled shows. Several stored
 * shapes must give the same log, and a fault in any of the tested places must give the default
 * one. The writing test then compares the hand-made text with that of the JSON writer and parses
 * it back.
 */
#include "server/call_log.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

using test::TempDir;

// Writes the text to connections/calls.json under the directory and reads it through the real
// entry point. Each call replaces the file, so a test can loop over many texts with one directory.
Local read_text_file(const TempDir& t, std::string_view text) {
  std::filesystem::create_directories(t / "connections");
  test::write_text(t / "connections" / "calls.json", text);
  return read_call_log(t.path()).local;
}

Call full_call() {
  // The fields stand in the same order as in the array form of a stored call: at, conn, connName,
  // tool, session, title, decision, owner, kind.
  return Call{1700000000000, "c1", "Linear", "create_issue", "s1", "A title", "allowed", "u1", "tool"};
}

TEST(CallLog, NoFileOrNothingGivesTheDefault) {
  TempDir t;
  EXPECT_EQ(read_call_log(t.path()).local, Local{});
  for (const char* text : {"", "null", "not json"}) EXPECT_EQ(read_text_file(t, text), Local{}) << text;
}

TEST(CallLog, FileInTheWrittenFormReadsBackWhole) {
  TempDir t;
  const char* text =
      R"({"queue":[["q1",{"at":1700000000000,"conn":"c1","connName":"Linear","tool":"create_issue","session":"s1",)"
      R"("title":"A title","decision":"allowed","owner":"u1","kind":"tool"}]],)"
      R"("personal":[{"at":1,"conn":"","connName":"","tool":"t","session":"","title":null,"decision":"","owner":"","kind":""}],)"
      R"("teams":["t1","t2"]})";
  Local want;
  // In the file a queue entry is a two-part array of id and call, which becomes this pair.
  want.queue.emplace_back("q1", full_call());
  Call p;
  p.at = 1;
  p.tool = "t";
  want.personal.push_back(p);
  want.teams = std::vector<std::string>{"t1", "t2"};
  EXPECT_EQ(read_text_file(t, text), want);
}

// Files the team connections code wrote, in each form it has used, read as
// the same log.
TEST(CallLog, StoredFormsReadAsTheSameLog) {
  TempDir t;
  Local want;
  want.queue.emplace_back("q1", full_call());
  want.personal.push_back(full_call());
  // No title and an empty owner: the first text below leaves both keys out, the second writes null
  // and "". Both ways must read the same.
  want.personal.push_back(Call{-7, "c2", "Mail", "send", "s2", std::nullopt, "denied", "", "hook"});
  want.teams = std::vector<std::string>{"t1"};
  // The first text is an object with its keys in another order and a queued call in array form.
  // The second is arrays at the top, in the order queue, personal, teams, with the queued call as
  // an object. Its extra key "seen" is ignored.
  for (const char* text : {
           R"({"teams":["t1"],"personal":[)"
           R"({"kind":"tool","owner":"u1","decision":"allowed","title":"A title","session":"s1","tool":"create_issue",)"
           R"("connName":"Linear","conn":"c1","at":1700000000000},)"
           R"({"at":-7,"conn":"c2","connName":"Mail","tool":"send","session":"s2","decision":"denied","kind":"hook"}],)"
           R"("queue":[["q1",[1700000000000,"c1","Linear","create_issue","s1","A title","allowed","u1","tool"]]]})",
           R"([[["q1",{"at":1700000000000,"conn":"c1","connName":"Linear","tool":"create_issue","session":"s1",)"
           R"("title":"A title","decision":"allowed","owner":"u1","kind":"tool","seen":true}]],)"
           R"([[1700000000000,"c1","Linear","create_issue","s1","A title","allowed","u1","tool"],)"
           R"([-7,"c2","Mail","send","s2",null,"denied","","hook"]],["t1"]])",
       }) {
    EXPECT_EQ(read_text_file(t, text), want) << text;
  }
}

TEST(CallLog, PartialFormsTakeDefaults) {
  TempDir t;
  // Unknown keys are passed over at both levels, whatever they hold, and absent fields take their
  // defaults.
  Local only_tool = read_text_file(t, R"({"personal":[{"tool":"x","later":{"a":[1]}}],"extra":5})");
  ASSERT_EQ(only_tool.personal.size(), 1u);
  EXPECT_EQ(only_tool.personal[0].tool, "x");
  EXPECT_EQ(only_tool.personal[0].at, 0);
  EXPECT_FALSE(only_tool.personal[0].title);
  EXPECT_FALSE(only_tool.teams);

  // A call array may stop early. Here 5, "c" and "C" fill at, conn and conn_name, and the fields
  // after them stay at their defaults.
  Local arrays = read_text_file(t, R"([[["q",[5,"c","C"]]],[],null])");
  ASSERT_EQ(arrays.queue.size(), 1u);
  EXPECT_EQ(arrays.queue[0].second.at, 5);
  EXPECT_EQ(arrays.queue[0].second.conn_name, "C");
  EXPECT_EQ(arrays.queue[0].second.tool, "");
}

TEST(CallLog, AnyFaultIgnoresTheWholeFile) {
  TempDir t;
  // Where a text pairs its fault with a teams list, even an empty one, keeping the good part would
  // differ from Local{}, whose teams is unset. Among the faults are 9223372036854775808, one past
  // the largest signed 64-bit number, a call array with one field too many, null where a string
  // must stand, and a key given twice.
  for (const char* text : {
           R"({"personal":[{"conn":null}],"teams":["kept?"]})",
           R"({"personal":[{"at":1.5}],"teams":[]})",
           R"({"personal":[{"at":"1"}],"teams":[]})",
           R"({"personal":[{"at":9223372036854775808}],"teams":[]})",
           R"({"personal":[{"title":3}],"teams":[]})",
           R"({"personal":[[1,"","","","","","","","",""]],"teams":[]})",
           R"({"queue":[["only one"]],"teams":[]})",
           R"({"queue":[{"id":"q"}],"teams":[]})",
           R"({"queue":[[1,{}]],"teams":[]})",
           R"({"teams":["a"],"teams":["b"]})",
           R"({"personal":[{"tool":"a","tool":"b"}],"teams":[]})",
           R"({"teams":"a"})",
           R"({"teams":[1]})",
           R"({"personal":{}})",
           R"([[],[],null,4])",
           R"(5)",
       }) {
    EXPECT_EQ(read_text_file(t, text), Local{}) << text;
  }
}

TEST(CallLog, KeyKinds) {
  // 0, 1 and 2 follow the order of the array form; 3 stands for an unknown key. Names are compared
  // exactly, so "Teams" is unknown.
  EXPECT_EQ(classify_call_log_key("queue"), 0);
  EXPECT_EQ(classify_call_log_key("personal"), 1);
  EXPECT_EQ(classify_call_log_key("teams"), 2);
  EXPECT_EQ(classify_call_log_key("Teams"), 3);
  EXPECT_EQ(classify_call_log_key(""), 3);
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

// The file's text, written without a tree, is what the JSON writer makes
// of the same log and reads back as it.
TEST(CallLog, WrittenTextReadsBackAsTheLog) {
  Local local;
  // Chosen for what a JSON writer must escape or leave alone: quotes, a backslash, control
  // characters, DEL, and characters of two, three and four UTF-8 bytes.
  Call odd{-5, "tc_\"q\"", "a\\b", "t\n\t\x01\x7f", "s", "Ü € 𝄞 \"x\"", "allowed", "", "team"};
  local.queue.emplace_back("T\"1", odd);
  local.personal.push_back(Call{7, "cn_1", "gh", "search", "s2", std::nullopt, "session", "u", "personal"});
  // Unset teams must be written as null, not left out, or the text would differ from the tree's.
  for (const auto& teams : {std::optional<std::vector<std::string>>{}, std::optional<std::vector<std::string>>{{"a", "b\\"}}}) {
    local.teams = teams;
    const std::string text = call_log_text(local);
    // Filled in the order in which call_log_text writes its keys, since the comparison is by text.
    Json tree = Json::object();
    tree["queue"] = Json::array({Json::array({"T\"1", call_json(odd)})});
    tree["personal"] = Json::array({call_json(local.personal[0])});
    tree["teams"] = teams ? Json(*teams) : Json(nullptr);
    EXPECT_EQ(text, dump_compact(tree));
    EXPECT_EQ(parse_local_calls(Json::parse(text)), local);
  }
  Call bad = odd;
  // These bytes are not UTF-8, so they can't come back unchanged. The check asks just that the
  // text still parses; a broken one would cost the whole log at the next read.
  bad.tool = "\xff\xfe";
  local.queue[0].second = bad;
  EXPECT_TRUE(Json::accept(call_log_text(local)));
}

}  // namespace
}  // namespace ax
