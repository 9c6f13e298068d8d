/*
 * Takes git changes from one temporary folder to another and checks what arrives: a summary tells
 * how dirty a repository is, a package gathers its patch and untracked files, and applying the
 * package writes both into a second folder. body_of joins the two halves by turning a package
 * answer into an apply request. The other tests cover paths that lead out of the folder, folders
 * with no repository or no commit, the byte budget and a git that outlives its time limit. Many
 * answers are compared as dumped text, so the order of their keys counts too.
 */
#include "files/gitpack.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "files/git.hpp"
#include "git_fixture.hpp"

namespace ax::files {
namespace {

using test::Folder;

// Only the patch and the untracked list travel on; the package's branch is left out, and cwd names
// the folder that receives the changes.
Json body_of(const Folder& f, Json package) {
  Json b = Json::object();
  b["cwd"] = f.path().string();
  b["patch"] = package["patch"];
  b["untracked"] = package["untracked"];
  return b;
}

TEST(GitPack, DirtyRepositoryReproducedInACleanClone) {
  Folder src;
  src.init_repo();
  src.write("a.txt", "one\ntwo\n");
  // The length is given because the data starts with a zero byte: built from the bare literal, the
  // string would end there and be empty.
  src.write("bin.dat", std::string("\x00\x01\x02", 3));
  src.commit_all();
  src.write("a.txt", "one\nTWO\n");
  src.write("bin.dat", std::string("\x00\x09", 2));
  src.write("new/deep/file.txt", "untracked\n");
  Folder dst;
  // A clone carries committed content only, so dst starts with "two" in a.txt and the three-byte
  // bin.dat, which is the state the patch was made against.
  test::git_in(dst.path(), {"clone", "-q", src.path().string(), "."});

  auto summary = git_summary(src.path().string());
  EXPECT_EQ(summary.body["repo"], true);
  EXPECT_EQ(summary.body["branch"], "main");
  EXPECT_EQ(summary.body["dirty"], true);
  EXPECT_EQ(summary.body["untracked"], 1);
  EXPECT_EQ(summary.body["tooBig"], false);

  auto pkg = git_package(src.path().string());
  ASSERT_EQ(pkg.status, 200);
  EXPECT_EQ(pkg.body["branch"], "main");
  // The untracked file is listed by its full path, not by the new/ folder that holds it.
  EXPECT_EQ(pkg.body["untracked"][0]["path"], "new/deep/file.txt");
  auto applied = apply_git_package(body_of(dst, pkg.body));
  EXPECT_EQ(applied.body.dump(), R"({"ok":true,"conflicts":[],"message":""})");
  EXPECT_EQ(test::read_text(dst / "a.txt"), "one\nTWO\n");
  EXPECT_EQ(test::read_text(dst / "bin.dat"), std::string("\x00\x09", 2));
  EXPECT_EQ(test::read_text(dst / "new/deep/file.txt"), "untracked\n");

  // Applying the untracked part again: the file is there now.
  Json again = body_of(dst, pkg.body);
  // The patch is already in dst and would fail a second time; leaving it empty makes the existing
  // file the one cause of the conflict.
  again["patch"] = "";
  auto conflict = apply_git_package(again);
  EXPECT_EQ(conflict.body.dump(), R"({"ok":false,"conflicts":["new/deep/file.txt"],"message":""})");
}

TEST(GitPack, UntrackedWritesStayInsideTheFolder) {
  Folder dst, outside;
  // docs lies inside dst by name but leads to another folder, which a check of the path text alone
  // would not notice.
  std::filesystem::create_symlink(outside.path(), dst / "docs");
  Json b = Json::object();
  b["cwd"] = dst.path().string();
  auto data = base64_encode(as_bytes("x"));
  // The one good entry comes last, so its file also proves that four refused entries before it do
  // not stop the rest.
  b["untracked"] = Json::array({Json{{"path", "../escape.txt"}, {"data", data}},
                                Json{{"path", "."}, {"data", data}},
                                Json{{"path", "docs/new/evil.txt"}, {"data", data}},
                                Json{{"path", "docs/evil.txt"}, {"data", data}},
                                Json{{"path", "ok/fine.txt"}, {"data", data}}});
  auto a = apply_git_package(b);
  // Each entry that is not written is named, those outside the folder too.
  EXPECT_EQ(a.body.dump(),
            R"({"ok":false,"conflicts":["../escape.txt",".","docs/new/evil.txt","docs/evil.txt"],"message":""})");
  // Empty also means that docs/new was not created through the link before its file was refused.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_FALSE(std::filesystem::exists(dst.path().parent_path() / "escape.txt"));
  EXPECT_EQ(test::read_text(dst / "ok/fine.txt"), "x");
}

TEST(GitPack, EdgesOfSummaryPackageAndApply) {
  Folder plain;
  auto none = git_summary(plain.path().string());
  EXPECT_EQ(none.body.dump(), R"({"repo":false,"branch":null,"dirty":false,"patchBytes":0,"untracked":0,"tooBig":false})");
  // No folder at all gets the same answer as a folder that is no repository.
  EXPECT_EQ(git_summary(std::nullopt).body, none.body);
  EXPECT_EQ(git_package(plain.path().string()).body.dump(), R"({"branch":null,"patch":"","untracked":[]})");
  std::string missing = "/no/such/folder";
  EXPECT_EQ(git_package(missing).status, 404);
  EXPECT_EQ(apply_git_package(Json{{"cwd", missing}}).body["error"], "bad_cwd");
  EXPECT_EQ(apply_git_package(Json{{"cwd", 5}}).status, 400);
  // With neither a patch nor untracked files there is nothing to do, so even a folder without a
  // repository answers ok.
  EXPECT_EQ(apply_git_package(Json{{"cwd", plain.path().string()}}).body.dump(), R"({"ok":true,"conflicts":[],"message":""})");

  Folder repo;
  repo.init_repo();
  repo.write("first.txt", "f");  // no commit yet
  std::filesystem::create_symlink(repo / "first.txt", repo / "link");
  std::filesystem::create_symlink(repo / "nowhere", repo / "dangling");
  auto pkg = git_package(repo.path().string());
  EXPECT_EQ(pkg.body["patch"], "");
  std::vector<std::string> paths;
  for (auto& u : pkg.body["untracked"]) paths.push_back(u["path"]);
  // Of the two links, the one whose target exists is packed and the dangling one is left out; the
  // summary below counts the same two files.
  EXPECT_EQ(paths, (std::vector<std::string>{"first.txt", "link"}));
  auto s = git_summary(repo.path().string());
  EXPECT_EQ(s.body["untracked"], 2);
  EXPECT_EQ(s.body["branch"], nullptr);  // no commit: git names no branch
  // A bad patch: git's last lines, and the failed file among the conflicts.
  repo.commit_all();
  // The hunk wants to remove the line "zzz" while the committed file holds "f", so git cannot
  // apply it.
  Json bad = Json{{"cwd", repo.path().string()},
                  {"patch", base64_encode(as_bytes("diff --git a/first.txt b/first.txt\n--- a/first.txt\n+++ b/first.txt\n@@ -1 +1 @@\n-zzz\n+y\n"))}};
  auto failed = apply_git_package(bad);
  EXPECT_EQ(failed.body["ok"], false);
  EXPECT_FALSE(failed.body["message"].get<std::string>().empty());
}

TEST(GitPack, BudgetEndsTheUntrackedList) {
  Folder repo;
  repo.init_repo();
  repo.write("a_big.bin", std::string(kPackageBudget, 'b'));
  repo.write("b_small.txt", "s");
  // The first file alone is 10 bytes over this budget. The one byte of the second would still fit,
  // which shows that the list ends there and does not skip ahead.
  auto pkg = package_git_changes(repo.path(), kPackageBudget - 10);
  EXPECT_TRUE(pkg.untracked.empty());  // the big one ends the list, the small one after it too
  auto all = package_git_changes(repo.path(), std::nullopt, false);
  EXPECT_EQ(all.untracked.size(), 2u);
  EXPECT_EQ(all.bytes, kPackageBudget + 1);
  EXPECT_TRUE(all.untracked[0].data.empty());  // counted from metadata, not read
}

TEST(GitPack, SlowGitIsKilledAtTheLimit) {
  // A stand-in git that never ends, found first on PATH.
  test::TempDir bin;
  // With exec the sleep takes the place of the shell, so killing that one process leaves no child
  // behind that still holds its output open.
  test::write_text(bin / "git", "#!/bin/sh\nexec sleep 120\n");
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  // The value is copied before setenv, which may invalidate the pointer getenv returned. PATH
  // belongs to the whole process, so it is put back before the check.
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  SyncCommand c = git_command("/tmp", {"apply"});
  c.time_limit = std::chrono::milliseconds(300);
  auto r = run_command_sync(c);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(r.timed_out);
}

}  // namespace
}  // namespace ax::files
