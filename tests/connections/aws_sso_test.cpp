/*
 * Signs in to IAM Identity Center against a fake AWS and checks what the vault, the flow views and
 * the recorded requests show afterwards. A test starts a flow, which polls for its token on the
 * rig's threads, then sets the device state and waits for the flow's view to settle. Approval
 * leaves a stored session, which the access token getter hands out or refreshes and the role
 * credential calls build on. Owner, space and start URL pick that session, so the helpers default
 * to one set of them. Scripted answers replace the fake's own where a test needs an exact reply.
 */
#include "connections/aws_sso.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "connections/aws_vault_rig.hpp"
#include "connections/connection_view.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

constexpr const char* kStart = "https://d-123.awsapps.com/start";

class AwsSso : public test::AwsVaultTest {
 protected:
  // Blocks until the start call has answered, not until the person has approved: a flow it opened
  // goes on polling on the rig's threads after this returns.
  Result<Json> start(Json body, std::string owner = "u1", std::string space = "personal") {
    return io.run(sign_in_aws_identity_center(vault, std::move(space), std::move(owner), std::move(body)));
  }
  // The start URL carries a leading space and a trailing "/#", while the tests expect kStart back,
  // so each successful start also covers the clean-up of a pasted URL. Without `fresh`, a live
  // stored sign-in is answered instead of opening a flow.
  static Json start_body(std::string_view fresh = {}) {
    Json body = Json::object();
    body["startUrl"] = std::string(" ") + kStart + "/#";
    body["ssoRegion"] = "eu-west-1";
    if (!fresh.empty()) body["fresh"] = std::string(fresh);
    return body;
  }
  // Waits until the flow leaves "waiting"; gives its view.
  Json settled(const std::string& flow, std::string owner = "u1") {
    std::optional<Json> view;
    // EXPECT rather than ASSERT, since gtest's fatal checks only work in functions that return
    // void. A flow that is gone has no view, so the wait runs to its limit, records a failure and
    // a null Json is returned.
    EXPECT_TRUE(test::poll_until([&] {
      view = sso_flow_status(*vault, "personal", owner, flow);
      return view && (*view)["state"] != "waiting";
    })) << (view ? view->dump() : "gone");
    return view.value_or(Json());
  }
  Result<std::string> token(std::string owner = "u1") {
    return io.run(get_sso_access_token(vault, std::move(owner), "personal", kStart));
  }
  // Asks for a fresh sign-in because the answer for a live one has no "flow" key to wait on. Gives
  // the final state, so callers can assert "signed-in" before they rely on the stored session.
  std::string signed_in() {
    auto view = start(start_body("1"));
    EXPECT_TRUE(view) << view.error().message;
    aws.device("approved");
    return settled((*view)["flow"].get<std::string>())["state"].get<std::string>();
  }
  std::vector<Json> refreshes() {
    std::vector<Json> out;
    // Device-code polls and refreshes both go to /token, so the grant type has to tell them apart
    // before they can be counted.
    for (Json& r : aws.requests("/token"))
      if (r["body"]["grantType"] == "refresh_token") out.push_back(std::move(r));
    return out;
  }
};

