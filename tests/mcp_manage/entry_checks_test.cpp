/*
 * Checks how a server typed into the form or pasted as JSON becomes the configuration claude
 * stores, or is refused with a sentence for the person. `check_mcp_server_entry` handles one form
 * and `read_pasted_mcp_servers` a list of named entries; both return either a result or an error
 * text. The last two tests cover the text helpers, one reading a field within a length limit and
 * the other removing terminal control sequences.
 */
#include "mcp_manage/entry_checks.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

// An accepted form comes back as text too, so the comparison fails and shows the configuration
// that was built.
std::string refusal(const char* form) {
  auto r = check_mcp_server_entry(Json::parse(form));
  return r ? "(accepted) " + r->config.dump() : r.error();
}

// A refusal is reported with its form and gives a null value, so the caller's loop goes on to the
// next case.
Json config_of(const char* form) {
  auto r = check_mcp_server_entry(Json::parse(form));
  EXPECT_TRUE(r) << form << ": " << (r ? "" : r.error());
  return r ? r->config : Json();
}

TEST(CheckMcpServerEntry, BuildsTheConfigurationClaudeStores) {
  struct Case {
    const char* form;
    const char* config;
  };
  // Names are trimmed before they are stored, so "A" and "A " are one variable and the later
  // value, 2, stays. In the list form of `env` a row with a blank name is dropped and a null value
  // becomes empty text. Empty arguments are kept, and a callback port given as text becomes a
  // number.
  const std::vector<Case> cases = {
      {R"({"name":"files","command":"npx"})", R"({"type":"stdio","command":"npx","args":[]})"},
      {R"({"name":"f","command":"npx","args":[1,"two",""],"env":{"A":"1","A ":"2"}})",
       R"({"type":"stdio","command":"npx","args":["1","two",""],"env":{"A":"2"}})"},
      {R"({"name":"f","command":"x","env":[{"name":" ","value":"x"},{"key":"B","value":null}]})",
       R"({"type":"stdio","command":"x","args":[],"env":{"B":""}})"},
      {R"({"name":"w","url":"https://example.test/mcp"})", R"({"type":"http","url":"https://example.test/mcp"})"},
      {R"({"name":"w","transport":"streamable-http","url":"http://127.0.0.1:1/x","headers":{"X-A":"b"}})",
       R"({"type":"http","url":"http://127.0.0.1:1/x","headers":{"X-A":"b"}})"},
      {R"({"name":"w","transport":"sse","url":"https://e.test/sse","clientId":"cid","callbackPort":"8080"})",
       R"({"type":"sse","url":"https://e.test/sse","oauth":{"clientId":"cid","callbackPort":8080}})"},
      {R"({"name":"w","url":"https://e.test/","callbackPort":9000})",
       R"({"type":"http","url":"https://e.test/","oauth":{"callbackPort":9000}})"},
      {R"({"name":"w","url":"https://e.test/","callbackPort":""})", R"({"type":"http","url":"https://e.test/"})"},
      {R"({"name":"s","transport":"ws","url":"wss://e.test/"})", R"({"type":"ws","url":"wss://e.test/"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(config_of(c.form), Json::parse(c.config)) << c.form;
}

TEST(CheckMcpServerEntry, RefusesTheFirstWrongFieldWithItsSentence) {
  struct Case {
    const char* form;
    const char* message;
  };
  const std::string long_name(65, 'a');
  // `Case` holds bare pointers, so this string has to outlive the list.
  const std::string long_form = R"({"name":")" + long_name + R"(","command":"x"})";
  const std::vector<Case> cases = {
      {long_form.c_str(), "The name is too long."},
      {R"({"name":"my server","command":"x"})", "A name uses letters, numbers, - and _ only (Claude Code’s rule)."},
      {R"({"name":"-x","command":"x"})", "A name uses letters, numbers, - and _ only (Claude Code’s rule)."},
      {R"({"name":"a\nb"})", "The name can't contain line breaks."},
      {R"({"name":"a","transport":"HTTP","url":"https://e.test"})", "The type is stdio, http or sse."},
      {R"({"name":"a","transport":"streamablehttp","url":"https://e.test"})", "The type is stdio, http or sse."},
      {R"({"name":"a"})", "Give the command that starts the server (e.g. npx)."},
      {R"({"name":"a","command":"x","args":["ok","a\nb"]})", "Argument 2 can't contain line breaks."},
      {R"({"name":"a","command":"x","env":{"1ABC":"x"}})", "\"1ABC\" is not an environment variable name."},
      {R"({"name":"a","command":"x","env":{" ":"x"}})", "\"\" is not an environment variable name."},
      {R"({"name":"a","command":"x","env":{"A":"x\u0000y"}})", "A has a character that can't be used."},
      {R"({"name":"a","transport":"http","url":"nope"})", "Give the server’s URL (https://…)."},
      {R"({"name":"a","transport":"ws","url":"https://e.test"})", "A WebSocket server’s URL starts with wss://."},
      {R"({"name":"a","transport":"http","url":"ftp://e.test"})",
       "The URL starts with https:// (or http:// on this machine)."},
      {R"({"name":"a","url":"https://e.test","headers":{"X-Key":"a\nb"}})", "The X-Key header can't contain line breaks."},
      {R"({"name":"a","url":"https://e.test","headers":{"bad name":"x"}})", "\"bad name\" is not a header name."},
      {R"({"name":"a","url":"https://e.test","callbackPort":1023})", "The callback port is a number from 1024 to 65535."},
      {R"({"name":"a","url":"https://e.test","callbackPort":65536})", "The callback port is a number from 1024 to 65535."},
      {R"({"name":"a","url":"https://e.test","callbackPort":8080.5})", "The callback port is a number from 1024 to 65535."},
      {R"({"name":"a","url":"https://e.test","callbackPort":"abc"})", "The callback port is a number from 1024 to 65535."},
      {R"({"name":"a","url":"https://e.test","clientSecret":"s"})", "A client secret goes with a client ID."},
      {R"({"name":"a","transport":"ws","url":"wss://e.test","clientId":"c"})", "OAuth is for HTTP and SSE servers."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.form), c.message) << c.form;
}

TEST(CheckMcpServerEntry, TheClientSecretStaysOutOfTheConfiguration) {
  auto r = check_mcp_server_entry(
      Json::parse(R"({"name":"a","url":"https://e.test","clientId":"c","clientSecret":"s3cr3t"})"));
  ASSERT_TRUE(r);
  // The secret is returned beside the configuration, so a caller can pass it on separately from
  // the stored JSON.
  EXPECT_EQ(r->client_secret, "s3cr3t");
  EXPECT_EQ(r->config.dump().find("s3cr3t"), std::string::npos);
}

TEST(ReadPastedMcpServers, GuessesTypesAndChecksEach) {
  // Without a type, a URL ending in /sse, even with a slash after it, means sse, another URL http,
  // and a command stdio. Types are read here whatever their case, whereas the form refuses "HTTP".
  std::vector<std::pair<std::string, Json>> pairs = {
      {"a", Json::parse(R"({"url":"https://e.test/sse/"})")},
      {"b", Json::parse(R"({"url":"https://e.test/mcp"})")},
      {"c", Json::parse(R"({"type":"Streamable-HTTP","url":"https://e.test/x"})")},
      {"d", Json::parse(R"({"type":"HTTP","url":"https://e.test/x","oauth":{"clientId":"id"}})")},
      {"e", Json::parse(R"({"command":"npx","args":["-y","pkg"]})")},
  };
  auto r = read_pasted_mcp_servers(pairs, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> types;
  for (auto& s : *r) types.push_back(s.name + ":" + s.config["type"].get<std::string>());
  EXPECT_EQ(types, (std::vector<std::string>{"a:sse", "b:http", "c:http", "d:http", "e:stdio"}));
  EXPECT_EQ((*r)[3].config["oauth"], Json::parse(R"({"clientId":"id"})"));

  // The given name replaces the pasted key `b`.
  auto named = read_pasted_mcp_servers({pairs[1]}, std::string("mine"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->front().name, "mine");

  // Placed second, with a valid entry before it and others after: one bad entry refuses the whole
  // list, so no partial result comes back.
  pairs.insert(pairs.begin() + 1, {"bad one", Json::parse(R"({"command":"x"})")});
  auto refused = read_pasted_mcp_servers(pairs, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A name uses letters, numbers, - and _ only (Claude Code’s rule).");
}

TEST(ReadTextField, StringsNumbersAndUtf16Length) {
  EXPECT_EQ(read_text_field(Json(5), "X", 10).value(), "5");
  // A value that is neither text nor a number reads as empty, not as an error.
  EXPECT_EQ(read_text_field(Json(true), "X", 10).value(), "");
  // Spaces are kept, so trimming is left to the caller.
  EXPECT_EQ(read_text_field(Json("  a "), "X", 10).value(), "  a ");
  // Each emoji takes two UTF-16 units: two make 4 and just fit, while three make 6 and exceed 5,
  // though they are only three characters.
  EXPECT_EQ(read_text_field(Json("😀😀"), "X", 4).value(), "😀😀");
  EXPECT_EQ(read_text_field(Json("😀😀😀"), "X", 5).error(), "X is too long.");
}

TEST(StripTerminalEscapes, ColourTitlesAndCarriageReturns) {
  // The carriage return goes with the colour codes, but the newline stays.
  EXPECT_EQ(strip_terminal_escapes("\x1b[32m✔ done\x1b[0m\r\n"), "✔ done\n");
  // A title or link sequence may end with BEL or with ESC and a backslash; the link's visible text
  // is kept. The literal is split after \x07 because the following b would otherwise be read as
  // another hex digit.
  EXPECT_EQ(strip_terminal_escapes("a\x1b]0;title\x07" "b\x1b]8;;https://x.test\x1b\\link\x1b]8;;\x1b\\c"), "ablinkc");
  // Two-character sequences lose the ESC and the character after it.
  EXPECT_EQ(strip_terminal_escapes("x\x1bMy\x1b_z"), "xyz");
}

}  // namespace
}  // namespace ax
