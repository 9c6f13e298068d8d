/*
 * Lists folders and reads their git and tool status from real directory trees, then compares the
 * JSON, often down to the exact text. The listing tests cover order, links, error answers, the
 * entry limit and ignored files. The status test first stores a record of a tool run and then
 * passes a list of tool calls, so the touched paths join both sources. Repository facts are cached
 * between calls, which is why the cache is dropped once a repository has been set up.
 */
#include "files/folder_listing.hpp"

#include <gtest/gtest.h>

#include "files/git.hpp"
#include "files/touch_records.hpp"
#include "git_fixture.hpp"

namespace ax::files {
namespace {

using test::Folder;

std::vector<std::string> names(const Answer& a) {
  std::vector<std::string> out;
  for (auto& e : a.body["entries"]) out.push_back(e["name"].get<std::string>());
  return out;
}

TEST(ListFolder, EntriesOrderLinksAndPaths) {
  Folder f;
  f.write("a/b/Cherry", "c");
  f.write("a/b/banana", "bb");
  f.write("a/b/Apple", "");
  f.write("a/b/B", "");
  f.write("a/b/b", "");
  f.write("a/b/zdir/x", "");
  std::filesystem::create_symlink("/etc", f / "a/b/etc");
  std::filesystem::create_symlink(f / "a/b/zdir", f / "a/b/inner");
  std::filesystem::create_symlink(f / "nowhere", f / "a/b/dangling");
  auto one = list_folder(f.path(), "a/b/", false);
  auto two = list_folder(f.path(), "a//b", false);
  // A trailing or doubled slash must leave no trace: both spellings give the path a/b and equal
  // bodies.
  EXPECT_EQ(one.body, two.body);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body["path"], "a/b");
  EXPECT_EQ(one.body["repo"], false);
  // Folders come first, then files, each by name without regard to case, with B before b on a tie.
  // inner counts as a folder because its target lies inside the work dir; etc points outside and
  // sorts among the files.
  EXPECT_EQ(names(one), (std::vector<std::string>{"inner", "zdir", "Apple", "B", "b", "banana", "Cherry", "dangling", "etc"}));
  const auto& e = one.body["entries"];
  EXPECT_EQ(e[0].dump(), R"({"name":"inner","path":"a/b/inner","link":true,"dir":true})");
  EXPECT_EQ(e[1].dump(), R"({"name":"zdir","path":"a/b/zdir","dir":true})");
  EXPECT_EQ(e[5].dump(), R"({"name":"banana","path":"a/b/banana","dir":false,"size":2})");
  // A link whose target doesn't exist is marked outside too, and like the next entry it carries no
  // size.
  EXPECT_EQ(e[7].dump(), R"({"name":"dangling","path":"a/b/dangling","link":true,"dir":false,"outside":true})");
  EXPECT_EQ(e[8].dump(), R"({"name":"etc","path":"a/b/etc","link":true,"dir":false,"outside":true})");
  EXPECT_EQ(list_folder(f.path(), "", false).body["path"], "");
  EXPECT_EQ(list_folder(f.path(), "", false).body["entries"][0]["path"], "a");
}

TEST(ListFolder, Errors) {
  Folder f;
  f.write("file", "x");
  struct Case {
    const char* path;
    int status;
    const char* code;
    const char* message;
  } cases[] = {{"../x", 400, "bad_path", "That path is outside the work dir."},
               {"missing", 404, "not_found", "That folder is gone."},
               {"file", 400, "not_a_folder", "That is a file."}};
  for (const auto& c : cases) {
    auto a = list_folder(f.path(), c.path, false);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body["error"], c.code);
    EXPECT_EQ(a.body["message"], c.message);
  }
}

TEST(ListFolder, FiveThousandAndOne) {
  Folder f;
  for (int i = 0; i < 5000; ++i) std::fclose(std::fopen((f / std::to_string(i)).c_str(), "w"));
  auto exact = list_folder(f.path(), "", false);
  EXPECT_EQ(exact.body["entries"].size(), 5000u);
  EXPECT_FALSE(exact.body.contains("truncated"));
  // Exactly 5,000 entries are a full listing; it takes one more to set truncated.
  std::fclose(std::fopen((f / "one-more").c_str(), "w"));
  auto over = list_folder(f.path(), "", false);
  EXPECT_EQ(over.body["entries"].size(), 5000u);
  EXPECT_EQ(over.body["truncated"], true);
}