TEST_F(AwsSso, ApprovedSignInIsStoredAndTheFlowShowsNoSecret) {
  auto view = start(start_body());
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ((*view)["state"], "waiting");
  EXPECT_EQ((*view)["error"], nullptr);
  EXPECT_EQ((*view)["startUrl"], kStart);
  // The whole dump is searched, so a device code or client secret would be found under whatever
  // key it had been put.
  const std::string text = view->dump();
  EXPECT_EQ(text.find("device-code"), std::string::npos) << text;
  EXPECT_EQ(text.find("client-secret"), std::string::npos) << text;

  auto registered = aws.requests("/client/register");
  ASSERT_EQ(registered.size(), 1u);
  // Compared as a whole, so an added or missing key fails too. The issuerUrl is the cleaned start
  // URL, without the space and "/#" that were sent in.
  EXPECT_EQ(registered[0]["body"], Json::parse(R"({"clientName":"Pelorcast","clientType":"public",
    "scopes":["sso:account:access"],"grantTypes":["urn:ietf:params:oauth:grant-type:device_code","refresh_token"],
    "issuerUrl":"https://d-123.awsapps.com/start"})"));

  aws.device("approved");
  Json done = settled((*view)["flow"].get<std::string>());
  EXPECT_EQ(done["state"], "signed-in");
  EXPECT_EQ(done["error"], nullptr);

  auto stored = find_sso_session(*vault, "u1", "personal", kStart);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ssoRegion, "eu-west-1");
  EXPECT_TRUE(stored->token.refreshToken);
  EXPECT_GT(stored->client.expiresAt, now_ms());
  // The stored client must be the one that polled: refreshes later depend on the client and the
  // refresh token belonging together.
  auto polls = aws.requests("/token");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0]["body"]["grantType"], "urn:ietf:params:oauth:grant-type:device_code");
  EXPECT_EQ(polls[0]["body"]["clientId"], stored->client.clientId);

  // The finished flow stays listed beside the sign-in it produced, so both lists have one entry
  // here.
  Json list = connection_list_answer(*vault, "personal", "u1");
  ASSERT_EQ(list["awsSignIns"].size(), 1u);
  EXPECT_EQ(list["awsSignIns"][0]["startUrl"], kStart);
  EXPECT_EQ(list["awsSignIns"][0]["error"], nullptr);
  EXPECT_EQ(list["awsFlows"].size(), 1u);

  // A live sign-in is reused: nothing is registered again.
  auto again = start(start_body());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Json::parse(R"({"signedIn":true,"startUrl":"https://d-123.awsapps.com/start",
    "ssoRegion":"eu-west-1"})"));
  EXPECT_EQ(aws.requests("/client/register").size(), 1u);
}

