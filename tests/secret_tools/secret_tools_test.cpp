// secret_http and secret_run through the host MCP dispatcher, with a screen
// that plays the person's app (its answers to the secret calls and to the
// approval), loopback servers as the request targets and a real shell.
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/host_name.hpp"
#include "secret_tools/secret_run.hpp"
#include "secret_tools/secret_tool_calls.hpp"
#include "support/tiny_http_server.hpp"
#include "tools/tool_world.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::TinyServer;
using test::ToolWorld;

// The length of 20 matters to the base64 text in RunsWithTheSecretsAndMasksThem: 20 leaves 2 bytes
// over after groups of 3, so a line break added by echo falls into the last group.
const std::string kValue = "sk-live-7Hq2xZ9pL4mW";

// Builds the app's answer to secret_use: a list with one secret, its value and the hosts it may go
// to. The secret_run tests pass an empty host list, which does not stop a command from running.
Json grant(const std::string& name, const std::string& value, Json domains) {
  return Json{{"secrets", Json::array({Json{{"name", name}, {"value", value}, {"domains", std::move(domains)}}})}};
}

struct SecretWorld : ToolWorld {
  explicit SecretWorld(std::map<std::string, std::string> environment = {}) : ToolWorld(std::move(environment)) {
    // Hooks the real handler into the services the dispatcher uses, so the app's side is what the
    // test plays.
    services.secret_tools = call_secret_tool;
  }
  // The background secret_log asks, once `count` have come.
  std::vector<Json> logs(std::size_t count) {
    // Polls because the log ask can arrive after the tool has answered. The wait gives up after 30
    // s and returns what there is, so callers check the size before they index.
    test::poll_until([&] { return asks_of("secret_log").size() >= count; }, 30s);
    return asks_of("secret_log");
  }
};

// Gives the encoded forms the echo server sends back, which the masker has to recognise as well as
// the plain value.
std::string bytes_text(const std::string& text, bool base64) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return base64 ? base64_encode(bytes) : hex_encode(bytes);
}

