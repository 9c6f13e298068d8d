/*
 * Checks that a session's transcript moves from one folder tree to another: which copy is chosen
 * as the source, what is copied along with it, which outcomes end without a copy, and what is
 * stripped afterwards. The trees are real files in a temporary folder, laid out as
 * projects/<project>/<id>.jsonl, with an optional companion folder named by the same id next to
 * the transcript. Modification times decide which copy wins, so tests that depend on them set them
 * by hand.
 */
#include "transcripts/transcript_carry.hpp"

#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace ax::test;

namespace fs = std::filesystem;

const std::string kId = "0a1b2c3d-0000-4000-8000-00000000abcd";

// Returns the transcript's path, so a test can reach the companion folder as parent_path() / kId.
fs::path put_transcript(const fs::path& folder, const std::string& project, const std::string& text) {
  fs::path path = folder / "projects" / project / (kId + ".jsonl");
  fs::create_directories(path.parent_path());
  write_text(path, text);
  return path;
}

// Takes seconds since the Unix epoch; from_sys is needed because the file clock may count from
// another epoch.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

// One character too few, one too many, and the same id in upper case are all refused.
TEST(TranscriptCarry, IdShapes) {
  EXPECT_TRUE(is_claude_session_id(kId));
  EXPECT_FALSE(is_claude_session_id(kId.substr(1)));
  EXPECT_FALSE(is_claude_session_id(kId + "0"));
  EXPECT_FALSE(is_claude_session_id("0A1B2C3D-0000-4000-8000-00000000ABCD"));
}

TEST(TranscriptCarry, NewestWinsAndEqualTimesKeepTheFirstFolder) {
  TempDir dir;
  auto a = put_transcript(dir / "a", "-p", "a");
  auto b = put_transcript(dir / "b", "-p", "b");
  set_mtime(a, 1000);
  set_mtime(b, 1000);
  std::vector<std::string> folders = {(dir / "a").string(), (dir / "b").string()};
  // On equal times the folder listed first wins; once b is newer it wins although it is listed
  // second.
  EXPECT_EQ(newest_transcript_in(folders, kId), a);
  set_mtime(b, 2000);
  EXPECT_EQ(newest_transcript_in(folders, kId), b);
  EXPECT_FALSE(newest_transcript_in({}, kId));
  EXPECT_FALSE(newest_transcript_in(folders, "nope"));
}

TEST(TranscriptCarry, CopiesTranscriptAndCompanionFilesOnce) {
  TempDir dir;
  auto source = put_transcript(dir / "src", "-work-x", "{\"type\":\"user\"}\n");
  fs::path companion = source.parent_path() / kId;
  fs::create_directories(companion / "sub" / "deep");
  write_text(companion / "b.txt", "b");
  write_text(companion / "sub" / "deep" / "a.txt", "a");
  // The link points at a file that is copied in its own right, so following it would show up as a
  // fourth copy.
  fs::create_symlink(companion / "b.txt", companion / "link");
  fs::create_directories(dir / "dst");
  set_mtime(source, 1000);

  auto first = carry_session_transcript({(dir / "src").string()}, dir / "dst", kId, strip_every_thinking_block());
  auto* done = std::get_if<CarryDone>(&first);
  ASSERT_TRUE(done);
  // The three are the transcript, b.txt and sub/deep/a.txt.
  EXPECT_EQ(done->copied, 3u);
  EXPECT_EQ(done->unchanged, 0u);
  EXPECT_EQ(done->transcript, dir / "dst" / "projects" / "-work-x" / (kId + ".jsonl"));
  EXPECT_EQ(read_text(dir / "dst" / "projects" / "-work-x" / kId / "sub" / "deep" / "a.txt"), "a");
  // symlink_status looks at the link itself; a plain exists would follow it and miss a copied link
  // whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst" / "projects" / "-work-x" / kId / "link")));

  auto again = carry_session_transcript({(dir / "src").string()}, dir / "dst", kId, strip_every_thinking_block());
  done = std::get_if<CarryDone>(&again);
  ASSERT_TRUE(done);
  // The target's copy is now the newest: it is the source, in place.
  EXPECT_EQ(done->copied, 0u);
  // dst is not in the list of folders handed in, so this holds only if the target folder is
  // searched too.
  EXPECT_TRUE(same_folder(done->source_folder, dir / "dst"));
}

