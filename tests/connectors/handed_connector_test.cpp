/*
 * Follows a connector record handed to a session from JSON to the command lines built from it.
 * parse_handed_connector checks the record and returns nothing when a rule fails;
 * handed_connector_json writes a record in a form that parses back to an equal one.
 * connector_mcp_entry and connector_hook_settings then build shell commands, where quoting decides
 * whether a value stays one argument. Many cases start from connection(), a valid record, and
 * change a field or two.
 */
#include "connectors/handed_connector.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

// Twenty bytes is the shortest token accepted; a case below with 19 is refused.
const std::string kToken(20, 't');

// A record that passes the checks. Keys in extra replace those of the same name, so a case states
// just what it changes; new keys are added at the end.
Json connection(Json extra = Json::object()) {
  Json out = {{"server", "github"}, {"kind", "connection"}, {"resource", "https://mcp.example.com/mcp"},
              {"accessToken", kToken}, {"expiresAt", 1700000000000}, {"connection", "cn_1"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

TEST(HandedConnector, UsableResourceUrls) {
  struct Case {
    Json value;
    bool ok;
  } cases[] = {
      {"https://any.example.com/mcp", true},
      {"http://127.0.0.1:7466/mcp/personal", true},
      {"http://localhost/mcp", true},
      {"http://[::1]/mcp", false},
      {"http://10.0.0.5/mcp", false},
      {"http://mcp.example.com/", false},
      {"ftp://localhost/", false},
      {"https://a.example/" + std::string(300 - 18, 'x'), true},
      {"https://a.example/" + std::string(301 - 18, 'x'), false},
      {7466, false},
      {nullptr, false},
  };
  // Plain http is accepted for localhost and the IPv4 loopback address only, not for ::1. The
  // length limit is 300 bytes: the prefix has 18, so 282 more still pass and 283 don't.
  for (const auto& c : cases) EXPECT_EQ(is_usable_resource_url(c.value), c.ok) << c.value.dump();
}

TEST(HandedConnector, ChecksOfTheRecord) {
  // More headers than a record keeps. Going over that number drops the surplus and doesn't refuse
  // the record.
  Json twenty = Json::object();
  for (int i = 0; i < 20; ++i) twenty["h" + std::to_string(i)] = "v";
  struct Case {
    const char* what;
    Json object;
    bool kept;
  } cases[] = {
      {"a connection with a token", connection(), true},
      {"a product without a token, with headers", {{"server", "otrn"}, {"kind", "ostrinadb"},
                                                   {"resource", "http://127.0.0.1:7466/mcp/personal"},
                                                   {"headers", {{"Authorization", "Bearer x"}}}}, false},
      {"a connection without a token, with one header",
       connection({{"accessToken", nullptr}, {"headers", {{"X-Key", "k"}}}}), true},
      {"a connection without a token or headers", connection({{"accessToken", ""}}), false},
      {"a connection whose only header is numeric",
       connection({{"accessToken", 5}, {"headers", {{"X-Key", 5}}}}), false},
      {"a 19-byte token", connection({{"accessToken", std::string(19, 't')}}), false},
      {"a 19-byte token beside headers", connection({{"accessToken", std::string(19, 't')}, {"headers", {{"a", "b"}}}}),
       false},
      {"an 8192-byte token", connection({{"accessToken", std::string(8192, 't')}}), true},
      {"an 8193-byte token", connection({{"accessToken", std::string(8193, 't')}}), false},
      {"lumenpost as a product", {{"server", "lumenpost"}, {"resource", "https://x.example/"}, {"accessToken", kToken}},
       false},
      {"pcst as a product", {{"server", "pcst"}, {"resource", "https://x.example/"}, {"accessToken", kToken}}, false},
      {"a reserved name as a connection", connection({{"server", "otrn"}}), false},
      {"a bad connection name", connection({{"server", "Git Hub"}}), false},
      {"a server name that is not text", connection({{"server", 1}}), false},
      {"an unusable resource", connection({{"resource", "http://mcp.example.com/"}}), false},
      {"no resource", {{"server", "vlch"}, {"accessToken", kToken}}, false},
      {"not an object", Json::array({connection()}), false},
      {"twenty headers", connection({{"headers", twenty}}), true},
  };
  // Without a token a connection needs at least one header whose value is text; a product needs
  // the token even when it has headers. A 19-byte token refuses the record even beside headers, so
  // a bad token isn't treated like a missing one.
  for (const auto& c : cases) EXPECT_EQ(parse_handed_connector(c.object).has_value(), c.kept) << c.what;
}

TEST(HandedConnector, HeadersTokenTimeAndSpace) {
  Json headers = Json::object();
  // This entry and the next two are left out and use up none of the 16 places: a name over 64
  // bytes, a value that isn't text, a value over 8192 bytes. The entry after them sits exactly on
  // both limits and is kept.
  headers[std::string(65, 'n')] = "long name";
  headers["n1"] = 7;
  headers["n2"] = std::string(8193, 'v');
  headers[std::string(64, 'n')] = std::string(8192, 'v');
  for (int i = 0; i < 20; ++i) headers["h" + std::to_string(i)] = "v" + std::to_string(i);
  auto c = parse_handed_connector(connection({{"headers", headers}, {"space", "team1"}, {"spaceName", "Ops"}}));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->headers.size(), 16u);
  EXPECT_EQ(c->headers[0].first, std::string(64, 'n'));
  EXPECT_EQ(c->headers[1], (std::pair<std::string, std::string>{"h0", "v0"}));
  // One place went to the long name, so the other 15 hold h0 to h14 and the last five headers are
  // dropped.
  EXPECT_EQ(c->headers[15].first, "h14");
  EXPECT_EQ(c->service, "connection");
  EXPECT_EQ(c->access_token, kToken);
  EXPECT_EQ(c->expires_at, 1700000000000);
  EXPECT_EQ(c->space, "team1");
  EXPECT_EQ(c->space_name, "Ops");
  EXPECT_EQ(c->connection, "cn_1");

  // A product: the service from its reserved name, no headers, no
  // connection id; space defaults; no expiry: five minutes from now.
  auto p = parse_handed_connector({{"server", "otrn"}, {"kind", "whatever"},
                                   {"resource", "http://127.0.0.1:7466/mcp/personal"}, {"accessToken", kToken},
                                   {"headers", {{"a", "b"}}}, {"connection", "cn_2"}, {"space", 3}},
                                  1000);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->service, "ostrinadb");
  EXPECT_TRUE(p->headers.empty());
  EXPECT_EQ(p->connection, "");
  EXPECT_EQ(p->space, "personal");
  EXPECT_EQ(p->space_name, "");
  // The second argument stands for the current time in milliseconds: 1000 + 5 * 60 * 1000 =
  // 301000.
  EXPECT_EQ(p->expires_at, 301000);
  EXPECT_EQ(parse_handed_connector({{"server", "vlch"}, {"resource", "https://d.example/mcp"}, {"accessToken", kToken}})
                ->service,
            "vellichord");

  // A number loses its fraction towards zero, so -5.5 gives -5, and one too large for 64 signed
  // bits becomes the largest value instead of overflowing. Text or null counts as no expiry and
  // gets the five minutes, even if the text is all digits.
  struct Expiry {
    Json value;
    std::int64_t ms;
  } expiries[] = {
      {1700000000123.9, 1700000000123},
      {-5.5, -5},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {18446744073709551615ull, std::numeric_limits<std::int64_t>::max()},
      {"1700000000000", 301000},
      {nullptr, 301000},
  };
  for (const auto& e : expiries) {
    EXPECT_EQ(parse_handed_connector(connection({{"expiresAt", e.value}}), 1000)->expires_at, e.ms) << e.value.dump();
  }
}

TEST(HandedConnector, JsonFormReadsBackToTheSameRecord) {
  auto c = parse_handed_connector(
      connection({{"headers", {{"X-B", "2"}, {"X-A", "1"}}}, {"space", "t1"}, {"spaceName", "Team"}}));
  ASSERT_TRUE(c);
  Json form = handed_connector_json(*c);
  // Compared as text because the order of fields and headers matters here: X-B stays before X-A,
  // as it was given.
  EXPECT_EQ(dump_compact(form),
            R"({"server":"github","kind":"connection","resource":"https://mcp.example.com/mcp","headers":{"X-B":"2","X-A":"1"},"accessToken":")" +
                kToken + R"(","expiresAt":1700000000000,"space":"t1","spaceName":"Team","connection":"cn_1"})");
  EXPECT_EQ(parse_handed_connector(form), c);

  auto headers_only = parse_handed_connector(connection({{"accessToken", nullptr}, {"headers", {{"K", "v"}}}}));
  ASSERT_TRUE(headers_only);
  // The field is left out rather than written empty, and the record still reads back equal on the
  // strength of its header.
  EXPECT_FALSE(handed_connector_json(*headers_only).contains("accessToken"));
  EXPECT_EQ(parse_handed_connector(handed_connector_json(*headers_only)), headers_only);

  // The time 5 gives an expiry of 300005, which goes into the JSON. Reading it back therefore
  // needs no time argument to get an equal record.
  auto product =
      parse_handed_connector({{"server", "vlch"}, {"resource", "https://d.example/mcp"}, {"accessToken", kToken}}, 5);
  ASSERT_TRUE(product);
  EXPECT_EQ(handed_connector_json(*product)["kind"], "vellichord");
  EXPECT_EQ(parse_handed_connector(handed_connector_json(*product)), product);
}

