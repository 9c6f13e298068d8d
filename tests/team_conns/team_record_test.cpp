// The rules every reader applies to a team connection record: AWS or not,
// label, MCP address and headers, the policy line, the switches, the
// credential on this computer and whether it may be sent.
#include <gtest/gtest.h>

#include "team_conns/team_record.hpp"

namespace ax {
namespace {

// Feeds JSON literals to the free functions that read a team connection record and compares what
// comes back, with no relay, vault or clock involved. j turns a literal into a Json value and
// throws on malformed text, so a mistyped case ends its test with an exception instead of passing
// unnoticed. row builds the vault rows for the credential test, which goes on changing one of them
// between calls, so the checks there depend on their order. Nothing is shared between the tests.
Json j(const char* text) { return Json::parse(text); }

TEST(TeamRecord, AwsLabelAndAddress) {
  EXPECT_TRUE(is_aws_team_connection(j(R"({"service":"aws-sso","aws":{}})")));
  // Both halves are needed: the service name without an aws object is not AWS, and neither is an
  // aws object under another service name.
  EXPECT_FALSE(is_aws_team_connection(j(R"({"service":"aws-sso"})")));
  EXPECT_FALSE(is_aws_team_connection(j(R"({"service":"aws","aws":{}})")));
  EXPECT_EQ(team_connection_label(j(R"({"label":"","name":"gh"})")), "gh");
  EXPECT_EQ(team_connection_label(j(R"({"label":"GitHub","name":"gh"})")), "GitHub");

  const Json row = j(R"({"readOnlyMcp":"https://ro.example/mcp","toolsetsHeader":"X-MCP-Toolsets"})");
  const Json plain = j(R"({"url":"https://rw.example/mcp","policy":{"readOnly":true}})");
  // The row's read-only address is taken only when the policy is read-only and a row is given.
  // Dropping either one falls back to the record's own url.
  EXPECT_EQ(team_connection_mcp_url(plain, &row), "https://ro.example/mcp");
  EXPECT_EQ(team_connection_mcp_url(plain, nullptr), "https://rw.example/mcp");
  EXPECT_EQ(team_connection_mcp_url(j(R"({"url":"https://rw.example/mcp"})"), &row), "https://rw.example/mcp");

  // The toolsets value is trimmed and goes under the header named by the row, and both
  // placeholders in the format are filled. The text comparison also fixes the order, toolsets
  // first.
  Json headers = team_connection_headers(
      j(R"({"toolsets":" repos ","header":"Authorization","format":"Bearer {{credential}} {{credential}}"})"), "k1",
      &row);
  EXPECT_EQ(dump_compact(headers), R"({"X-MCP-Toolsets":"repos","Authorization":"Bearer k1 k1"})");
  // Blank toolsets add no header at all, and a format without a placeholder is sent as it stands.
  EXPECT_EQ(dump_compact(team_connection_headers(j(R"({"toolsets":"   ","header":"X-Key","format":"fixed"})"), "k",
                                                 &row)),
            R"({"X-Key":"fixed"})");
}

TEST(TeamRecord, PolicyLines) {
  // A missing or unknown word reads as asking each time. Only a boolean true makes a policy
  // read-only, and then writes and the per-tool rules drop out of the line.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "reads ask each time, writes ask each time"},
      {R"({"reads":"allow","writes":"deny","tools":{"a":"allow","b":"deny"}})",
       "reads allowed, writes denied, 2 tools with a rule of their own"},
      {R"({"tools":{"a":"allow"}})", "reads ask each time, writes ask each time, 1 tool with a rule of its own"},
      {R"({"readOnly":true,"reads":"deny","tools":{"a":"allow"}})", "read-only (reads denied)"},
      {R"({"readOnly":"true","reads":"always"})", "reads ask each time, writes ask each time"},
  };
  for (const auto& [policy, line] : cases) EXPECT_EQ(policy_line(j(policy)), line) << policy;
}

TEST(TeamRecord, SwitchesAndDefaults) {
  const ConnectionSwitches s = session_connection_switches(j(R"({"on":["tc_a",3],"off":["tc_b"]})"));
  // The session's own switch wins over the default, which decides only for an id in neither list.
  EXPECT_TRUE(connection_is_on("tc_a", false, s));
  EXPECT_FALSE(connection_is_on("tc_b", true, s));
  EXPECT_TRUE(connection_is_on("tc_c", true, s));
  EXPECT_FALSE(connection_is_on("tc_c", false, s));
  // Only a boolean false turns the default off; the string "false" leaves it on.
  EXPECT_TRUE(connection_default_on(j(R"({"policy":{"defaultOn":"false"}})")));
  EXPECT_TRUE(connection_default_on(j(R"({})")));
  EXPECT_FALSE(connection_default_on(j(R"({"policy":{"defaultOn":false}})")));
  EXPECT_TRUE(session_connection_switches(j(R"("x")")).on.empty());
  EXPECT_EQ(team_conns_path("a b/c"), "/v1/conns/a%20b%2Fc");
  EXPECT_EQ(team_connection_secret_name("tc_0123456789abcdef"), "TC_0123456789abcdef");
  EXPECT_EQ(team_connection_secret_name("odd"), "TC_odd");
  EXPECT_TRUE(is_connection_id("cn_0123456789abcdef"));
  EXPECT_FALSE(is_connection_id("tc_0123456789ABCDEF"));
  EXPECT_FALSE(is_connection_id("tc_0123"));
}

// The id is joined first, because name and value are moved from further down.
SecretRow row(std::string name, std::string value, bool mine, std::string owner) {
  SecretRow r;
  r.id = "s-" + name + value;
  r.name = std::move(name);
  r.kind = "connection";
  r.value = std::move(value);
  r.mine = mine;
  r.owner = std::move(owner);
  return r;
}

TEST(TeamRecord, CredentialOnThisComputer) {
  const Json c = j(R"({"id":"tc_00000000000000aa","room":"R1"})");
  SecretRow own_empty = row("TC_00000000000000aa", "", true, "u1");
  SecretRow shared = row("X", "from-room", false, "u2");
  shared.room = "R1";
  shared.holder = "u1";
  shared.team = TeamRef{"T", "Team"};
  // The own secret has no value: the room's goes on.
  EXPECT_EQ(team_connection_credential({own_empty, shared}, "u1", "T", c), "from-room");
  EXPECT_EQ(team_connection_credential({row("TC_00000000000000aa", "mine", true, "u1"), shared}, "u1", "T", c), "mine");
  // Another team's room secret is not taken, nor one held by someone else.
  EXPECT_FALSE(team_connection_credential({shared}, "u1", "U", c));
  EXPECT_FALSE(team_connection_credential({shared}, "u3", "T", c));
  shared.deleted = true;
  EXPECT_FALSE(team_connection_credential({shared}, "u1", "T", c));
}

TEST(TeamRecord, CredentialGoesOnlyToASafeAddressAndHeader) {
  // Plain http passes only for this computer itself, and the header must be a well-formed name: a
  // colon, a line break, an empty or a missing one stops the credential.
  const std::pair<const char*, bool> cases[] = {
      {R"({"url":"https://mcp.example.com/mcp","header":"Authorization"})", true},
      {R"({"url":"http://127.0.0.1:9000/mcp","header":"X-Api-Key"})", true},
      {R"({"url":"http://localhost/mcp","header":"X-Api-Key"})", true},
      {R"({"url":"http://mcp.example.com/mcp","header":"Authorization"})", false},
      {R"({"url":"https://mcp.example.com/mcp","header":"Authorization: x"})", false},
      {R"({"url":"https://mcp.example.com/mcp","header":"Bad\r\nHeader"})", false},
      {R"({"url":"https://mcp.example.com/mcp","header":""})", false},
      {R"({"url":"https://mcp.example.com/mcp"})", false},
  };
  for (const auto& [record, ok] : cases) EXPECT_EQ(team_credential_may_be_sent(j(record)), ok) << record;
}

}  // namespace
}  // namespace ax
