/*
 * Checks the answers for reading a file and for comparing it with an earlier state, using real
 * folders and git repositories made for each test. A small answer is whole in its body, while a
 * long text or an image comes in pieces, which test::answer_json joins before the members are
 * compared. The comparison tests share a fixture that commits three files; each test then changes
 * the working tree and asks for the difference. Kept copies and their records live in a data
 * folder apart from the repository.
 */
#include "files/file_reading.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "files/git.hpp"
#include "files/touch_records.hpp"
#include "git_fixture.hpp"
#include "support/answer_text.hpp"

namespace ax::files {
namespace {

using test::Folder;

TEST(ReadFile, TextCutOnACharacterBoundary) {
  Folder f;
  // One and three bytes in turn, so a cut at an arbitrary byte would often land inside a
  // character.
  std::string text;
  while (text.size() < 3 * 1024 * 1024) text += "a€";  // 1 + 3 bytes
  f.write("big.txt", text);
  auto a = read_file_answer(f.path(), "big.txt");
  EXPECT_EQ(a.status, 200);
  // Its text goes from the open file in pieces.
  ASSERT_TRUE(a.pieces);
  Json body = test::answer_json(a);
  EXPECT_EQ(body["kind"], "text");
  EXPECT_EQ(body["truncated"], true);
  std::string got = body["text"];
  EXPECT_LE(got.size(), kTextLimit);
  // A limit that falls inside the three-byte character costs at most 2 bytes, so a shortfall of
  // more than 3 would mean lost text.
  EXPECT_GE(got.size(), kTextLimit - 3);
  EXPECT_EQ(got, text.substr(0, got.size()));
  // The size is that of the whole file, not of the cut text, so a reader can tell how much is left
  // out.
  EXPECT_EQ(body["size"], text.size());
  // As the whole answer held it: the same members in the same order.
  EXPECT_EQ(dump_compact(body), dump_compact(Json{{"path", "big.txt"},
                                                  {"name", "big.txt"},
                                                  {"size", text.size()},
                                                  {"mime", "text/plain"},
                                                  {"kind", "text"},
                                                  {"truncated", true},
                                                  {"text", got}}));
}

TEST(ReadFile, KindsMimeAndErrors) {
  Folder f;
  // The zero byte is appended on its own because a string built from a literal would end at it.
  std::string nul_early = "ab";
  nul_early += '\0';
  // The zero byte sits at offset 9000, past the part that decides the kind, so this file still
  // counts as text. In early.bin it sits at offset 2 and makes the file binary.
  std::string nul_late(9000, 'x');
  nul_late += '\0';
  f.write("early.bin", nul_early);
  f.write("late.txt", nul_late);
  f.write("main.rs", "fn main() {}");
  f.write("notes.XML", "<x/>");
  f.write("pic.png", std::string(100 * 1024, 'p'));
  f.write("huge.png", "");
  // Grows the empty file to 9 MiB without writing the bytes; its size alone has to make it too
  // big.
  std::filesystem::resize_file(f / "huge.png", 9 * 1024 * 1024);
  f.write("locked.txt", "no");
  ::chmod((f / "locked.txt").c_str(), 0);
  std::filesystem::create_directory(f / "dir");

  EXPECT_EQ(read_file_answer(f.path(), "early.bin").body["kind"], "binary");
  EXPECT_FALSE(read_file_answer(f.path(), "early.bin").body.contains("text"));
  // A text longer than the first read goes in pieces.
  EXPECT_EQ(test::answer_json(read_file_answer(f.path(), "late.txt"))["kind"], "text");
  auto rs = read_file_answer(f.path(), "main.rs");
  EXPECT_EQ(rs.body.dump(), R"({"path":"main.rs","name":"main.rs","size":12,"mime":"text/plain","kind":"text","text":"fn main() {}"})");
  // The extension is matched whatever its case.
  EXPECT_EQ(read_file_answer(f.path(), "notes.XML").body["mime"], "text/plain");
  // An image's bytes come from the open file in pieces.
  auto png_answer = read_file_answer(f.path(), "pic.png");
  ASSERT_TRUE(png_answer.pieces);
  Json png = test::answer_json(png_answer);
  EXPECT_EQ(png["kind"], "image");
  EXPECT_EQ(png["size"], 100 * 1024);
  // Base64 turns each 3 bytes, or a rest of them, into 4 characters: 102400 bytes are 34133 groups
  // and one byte over, so 34134 * 4 = 136536.
  EXPECT_EQ(png["data"].get<std::string>().size(), (100 * 1024 + 2) / 3 * 4);
  // The strict decoding also guards the joints: a piece that ended off a multiple of 3 bytes would
  // leave padding in the middle.
  EXPECT_EQ(base64_decode_strict(png["data"].get<std::string>()), Bytes(100 * 1024, 'p'));
  auto huge = read_file_answer(f.path(), "huge.png");
  EXPECT_EQ(huge.body["tooBig"], true);
  EXPECT_FALSE(huge.body.contains("data"));

  EXPECT_EQ(read_file_answer(f.path(), "dir").body["error"], "not_a_file");
  EXPECT_EQ(read_file_answer(f.path(), "missing").status, 404);
  EXPECT_EQ(read_file_answer(f.path(), "../x").body["error"], "bad_path");
  // Root can open a file of mode 0, so the refusal can be seen only by another user.
  if (::geteuid() != 0) {
    auto locked = read_file_answer(f.path(), "locked.txt");
    EXPECT_EQ(locked.status, 403);
    EXPECT_EQ(locked.body["error"], "unreadable");
  }
}

class Diff : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.init_repo();
    repo.write("a.txt", "committed\n");
    repo.write("old.txt", "the old name's contents, long enough to be a rename\n");
    repo.write("gone.txt", "was here\n");
    repo.commit_all();
    // Comes after the commit, so that the test starts with no repository state remembered from
    // before it.
    forget_repo_cache();
  }
  // `tools` lists the ids of the tool calls whose records may supply the earlier text; null names
  // none.
  Answer diff(const Folder& f, std::string path, const Json* tools = nullptr) {
    return diff_answer(data / "files", f.path(), path, tools);
  }
  Folder repo;
  test::TempDir data;
};