TEST(HandedConnector, CommandLinesQuoteFolderRunAndProgram) {
  auto c = parse_handed_connector(connection());
  ASSERT_TRUE(c);
  // A quote inside a single-quoted word closes the word, adds an escaped quote and opens it again.
  // The expected text shows this once more escaped for JSON, hence the doubled backslash.
  Json entry = connector_mcp_entry(*c, "/data/o'neil", "run-1", "/opt/ax host/ax-host");
  EXPECT_EQ(dump_compact(entry),
            R"({"type":"http","url":"https://mcp.example.com/mcp","headersHelper":"'/opt/ax host/ax-host' mcp-headers '/data/o'\\''neil' --connector 'run-1' github"})");

  // The names become one alternation between mcp__ and __, with their punctuation escaped: an
  // unescaped dot in c.d would also match cxd.
  Json hooks = connector_hook_settings("/data/o'neil", "run-1", {"a-b", "c.d"}, "ax-host");
  EXPECT_EQ(dump_compact(hooks),
            R"({"PreToolUse":[{"matcher":"^mcp__(a\\-b|c\\.d)__.*","hooks":[{"type":"command","command":"'ax-host' conn-hook '/data/o'\\''neil' 'run-1'","timeout":900}]}]})");
  const std::string every = "#$&()*+-.?[\\]^{|}~";
  std::string escaped;
  // Builds the expected text by putting a backslash before each of these characters; the letter x
  // added below must stay without one.
  for (char ch : every) escaped += std::string("\\") + ch;
  EXPECT_EQ(connector_hook_settings("/d", "r", {every + "x"}, "p")["PreToolUse"][0]["matcher"],
            "^mcp__(" + escaped + "x)__.*");

  // Without a program given, the command names this running program.
  const auto helper = connector_mcp_entry(*c, "/d", "r")["headersHelper"].get<std::string>();
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(helper.rfind(shell_single_quote(own_program_path_or_name()) + " mcp-headers ", 0), 0u) << helper;
  // Ties the test to the name of its own binary, which has to contain this text.
  EXPECT_NE(own_program_path_or_name().find("connectors_tests"), std::string::npos);

  // A name that is not a valid server name never reaches the shell bare.
  HandedConnector odd = *c;
  // Set directly on the struct, because the parser would refuse such a name. A valid name like
  // github is written without quotes; this one gets them.
  odd.server = "x; rm -rf ~";
  EXPECT_TRUE(connector_mcp_entry(odd, "/d", "r", "p")["headersHelper"].get<std::string>().ends_with(" 'x; rm -rf ~'"));
}

TEST(HandedConnector, HeadersHelperRunsAsOneCommandInAShell) {
  // The helper line, run by a real shell, hands the program exactly the
  // data folder, the run id and the server name as separate arguments.
  test::TempDir dir;
  const auto script = dir / "prog it's";
  // Prints each argument in its own brackets, so a value split at a space would show up as two
  // pairs.
  test::put_text(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  // The shell starts the script by its path, which needs the execute permission.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto c = parse_handed_connector(connection());
  ASSERT_TRUE(c);
  const auto line =
      connector_mcp_entry(*c, dir / "da ta'$x", "r 1", script.string())["headersHelper"].get<std::string>();
  auto result = test::run_program({"sh", "-c", line});
  EXPECT_EQ(result.out, "[mcp-headers][" + (dir / "da ta'$x").string() + "][--connector][r 1][github]") << line;
}

}  // namespace
}  // namespace ax
