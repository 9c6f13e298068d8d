// A temporary folder with a real git repository for the file tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax::test {

// Runs git in `dir` with a fixed identity; fails the test on an error.
inline std::string git_in(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-C", dir.string(), "-c", "user.name=T", "-c", "user.email=t@example.com",
                                   "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_program(argv);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

// A canonical temporary folder.
class Folder {
 public:
  Folder() : path_(std::filesystem::canonical(tmp_.path())) {}
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  void write(std::string_view rel, std::string_view text) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    write_text(p, text);
  }
  void git(std::vector<std::string> args) const { git_in(path_, std::move(args)); }
  void init_repo() const { git({"init", "-q"}); }
  void commit_all(std::string message = "c") const {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }

 private:
  TempDir tmp_;
  std::filesystem::path path_;
};

}  // namespace ax::test