// Runs each way a flow can end without a token, with refusals in the OAuth error form and in the
// AWS exception form. Both forms of "denied" must give the same sentence.
TEST_F(AwsSso, FlowsEndWithTheirSentences) {
  struct Case {
    const char* style;
    const char* state;
    Json device;
    const char* error;
  } cases[] = {
      {"oauth", "denied", Json::object(), "Not signed in: the sign-in was declined."},
      {"aws", "denied", Json::object(), "Not signed in: the sign-in was declined."},
      {"aws", "expired", Json::object(), "Not signed in: the sign-in code ran out."},
      {"oauth", "pending", Json{{"expiresIn", 0}}, "The sign-in code ran out: start again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.style) + " " + c.state);
    aws.mode(Json{{"errorStyle", c.style}, {"device", c.device}});
    // Counted before the start, so a poll sent straight after the flow opens would still show up
    // in the comparison below.
    const std::size_t polls_before = aws.requests("/token").size();
    auto view = start(start_body("1"));
    ASSERT_TRUE(view) << view.error().message;
    aws.device(c.state);
    Json done = settled((*view)["flow"].get<std::string>());
    EXPECT_EQ(done["state"], "ended");
    EXPECT_EQ(done["error"], c.error);
    // A code with a lifetime of 0 s has run out before the first poll is due, so the flow ends by
    // its own clock and /token gets no request at all.
    if (c.device.contains("expiresIn")) {
      EXPECT_EQ(aws.requests("/token").size(), polls_before);
    }
  }
  // None of the four endings may leave a session behind; one check after the loop covers them all,
  // as they share owner, space and start URL.
  EXPECT_FALSE(find_sso_session(*vault, "u1", "personal", kStart));
}

TEST_F(AwsSso, PendingInBothFormsThenSlowDownAddsFiveSeconds) {
  aws.mode(Json{{"errorStyle", "aws"}});
  auto view = start(start_body());
  ASSERT_TRUE(view);
  // Three requests mean that at least two pending answers were taken without ending the flow,
  // which the next check confirms.
  ASSERT_TRUE(test::poll_until([&] { return aws.requests("/token").size() >= 3; }));
  EXPECT_EQ((*sso_flow_status(*vault, "personal", "u1", (*view)["flow"].get<std::string>()))["state"], "waiting");
  aws.device("slow_down");
  // Read after the state is set, so the request at index `before` is sure to get the slow-down
  // answer. Counting first could let a poll answered as pending slip in at that index and spoil
  // the gap measured below.
  const std::size_t before = aws.requests("/token").size();
  ASSERT_TRUE(test::poll_until([&] { return aws.requests("/token").size() > before; }));
  aws.device("approved");
  Json done = settled((*view)["flow"].get<std::string>());
  EXPECT_EQ(done["state"], "signed-in");
  auto polls = aws.requests("/token");
  // Index before + 1 is read below, so there must be at least before + 2 polls. Polls normally
  // come every 50 ms; a gap of 4900 ms or more can only come from the added 5 s, with 100 ms left
  // for timer slack.
  ASSERT_GT(polls.size(), before + 1);
  // The poll after the slow-down answer waits 5 s.
  EXPECT_GE(polls[before + 1]["at"].get<std::int64_t>() - polls[before]["at"].get<std::int64_t>(), 4900);
}

TEST_F(AwsSso, FlowsBelongToTheirSpaceAndOwner) {
  auto first = start(start_body());
  ASSERT_TRUE(first);
  const std::string id = (*first)["flow"].get<std::string>();
  EXPECT_FALSE(sso_flow_status(*vault, "personal", "u2", id));
  EXPECT_FALSE(sso_flow_status(*vault, "team1", "u1", id));
  // A cancel by another owner must change nothing, and it gives no result to check, so the next
  // line looks the flow up again as its real owner.
  cancel_sso_flow(*vault, "personal", "u2", id);
  EXPECT_TRUE(sso_flow_status(*vault, "personal", "u1", id));
  EXPECT_EQ(sso_flows_json(*vault, "personal", "u2"), Json::array());

  // A second start of the same space and owner drops the first flow.
  auto second = start(start_body());
  ASSERT_TRUE(second);
  EXPECT_FALSE(sso_flow_status(*vault, "personal", "u1", id));
  const std::string id2 = (*second)["flow"].get<std::string>();
  cancel_sso_flow(*vault, "personal", "u1", id2);
  EXPECT_FALSE(sso_flow_status(*vault, "personal", "u1", id2));
  // Neither flow's task polls any more.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const std::size_t polls = aws.requests("/token").size();
  // Approving now turns a leftover poll into a visible failure: it would raise the request count
  // and could store a session.
  aws.device("approved");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(aws.requests("/token").size(), polls);
  EXPECT_FALSE(find_sso_session(*vault, "u1", "personal", kStart));
}

// Covers the race between a cancel and a token answer: the cancel comes after the request was
// sent, so the flow must be checked again before the answer is stored.
TEST_F(AwsSso, AFlowCancelledWhileItsTokenIsUnderWayKeepsNothing) {
  auto view = start(start_body());
  ASSERT_TRUE(view);
  const std::string id = (*view)["flow"].get<std::string>();
  ASSERT_TRUE(test::poll_until([&] { return !aws.requests("/token").empty(); }));
  // The next token request is held; the person approves meanwhile, and
  // the flow is cancelled before the answer comes.
  aws.script("/token", Json::parse(R"([{"hold":true}])"));
  // Waits until the held request shows in the log. Cancelling earlier could stop the flow before
  // it sent that request, and the race would not take place.
  ASSERT_TRUE(test::poll_until([&] {
    for (const Json& r : aws.requests("/token"))
      if (r.value("scripted", false)) return true;
    return false;
  }));
  aws.device("approved");
  cancel_sso_flow(*vault, "personal", "u1", id);
  aws.release();
  // The issued token proves that the fake did approve the held request, so the missing session
  // below comes from the cancel and not from a refused poll. The sleep then gives a late save time
  // to appear.
  ASSERT_TRUE(test::poll_until([&] { return aws.issued()["accessTokens"].size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(find_sso_session(*vault, "u1", "personal", kStart));
  EXPECT_FALSE(sso_flow_status(*vault, "personal", "u1", id));
}

// The second case has both an overlong URL (22 + 280 = 302 characters) and an unknown region, and
// expects the URL sentence: the URL is checked first. The third shows that region names in
// capitals are refused, not lowered.
TEST_F(AwsSso, StartRefusesBadInputBeforeSendingAnything) {
  struct Case {
    Json body;
    const char* message;
  } cases[] = {
      {Json{{"startUrl", "http://10.1.1.1/start"}, {"ssoRegion", "us-east-1"}},
       "Your AWS access portal's URL (https://….awsapps.com/start): IAM Identity Center → Settings shows it."},
      {Json{{"startUrl", "https://x.awsapps.com/" + std::string(280, 's')}, {"ssoRegion", "nowhere"}},
       "Your AWS access portal's URL (https://….awsapps.com/start): IAM Identity Center → Settings shows it."},
      {Json{{"startUrl", kStart}, {"ssoRegion", "US-EAST-1"}},
       "The region your IAM Identity Center is in (us-east-1, eu-west-1, …)."},
  };
  for (const Case& c : cases) {
    auto out = start(c.body);
    ASSERT_FALSE(out) << c.body.dump();
    EXPECT_EQ(out.error().message, c.message);
  }
  aws.script("/client/register", Json::parse(R"([{"status":400,"json":{"error":"invalid_request","error_description":"no"}}])"));
  auto refused = start(start_body());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "IAM Identity Center didn't register Pelorcast (invalid_request: no).");
  aws.script("/device_authorization", Json::parse(R"([{"status":200,"json":{"deviceCode":"","userCode":"X"}}])"));
  auto no_code = start(start_body());
  ASSERT_FALSE(no_code);
  EXPECT_EQ(no_code.error().message, "IAM Identity Center's answer had no code.");
  // A start that fails at the service leaves no flow behind. The two registrations counted next
  // are those of the two scripted failures, so the three bad inputs sent none.
  EXPECT_EQ(sso_flows_json(*vault, "personal", "u1"), Json::array());
  EXPECT_EQ(aws.requests("/client/register").size(), 2u);
}

// A token with 240 s left is close enough to its end to be refreshed, and one with 3600 s is not.
// The refresh token rotates, so a second refresh with the old one could be refused; callers have
// to wait for the one under way.
TEST_F(AwsSso, TwoCallersNearExpiryShareOneRefresh) {
  aws.mode(Json{{"expiresIn", 240}});
  ASSERT_EQ(signed_in(), "signed-in");
  const std::string old_refresh = *find_sso_session(*vault, "u1", "personal", kStart)->token.refreshToken;
  // Changed only after the sign-in, so the refreshed token is long-lived. With 240 s still set,
  // the last token() call would refresh again and the count would be 2.
  aws.mode(Json{{"expiresIn", 3600}});
  auto a = io.start(get_sso_access_token(vault, "u1", "personal", kStart));
  auto b = io.start(get_sso_access_token(vault, "u1", "personal", kStart));
  auto ta = a.get();
  auto tb = b.get();
  ASSERT_TRUE(ta) << ta.error().message;
  ASSERT_TRUE(tb) << tb.error().message;
  EXPECT_EQ(*ta, *tb);
  EXPECT_EQ(refreshes().size(), 1u);
  auto stored = find_sso_session(*vault, "u1", "personal", kStart);
  EXPECT_EQ(stored->token.accessToken, *ta);
  EXPECT_NE(*stored->token.refreshToken, old_refresh);
  // Fresh now: no further request.
  ASSERT_TRUE(token());
  EXPECT_EQ(refreshes().size(), 1u);
}

TEST_F(AwsSso, RefreshWithoutANewRefreshTokenKeepsTheOld) {
  aws.mode(Json{{"expiresIn", 200}, {"rotateRefresh", false}});
  ASSERT_EQ(signed_in(), "signed-in");
  // Copied before the call, because token() rewrites the stored session and the old values are
  // needed for the comparison.
  const auto before = *find_sso_session(*vault, "u1", "personal", kStart);
  auto fresh = token();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, before.token.accessToken);
  EXPECT_EQ(find_sso_session(*vault, "u1", "personal", kStart)->token.refreshToken, before.token.refreshToken);
}

// Without a refresh token, 20 s left is too little and ends the sign-in, while 60 s is still
// handed out. With a refresh token, 60 s leads to a refresh, and its refusal ends the sign-in
// although the old token has time left.
TEST_F(AwsSso, SignInsThatCannotGoOnEnd) {
  const std::string ended_last =
      "IAM Identity Center ended the sign-in (it lasts as long as your Identity Center session): sign in again in "
      "Settings → Connections.";
  const std::string ended_grant =
      "IAM Identity Center ended the sign-in (IAM Identity Center ended the sign-in): sign in again in Settings → "
      "Connections.";
  struct Case {
    std::optional<std::string> refresh;
    std::int64_t left_ms;
    std::optional<std::string> error;
  } cases[] = {
      {std::nullopt, 20'000, ended_last},
      {std::nullopt, 60'000, std::nullopt},  // still usable for a while
      {"not-a-known-refresh-token", 60'000, ended_grant},
      {std::nullopt, 6 * 60'000, std::nullopt},
  };
  for (const Case& c : cases) {
    SsoSession s;
    s.owner = "u1";
    s.space = "personal";
    s.startUrl = kStart;
    s.ssoRegion = "us-east-1";
    s.client = OidcClient{"client-x", "client-secret-x", now_ms() + 86'400'000};
    s.token = SsoToken{"access-old", now_ms() + c.left_ms, c.refresh};
    // Captures by reference, so the second call stores the changed client. `s` has no error set,
    // so each case also clears the one that the case before stored for the same sign-in.
    auto save = [&] { save_sso_session(*vault, s); };
    save();
    if (c.refresh) {
      // A client the stand-in knows, so the refusal is the refresh token's.
      auto reg = test::http_request(aws.port(), "POST", "/client/register", "{}", "Content-Type: application/json\r\n");
      Json client = Json::parse(reg->body);
      s.client.clientId = client["clientId"];
      s.client.clientSecret = client["clientSecret"];
      save();
    }
    auto got = token();
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, "access-old");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, *c.error);
    EXPECT_EQ(find_sso_session(*vault, "u1", "personal", kStart)->error, *c.error);
    // The ended sign-in stays listed with its sentence, and answers it.
    Json list = connection_list_answer(*vault, "personal", "u1");
    ASSERT_EQ(list["awsSignIns"].size(), 1u);
    EXPECT_EQ(list["awsSignIns"][0]["error"], *c.error);
    // The error is stored with the session, so a later caller gets the same sentence instead of a
    // generic one.
    auto again = token();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, *c.error);
  }
  auto nobody = token("u2");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message, "Not signed in to IAM Identity Center on this computer for this space.");
}

// Shows how a reply becomes an outcome: the error name comes from "error" or from "__type" after
// its "#", and either spelling is known. A body that isn't JSON is reported as "an error".
TEST_F(AwsSso, TokenAnswersAreRead) {
  struct Case {
    const char* answer;
    TokenOutcome::Kind kind;
    const char* text;
  } cases[] = {
      {R"({"status":400,"json":{"error":"authorization_pending"}})", TokenOutcome::Kind::pending, ""},
      {R"({"status":400,"json":{"__type":"com.amazonaws.ssooidc#AuthorizationPendingException"}})",
       TokenOutcome::Kind::pending, ""},
      {R"({"status":400,"json":{"__type":"ns#SlowDownException"}})", TokenOutcome::Kind::slow_down, ""},
      {R"({"status":400,"json":{"error":"unauthorized_client"}})", TokenOutcome::Kind::ended,
       "Pelorcast's registration ran out"},
      {R"({"status":400,"json":{"error":"InvalidClientException"}})", TokenOutcome::Kind::ended,
       "Pelorcast's registration ran out"},
      {R"({"status":500,"json":{"message":"Internal"}})", TokenOutcome::Kind::failed,
       "IAM Identity Center refused the token (Internal)."},
      {R"({"status":500,"text":"<html>"})", TokenOutcome::Kind::failed,
       "IAM Identity Center refused the token (an error)."},
      {R"({"status":200,"json":{"accessToken":""}})", TokenOutcome::Kind::failed,
       "IAM Identity Center's answer had no token."},
      {R"({"status":200,"json":{"accessToken":"at","expiresIn":"  90.9 "}})", TokenOutcome::Kind::token, ""},
  };
  for (const Case& c : cases) {
    aws.script("/token", Json::array({Json::parse(c.answer)}));
    const std::int64_t before = now_ms();
    TokenOutcome out = io.run(request_sso_token(aws_endpoints("us-east-1"), Json::object()));
    EXPECT_EQ(out.kind, c.kind) << c.answer;
    EXPECT_EQ(out.text, c.text) << c.answer;
    if (c.kind == TokenOutcome::Kind::token) {
      EXPECT_EQ(out.access_token, "at");
      EXPECT_FALSE(out.refresh_token);
      // The lifetime arrives as the text "  90.9 " and is cut to whole seconds, so the token ends
      // 90'000 ms after the answer. Times taken before and after the call bracket the moment used
      // inside it; keeping the fraction would give 90'900 and break the upper bound.
      EXPECT_GE(out.expires_at, before + 90'000);
      EXPECT_LE(out.expires_at, now_ms() + 90'000);
    }
  }
  // Overrides the fixture's endpoint until the test ends. It must stand before aws_endpoints() is
  // called, since that picks up the variable. Plain http to this host is refused with the full
  // address in the sentence.
  test::ScopedEnv far("AWS_ENDPOINT_URL", "http://10.0.0.1:9");
  TokenOutcome refused = io.run(request_sso_token(aws_endpoints("us-east-1"), Json::object()));
  EXPECT_EQ(refused.kind, TokenOutcome::Kind::failed);
  EXPECT_EQ(refused.text, "http://10.0.0.1:9/token isn't an address Pelorcast sends AWS credentials to (https only).");
}

TEST_F(AwsSso, PortalAnswersAndRoleCredentials) {
  aws.mode(Json{{"expiresIn", 3600}});
  ASSERT_EQ(signed_in(), "signed-in");
  const std::string access = *token();
  aws.seed(Json::parse(R"({"roles":{"123456789012":["Read+Only@x","Admin"]}})"));
  const AwsEndpoints ends = aws_endpoints("us-east-1");

  auto creds = io.run(get_sso_role_credentials(ends, access, "123456789012", "Read+Only@x"));
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_TRUE(creds->access_key_id.starts_with("ASIA"));
  EXPECT_TRUE(creds->session_token);
  ASSERT_TRUE(creds->expires_at_ms);
  EXPECT_GT(*creds->expires_at_ms, now_ms() + 3'000'000);
  auto sent = aws.requests("/federation/credentials");
  ASSERT_EQ(sent.size(), 1u);
  // "+" and "@" must be sent as %2B and %40: a bare "+" in a query is commonly read as a space and
  // would name another role.
  EXPECT_EQ(sent[0]["query"], "account_id=123456789012&role_name=Read%2BOnly%40x");
  EXPECT_EQ(sent[0]["headers"]["x-amz-sso_bearer_token"], access);

  // Eleven digits, eleven digits and a letter, and a role name with a space. The request count
  // after the loop stays at 1, so they are refused before anything is sent.
  for (auto [account, role] : {std::pair{"12345678901", "Admin"}, std::pair{"12345678901a", "Admin"},
                               std::pair{"123456789012", "Read Only"}}) {
    auto bad = io.run(get_sso_role_credentials(ends, access, account, role));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "That isn't an account and role.");
  }
  EXPECT_EQ(aws.requests("/federation/credentials").size(), 1u);

  struct Case {
    const char* answer;
    const char* message;
  } cases[] = {
      {R"({"status":401,"json":{}})", "IAM Identity Center ended the sign-in: sign in again."},
      {R"({"status":403,"text":""})",
       "IAM Identity Center refused it (an error): that account or role isn't assigned to you."},
      {R"({"status":500,"json":{"message":"Internal"}})", "IAM Identity Center answered 500 (Internal)."},
      {R"({"status":200,"json":{"roleCredentials":{"accessKeyId":"AK"}}})",
       "IAM Identity Center's answer had no credentials."},
  };
  for (const Case& c : cases) {
    aws.script("/federation/credentials", Json::array({Json::parse(c.answer)}));
    auto out = io.run(get_sso_role_credentials(ends, access, "123456789012", "Admin"));
    ASSERT_FALSE(out) << c.answer;
    EXPECT_EQ(out.error().message, c.message);
  }
  // A key pair without a session token is accepted, unlike the key without its secret above, and
  // an expiration sent as text is read as a number of milliseconds.
  aws.script("/federation/credentials",
             Json::parse(R"([{"status":200,"json":{"roleCredentials":{"accessKeyId":"AK","secretAccessKey":"SK",
               "expiration":"1700000000000"}}}])"));
  auto no_session = io.run(get_sso_role_credentials(ends, access, "123456789012", "Admin"));
  ASSERT_TRUE(no_session);
  EXPECT_FALSE(no_session->session_token);
  EXPECT_EQ(no_session->expires_at_ms, 1700000000000);

  // Only the portal address is filled in. The address rule applies to portal calls as well, so the
  // bearer token never leaves for a plain http host.
  AwsEndpoints plain{"", "http://10.0.0.2:80", ""};
  auto far = io.run(call_sso_portal(plain, access, "/assignment/accounts?max_result=100"));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message,
            "http://10.0.0.2:80/assignment/accounts?max_result=100 isn't an address Pelorcast sends AWS credentials "
            "to (https only).");
}

