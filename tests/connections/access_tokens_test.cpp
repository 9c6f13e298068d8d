#include "connections/access_tokens.hpp"

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/time_text.hpp"
#include "connections/connection_store.hpp"
#include "connections/token_requests.hpp"
#include "support/fake_team_service.hpp"
#include "support/test_support.hpp"
#include "connections/vault_rig.hpp"

namespace ax {
namespace {

using Outcome = Result<std::optional<CachedToken>>;

// No token and no failure.
bool is_none(const Outcome& o) { return o && !*o; }

// Nearly all the helpers share one connection id, so storing a connection again replaces the one
// from the round before, and get() without an argument asks for that one.
class AccessTokens : public test::VaultRig {
 protected:
  test::FakeTeamService site;

  // A refresh token the stand-in knows: an authorization and its code
  // exchange, as a finished connect leaves them.
  std::string live_refresh_token() {
    // PKCE asks for a verifier of at least 43 characters. The challenge sent with the
    // authorization is the base64url form of its SHA-256, and the exchange below has to present
    // the same verifier.
    const std::string verifier(43, 'v');
    const Bytes digest = sha256_bytes(verifier);
    const std::string challenge = base64url_encode(digest);
    const std::string target = "/oauth/authorize?response_type=code&client_id=client-a&state=s&resource=" +
                               percent_encode_component(resource()) +
                               "&redirect_uri=" + percent_encode_component("http://127.0.0.1:9/cb") +
                               "&code_challenge=" + challenge + "&code_challenge_method=S256";
    auto r = test::http_request(site.port(), "GET", target);
    EXPECT_TRUE(r && r->status == 302);
    const std::size_t at = r->headers.find("code=");
    EXPECT_NE(at, std::string::npos) << r->headers;
    // The code runs from after "code=" (5 characters) to the next & or the end of the header line.
    // With "code=" at 10 and the & at 18, the length is 18 - 10 - 5 = 3.
    const std::string code = r->headers.substr(at + 5, r->headers.find_first_of("&\r", at) - at - 5);
    // The redirect address and the resource repeat those of the authorization request above, since
    // a code is bound to the request it was issued for.
    TokenFormRequest exchange{site.url() + "/oauth/token",
                              {{"grant_type", "authorization_code"},
                               {"code", code},
                               {"redirect_uri", "http://127.0.0.1:9/cb"},
                               {"code_verifier", verifier},
                               {"resource", resource()}},
                              client()};
    auto answer = test::run_task(post_token_form(std::move(exchange)));
    EXPECT_TRUE(answer && answer->status == 200);
    return answer->body["refresh_token"].get<std::string>();
  }
  std::string resource() { return site.url() + "/mcp"; }
  static Client client() { return Client{"client-a", std::nullopt, "none"}; }