TEST(ListFolder, IgnoredHiddenUnlessAsked) {
  Folder f;
  f.init_repo();
  f.write(".gitignore", "secret.txt\nbuild/\n");
  f.write("secret.txt", "s");
  f.write("kept.txt", "k");
  f.write("build/out.o", "o");
  forget_repo_cache();
  auto hidden = list_folder(f.path(), "", false);
  EXPECT_EQ(hidden.body["repo"], true);
  EXPECT_EQ(names(hidden), (std::vector<std::string>{".gitignore", "kept.txt"}));
  auto shown = list_folder(f.path(), "", true);
  // The indexes below follow this order: .git at 0, kept.txt at 3 and secret.txt at 4.
  EXPECT_EQ(names(shown), (std::vector<std::string>{".git", "build", ".gitignore", "kept.txt", "secret.txt"}));
  EXPECT_EQ(shown.body["entries"][0]["ignored"], true);
  EXPECT_EQ(shown.body["entries"][4]["ignored"], true);
  EXPECT_FALSE(shown.body["entries"][3].contains("ignored"));
  EXPECT_TRUE(list_folder(f.path(), "build", false).body["entries"].empty());  // an ignored folder
  EXPECT_TRUE(list_folder(f.path(), ".git", false).body["entries"].empty());
  EXPECT_FALSE(list_folder(f.path(), ".git", true).body["entries"].empty());
  // This folder has a .git but was never set up as a repository; .git is hidden all the same.
  Folder plain;
  plain.write(".git/x", "");
  plain.write("y", "");
  EXPECT_EQ(names(list_folder(plain.path(), "", false)), (std::vector<std::string>{"y"}));
}

TEST(FolderStatus, RepositoryAndTools) {
  Folder f;
  f.init_repo();
  f.write("src/a.rs", "a");
  f.write("gone.txt", "g");
  f.commit_all();
  f.write("src/a.rs", "changed");
  f.write("new.txt", "n");
  std::filesystem::remove(f / "gone.txt");
  test::TempDir data;
  append_records(data / "files", f.path(), {{"b1", "bash", "z.txt", false, std::nullopt, "added", 1}});
  // b1 is a bare id, looked up in the stored records to give z.txt. The other calls carry their
  // own path: the absolute Edit path becomes relative and merges with the Write path, and Read
  // counts as no touch.
  Json tools = Json::parse(R"(["b1", {"id":"e1","name":"Edit","path":")" + (f / "src/a.rs").string() +
                           R"("}, {"id":"w1","name":"Write","path":"src/a.rs"}, {"id":"r1","name":"Read","path":"x"}])");
  forget_repo_cache();
  auto a = folder_status(data / "files", f.path(), f.path().string(), &tools);
  EXPECT_EQ(a.body.dump(), R"({"repo":true,"branch":"main","git":{"gone.txt":"D","new.txt":"A","src/a.rs":"M"},"touched":["src/a.rs","z.txt"]})");
  f.git({"checkout", "-q", "--detach"});
  auto detached = folder_status(data / "files", f.path(), f.path().string(), nullptr);
  auto head = test::git_in(f.path(), {"rev-parse", "--short", "HEAD"});
  // git ends its output with a newline, which the branch value doesn't have.
  head.pop_back();
  EXPECT_EQ(detached.body["branch"], head);
  EXPECT_EQ(detached.body["touched"], Json::array());
  Folder plain;
  auto none = folder_status(data / "files", plain.path(), plain.path().string(), &tools);
  // The record of b1 was stored for the other folder and the Edit path lies outside this one, so
  // src/a.rs comes from the Write call.
  EXPECT_EQ(none.body.dump(), R"({"repo":false,"branch":null,"git":{},"touched":["src/a.rs"]})");
}

}  // namespace
}  // namespace ax::files
