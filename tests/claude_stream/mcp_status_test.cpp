/*
 * Merges what Claude Code reports about its MCP servers with what the host knows, and checks the
 * resulting list entry by entry. Reported entries come first in their own order, then expected
 * names nobody reported, then held servers not listed yet.
 */
#include "claude_stream/mcp_status.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(McpStatus, ListFromReportAndHostKnowledge) {
  SessionMcpState state;
  state.host_server_names = {"pcst", "github"};
  state.clashing_names = {"github"};
  state.held_servers = *parse_lenient(R"([{"name":"alpha","status":null,"origin":"pelorcast","note":"Held."},{"name":"vault"}])");
  // Six reported entries, plus "other" and "vault", make eight. "repo" and "alpha" are known from
  // both sides and must not appear twice.
  auto reported = *parse_lenient(
      R"([{"name":"pcst","status":"connected","source":"dynamic"},{"name":"github","status":"needs-auth"},{"name":"alpha","status":"failed"},{"name":"repo","status":"pending","source":"project"},"junk",{"status":null}])");
  auto list = build_mcp_status_list(state, {"repo", "other"}, reported,
                                    [](std::string_view n) { return "The machine's own " + std::string(n) + " is used."; });
  EXPECT_EQ(dump_compact(list[0]), R"({"name":"pcst","status":"connected","source":"dynamic","origin":"pelorcast","note":null})");
  // The status is rewritten from needs-auth to needs_auth, and the clashing name gets the
  // callback's sentence as its note.
  EXPECT_EQ(dump_compact(list[1]),
            R"({"name":"github","status":"needs_auth","source":null,"origin":"pelorcast","note":"The machine's own github is used."})");
  EXPECT_EQ(dump_compact(list[2]), R"({"name":"alpha","status":"failed","source":null,"origin":"pelorcast","note":"Held."})");
  // The string "junk" keeps its place as an entry with empty name and status.
  EXPECT_EQ(dump_compact(list[4]), R"({"name":"","status":"","source":null,"origin":"machine","note":null})");
  EXPECT_EQ(list[5]["status"], "");
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[6]["name"], "other");
  EXPECT_EQ(list[6]["status"], "pending");
  EXPECT_EQ(dump_compact(list[7]), R"({"name":"vault","status":"held","source":null,"origin":null,"note":null})");
}

}  // namespace
}  // namespace ax
