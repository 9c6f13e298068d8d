/*
 * Checks the rules that decide whether a path text belongs to a work folder. The cases go from
 * comparing two texts by their components, through resolving a text against real files and links,
 * to turning the path a tool names into one relative to the folder. Links are judged by where they
 * lead, while the relative path keeps the names as they were written.
 */
#include "files/paths.hpp"

#include <gtest/gtest.h>

#include "git_fixture.hpp"

namespace ax::files {
namespace {

using test::Folder;

TEST(SamePath, ComponentsCompare) {
  // Doubled and trailing slashes and inner "." parts do not count, but a leading "./" on a
  // relative path does, and ".." is not worked out.
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {{"/a/b/", "/a//b", true}, {"a//b/", "a/b", true},  {"a/./b", "a/b", true},  {"/./a", "/a", true},
               {"a", "./a", false},      {"/a", "a", false},      {"a/../b", "b", false}, {"x", "x", true}};
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(ResolveInFolder, RefusesWhatLeavesTheFolder) {
  Folder f;
  f.write("a/x.txt", "x");
  std::filesystem::create_symlink("/etc", f / "etc_link");
  std::filesystem::create_symlink(f / "missing", f / "dangling");
  std::filesystem::create_symlink(f / "a", f / "inner");
  // "a/../b" is refused although it would end up inside, and so is "dangling", whose missing
  // target would lie in the folder.
  for (std::string bad : std::vector<std::string>{"/etc/passwd", "\\x", "C:/x", "a/../b", "..", std::string("a\0b", 3), "etc_link",
                          "etc_link/passwd", "dangling", "etc_link/new/file"}) {
    auto r = resolve_in_folder(f.path(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().body["error"], "bad_path");
    EXPECT_EQ(r.error().body["message"], "That path is outside the work dir.");
  }
  struct Good {
    const char* text;
    const char* rel;
    bool exists;
  } good[] = {{"", "", true},        {".", "", true},          {"./", "", true},
              {"a//x.txt/", "a/x.txt", true}, {"inner/x.txt", "inner/x.txt", true}, {"new/dir/f", "new/dir/f", false}};
  // inner/x.txt keeps the link's name in rel instead of becoming a/x.txt, and a path that does not
  // exist yet resolves with exists false.
  for (const auto& g : good) {
    auto r = resolve_in_folder(f.path(), g.text);
    ASSERT_TRUE(r) << g.text;
    EXPECT_EQ(r->rel, g.rel);
    EXPECT_EQ(r->exists, g.exists) << g.text;
  }
}

TEST(ToolPathInFolder, AbsoluteRelativeAndThroughALink) {
  Folder f;
  f.write("src/a.rs", "x");
  test::TempDir other;
  auto link = other.path() / "ln";
  std::filesystem::create_symlink(f.path(), link);
  EXPECT_EQ(tool_path_in_folder(f.path(), f.path(), (f / "src/a.rs").string()), "src/a.rs");
  EXPECT_EQ(tool_path_in_folder(f.path(), f.path(), "src/a.rs"), "src/a.rs");
  EXPECT_EQ(tool_path_in_folder(f.path(), link, (link / "src/a.rs").string()), "src/a.rs");
  // new.rs does not exist, so the link has to be followed through the part of the path that does.
  EXPECT_EQ(tool_path_in_folder(f.path(), link, (link / "src/new.rs").string()), "src/new.rs");
  EXPECT_EQ(tool_path_in_folder(f.path(), f.path(), "/etc/passwd"), std::nullopt);
  EXPECT_EQ(tool_path_in_folder(f.path(), f.path(), ""), std::nullopt);
  EXPECT_EQ(relative_to_folder("/w", "/w"), std::nullopt);
}

}  // namespace
}  // namespace ax::files