  // Without a refresh token the connection still has a grant; a test that wants none resets it.
  // The two holders let a test see that only this computer's entry goes when the grant ends.
  Conn oauth_conn(std::optional<std::string> refresh) {
    Conn c;
    c.id = "cn_00000000000000a1";
    c.space = "personal";
    c.owner = "u";
    c.service = "mcp";
    c.name = "srv";
    c.auth = "oauth";
    c.updatedAt = 5;
    c.holders = {{"dev-here", "here"}, {"dev-far", "Far"}};
    Grant g;
    g.issuer = site.url();
    g.tokenEndpoint = site.url() + "/oauth/token";
    g.client = client();
    g.resource = resource();
    g.refreshToken = std::move(refresh);
    c.grant = g;
    return c;
  }
  Outcome get(const std::string& id = "cn_00000000000000a1") {
    return test::run_task(get_connection_access_token(v, id));
  }
  // The code exchange in live_refresh_token() posts to the same endpoint, so requests are told
  // apart by how their form body starts. Only refreshes count.
  std::size_t refreshes() {
    std::size_t n = 0;
    for (const Json& r : site.requests("/oauth/token"))
      n += r["body"].is_string() && r["body"].get<std::string>().starts_with("grant_type=refresh_token");
    return n;
  }
  // Dereferences the result of the lookup unchecked, so a connection must have been stored before.
  Conn stored() { return *find_connection(*v, "cn_00000000000000a1"); }
};

// The margin is strict: 180000 ms, exactly three minutes, is too little and 180001 is enough.
TEST_F(AccessTokens, ACachedTokenNeedsMoreThanThreeMinutesLeft) {
  const std::int64_t now = 1'000'000'000;
  v->cache_token("cn_x", CachedToken{"at", now + 180000});
  EXPECT_FALSE(cached_access_token(*v, "cn_x", now));
  EXPECT_TRUE(v->cached_token("cn_x"));  // the entry stays
  v->cache_token("cn_x", CachedToken{"at", now + 180001});
  ASSERT_TRUE(cached_access_token(*v, "cn_x", now));
  EXPECT_EQ(cached_access_token(*v, "cn_x", now)->token, "at");
  // Subtracting the clock from the smallest 64-bit value would overflow, so this expiry tests that
  // the check copes with the very end of the range.
  v->cache_token("cn_x", CachedToken{"at", std::numeric_limits<std::int64_t>::min()});
  EXPECT_FALSE(cached_access_token(*v, "cn_x", now));
  EXPECT_FALSE(cached_access_token(*v, "cn_unknown", now));
}

// With no refresh token there is nothing to renew with, so the three-minute margin doesn't apply:
// the stored token is given out until its own expiry, and one without an expiry is given as never
// expiring.
TEST_F(AccessTokens, AStoredAccessTokenWithoutRefreshTokenIsServedAsStored) {
  struct Case {
    std::optional<std::string> access;
    std::optional<std::int64_t> expires;
    std::optional<std::int64_t> given;  // none: no token
  };
  const std::int64_t later = now_ms() + 60000;  // inside the three minutes: still served
  const Case cases[] = {
      {"at-stored", std::nullopt, kTokenNeverExpires},
      {"at-stored", later, later},
      {"at-stored", 1, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Conn conn = oauth_conn(std::nullopt);
    conn.grant->accessToken = c.access;
    conn.grant->expiresAt = c.expires;
    store_connection(*v, conn);
    Outcome got = get();
    // An expired or missing token is not an error: the outcome succeeds and holds nothing, which
    // is why success and content are checked apart.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->has_value(), c.given.has_value());
    if (*got) {
      EXPECT_EQ((*got)->token, "at-stored");
      EXPECT_EQ((*got)->expires_at, *c.given);
    }
  }
  // A token served from the grant isn't copied into the cache.
  EXPECT_FALSE(v->cached_token("cn_00000000000000a1"));
  Conn no_grant = oauth_conn(std::nullopt);
  no_grant.grant.reset();
  store_connection(*v, no_grant);
  EXPECT_TRUE(is_none(get()));
  // An id that was never stored gives no token as well, not a failure.
  EXPECT_TRUE(is_none(get("cn_00000000000000ff")));
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(AccessTokens, TwoCallersMakeOneRefreshAndARotatedTokenIsKeptUnpublished) {
  const std::string refresh = live_refresh_token();
  store_connection(*v, oauth_conn(refresh));
  // The delay keeps the first refresh open long enough for the second caller to arrive while it is
  // still running.
  site.configure_oauth(Json{{"tokenDelayMs", 400}});
  const std::int64_t before = now_ms();
  auto both = [this]() -> Task<std::pair<Outcome, Outcome>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The && operator runs both lookups at once on the same loop and finishes when both have
    // ended; awaiting them in turn would only test the cache.
    auto [a, b] = co_await (get_connection_access_token(v, "cn_00000000000000a1") &&
                            get_connection_access_token(v, "cn_00000000000000a1"));
    co_return std::pair{std::move(a), std::move(b)};
  };
  auto [a, b] = test::run_task(both());
  ASSERT_TRUE(a && *a) << (a ? "none" : a.error().message);
  ASSERT_TRUE(b && *b) << (b ? "none" : b.error().message);
  EXPECT_EQ((*a)->token, (*b)->token);
  EXPECT_EQ(refreshes(), 1u);
  // No expires_in of its own here: the stand-in's hour.
  EXPECT_GE((*a)->expires_at, before + 3600000);
  // The expiry is counted from some moment during the call, so it must lie between the clock
  // before plus an hour and the clock now plus an hour.
  EXPECT_LE((*a)->expires_at, now_ms() + 3600000);

  Conn now = stored();
  ASSERT_TRUE(now.grant);
  EXPECT_NE(now.grant->refreshToken, refresh);  // the stand-in rotates
  EXPECT_FALSE(now.grant->accessToken);         // the access token stays in memory
  EXPECT_FALSE(now.grant->expiresAt);
  EXPECT_EQ(v->cached_token(now.id)->token, (*a)->token);
  // Rotation changes only the grant's secret, so nothing is told to others.
  EXPECT_TRUE(published.empty());
  // Served from the cache from here on.
  Outcome again = get();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **a);
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(AccessTokens, ALifetimeOfZeroRefreshesOnEveryCallAndAnUnrotatedTokenWritesNothing) {
  store_connection(*v, oauth_conn(live_refresh_token()));
  // A lifetime of 0 makes the token expire at once, always inside the three-minute margin, so the
  // cached entry can't serve the next call. That makes each round refresh again with the same,
  // unrotated refresh token.
  site.configure_oauth(Json{{"expiresIn", 0}, {"rotate", false}});
  const Conn first = stored();
  for (int i = 1; i <= 3; ++i) {
    Outcome got = get();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(refreshes(), static_cast<std::size_t>(i));
  }
  // Compares the whole record, so a rewrite that touched any compared field, not just the token,
  // would show.
  EXPECT_EQ(stored(), first);
}

// Status 400 with invalid_grant is the answer that ends a connection. The grant goes, the reason
// stays as the connection's error, and this computer leaves the holders while the other one stays.
TEST_F(AccessTokens, AnEndedGrantEndsTheConnectionHereAndIsPublished) {
  struct Case {
    Json description;
    std::string error;
  };
  const Case cases[] = {
      {"token revoked", "My server ended this connection (token revoked). Connect again."},
      {nullptr, "My server ended this connection. Connect again."},
      {"", "My server ended this connection. Connect again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    published.clear();
    Conn conn = oauth_conn("rt-gone");
    conn.label = "My server";
    store_connection(*v, conn);
    // An expiry of 1 ms after the epoch is long past, so this entry can't be served and the lookup
    // has to refresh. It also gives the ending something to clear from the cache.
    v->cache_token(conn.id, CachedToken{"at-old", 1});
    Json body{{"error", "invalid_grant"}};
    // A null description means the member is left out of the answer; an empty one is sent. Both
    // must give the sentence without parentheses.
    if (!c.description.is_null()) body["error_description"] = c.description;
    site.script("/oauth/token", Json::array({Json{{"status", 400}, {"json", body}}}));
    EXPECT_TRUE(is_none(get()));
    Conn ended = stored();
    EXPECT_FALSE(ended.grant);
    EXPECT_EQ(ended.error, c.error);
    EXPECT_EQ(ended.holders, (std::map<std::string, std::string>{{"dev-far", "Far"}}));
    EXPECT_FALSE(v->cached_token(conn.id));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].first, "c.cn_00000000000000a1.dev-here");
    // The published message tells that this computer no longer holds the connection, under a key
    // made of the connection's and the device's ids.
    EXPECT_EQ(published[0].second["holds"], false);
    // Nothing left to refresh with.
    EXPECT_TRUE(is_none(get()));
  }
}

// invalid_grant with status 500 doesn't end the grant, unlike the same error with 400. The
// sentence quotes the error text when the answer has one, even an empty one, and the status
// otherwise: a 200 with a numeric access_token reads "(200)".
TEST_F(AccessTokens, AFailedRefreshChangesNothing) {
  struct Case {
    int status;
    Json body;
    std::string sentence;
  };
  const Case cases[] = {
      {500, Json{{"error", "invalid_grant"}}, "srv didn't refresh the token (invalid_grant)."},
      {400, Json{{"error", "invalid_request"}}, "srv didn't refresh the token (invalid_request)."},
      {200, Json{{"access_token", 7}}, "srv didn't refresh the token (200)."},
      {200, Json{{"error", ""}}, "srv didn't refresh the token ()."},
  };
  Conn conn = oauth_conn("rt-kept");
  // With this service and no label, the sentences name the connection by its own name, srv.
  conn.service = "not-in-the-catalogue";
  store_connection(*v, conn);
  v->cache_token(conn.id, CachedToken{"at-old", 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    site.script("/oauth/token", Json::array({Json{{"status", c.status}, {"json", c.body}}}));
    Outcome got = get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.sentence);
    EXPECT_EQ(stored(), conn);
    // The old cache entry is kept though it's too old to serve, so the next round goes to the
    // endpoint again.
    EXPECT_EQ(v->cached_token(conn.id)->token, "at-old");
  }
  EXPECT_TRUE(published.empty());

  Conn far = conn;
  // Nothing is expected to listen on port 1, so the connection itself fails and there is no answer
  // to quote.
  far.grant->tokenEndpoint = "http://127.0.0.1:1/oauth/token";
  store_connection(*v, far);
  Outcome unreachable = get();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message, "The service can't be reached.");
}

// A settings change made while the refresh waits for its answer is kept
// beside the rotated refresh token, and an ended grant keeps it too.
TEST_F(AccessTokens, AChangeMadeDuringARefreshIsKept) {
  store_connection(*v, oauth_conn(live_refresh_token()));
  // The rename below starts after 200 ms, so it lands while the refresh is still waiting for its
  // answer at 600 ms.
  site.configure_oauth(Json{{"tokenDelayMs", 600}});
  auto refresh_and_change = [this]() -> Task<Outcome> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto change = [this]() -> Task<void> {
      co_await sleep_for(std::chrono::milliseconds(200));
      auto label = [this] {
        (void)update_stored_connection(*v, "cn_00000000000000a1", [](Conn& c) {
          c.label = "Renamed";
          return true;
        });
      };
      co_await run_blocking(std::move(label));
    };
    // The second of the two gives nothing: the pair is the first's outcome.
    Outcome got = co_await (get_connection_access_token(v, "cn_00000000000000a1") && change());
    co_return got;
  };
  Outcome got = test::run_task(refresh_and_change());
  ASSERT_TRUE(got && *got);
  Conn now = stored();
  EXPECT_EQ(now.label, "Renamed");
  EXPECT_EQ(refreshes(), 1u);
  ASSERT_TRUE(now.grant && now.grant->refreshToken);
  EXPECT_TRUE(site.oauth()["refreshTokens"].dump().find(*now.grant->refreshToken) != std::string::npos);
}

