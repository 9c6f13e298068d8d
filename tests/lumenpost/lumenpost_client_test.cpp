// The event service's client against the stand-in service, with tokens from
// the real connectors registry and the stand-in site's token endpoint: the
// addresses, the headers, the one retry after a refused token, and the
// sentences of refusals and failures.
#include <gtest/gtest.h>

#include "lumenpost/lumenpost_client.hpp"
#include "lumenpost_rig.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

TEST(LumenpostAddresses, SpacesAndStreamsHaveTheirPrefixes) {
  struct Case {
    const char* base;
    const char* space;
    const char* prefix;
    const char* stream;
  } cases[] = {
      {"https://events.example", "personal", "https://events.example/v1/personal",
       "wss://events.example/v1/stream/personal"},
      {"https://events.example///", "T 1", "https://events.example/v1/t/T%201", "wss://events.example/v1/stream/t/T%201"},
      {"http://127.0.0.1:9/x?next=http://b", "team-a", "http://127.0.0.1:9/x?next=http://b/v1/t/team-a",
       "ws://127.0.0.1:9/x?next=http://b/v1/stream/t/team-a"},
      {"http://h/", "a/b?c", "http://h/v1/t/a%2Fb%3Fc", "ws://h/v1/stream/t/a%2Fb%3Fc"},
  };
  for (const Case& c : cases) {
    // Set anew for each case, so the address has to be read from the environment at each call and
    // not kept from the first.
    test::ScopedEnv base("PELORCAST_LUMENPOST_URL", std::string(c.base));
    EXPECT_EQ(lumenpost_space_prefix(c.space), c.prefix) << c.base;
    EXPECT_EQ(event_stream_url(c.space), c.stream) << c.base;
  }
}

TEST(LumenpostErrors, RefusalsAreWordedByStatusAndCode) {
  // A 401 and a 404 have fixed sentences. For too_many_subs the service's own message wins over
  // the built-in one. Fields that aren't strings count as absent, so {"error":5,"message":7}
  // leaves an empty code and the text ends in "(400 )".
  struct Case {
    int status;
    const char* answer;
    const char* text;
  } cases[] = {
      {401, "{}", "LumenPost didn't accept this computer's connection: connect it again in Settings → Connectors."},
      {403, R"({"error":"not_member"})", "LumenPost refused it (not_member)."},
      {404, R"({"error":"x"})", "Not found: it's gone, or it isn't this session's."},
      {409, R"({"error":"too_many_subs"})", "Too many waits and subscriptions (20 a session): cancel one first."},
      {409, R"({"error":"too_many_subs","message":"Only 20, sorry."})", "Only 20, sorry."},
      {409, R"({"error":"busy"})", "LumenPost refused it (409 busy)."},
      {500, "{}", "LumenPost refused it (500 )."},
      {400, R"({"error":5,"message":7})", "LumenPost refused it (400 )."},
  };
  for (const Case& c : cases) EXPECT_EQ(lumenpost_error_text(c.status, Json::parse(c.answer)), c.text) << c.answer;
  // The reason goes into parentheses only when it is a string; a null leaves them out altogether.
  EXPECT_EQ(lumenpost_not_connected_text("t-1", Json{{"connected", false}, {"error", "The grant ended."}}),
            "LumenPost isn't connected in this session's team (The grant ended.): the person connects it in Settings → "
            "Connectors.");
  EXPECT_EQ(lumenpost_not_connected_text("personal", Json{{"connected", false}, {"error", nullptr}}),
            "LumenPost isn't connected in Personal: the person connects it in Settings → Connectors.");
}

class LumenpostCalls : public ::testing::Test {
 protected:
  // Runs the coroutine on the rig's threads and waits for its result. Without a body the request
  // has no content type either.
  Result<LumenpostAnswer> call(const std::string& method, const std::string& path, std::optional<Json> body = {},
                               const std::string& space = "personal") {
    return rig.io.run(call_lumenpost(*rig.connectors, space, method, path, std::move(body)));
  }
  // Made anew for each test, so the request counts start at zero and no space is connected until
  // the test connects one.
  test::LumenpostRig rig;
};

