/*
 * Checks how transcript lines are turned into entries and how a transcript file is read from its
 * end. The table compares serialized text, so the order of keys counts as well as their values.
 * Block conversion and text shortening are also tested directly, at the exact lengths where
 * cutting starts. The file tests write lines of known size, so the entries that must survive a
 * read can be worked out from byte offsets.
 */
#include "transcripts/transcript_entry.hpp"
#include "transcripts/transcript_follow.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

// Dereferences the parser's result unchecked, so it may only be given text that parses.
Json parse(std::string_view text) { return *parse_lenient(text); }

TEST(TranscriptEntries, LinesToEntriesTable) {
  struct Case {
    const char* line;
    const char* entry;  // "null" when nothing
  };
  // The rows also fix the edge cases: a numeric uuid becomes a string, a missing timestamp becomes
  // null, and an image block loses its source. Inside a content array, bare strings and numbers
  // pass through, while a nested array becomes a block of type "other". A command's output tag is
  // removed even when its closing half is missing, and stderr sets the error flag. The keys origin
  // and compact appear only when they apply, and an origin whose kind is not a string is left out.
  const Case cases[] = {
      {R"({"type":"user","uuid":"u1","timestamp":"t","message":{"content":"hi"}})",
       R"({"uuid":"u1","kind":"user","at":"t","meta":false,"content":"hi"})"},
      {R"({"type":"user","uuid":"u1","isSidechain":true,"message":{"content":"hi"}})", "null"},
      {R"({"type":"assistant","uuid":7,"isMeta":true,"message":{"content":[{"type":"text","text":"a"},{"type":"image","source":{}},"s",3,["x"]]}})",
       R"({"uuid":"7","kind":"assistant","at":null,"meta":true,"content":[{"type":"text","text":"a"},{"type":"image"},"s",3,{"type":"other"}]})"},
      {R"({"type":"system","subtype":"compact_boundary","uuid":"c"})",
       R"({"uuid":"c","kind":"system","at":null,"meta":false,"content":"Conversation compacted"})"},
      {R"({"type":"system","subtype":"local_command","uuid":"l","content":" <local-command-stderr>oops</local-command-stderr> "})",
       R"({"uuid":"l","kind":"command","at":null,"meta":false,"content":"oops","error":true})"},
      {R"({"type":"system","subtype":"local_command","uuid":"l","content":"<local-command-stdout>half"})",
       R"({"uuid":"l","kind":"command","at":null,"meta":false,"content":"half","error":false})"},
      {R"({"type":"user","uuid":"u","isCompactSummary":true,"origin":{"kind":"task","name":"n"},"message":{}})",
       R"({"uuid":"u","kind":"user","at":null,"meta":false,"content":null,"origin":{"kind":"task","name":"n"},"compact":true})"},
      {R"({"type":"user","uuid":"u","origin":{"kind":5}})",
       R"({"uuid":"u","kind":"user","at":null,"meta":false,"content":null})"},
      {R"({"type":"attachment","uuid":"q","attachment":{"type":"queued_command","prompt":"later"}})",
       R"({"uuid":"q","kind":"user","at":null,"meta":false,"content":"later"})"},
      {R"({"type":"attachment","uuid":"q","attachment":{"type":"queued_command","commandMode":"bash","prompt":"x"}})",
       "null"},
      // Claude Code's own stand-in for an answer is none; an API error's stays.
      {R"({"type":"assistant","uuid":"s","message":{"model":"<synthetic>","content":[{"type":"text","text":"No response requested."}]}})",
       "null"},
      {R"({"type":"assistant","uuid":"e","isApiErrorMessage":true,"message":{"model":"<synthetic>","content":[{"type":"text","text":"API Error: 500"}]}})",
       R"({"uuid":"e","kind":"assistant","at":null,"meta":false,"content":[{"type":"text","text":"API Error: 500"}]})"},
      {R"({"type":"user","uuid":"m","message":{"model":"<synthetic>","content":"hi"}})",
       R"({"uuid":"m","kind":"user","at":null,"meta":false,"content":"hi"})"},
      {R"({"type":"system","subtype":"init"})", "null"},
      {R"({"type":"summary"})", "null"},
      {R"([1,2])", "null"},
  };
  for (const auto& c : cases) {
    auto entry = transcript_line_to_entry(parse(c.line), false);
    EXPECT_EQ(entry ? dump_compact(*entry) : "null", c.entry) << c.line;
  }
  // Row 1 is the sidechain line, which gave nothing in the loop and gives an entry once the flag
  // is true. It is picked by position, so a row inserted above it would change what is tested
  // here.
  EXPECT_TRUE(transcript_line_to_entry(parse(cases[1].line), true));
}

