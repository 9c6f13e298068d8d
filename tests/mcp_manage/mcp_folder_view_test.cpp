#include "mcp_manage/mcp_folder_view.hpp"

#include <gtest/gtest.h>

#include "mcp_manage/mcp_list.hpp"

namespace ax {
namespace {

TEST(ParseMcpListOutput, ServerLinesWithTheirStates) {
  const std::string out =
      "Checking MCP server health…\n"
      "\n"
      "pcst: node /srv/a.js - \x1b[32m✔ Connected\x1b[0m\r\n"
      "remote: http://127.0.0.1:9/mcp (HTTP) - ✘ Failed to connect — ECONNREFUSED: Unable to connect.\n"
      "plugin:tools:srv: npx tools - ✔ Connected\n"
      "claude.ai Gmail: https://gmail.test/mcp - ! Needs authentication\n"
      "pend: node a.js - b - ⏸ Pending approval (run `claude` here and approve when asked)\n"
      "  indented: not a server - x\n"
      ": no name - ✔ Connected\n"
      "No MCP servers configured. Use `claude mcp add` to add a server.\n";
  struct Want {
    std::string name, target, status;
    std::optional<std::string> detail;
  };
  const std::vector<Want> want = {
      {"pcst", "node /srv/a.js", "connected", std::nullopt},
      {"remote", "http://127.0.0.1:9/mcp (HTTP)", "failed", "ECONNREFUSED: Unable to connect."},
      {"plugin:tools:srv", "npx tools", "connected", std::nullopt},
      {"claude.ai Gmail", "https://gmail.test/mcp", "needs_auth", std::nullopt},
      {"pend", "node a.js - b", "pending", std::nullopt},
  };
  auto got = parse_mcp_list_output(out);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].target, want[i].target) << want[i].name;
    EXPECT_EQ(got[i].status, want[i].status) << want[i].name;
    EXPECT_EQ(got[i].detail, want[i].detail) << want[i].name;
  }
}

TEST(SiteConnectorName, TheSiteNameTakenLiterallyThenAWordEnds) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"claude.ai Gmail", true}, {"Claude.AI", true},     {"CLAUDE.AI-drive", true}, {"claude.ai:x", true},
      {"claudeXai Gmail", false}, {"claude.aix", false},   {"claude.ai_x", false},    {"claude.ai7", false},
      {"claude.aié", false},     {"my claude.ai", false}, {"claude", false},         {"", false},
  };
  for (const auto& [name, site] : cases) EXPECT_EQ(is_site_connector_name(name), site) << name;
  EXPECT_EQ(reported_server_source("plugin:a:b"), "plugin");
  EXPECT_EQ(reported_server_source("claude.ai Drive"), "claude.ai");
  EXPECT_EQ(reported_server_source("docs"), std::nullopt);
}

TEST(ShadowedServerNote, NamesWhatTheHostLeftOut) {
  EXPECT_EQ(shadowed_server_note("pcst"), "This machine's own pcst (Pelorcast's tools not added under the same name).");
  EXPECT_EQ(shadowed_server_note("pcst_browser"),
            "This machine's own pcst_browser (Pelorcast's browser not added under the same name).");
  EXPECT_EQ(shadowed_server_note("vlch"), "This machine's own vlch (Pelorcast's connector not added under the same name).");
}

TEST(AddFolderServerEntry, SourcesStatesAndNotes) {
  OwnMcpServers config;
  config.names = {"loc", "shared", "pend", "off", "pcst"};
  config.scopes = {{"loc", "local"}, {"shared", "project"}, {"pend", "project"}, {"off", "project"}, {"pcst", "user"}};
  config.awaiting_approval = {"pend"};
  config.switched_off = {"off"};
  FolderEntryContext ctx{config, {"pcst"}};
  Json list = Json::array();
  add_folder_server_entry(ctx, list, "loc", "connected");
  add_folder_server_entry(ctx, list, "loc", "failed");  // listed already
  add_folder_server_entry(ctx, list, "off", "connected");  // turned down
  add_folder_server_entry(ctx, list, "pend", "failed");
  add_folder_server_entry(ctx, list, "pcst", "connected");
  add_folder_server_entry(ctx, list, "plugin:a:b", "connected");
  add_folder_server_entry(ctx, list, "claude.ai Gmail", "needs_auth");
  add_folder_server_entry(ctx, list, "elsewhere", "unknown");
  const Json want = Json::parse(R"([
    {"name":"loc","status":"connected","source":"local","origin":"machine","note":null},
    {"name":"pend","status":"pending","source":"project","origin":"machine",
     "note":"In the repo's .mcp.json, not approved yet: approve it in Settings → Machines → MCP servers."},
    {"name":"pcst","status":"connected","source":"user","origin":"machine",
     "note":"This machine's own pcst (Pelorcast's tools not added under the same name)."},
    {"name":"plugin:a:b","status":"connected","source":"plugin","origin":"machine","note":null},
    {"name":"claude.ai Gmail","status":"needs_auth","source":"claude.ai","origin":"machine","note":null},
    {"name":"elsewhere","status":"unknown","source":"user","origin":"machine","note":null}])");
  EXPECT_EQ(list, want) << list.dump(1);
}

}  // namespace
}  // namespace ax
