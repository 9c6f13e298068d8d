/*
 * Checks reading a task's output file in steps, each answer giving in "end" the byte offset to ask
 * from next time. Offset 0 asks for a fresh read, which shows the tail of the file, and a later
 * offset continues from there with append set. A read ends only where the next can safely pick up:
 * after a whole character for a shell task, after a whole line for an agent task. For agent files
 * the caller also passes a function that turns a parsed line into an entry or refuses it.
 */
#include "tasks/task_output.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

// Takes any object with an "n" and returns it unchanged, so the tests can tell by number which
// lines were answered.
std::optional<Json> as_entry(const Json& line) {
  if (!line.is_object() || !line.contains("n")) return std::nullopt;
  return line;
}

TEST(TaskOutputPath, FolderTasksAndTaskName) {
  struct Case {
    const char* path;
    bool shaped;
  };
  // Only the last three parts of the path count, and they must match exactly, including upper and
  // lower case. What comes before the folder is free and may be absent, but a trailing slash
  // spoils the match.
  for (const Case& c : std::initializer_list<Case>{{"/h/.claude/F/tasks/T.output", true},
                                                   {"F/tasks/T.output", true},
                                                   {"/h/F/task/T.output", false},
                                                   {"/h/F/tasks/T.out", false},
                                                   {"/h/G/tasks/T.output", false},
                                                   {"/h/f/tasks/T.output", false},
                                                   {"/h/F/tasks/TT.output", false},
                                                   {"/h/F/tasks/T.output/", false},
                                                   {"tasks/T.output", false},
                                                   {"T.output", false}})
    EXPECT_EQ(is_task_output_path(c.path, "F", "T"), c.shaped) << c.path;
}

TEST(ShellTaskOutput, TailContinueAndFreshReads) {
  test::TempDir dir;
  auto file = dir / "b.output";
  test::write_text(file, std::string(102400, 'x'));
  // The file has 102400 bytes and a fresh read returns only the last 65536. The end is still the
  // full size, so the next read doesn't go back to the part left out.
  Json a = read_shell_task_output(file, 0);
  EXPECT_EQ(a["text"].get<std::string>().size(), 65536u);
  EXPECT_EQ(a["end"], 102400);
  EXPECT_EQ(a["append"], false);
  EXPECT_EQ(a["truncated"], true);
  EXPECT_EQ(a["missing"], false);
  // 102400 - 102000 leaves 400 bytes, which fit in one answer, so the text can be appended to what
  // the reader already has.
  Json b = read_shell_task_output(file, 102000);
  EXPECT_EQ(b["text"].get<std::string>().size(), 400u);
  EXPECT_EQ(b["append"], true);
  EXPECT_EQ(b["truncated"], false);
  // An offset past the end can't be continued from, so the file is read afresh and append is
  // false.
  Json c = read_shell_task_output(file, 500000);
  EXPECT_EQ(c["append"], false);
  EXPECT_EQ(c["end"], 102400);
}

TEST(ShellTaskOutput, CutCharacterWaitsForTheNextRead) {
  test::TempDir dir;
  auto file = dir / "b.output";
  test::write_text(file, "ab\xE2\x82");  // the first two bytes of "€"
  Json a = read_shell_task_output(file, 0);
  EXPECT_EQ(a["text"], "ab");
  // The end stays in front of the two stray bytes. Counting them as read would split the character
  // between two answers, and neither could show it.
  EXPECT_EQ(a["end"], 2);
  Json m = read_shell_task_output(dir / "none", 0);
  EXPECT_EQ(dump_compact(m), R"({"kind":"shell","text":"","end":0,"append":false,"truncated":false,"missing":true})");
}

std::string lines(int count, std::size_t pad = 0) {
  std::string s;
  // Each line ends in a newline and so counts as complete; pad makes the lines as long as a test
  // needs.
  for (int i = 0; i < count; ++i) s += R"({"n":)" + std::to_string(i) + R"(,"p":")" + std::string(pad, 'p') + "\"}\n";
  return s;
}

TEST(AgentTaskOutput, EntriesLimitsAndPartialLines) {
  test::TempDir dir;
  auto file = dir / "agent-a.jsonl";
  test::write_text(file, lines(450));
  Json a = read_agent_task_output(file, 0, as_entry);
  EXPECT_EQ(a["entries"].size(), 400u);
  // 450 lines with a limit of 400 entries leave out the first 50, so the answer starts at number
  // 50.
  EXPECT_EQ(a["entries"][0]["n"], 50);
  EXPECT_EQ(a["truncated"], true);
  EXPECT_FALSE(a.contains("missing"));

  // The last line has no newline yet, as when the file is read in the middle of a write. It is
  // neither answered nor counted in the end, so a later read gets it whole.
  test::write_text(file, lines(300) + R"({"n":999)");
  Json b = read_agent_task_output(file, 0, as_entry);
  EXPECT_EQ(b["entries"].size(), 300u);
  EXPECT_EQ(b["truncated"], false);
  EXPECT_EQ(b["end"].get<std::uint64_t>(), lines(300).size());

  Json c = read_agent_task_output(file, b["end"].get<std::uint64_t>(), as_entry);
  EXPECT_EQ(c["entries"].size(), 0u);
  EXPECT_EQ(c["append"], true);
}

