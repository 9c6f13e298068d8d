/*
 * Checks how Claude's transcripts and running-session records are read from disk and turned into
 * the JSON that screens get. The prompt found in a line supplies a summary's title, and the
 * listing orders such summaries by time. Files are built in temporary folders; the listing test
 * reaches its own by way of CLAUDE_CONFIG_DIR.
 */
#include "transcripts/claude_transcripts.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "transcripts/transcript_carry.hpp"

namespace ax {
namespace {

using namespace ax::test;

namespace fs = std::filesystem;

TEST(ClaudeTranscripts, PromptsAndNotices) {
  // No prompt means that the line isn't something the person typed.
  struct Case {
    std::string line;
    std::optional<std::string> prompt;
  };
  // The text is trimmed, and in a list of blocks it is found behind an image. An origin of kind
  // "prompt" still counts while "task" doesn't; meta lines, interruption notes, command tags and
  // text starting with "Caveat:" are left out.
  std::vector<Case> cases = {
      {R"({"type":"user","message":{"content":"  fix it  "}})", "fix it"},
      {R"({"type":"user","isMeta":true,"message":{"content":"x"}})", std::nullopt},
      {R"({"type":"user","origin":{"kind":"task"},"message":{"content":"x"}})", std::nullopt},
      {R"({"type":"user","origin":{"kind":"prompt"},"message":{"content":"x"}})", "x"},
      {R"({"type":"user","message":{"content":"[Request interrupted by user]"}})", std::nullopt},
      {R"({"type":"user","message":{"content":"<command-name>/clear</command-name>"}})", std::nullopt},
      {R"({"type":"user","message":{"content":"Caveat: local"}})", std::nullopt},
      {R"({"type":"user","message":{"content":[{"type":"image"},{"type":"text","text":"look"}]}})", "look"},
      {R"({"type":"assistant","message":{"content":"x"}})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(prompt_text_of_line(Json::parse(c.line)), c.prompt) << c.line;
  // A notice needs both a known tag and its closing tag; a space after the end is tolerated.
  // Ordinary markup and a tag that is never closed remain normal text.
  EXPECT_TRUE(is_notice_text("<task-notification>done</task-notification> "));
  EXPECT_TRUE(is_notice_text("<channel>x</channel>"));
  EXPECT_FALSE(is_notice_text("<b>bold</b>"));
  EXPECT_FALSE(is_notice_text("<task-notification>never closed"));
}

TEST(ClaudeTranscripts, SummaryTitleLastTextAndTimes) {
  TempDir dir;
  // The summary takes its id from the file's name without the extension and its project from the
  // parent folder.
  fs::path path = dir / "proj" / "0a1b2c3d-0000-4000-8000-00000000abcd.jsonl";
  fs::create_directories(path.parent_path());
  std::string long_prompt(100, 'p');
  // The details come from different lines: the command line gives the cwd but no title, the second
  // line the title and the time, the assistant line the branch and the last text, where "done
  // now" is reduced to single spaces.
  write_text(path, R"({"type":"user","cwd":"/w","entrypoint":"cli","message":{"content":"<command-name>x</command-name>"}})"
                   "\n"
                   R"({"type":"user","timestamp":"2026-01-02T03:04:05.000Z","message":{"content":")" +
                       long_prompt + R"("}})" "\n" R"({"type":"assistant","gitBranch":"main","message":{"content":[{"type":"text","text":"done  now"}]}})" "\n");
  // The last argument is a time to fall back on. It isn't used here, since a line has a timestamp
  // (1767323045000 is that moment in milliseconds), but it becomes last_at for the second file,
  // which has none.
  auto s = summarize_transcript(path, static_cast<std::int64_t>(fs::file_size(path)), 42);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "0a1b2c3d-0000-4000-8000-00000000abcd");
  EXPECT_EQ(s->project, "proj");
  // The 100-character prompt is cut to 89 characters plus the ellipsis, 90 in all.
  EXPECT_EQ(s->title, std::string(89, 'p') + "…");
  EXPECT_EQ(s->last_text, "done now");
  EXPECT_EQ(s->cwd, "/w");
  EXPECT_EQ(s->branch, "main");
  EXPECT_EQ(s->last_at, 1767323045000);

  write_text(path, "{\"type\":\"system\"}\n");
  s = summarize_transcript(path, static_cast<std::int64_t>(fs::file_size(path)), 42);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "Untitled session");
  EXPECT_EQ(s->last_at, 42);
}