TEST(ExpiresIn, ReadAsANumberAndAddedToTheClock) {
  struct Case {
    std::optional<Json> value;  // none: no member
    std::optional<double> number;
  };
  const Case cases[] = {
      {Json(3600), 3600},       {Json(1.5), 1.5},        {Json(true), 1},      {Json(false), 0},
      {Json(nullptr), 0},       {Json("3600"), 3600},    {Json("  "), 0},      {Json(" 60 "), 60},
      {Json("soon"), std::nullopt}, {Json::array(), std::nullopt}, {Json::object(), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value->dump() : "missing");
    // A missing member is passed as a null pointer and gives no number, whereas a JSON null that
    // is present reads as 0.
    EXPECT_EQ(json_number_value(c.value ? &*c.value : nullptr), c.number);
  }
  // Seconds become whole milliseconds: 1000 + 1.5 * 1000 = 2500, while 0.0009 s is 0.9 ms and is
  // dropped. Too large a lifetime becomes "never expires", NaN adds nothing, and -1 gives 1000 -
  // 1000 = 0.
  EXPECT_EQ(expiry_after_seconds(1000, 1.5), 2500);
  EXPECT_EQ(expiry_after_seconds(1000, 0.0009), 1000);
  EXPECT_EQ(expiry_after_seconds(1000, 1e30), kTokenNeverExpires);
  EXPECT_EQ(expiry_after_seconds(1000, std::nan("")), 1000);
  EXPECT_EQ(expiry_after_seconds(1000, -1), 0);
}

}  // namespace
}  // namespace ax