TEST_F(LumenpostCalls, ARequestCarriesTheTokenAndItsBody) {
  rig.connect_personal();
  auto got = call("POST", "/subscriptions", Json{{"kind", "wait"}, {"want", {{"in", 30.0}}}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body["subscription"]["id"], "sub-1");
  // The query is already encoded by the caller and must arrive unchanged: a%20b, not a%2520b.
  auto listed = call("GET", "/sources?x=a%20b");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, Json::parse(R"({"sources":[]})"));
  auto requests = rig.events.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/v1/personal/subscriptions");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[0]["body"], Json::parse(R"({"kind":"wait","want":{"in":30.0}})"));
  EXPECT_EQ(requests[1]["query"], "x=a%20b");
  EXPECT_FALSE(requests[1]["headers"].contains("content-type"));
  for (const Json& r : requests) {
    EXPECT_EQ(r["headers"]["accept"], "application/json");
    const std::string bearer = r["headers"]["authorization"];
    // "Bearer " takes 7 characters, so more than 20 means a token of at least 14.
    EXPECT_TRUE(bearer.starts_with("Bearer ") && bearer.size() > 20) << bearer;
  }
}

TEST_F(LumenpostCalls, ARefusedTokenIsFetchedAgainOnce) {
  rig.connect_personal();
  // Only the first request is refused; the retry finds no scripted answer left and gets the
  // ordinary 200.
  rig.events.script("/v1/personal/sources", Json::array({Json{{"status", 401}, {"json", {{"error", "expired"}}}}}));
  auto got = call("GET", "/sources");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  auto first = rig.events.requests("/v1/personal/sources");
  ASSERT_EQ(first.size(), 2u);
  // The retry must carry a new token: sending the refused one again would give two equal headers.
  EXPECT_NE(first[0]["headers"]["authorization"], first[1]["headers"]["authorization"]);

  // A second refusal comes back as the answer.
  rig.events.script("/v1/personal/sources", Json::array({Json{{"status", 401}}, Json{{"status", 401}}}));
  got = call("GET", "/sources");
  ASSERT_TRUE(got);
  // The call itself succeeds: an HTTP refusal is an answer with its status, while an error is kept
  // for having no answer. Two requests from before and two now make the four below, so there is no
  // third try.
  EXPECT_EQ(got->status, 401);
  EXPECT_EQ(rig.events.requests("/v1/personal/sources").size(), 4u);
  EXPECT_EQ(lumenpost_error_text(got->status, got->body),
            "LumenPost didn't accept this computer's connection: connect it again in Settings → Connectors.");
}

TEST_F(LumenpostCalls, FailuresAndBodiesThatAreNotJson) {
  // No connection in the space.
  auto got = call("GET", "/sources");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "LumenPost isn't connected in Personal: the person connects it in Settings → Connectors.");
  // The missing connection is noticed before anything is sent.
  EXPECT_TRUE(rig.events.requests().empty());

  rig.connect_personal();
  rig.events.script("/v1/personal/events", Json::array({Json{{"status", 500}, {"text", "<html>oops</html>"}}}));
  got = call("GET", "/events?limit=5");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 500);
  // A body that isn't JSON becomes an empty object and the status is kept, so the error text can
  // still be built from both.
  EXPECT_EQ(got->body, Json::object());
  EXPECT_EQ(lumenpost_error_text(got->status, got->body), "LumenPost refused it (500 ).");

  // An answer later than the request's limit is no answer.
  rig.events.script("/v1/personal/catalog", Json::array({Json{{"delayMs", 35000}}}));
  const auto started = std::chrono::steady_clock::now();
  got = call("GET", "/catalog");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "LumenPost can't be reached right now.");
  // The lower bound shows that the call really waited and didn't fail early for another reason.
  // The answer is held back for 35 seconds, so the limit has to lie below that, and this test
  // takes about half a minute.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 29s);
}

TEST_F(LumenpostCalls, AServiceThatDoesNotListenCannotBeReached) {
  rig.connect_personal();
  // Set after connecting, so that a token is there and the failure comes from the service's
  // address, not from a missing connection.
  test::ScopedEnv closed("PELORCAST_LUMENPOST_URL", std::string("http://127.0.0.1:9"));
  auto got = call("GET", "/sources");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "LumenPost can't be reached right now.");
}

}  // namespace
}  // namespace ax