TEST(TranscriptEntries, ToolResultTextAndCuts) {
  // Text parts are joined by a blank line, the image between them adds nothing, and a missing
  // is_error reads as false.
  Json blocks = parse(R"([{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}])");
  EXPECT_EQ(convert_content_blocks(blocks)[0]["text"], "a\n\nb");
  EXPECT_EQ(convert_content_blocks(blocks)[0]["is_error"], false);

  // The limit is inclusive: 8192 characters stay whole, while 8193 are cut to 8192 with a note
  // counting the one left out.
  Json whole = Json::array({Json{{"type", "tool_result"}, {"content", std::string(8192, 'x')}}});
  EXPECT_EQ(convert_content_blocks(whole)[0]["text"], std::string(8192, 'x'));
  Json over = Json::array({Json{{"type", "tool_result"}, {"content", std::string(8193, 'x')}}});
  EXPECT_EQ(convert_content_blocks(over)[0]["text"], std::string(8192, 'x') + "\n… (1 more characters)");
}

TEST(TranscriptEntries, ShortenedText) {
  EXPECT_EQ(shorten_text("  one \t\n\n two  ", 90), "one two");
  // The ellipsis counts towards the limit as one character, though it takes three bytes in UTF-8:
  // 89 + 1 = 90.
  EXPECT_EQ(shorten_text(std::string(100, 'x'), 90), std::string(89, 'x') + "…");
}

TEST(TranscriptFiles, TailDropsTheCutLine) {
  test::TempDir dir;
  auto file = dir / "t.jsonl";
  test::write_text(file, "first line\nsecond\nthird\n");
  auto whole = read_file_tail(file, 1000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->first, "first line\nsecond\nthird\n");
  // The file has 11 + 7 + 6 = 24 bytes, so the last 13 begin at offset 11. Everything up to the
  // next newline is dropped, which leaves "third".
  auto cut = read_file_tail(file, 13);  // starts inside "second"
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->first, "third\n");
  // The second value is the size of the whole file, not of the text returned.
  EXPECT_EQ(cut->second, 24u);
  EXPECT_FALSE(read_file_tail(dir / "missing", 10));
}

TEST(TranscriptFiles, HistoryKeepsTheLast400FromTheLast4MiB) {
  test::TempDir dir;
  auto file = dir / "t.jsonl";
  std::string text;
  // Lines of about 1 KiB: 5000 of them make 5 MiB.
  std::string pad(1000, 'p');
  for (int i = 0; i < 5000; ++i)
    text += R"({"type":"user","uuid":")" + std::to_string(i) + R"(","message":{"content":")" + pad + "\"}}\n";
  test::write_text(file, text);
  auto history = read_transcript_history(file);
  // The last 4 MiB hold nearly 4000 of these lines, so here the limit of 400 entries decides,
  // giving 4600 to 4999. The ASSERT comes first because back() and front() need a filled list.
  ASSERT_EQ(history.entries.size(), 400u);
  EXPECT_EQ(history.entries.back()["uuid"], "4999");
  EXPECT_EQ(history.entries.front()["uuid"], "4600");
  EXPECT_EQ(history.size, text.size());
  // A missing file reads as an empty history, not as an error.
  EXPECT_TRUE(read_transcript_history(dir / "missing").entries.empty());
}

}  // namespace
}  // namespace ax