TEST(SecretHttp, FillsTheValueAndMasksEveryFormOfItInTheAnswer) {
  // The reply holds the whole request and adds the value as a header, as base64 and as hex, so a
  // form left unmasked would show up in the tool's text.
  TinyServer echo(TinyServer::WholeRequest{}, [](const std::string& request) {
    std::string body = request + "\nb64=" + bytes_text(kValue, true) + " hex=" + bytes_text(kValue, false);
    return test::http_reply(200, body, "X-Echo: " + kValue + "\r\nContent-Type: text/plain\r\n");
  });
  SecretWorld w;
  w.answer("secret_use", grant("KEY", kValue, Json::array({"127.0.0.1"})));
  // The placeholder stands in the query, a header and the body, and is filled in at all three. The
  // lower-case method goes out as POST, and a body given as an object is sent as compact JSON.
  Json result = w.call("secret_http", Json{{"method", "post"},
                                           {"url", echo.url("/items?k={{secret:KEY}}")},
                                           {"headers", {{"Authorization", "Bearer {{secret:KEY}}"}}},
                                           {"body", {{"token", "{{secret:KEY}}"}}}});
  const std::string text = ToolWorld::text_of(result);
  EXPECT_FALSE(ToolWorld::failed(result)) << text;
  // The server saw the value in the query, the header and the body.
  const std::string seen = echo.last_request();
  EXPECT_TRUE(seen.starts_with("POST /items?k=" + kValue + " ")) << seen;
  EXPECT_NE(seen.find("authorization: Bearer " + kValue), std::string::npos) << seen;
  EXPECT_NE(seen.find("{\"token\":\"" + kValue + "\"}"), std::string::npos) << seen;
  // The session reads none of it.
  EXPECT_TRUE(text.starts_with("HTTP 200 OK (POST http://127.0.0.1/items)\n")) << text;
  EXPECT_NE(text.find("x-echo: [secret KEY]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("authorization: Bearer [secret KEY]"), std::string::npos) << text;
  EXPECT_NE(text.find("b64=[secret KEY] hex=[secret KEY]"), std::string::npos) << text;
  EXPECT_EQ(text.find(kValue), std::string::npos) << text;
  // The app was asked for the names the call holds, with what it does.
  auto uses = w.asks_of("secret_use");
  ASSERT_EQ(uses.size(), 1u);
  // The names are taken from the placeholders in the call. The detail is method, host and path,
  // without the port or the query.
  EXPECT_EQ(uses[0]["args"], Json::parse(R"({"names":["KEY"],"tool":"secret_http","detail":"POST 127.0.0.1/items","host":"127.0.0.1"})"));
  EXPECT_TRUE(w.asks_of("secret_log").empty());
}

TEST(SecretHttp, RefusesWhatWouldSendAValueAnywhereElse) {
  TinyServer target([](const std::string&) { return test::http_reply(200, "seen"); });
  struct Case {
    Json args;
    Json grant;
    std::string text;
    // True when the refusal is about where the value would go. Those refusals are reported to the
    // app through secret_log; a bad header or a missing value is not.
    bool logged;
  };
  // The header cases allow the target's own host, so their refusal comes from the header check and
  // not from the host list.
  const Json local = Json::array({"127.0.0.1"});
  const std::string url = target.url("/x");
  const std::vector<Case> cases = {
      {Json{{"url", "http://10.0.0.5/x?k={{secret:KEY}}"}}, grant("KEY", kValue, Json::array({"10.0.0.5"})),
       "Secrets go over https only (http://10.0.0.5 is not); http is for this machine only. Nothing was sent.", true},
      {Json{{"url", url + "?k={{secret:KEY}}"}}, grant("KEY", kValue, Json::array({"api.example.com"})),
       "KEY may only be sent to api.example.com, not 127.0.0.1. Nothing was sent.", true},
      {Json{{"url", url}, {"headers", {{"HoSt", "{{secret:KEY}}"}}}}, grant("KEY", kValue, local),
       "The host header can't be set: the request goes to the URL's host.", false},
      {Json{{"url", url}, {"headers", {{" X-Forwarded-FOR ", "{{secret:KEY}}"}}}}, grant("KEY", kValue, local),
       "The x-forwarded-for header can't be set: the request goes to the URL's host.", false},
      {Json{{"url", url}, {"headers", {{"Bad Name", "{{secret:KEY}}"}}}}, grant("KEY", kValue, local),
       "“bad name” is not a header name.", false},
      {Json{{"url", url}, {"headers", {{"X-Key", "{{secret:KEY}}"}}}}, grant("KEY", "two\r\nlines", local),
       "The x-key header can't carry that value (a line break or a character headers don't allow).", false},
      {Json{{"url", url}, {"headers", {{"X-Key", "{{secret:KEY}}"}}}}, Json{{"secrets", Json::array()}},
       "KEY has no value here.", false},
  };
  std::size_t logs = 0;
  for (const Case& c : cases) {
    // A new world for each case keeps the asks of one case out of the checks of the next.
    SecretWorld w;
    w.answer("secret_use", c.grant);
    Json result = w.call("secret_http", c.args);
    EXPECT_TRUE(ToolWorld::failed(result)) << c.args;
    EXPECT_EQ(ToolWorld::text_of(result), c.text) << c.args;
    if (c.logged) {
      auto logged = w.logs(1);
      ASSERT_EQ(logged.size(), 1u) << c.args;
      EXPECT_EQ(logged[0]["args"]["why"], c.text);
      EXPECT_EQ(logged[0]["args"]["tool"], "secret_http");
      ++logs;
    } else {
      // Absence cannot be polled for, so a short wait gives a background log ask time to arrive
      // before the check.
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(w.asks_of("secret_log").empty()) << c.args;
    }
  }
  EXPECT_EQ(logs, 2u);
  // One server is the target throughout, so an empty list here covers all the cases together.
  EXPECT_TRUE(target.requests().empty()) << target.last_request();
}

TEST(SecretHttp, FollowsRedirectsItselfAndChecksEachTarget) {
  TinyServer elsewhere([](const std::string&) { return test::http_reply(200, "got it"); });
  const std::string away = "http://localhost:" + std::to_string(elsewhere.port());
  TinyServer server(TinyServer::WholeRequest{}, [&](const std::string& request) {
    // Routing looks at the request line alone, since headers and body could hold the same text.
    // The space in each pattern pins the match to the start of the path.
    std::string line = request.substr(0, request.find("\r\n"));
    auto to = [](int status, const std::string& where) {
      return "HTTP/1.1 " + std::to_string(status) + " X\r\nLocation: " + where +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    };
    // The value is planted in the redirect address, as it is for /odd, to check that the message
    // about the redirect does not show it.
    if (line.find(" /away") != std::string::npos) return to(302, away + "/in?k=" + kValue);
    if (line.find(" /loop") != std::string::npos) return to(302, "/loop");
    if (line.find(" /see") != std::string::npos) return to(303, "/end");
    if (line.find(" /keep") != std::string::npos) return to(307, "/end");
    if (line.find(" /odd") != std::string::npos) return to(302, "http://[" + kValue);
    // Other paths answer with the request's own body, which shows whether a redirect carried the
    // body along.
    return test::http_reply(200, request.substr(request.find("\r\n\r\n") + 4), "Content-Type: text/plain\r\n");
  });
  SecretWorld w;
  w.answer("secret_use", grant("KEY", kValue, Json::array({"127.0.0.1"})));
  // The body and its placeholder go with each call, GET included.
  auto call = [&](const std::string& method, const std::string& path) {
    return w.call("secret_http", Json{{"method", method}, {"url", server.url(path)}, {"body", "v={{secret:KEY}}"},
                                      {"headers", {{"Content-Type", "text/plain"}}}});
  };
  Json stopped = call("GET", "/away");
  EXPECT_EQ(ToolWorld::text_of(stopped),
            "Stopped at a redirect (302 from 127.0.0.1) to http://localhost/in: KEY may only be sent to 127.0.0.1, not "
            "localhost. Nothing was sent there.");
  EXPECT_TRUE(ToolWorld::failed(stopped));
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(w.logs(1).size(), 1u);

  // The relative Location is resolved against the current address, so /loop leads back to itself
  // and ends at the limit of 5.
  Json loop = call("GET", "/loop");
  EXPECT_EQ(ToolWorld::text_of(loop), "Too many redirects (more than 5).");
  // The address a bad redirect gives is shown masked.
  Json odd = call("GET", "/odd");
  // The first bracket belongs to the address itself; the second opens the mask.
  EXPECT_EQ(ToolWorld::text_of(odd), "127.0.0.1 redirected to an address that isn't one (http://[[secret KEY]).");

  // 303 goes on as GET without the body, 307 as it was.
  Json see = call("POST", "/see");
  EXPECT_TRUE(ToolWorld::text_of(see).starts_with("HTTP 200 OK (GET http://127.0.0.1/end)\n")) << see;
  EXPECT_EQ(ToolWorld::text_of(see).find("v=[secret KEY]"), std::string::npos) << see;
  Json keep = call("POST", "/keep");
  EXPECT_TRUE(ToolWorld::text_of(keep).starts_with("HTTP 200 OK (POST http://127.0.0.1/end)\n")) << keep;
  EXPECT_TRUE(ToolWorld::text_of(keep).ends_with("\n\nv=[secret KEY]")) << keep;
  // The one log is the stop at /away. Neither the redirect limit nor the unusable address is
  // reported to the app.
  EXPECT_EQ(w.asks_of("secret_log").size(), 1u);
}

TEST(SecretHttp, BoundsWhatItReadsAndShows) {
  // 3 MiB passes both bounds, so two notes appear: one for text that was read but lies beyond the
  // 102400 characters shown, and one for the part past 2 MB that was not read.
  const std::string big(3 * 1024 * 1024, 'a');
  TinyServer server([&](const std::string& line) {
    if (line.find(" /big") != std::string::npos) return test::http_reply(200, big, "Content-Type: text/plain\r\n");
    if (line.find(" /pdf") != std::string::npos)
      return test::http_reply(200, "%PDF-1.7 " + kValue, "Content-Type: application/pdf\r\n");
    // The byte 0xFF does not occur in UTF-8, so this body cannot be shown as text. The PDF body
    // above is plain printable text and is held back by its declared type.
    if (line.find(" /bin") != std::string::npos) return test::http_reply(200, std::string(400, '\xFF'));
    return std::string();  // never answers
  });
  SecretWorld w;
  w.answer("secret_use", grant("KEY", kValue, Json::array({"127.0.0.1"})));
  auto call = [&](const std::string& path, Json timeout = Json()) {
    Json args{{"url", server.url(path)}, {"headers", {{"X-Key", "{{secret:KEY}}"}}}};
    if (!timeout.is_null()) args["timeout"] = timeout;
    return ToolWorld::text_of(w.call("secret_http", args));
  };
  std::string shown = call("/big");
  EXPECT_NE(shown.find("\n\n" + std::string(102400, 'a') +
                       "\n\n(… the rest of the answer is not shown)\n\n(the answer was longer than 2 MB: the rest was "
                       "not read)"),
            std::string::npos)
      << shown.substr(0, 300);
  // "%PDF-1.7 " is 9 bytes and the value 20, so the note says 29.
  EXPECT_TRUE(call("/pdf").ends_with("\n\n(" + std::to_string(9 + kValue.size()) + " bytes of application/pdf, not shown)"));
  EXPECT_TRUE(call("/bin").ends_with("\n\n(400 bytes of binary data, not shown)"));
  // The server never answers /slow: an answer at all came at the limit.
  EXPECT_EQ(call("/slow", 0), "127.0.0.1 did not answer within 1 s.");
}

// The person's app closed: the secret_use ask runs to its limit.
TEST(SecretTools, ASilentAppGivesTheNoAnswerText) {
  // No answers are set up, so the asks go unanswered. The tools must report that and fail rather
  // than go on without a value.
  SecretWorld w;
  const std::string silent = "The person's Pelorcast did not answer: it may be closed, or not following this session right now.";
  Json http = w.call("secret_http", Json{{"url", "https://api.example.com/?k={{secret:KEY}}"}});
  EXPECT_EQ(ToolWorld::text_of(http), silent);
  EXPECT_TRUE(ToolWorld::failed(http));
  Json run = w.call("secret_run", Json{{"command", "true"}, {"secrets", {"KEY"}}});
  EXPECT_EQ(ToolWorld::text_of(run), silent);
  // Without the tests' cap: secret_list waits its 15 s (the app never
  // answers, so an answer at all is its limit's).
  w.services.ask_limit_cap_ms.reset();
  auto start = std::chrono::steady_clock::now();
  // With the cap lifted this call takes about 15 s of real time. The check for 14 s leaves a
  // margin and still tells the real limit from an early return.
  Json list = w.call("secret_list");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ToolWorld::text_of(list), silent);
  EXPECT_TRUE(ToolWorld::failed(list));
  EXPECT_GE(took, 14s);
}

TEST(SecretRun, ChecksItsArgumentsBeforeAskingAnyone) {
  SecretWorld w;
  std::filesystem::create_directories(w.work / "sub");
  test::write_text(w.work / "file.txt", "x");
  struct Case {
    Json args;
    std::string text;  // "" : it runs
  };
  const std::string name_them = "Name the secrets the command needs (secrets: [\"NAME\"]).";
  std::string three_byte;
  // 3000 characters of 3 bytes each make 9000 bytes. Their refusal below shows that the limit of
  // 8000 counts bytes.
  for (int i = 0; i < 3000; ++i) three_byte += "\xE2\x82\xAC";
  // "true #" is 6 characters, so 7994 more make exactly 8000 and pass, while 7995 make 8001. The
  // padding is a shell comment, so the accepted command still exits with 0. In the secrets list,
  // strings are kept and other items dropped: [1, "KEY"] runs, while [1, 2] leaves no name. A
  // relative cwd is resolved against the work folder and must be a directory.
  const std::vector<Case> cases = {
      {Json{{"command", "   "}, {"secrets", {"KEY"}}}, "Give the command."},
      {Json{{"command", "true #" + std::string(7994, 'x')}, {"secrets", {"KEY"}}}, ""},
      {Json{{"command", "true #" + std::string(7995, 'x')}, {"secrets", {"KEY"}}}, "The command is at most 8000 characters."},
      {Json{{"command", three_byte}, {"secrets", {"KEY"}}}, "The command is at most 8000 characters."},
      {Json{{"command", "true"}, {"secrets", "KEY"}}, name_them},
      {Json{{"command", "true"}, {"secrets", {1, 2}}}, name_them},
      {Json{{"command", "true"}, {"secrets", Json::array({1, "KEY"})}}, ""},
      {Json{{"command", "true"}, {"secrets", {"1ABC"}}}, "“1ABC” is not a secret name."},
      {Json{{"command", "true"}, {"secrets", {"KEY"}}, {"cwd", "sub"}}, ""},
      {Json{{"command", "true"}, {"secrets", {"KEY"}}, {"cwd", "file.txt"}},
       "There is no folder at " + (w.work / "file.txt").string() + "."},
      {Json{{"command", "true"}, {"secrets", {"KEY"}}, {"cwd", "gone"}},
       "There is no folder at " + (w.work / "gone").string() + "."},
  };
  w.answer("secret_check", Json{{"ask", false}});
  w.answer("secret_use", grant("KEY", kValue, Json::array()));
  for (const Case& c : cases) {
    const std::size_t asked = w.ask_count();
    std::string text = ToolWorld::text_of(w.call("secret_run", c.args));
    if (c.text.empty()) {
      EXPECT_TRUE(text.starts_with("exit code 0\n")) << text;
      // An accepted call asks twice, once for secret_check and once for secret_use. A refused one
      // leaves the count unchanged, because the arguments are checked first.
      EXPECT_EQ(w.ask_count(), asked + 2);
    } else {
      EXPECT_EQ(text, c.text);
      EXPECT_EQ(w.ask_count(), asked) << c.args;
    }
  }
  EXPECT_EQ(w.asks_of("secret_use").back()["args"]["names"], Json::array({"KEY"}));
}

TEST(SecretRun, RunsWithTheSecretsAndMasksThem) {
  // ANTHROPIC_API_KEY, CLAUDE_CODE_ENTRYPOINT and MCP_CLIENT_SECRET do not reach the command,
  // while the shorter names ANTHROPIC and CLAUDE_CODE do. A filter that matched those beginnings
  // without the underscore would drop too much. KEY already exists as "old", and the granted value
  // replaces it.
  SecretWorld w({{"ANTHROPIC_API_KEY", "a"}, {"ANTHROPIC", "kept1"}, {"CLAUDE_CODE_ENTRYPOINT", "b"},
                 {"CLAUDE_CODE", "kept2"}, {"MCP_CLIENT_SECRET", "c"}, {"OTHER", "kept3"}, {"KEY", "old"}});
  w.answer("secret_check", Json{{"ask", false}, {"always", false}});
  w.answer("secret_use", grant("KEY", kValue, Json::array()));
  // With echo's line break base64 sees 21 bytes and writes 28 characters. The first 27 depend on
  // the value alone and are masked; the last holds the low bits of the line break and stays. PWD
  // is filtered out because it varies with the folder, and sort gives the variables a fixed order.
  Json result = w.call("secret_run", Json{{"command", "echo $KEY | base64; env | grep -v '^PWD=' | sort"},
                                          {"secrets", {"KEY"}}, {"timeout", 0}});
  EXPECT_FALSE(ToolWorld::failed(result));
  EXPECT_EQ(ToolWorld::text_of(result),
            // "K" is the base64 of echo's line break alone.
            "exit code 0\n--- stdout\n[secret KEY]K\nANTHROPIC=kept1\nCLAUDE_CODE=kept2\nKEY=[secret KEY]\nOTHER=kept3\n"
            "\n--- stderr\n\n\nThis keeps values out of what you read by accident; it is not a wall against a command "
            "that sends a value somewhere on purpose.");
  EXPECT_TRUE(w.approvals().empty());
  auto uses = w.asks_of("secret_use");
  ASSERT_EQ(uses.size(), 1u);
  // The app receives the exact command as well as the detail. approved is null because no person
  // was asked.
  EXPECT_EQ(uses[0]["args"],
            Json::parse(R"({"names":["KEY"],"tool":"secret_run","detail":"echo $KEY | base64; env | grep -v '^PWD=' | sort","command":"echo $KEY | base64; env | grep -v '^PWD=' | sort","approved":null})"));
}

TEST(SecretRun, AsksThePersonWhenTheAppSaysSo) {
  SecretWorld w;
  std::filesystem::create_directories(w.work / "app");
  // This answer puts the command to the person before a value is requested, so a refusal leaves
  // secret_use unasked and is reported through secret_log instead.
  w.answer("secret_check", Json{{"ask", true}});
  w.answer("secret_use", grant("KEY", kValue, Json::array()));
  // Two secrets are named and the grant holds KEY alone. The allowed runs below go ahead all the
  // same, and the approval lists both names.
  const Json args{{"command", "echo ran"}, {"secrets", {"KEY", "OTHER"}}, {"cwd", "app"}};

  w.decide("deny");
  Json declined = w.call("secret_run", args);
  EXPECT_EQ(ToolWorld::text_of(declined), "The person declined this command: it did not run, and no secret was used.");
  EXPECT_TRUE(ToolWorld::failed(declined));
  EXPECT_TRUE(w.asks_of("secret_use").empty());
  auto logged = w.logs(1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["args"], Json::parse(R"({"names":["KEY","OTHER"],"tool":"secret_run","detail":"echo ran","why":"The person declined the command."})"));
  ASSERT_EQ(w.approvals().size(), 1u);
  Json request = w.approvals()[0];
  // These members are taken out so that the rest of the request can be compared as a whole;
  // another added or missing member would fail the test.
  for (const char* member : {"id", "at", "own"}) request.erase(member);
  EXPECT_EQ(request, Json::parse(R"({"tool":"A command with KEY, OTHER","toolName":"mcp__pcst__secret_run",
    "input":{"command":"echo ran","cwd":"app"},"secrets":["KEY","OTHER"],
    "description":"Runs on )" + computer_name() + R"( with KEY, OTHER in its environment. The output comes back redacted, but a command can still send a value anywhere: allow only a command you trust.",
    "suggestions":[{"type":"pelorcast","always":"command"}],"alwaysLabel":"Always allow this exact command"})"));

  // The person's "allow" reaches the app as "once" and "always" as "always", in the secret_use ask
  // that follows the approval.
  for (const auto& [decision, approved] : {std::pair{"allow", "once"}, std::pair{"always", "always"}}) {
    w.decide(decision);
    Json ran = w.call("secret_run", args);
    EXPECT_TRUE(ToolWorld::text_of(ran).starts_with("exit code 0\n--- stdout\nran\n")) << ran;
    EXPECT_EQ(w.asks_of("secret_use").back()["args"]["approved"], approved);
  }
  // An answer that is not an object asks too.
  w.answer("secret_check", Json::array());
  // The person has just chosen "always" for this same command and is asked again: whether to ask
  // depends on the app's answer to secret_check, not on a choice remembered here.
  w.decide("deny");
  EXPECT_TRUE(ToolWorld::failed(w.call("secret_run", args)));
  // Four calls gave four approvals: deny, allow, always and deny.
  EXPECT_EQ(w.approvals().size(), 4u);
}

}  // namespace
}  // namespace ax