TEST(AgentTaskOutput, FreshReadOfALargeFileSkipsTheHead) {
  test::TempDir dir;
  auto file = dir / "agent-a.jsonl";
  std::string text = lines(3200, 1000);  // about 3.2 MB
  test::write_text(file, text);
  // The end is the size of the file although only the newest 400 entries are answered, so a
  // continuing read starts after them and not in the part passed over.
  Json a = read_agent_task_output(file, 0, as_entry);
  EXPECT_EQ(a["truncated"], true);
  EXPECT_EQ(a["end"].get<std::uint64_t>(), text.size());
  EXPECT_EQ(a["entries"].size(), 400u);
}

TEST(AgentTaskOutput, ContinuingReadIsCappedAtTheLastCompleteLine) {
  test::TempDir dir;
  auto file = dir / "agent-a.jsonl";
  std::string text = lines(3200, 1000);
  test::write_text(file, text);
  // Any offset other than 0 makes this a continuing read, which goes forward from there instead of
  // jumping to the tail.
  Json a = read_agent_task_output(file, 1, as_entry);
  auto end = a["end"].get<std::uint64_t>();
  EXPECT_LE(end - 1, kAgentOutputWindow);
  EXPECT_LT(end, text.size());
  EXPECT_EQ(text[end - 1], '\n');
  EXPECT_EQ(a["append"], true);
  // Nothing is lost by stopping early, as the rest comes with the next read from this end; so this
  // isn't marked as truncated.
  EXPECT_EQ(a["truncated"], false);
  Json b = read_agent_task_output(file, end, as_entry);
  EXPECT_GT(b["end"].get<std::uint64_t>(), end);
}

TEST(AgentTaskOutput, ALineLongerThanAnAnswerIsPassedOverOnceComplete) {
  test::TempDir dir;
  auto file = dir / "agent-a.jsonl";
  std::string first = R"({"n":1})" "\n";
  std::string huge = R"({"n":2,"x":")" + std::string(kAgentOutputWindow + 100, 'x');
  test::write_text(file, first + huge);
  Json waiting = read_agent_task_output(file, first.size(), as_entry);
  // The line is already longer than one answer may be, but without its newline the reader stays in
  // front of it instead of skipping part of it.
  EXPECT_EQ(waiting["end"], first.size());  // still being written
  EXPECT_EQ(waiting["truncated"], false);
  std::string last = R"({"n":3})" "\n";
  test::write_text(file, first + huge + "\"}\n" + last);
  Json skipped = read_agent_task_output(file, first.size(), as_entry);
  auto end = skipped["end"].get<std::uint64_t>();
  // The 3 are the closing quote, the brace and the newline written after the long text. The end
  // has to pass the whole line, or each later read would stop at it again.
  EXPECT_EQ(end, first.size() + huge.size() + 3);
  EXPECT_EQ(skipped["entries"], Json::array());
  // The line was dropped, so here the answer does say that something is missing.
  EXPECT_EQ(skipped["truncated"], true);
  Json next = read_agent_task_output(file, end, as_entry);
  ASSERT_EQ(next["entries"].size(), 1u);
  EXPECT_EQ(next["entries"][0]["n"], 3);
}

TEST(AgentTaskOutput, LongTextsAreCut) {
  test::TempDir dir;
  auto file = dir / "agent-a.jsonl";
  Json line = {{"n", 1}, {"content", Json::array({{{"type", "tool_result"}, {"content", std::string(20000, 'y')}},
                                                   {{"type", "x"}, {"content", Json::array({{{"text", std::string(9000, 'z')}}})}}})}};
  test::write_text(file, dump_compact(line) + "\n");
  Json a = read_agent_task_output(file, 0, as_entry);
  auto cut = a["entries"][0]["content"][0]["content"].get<std::string>();
  // The limit is 8000 characters followed by an ellipsis, which takes three bytes in UTF-8; hence
  // the 8000 + 3 below. It applies to a content that is a string and to a text nested in a content
  // list.
  EXPECT_EQ(cut, std::string(8000, 'y') + "\u2026");
  EXPECT_EQ(a["entries"][0]["content"][1]["content"][0]["text"].get<std::string>().size(), 8000u + 3);
}

TEST(AgentTaskOutput, EmptyAndMissing) {
  test::TempDir dir;
  test::write_text(dir / "e.jsonl", "");
  EXPECT_EQ(dump_compact(read_agent_task_output(dir / "e.jsonl", 0, as_entry)),
            R"({"kind":"agent","entries":[],"end":0,"append":false,"truncated":false,"missing":false})");
  // An empty file exists and has missing set to false; only an absent one has it true, whatever
  // the offset.
  EXPECT_EQ(read_agent_task_output(dir / "none.jsonl", 5, as_entry)["missing"], true);
}

TEST(AgentTaskOutput, TranscriptPath) {
  // The transcript's name without its extension becomes a folder, and the agent's file lies in
  // "subagents" below it. The id becomes part of a file name, so one with path characters, an
  // empty one or one of 65 characters gives no path.
  EXPECT_EQ(agent_transcript_path("/h/p/s1.jsonl", "a-1_B"), std::filesystem::path("/h/p/s1/subagents/agent-a-1_B.jsonl"));
  EXPECT_FALSE(agent_transcript_path("/h/p/s1.jsonl", "../x"));
  EXPECT_FALSE(agent_transcript_path("/h/p/s1.jsonl", ""));
  EXPECT_FALSE(agent_transcript_path("/h/p/s1.jsonl", std::string(65, 'a')));
}

}  // namespace
}  // namespace ax