TEST(AwsSsoText, SpacesNumbersAndThePollSetting) {
  EXPECT_EQ(space_or_personal(std::nullopt), "personal");
  EXPECT_EQ(space_or_personal(std::string("  ")), "personal");
  EXPECT_EQ(space_or_personal(std::string(" t1 ")), "t1");

  // Null counts as 0, true as 1, and text is trimmed and parsed, so " 7 " gives 7. Other text,
  // arrays, objects and absent keys give no number, which callers can tell apart from 0.
  const Json answer = Json::parse(R"({"n":5.9,"z":null,"b":true,"s":" 7 ","e":"","bad":"x","a":[1],"o":{}})");
  EXPECT_EQ(aws_answer_number(answer, "n"), 5.9);
  EXPECT_EQ(aws_answer_number(answer, "z"), 0.0);
  EXPECT_EQ(aws_answer_number(answer, "b"), 1.0);
  EXPECT_EQ(aws_answer_number(answer, "s"), 7.0);
  EXPECT_EQ(aws_answer_number(answer, "e"), 0.0);
  for (const char* key : {"bad", "a", "o", "missing"}) EXPECT_EQ(aws_answer_number(answer, key), std::nullopt) << key;

  // Only whole, unsigned text counts: "+50" reads as 50, but a minus sign or a unit gives no
  // setting. Twenty nines exceed the 64-bit maximum of 18446744073709551615 and give none either,
  // rather than wrapping round.
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint64_t> ms;
  } cases[] = {
      {"50", 50},   {"+50", 50},        {"-50", std::nullopt}, {"50ms", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {std::nullopt, std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(aws_poll_ms_setting(c.text), c.ms) << c.text.value_or("(unset)");
}

}  // namespace
}  // namespace ax
