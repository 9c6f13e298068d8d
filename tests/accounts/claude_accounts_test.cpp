// The folder names the Claude accounts of a space try, one after another,
// until one is free.
#include <gtest/gtest.h>

#include "accounts/claude_accounts.hpp"

namespace ax {
namespace {

TEST(ClaudeAccountFolder, CandidatesByTryNumber) {
  struct Case {
    const char* folder;
    const char* name;
    int n;
    const char* want;
  } cases[] = {
      {"/home/ann", "work", 1, "/home/ann/.claude-work"},
      {"/home/ann", "work", 0, "/home/ann/.claude-work"},
      {"/home/ann", "work", -4, "/home/ann/.claude-work"},
      {"/home/ann", "work", 2, "/home/ann/.claude-work-2"},
      {"/home/ann", "work", 3, "/home/ann/.claude-work-3"},
      {"/home/ann/", "acme-corp", 12, "/home/ann/.claude-acme-corp-12"},
      {"/home/\xff", "w\xfe", 1, "/home/\xef\xbf\xbd/.claude-w\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.n));
    EXPECT_EQ(claude_account_folder_candidate(c.folder, c.name, c.n), c.want);
  }
}

}  // namespace
}  // namespace ax
