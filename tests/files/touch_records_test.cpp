/*
 * Covers the line format of touched-file records and the files that hold them. A record becomes
 * one line of JSON and is parsed back from it, appending adds such lines to a file chosen by the
 * work folder, and reading skips lines that do not parse. The last test reads tool references out
 * of loose JSON.
 */
#include "files/touch_records.hpp"

#include <gtest/gtest.h>

#include "git_fixture.hpp"

namespace ax::files {
namespace {

TEST(TouchRecords, LineFormatAndRoundTrip) {
  // An unset copy is written as null, while an unset change leaves its key out of the line
  // altogether.
  Record r{"t1", "edit", "a.txt", true, std::nullopt, std::nullopt, 5};
  EXPECT_EQ(record_line(r), R"({"tool":"t1","kind":"edit","path":"a.txt","existed":true,"copy":null,"at":5})");
  auto back = parse_record(record_line(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  Record b{"t2", "bash", "b", false, std::nullopt, "added", 7};
  EXPECT_EQ(record_line(b), R"({"tool":"t2","kind":"bash","path":"b","existed":false,"copy":null,"change":"added","at":7})");
  // The array form gives the values by position: tool, kind, path, existed, copy, change, at. All
  // seven are needed, as the six-value array further down is refused.
  auto arr = parse_record(R"(["t3","edit","c",true,"ab",null,9])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->copy, "ab");
  EXPECT_EQ(arr->at, 9u);
  // In turn: existed is missing, a key appears twice, tool is a number, the line is empty, the
  // array is too short, copy is a number.
  for (const char* bad : {R"({"tool":"t","kind":"edit","path":"p"})", R"({"tool":"t","tool":"u","kind":"e","path":"p","existed":true})",
                          R"({"tool":1,"kind":"e","path":"p","existed":true})", "", "[1,2]", R"({"tool":"t","kind":"e","path":"p","existed":true,"copy":5})"})
    EXPECT_FALSE(parse_record(bad)) << bad;
  for (const char* bad : {R"({"tool":"t","kind":"e","path":"p","existed":true,"at":-1})",
                          R"({"tool":"t","kind":"e","path":"p","existed":1})", R"(["t","e","p",true,null,7])"}) {
    auto refused = parse_record(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "That is not a touched-file record.") << bad;
  }
  // A missing time is allowed and reads as 0, whereas a negative one is refused above.
  auto no_time = parse_record(R"({"tool":"t","kind":"e","path":"p","existed":false,"copy":null,"change":null})");
  ASSERT_TRUE(no_time);
  EXPECT_EQ(no_time->at, 0u);
  Record full{"t4", "edit", "d/e", true, std::string(64, 'a'), "modified", 11};
  EXPECT_EQ(record_line(full), R"({"tool":"t4","kind":"edit","path":"d/e","existed":true,"copy":")" + std::string(64, 'a') +
                                   R"(","change":"modified","at":11})");
  EXPECT_EQ(parse_record(record_line(full)), full);
}

TEST(TouchRecords, AppendCreatesPrivateFileAndSkipsDamagedLines) {
  test::TempDir data;
  auto records = data / "files";
  std::vector<Record> three = {{"a", "edit", "1", true, std::nullopt, std::nullopt, 1},
                               {"b", "edit", "2", false, std::nullopt, std::nullopt, 2},
                               {"c", "bash", "3", true, std::nullopt, "deleted", 3}};
  append_records(records, "/w/one", three);
  auto file = records_file(records, "/w/one");
  EXPECT_EQ(file.filename().string().size(), 16u + 6u);
  EXPECT_NE(file, records_file(records, "/w/two"));
  // Folder and file are open to their owner only.
  EXPECT_EQ(test::file_mode(records), 0700u);
  EXPECT_EQ(test::file_mode(file), 0600u);
  EXPECT_EQ(read_records(records, "/w/one").value(), three);
  // A damaged line between good ones, and a half-written last line.
  std::string text = test::read_text(file);
  std::size_t first_end = text.find('\n') + 1;
  // The broken line goes in after the first good one, and the last has no newline, as after a
  // write that was cut short. All three good records must still come back.
  test::write_text(file, text.substr(0, first_end) + "{\"tool\":\n" + text.substr(first_end) + "{\"tool\":\"x\",\"ki");
  EXPECT_EQ(read_records(records, "/w/one").value(), three);
  // A folder with no records file reads as an empty list, not as an error.
  EXPECT_TRUE(read_records(records, "/w/none").value().empty());
  append_records(records, "/w/one", {});
}

TEST(ToolList, StringsAndObjectsOnly) {
  Json v = Json::parse(R"(["t1", {"id":"t2","name":"Edit","path":"/w/a.txt"}, {"name":"x"}, 5])");
  // The object without an id and the number are dropped, so four elements give two references.
  auto refs = tool_list(&v);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].id, "t1");
  EXPECT_EQ(refs[0].name, "");
  EXPECT_EQ(refs[1].id, "t2");
  EXPECT_EQ(refs[1].name, "Edit");
  EXPECT_EQ(refs[1].path, "/w/a.txt");
  // A lone string or object is no list and gives no references, just like a null pointer.
  Json s = "t1", o = Json::object();
  EXPECT_TRUE(tool_list(&s).empty());
  EXPECT_TRUE(tool_list(&o).empty());
  EXPECT_TRUE(tool_list(nullptr).empty());
}

}  // namespace
}  // namespace ax::files