TEST_F(Diff, AgainstTheLastCommit) {
  repo.write("a.txt", "changed\n");
  // The new name is not in the last commit, so its earlier text has to be found under old.txt.
  repo.git({"mv", "old.txt", "new.txt"});
  std::filesystem::remove(repo / "gone.txt");
  repo.write("fresh.txt", "fresh\n");
  EXPECT_EQ(diff(repo, "a.txt").body.dump(),
            R"({"path":"a.txt","mode":"git","before":"committed\n","after":"changed\n","beforeSize":10,"afterSize":8})");
  EXPECT_EQ(diff(repo, "new.txt").body["before"], "the old name's contents, long enough to be a rename\n");
  // A deleted file is not an error: its after side is empty and `deleted` tells it from a file
  // that was emptied. `newFile` does the same for the before side below.
  EXPECT_EQ(diff(repo, "gone.txt").body.dump(),
            R"({"path":"gone.txt","mode":"git","before":"was here\n","after":"","deleted":true,"beforeSize":9,"afterSize":0})");
  EXPECT_EQ(diff(repo, "fresh.txt").body.dump(),
            R"({"path":"fresh.txt","mode":"git","before":"","after":"fresh\n","newFile":true,"beforeSize":0,"afterSize":6})");
}

TEST_F(Diff, CommittedFileOverTwoMegabytes) {
  // One byte over the limit. The committed side alone is too big, so its size is given but its
  // text is left empty, however small the file is now.
  repo.write("big.txt", std::string(kTextLimit + 1, 'b'));
  repo.commit_all();
  repo.write("big.txt", "small now");
  auto a = diff(repo, "big.txt");
  EXPECT_EQ(a.body["mode"], "git");
  EXPECT_EQ(a.body["beforeSize"], kTextLimit + 1);
  EXPECT_EQ(a.body["tooBig"], true);
  EXPECT_EQ(a.body["before"], "");
}

TEST_F(Diff, KeptCopiesAndNotes) {
  // Git ignores this file, so no commit holds an earlier text and the records have to supply it.
  repo.write(".gitignore", "ignored.txt\n");
  repo.write("ignored.txt", "now\n");
  std::string earlier = "earlier\n";
  // A copy is stored under the digest of its content, and the record refers to it by that digest.
  std::string digest = sha256_hex(earlier);
  ASSERT_TRUE(write_file_atomically(blobs_folder(data / "files") / digest, earlier));
  // Three records of one file: e1 existed before and has a copy, e2 existed but has none, which is
  // answered as too big, and e3 did not exist, which is answered as a new file.
  append_records(data / "files", repo.path(),
                 {{"e1", "edit", "ignored.txt", true, digest, std::nullopt, 1},
                  {"e2", "edit", "ignored.txt", true, std::nullopt, std::nullopt, 2},
                  {"e3", "edit", "ignored.txt", false, std::nullopt, std::nullopt, 3}});
  // No record has the id zz; it must be passed over and e1 still found.
  Json e1 = Json::array({"zz", "e1"}), e2 = Json::array({"e2"}), e3 = Json::array({"e3"});
  EXPECT_EQ(diff(repo, "ignored.txt", &e1).body.dump(),
            R"({"path":"ignored.txt","mode":"copy","before":"earlier\n","after":"now\n","beforeSize":8,"afterSize":4})");
  EXPECT_EQ(diff(repo, "ignored.txt", &e2).body["tooBig"], true);
  EXPECT_EQ(diff(repo, "ignored.txt", &e3).body["newFile"], true);
  // With no tool calls named, the kept copy is not used even though one exists.
  auto none = diff(repo, "ignored.txt");
  EXPECT_EQ(none.body["mode"], "none");
  EXPECT_EQ(none.body["note"], kNoCommitNote);
  EXPECT_EQ(none.body["before"], "");
  // A folder outside any repository gets a different note from that of a file its repository has
  // not committed, and the present text is still given.
  Folder plain;
  plain.write("x.txt", "x");
  EXPECT_EQ(diff(plain, "x.txt").body["note"], kNoCopyNote);
  EXPECT_EQ(diff(plain, "x.txt").body["after"], "x");
  std::filesystem::create_directory(plain / "d");
  EXPECT_EQ(diff(plain, "d").body["error"], "not_a_file");
}

}  // namespace
}  // namespace ax::files