TEST(TranscriptCarry, OlderTargetIsReplacedNewerKept) {
  TempDir dir;
  auto source = put_transcript(dir / "src", "-p", "new\n");
  auto target = put_transcript(dir / "dst", "-p", "old\n");
  set_mtime(source, 5000);
  set_mtime(target, 4000);
  // Searching only the source folder by name makes it the source.
  auto copied = copy_if_newer(source, target);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(*copied);
  EXPECT_EQ(read_text(target), "new\n");
  set_mtime(target, 6000);
  write_text(target, "mine\n");
  // Writing the text moves the time to now, so it is set again to keep the target at 6000 against
  // the source's 5000.
  set_mtime(target, 6000);
  EXPECT_FALSE(copy_if_newer(source, target).value());
  EXPECT_EQ(read_text(target), "mine\n");
}

TEST(TranscriptCarry, OutcomesWithoutCopy) {
  TempDir dir;
  auto none = carry_session_transcript({(dir / "src").string()}, dir.path(), kId, strip_every_thinking_block());
  EXPECT_TRUE(std::holds_alternative<CarryNotFound>(none));
  put_transcript(dir / "src", "-p", "x\n");
  // A target folder that does not exist is reported back by its path, in an outcome distinct from
  // a failed copy.
  auto no_target =
      carry_session_transcript({(dir / "src").string()}, dir / "missing", kId, strip_every_thinking_block());
  ASSERT_TRUE(std::holds_alternative<CarryNoTarget>(no_target));
  EXPECT_EQ(std::get<CarryNoTarget>(no_target).folder, dir / "missing");
  // The trailing slash spells the same folder differently; it must still count as in place, with
  // nothing copied or compared.
  auto in_place = carry_session_transcript({(dir / "src").string()}, (dir / "src").string() + "/", kId,
                                           strip_every_thinking_block());
  ASSERT_TRUE(std::holds_alternative<CarryDone>(in_place));
  EXPECT_EQ(std::get<CarryDone>(in_place).copied + std::get<CarryDone>(in_place).unchanged, 0u);
}

TEST(TranscriptCarry, StripsByTheRuleAfterCopy) {
  TempDir dir;
  put_transcript(dir / "src", "-p",
                 R"({"type":"assistant","uuid":"A","message":{"model":"claude-opus","content":[{"type":"thinking"},{"type":"text","text":"t"}]}})"
                 "\n");
  fs::create_directories(dir / "dst");
  ModelProfile custom;
  custom.base_url = "http://127.0.0.1:1";
  auto out = carry_session_transcript({(dir / "src").string()}, dir / "dst", kId, profile_thinking_rule(custom));
  ASSERT_TRUE(std::holds_alternative<CarryDone>(out));
  EXPECT_EQ(std::get<CarryDone>(out).removed, 1u);
  // Only the copy is stripped: the source keeps its thinking block.
  EXPECT_NE(read_text(dir / "src" / "projects" / "-p" / (kId + ".jsonl")).find("thinking"), std::string::npos);
}

TEST(TranscriptCarry, UnreadableCompanionFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir dir;
  auto source = put_transcript(dir / "src", "-p", "x\n");
  fs::create_directories(source.parent_path() / kId / "locked");
  ::chmod((source.parent_path() / kId / "locked").c_str(), 0);
  fs::create_directories(dir / "dst");
  // The mode is restored right after this call, before the assertion, because a failing ASSERT
  // leaves the test at once and the folder would stay locked.
  auto out = carry_session_transcript({(dir / "src").string()}, dir / "dst", kId, strip_every_thinking_block());
  ::chmod((source.parent_path() / kId / "locked").c_str(), 0700);
  ASSERT_TRUE(std::holds_alternative<CarryFailed>(out));
}

}  // namespace
}  // namespace ax
