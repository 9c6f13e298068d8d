/*
 * Checks how the folder argument is taken from a query or a JSON body and turned into an absolute
 * path. The fixture sets HOME to a fixed value, which the "~" cases rely on, and puts the old one
 * back afterwards.
 */
#include "server/folder_argument.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

class FolderArgumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = ::getenv("HOME");
    // Copied into a string at once, because the setenv below may make the pointer from getenv
    // invalid.
    if (h) old_home = h;
    ::setenv("HOME", "/home/a", 1);
  }
  void TearDown() override {
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    else ::unsetenv("HOME");
  }
  std::optional<std::string> old_home;
};

// Folds path and error into one string, so the cases can compare either with plain text.
std::string read(const QueryMap& q, const Json& body) {
  auto r = read_folder_argument(q, body);
  return r ? *r : "error " + r.error().code + ": " + r.error().message;
}

TEST_F(FolderArgumentTest, Cases) {
  const std::string bad = "error bad_folder: Choose a folder on that machine.";
  EXPECT_EQ(read({{"folder", ""}}, Json{{"folder", "/tmp"}}), bad);  // the query wins even when empty
  // Spaces are trimmed first, then ~ becomes /home/a, and work/.. cancels out, leaving
  // /home/a/app.
  EXPECT_EQ(read({}, Json{{"folder", " ~/work/../app "}}), "/home/a/app");
  EXPECT_EQ(read({{"folder", "src/app"}}, Json::object()), bad);
  EXPECT_EQ(read({{"folder", "~"}}, Json::object()), "/home/a");
  EXPECT_EQ(read({{"folder", "~user/x"}}, Json::object()), bad);
  EXPECT_EQ(read({{"folder", "/no-such-a/./b//c/"}}, Json::object()), "/no-such-a/b/c");
  EXPECT_EQ(read({{"folder", "/.."}}, Json::object()), "/");
  EXPECT_EQ(read({}, Json{{"folder", 12}}), bad);
  EXPECT_EQ(read({}, Json::array()), bad);
}

TEST_F(FolderArgumentTest, LinksResolved) {
  test::TempDir tmp;
  fs::create_directories(tmp / "real" / "app");
  fs::create_symlink(tmp / "real", tmp / "link");
  // The expected path is made canonical too, as the temporary directory may itself lie behind a
  // link.
  fs::path real = fs::canonical(tmp / "real" / "app");
  EXPECT_EQ(read({{"folder", (tmp / "link" / "app").string()}}, Json::object()), real.string());
}

}  // namespace
}  // namespace ax