TEST(ClaudeTranscripts, AccountFoldersAndRunningRecords) {
  Json doc = Json::parse(R"({"personal":{"accounts":[{"id":"a","configDir":"/x"},{"id":"","configDir":"/y"},{"id":"b","configDir":"rel"}]},
    "teams":{"t1":{"configDir":"team-dir","accounts":[{"id":"c","configDir":"/z"}]}}})");
  // An account with an empty id is left out, and so is one whose folder is relative ("rel"). The
  // team's own folder is kept as written, even though it is relative, and comes before those of
  // its accounts.
  EXPECT_EQ(account_config_dirs(doc), (std::vector<std::string>{"/x", "team-dir", "/z"}));

  TempDir dir;
  fs::create_directories(dir / "sessions");
  // The test's own pid is used because that process is certain to be running while the records are
  // read.
  write_text(dir / "sessions" / "1.json", R"({"pid":)" + std::to_string(::getpid()) +
                                              R"(,"sessionId":"s1","entrypoint":"claude-vscode","startedAt":5})");
  // Pids of 0 and 1.5 name no process, so these two records are skipped; x.json, whose name isn't
  // a number, is absent from the result as well.
  write_text(dir / "sessions" / "2.json", R"({"pid":0,"sessionId":"s2"})");
  write_text(dir / "sessions" / "3.json", R"({"pid":1.5,"sessionId":"s3"})");
  write_text(dir / "sessions" / "x.json", R"({"pid":1,"sessionId":"s4"})");
  auto running = read_running_sessions(dir.path());
  ASSERT_EQ(running.size(), 1u);
  // The record has no status, which becomes "unknown", while a missing kind or name is written as
  // null. Its startedAt appears as since.
  EXPECT_EQ(running_claude_session_json(running.at("s1")).dump(),
            R"({"pid":)" + std::to_string(::getpid()) +
                R"(,"status":"unknown","entrypoint":"claude-vscode","kind":null,"name":null,"since":5})");
}

// The summary screens get, with every member set and with none: the text
// as written today.
TEST(ClaudeTranscripts, SummaryJsonStaysAsItIs) {
  // Members that aren't set are written as null, not left out, so the set and order of keys is the
  // same in both texts.
  ClaudeSessionSummary bare;
  bare.id = "s";
  EXPECT_EQ(dump_compact(claude_session_summary_json(bare)),
            R"({"id":"s","project":"","cwd":null,"title":"","lastText":"","lastAt":0,"entrypoint":null,"branch":null,)"
            R"("size":0,"running":null})");
  ClaudeSessionSummary full;
  full.id = "s2";
  full.project = "-w-p";
  full.title = "Fix it";
  full.last_text = "done";
  full.cwd = "/w/p";
  full.entrypoint = "cli";
  full.branch = "main";
  full.last_at = 9;
  full.size = 120;
  full.running = RunningClaudeSession{42, "busy", "cli", "interactive", "one", Json(7)};
  EXPECT_EQ(dump_compact(claude_session_summary_json(full)),
            R"({"id":"s2","project":"-w-p","cwd":"/w/p","title":"Fix it","lastText":"done","lastAt":9,"entrypoint":"cli",)"
            R"("branch":"main","size":120,"running":{"pid":42,"status":"busy","entrypoint":"cli","kind":"interactive",)"
            R"("name":"one","since":7}})");
  EXPECT_EQ(dump_compact(running_claude_session_json(RunningClaudeSession{1, "idle", {}, {}, {}, {}})),
            R"({"pid":1,"status":"idle","entrypoint":null,"kind":null,"name":null,"since":null})");
}

TEST(ClaudeTranscripts, ListingNewestFirstSkipsEmptyFiles) {
  TempDir dir;
  ::setenv("CLAUDE_CONFIG_DIR", dir.path().c_str(), 1);
  fs::create_directories(dir / "projects" / "p");
  write_text(dir / "projects" / "p" / "aaaaaaaa-0000-4000-8000-000000000001.jsonl", "{\"type\":\"user\",\"message\":{\"content\":\"one\"}}\n");
  write_text(dir / "projects" / "p" / "aaaaaaaa-0000-4000-8000-000000000002.jsonl", "{\"type\":\"user\",\"message\":{\"content\":\"two\"}}\n");
  write_text(dir / "projects" / "p" / "aaaaaaaa-0000-4000-8000-000000000003.jsonl", "");
  // Neither prompt has a timestamp, so the order rests on the files' times. Setting the first one
  // an hour back keeps it from depending on two writes made moments apart.
  fs::last_write_time(dir / "projects" / "p" / "aaaaaaaa-0000-4000-8000-000000000001.jsonl",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto items = list_claude_sessions(300);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["title"], "two");
  EXPECT_EQ(items[1]["title"], "one");
  // The argument caps the number of sessions returned; 300 above was more than there are.
  EXPECT_EQ(list_claude_sessions(1).size(), 1u);
  // The id alone is enough to find the file; the project folder needn't be given.
  EXPECT_EQ(find_transcript("aaaaaaaa-0000-4000-8000-000000000002"),
            dir / "projects" / "p" / "aaaaaaaa-0000-4000-8000-000000000002.jsonl");
  ::unsetenv("CLAUDE_CONFIG_DIR");
}

}  // namespace
}  // namespace ax
