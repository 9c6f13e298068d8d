/*
 * Checks how a host judges signed decision tokens: which outcome each defect gives, in what order
 * the checks run, and how used nonces are remembered. Fixture starts a host on a memory store with
 * a clock the test can move, and registers one screen with a signing key and one without. A test
 * builds a payload with decision(), alters it through with(), signs it and reads the outcome as
 * text from check(). An accepted token leaves an entry in the host's seen list, so the order of
 * checks within one fixture matters.
 */
#include "remote_kit/decision.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "remote_kit/host.hpp"

namespace ax::remote_kit {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

// The host's clock holds a pointer to this object, so a fixture must stay where it was built and
// outlive the use of its host.
struct Fixture {
  KeyPair signer = generate_key_pair();
  std::int64_t now = kNow;
  std::shared_ptr<RemoteHost> host;

  explicit Fixture(bool registered = true) {
    RemoteHostConfig c;
    c.store = std::make_shared<MemoryStore>();
    // Reads the member on each call, so a test moves the host's time by assigning to now.
    c.clock = [this] { return now; };
    host = *start_remote_host(c);
    auto& s = host->state.value;
    if (registered) s.registration = Registration{"https://relay", "host-1", SecretText("x"), "o"};
    s.screens.push_back(Screen{"phone", "Phone", "ios", "P", encode_base64url(signer.pub), 1, std::nullopt, std::nullopt});
    // The second screen has no signing key, which the "no_signing_key" checks rely on.
    s.screens.push_back(Screen{"pad", "Pad", "ipados", "Q", std::nullopt, 2, std::nullopt, std::nullopt});
  }

  // A payload that passes as it stands: its names match the defaults of check(), and its lifetime
  // runs from 1000 before now to 60000 after, 61000 in all and well below the limit of 600000.
  Json decision(std::string nonce = "n1") const {
    return Json{{"v", 1},           {"product", "pelorcast"}, {"host", "host-1"},       {"screen", "phone"},
                {"kind", "remote.revoke"}, {"id", "pad"},      {"decision", "allow"},    {"issuedAt", kNow - 1000},
                {"expiresAt", kNow + 60'000}, {"nonce", nonce}, {"extra", nullptr}};
  }
  // The signature covers the token's text up to the second dot, prefix included, and not the JSON
  // inside. Taking the payload as text lets a test sign JSON that does not parse; without a key
  // the fixture's own signer is used.
  std::string sign(std::string_view payload_json, const KeyPair* key = nullptr) const {
    std::string head = "axd1." + encode_base64url(as_bytes(payload_json));
    auto sig = sign_p256(key ? *key : signer, as_bytes(head));
    return head + "." + encode_base64url(sig);
  }
  // A signature over the decoded JSON instead of the token's text.
  std::array<std::uint8_t, 64> sign_raw_json(const Json& d) const { return sign_p256(signer, as_bytes(dump_compact(d))); }
  std::string token(const Json& d) const { return sign(dump_compact(d)); }
  // Gives "ok:" and the decision, or the text of the refusal. A success uses up the nonce, so a
  // second call with the same token ends differently.
  std::string check(std::string_view token, std::string_view screen = "phone", std::string_view target = "pad") {
    auto r = verify_signed_decision(*host, screen, token, target);
    return r ? "ok:" + r->decision : std::string(outcome_code_text(r.error()));
  }
};

// Works on its own copy, so calls can be nested for several changes and the caller's payload stays
// as it was.
Json with(Json d, const char* key, Json value) {
  d[key] = std::move(value);
  return d;
}

TEST(SignedDecisions, OutcomeTable) {
  Fixture f;
  Json d = f.decision();
  KeyPair stranger = generate_key_pair();
  std::string good = f.token(d);
  std::string head = good.substr(0, good.rfind('.'));
  std::string sig = good.substr(good.rfind('.') + 1);
  // Rows near a limit come in pairs: a lifetime of 600000 passes and 600001 does not; an issue
  // time 60000 ahead passes and 60001 does not. An expiry equal to now has already expired. The
  // accepted rows carry nonces of their own, since a shared one would turn the later rows into
  // replays. The array form lists the same values in the order of the object's members.
  struct Case {
    std::string name, token, want;
  } cases[] = {
      {"short", "axd1", "malformed"},
      {"prefix", "axd2." + good.substr(5), "malformed"},
      {"empty payload", "axd1.." + sig, "malformed"},
      {"further dot", good + ".x", "malformed"},
      {"no dot", head, "malformed"},
      {"padded", head + "=." + sig, "malformed"},
      {"not json", f.sign("{nope"), "malformed"},
      {"duplicate", f.sign(R"({"v":1,"v":1})"), "malformed"},
      {"missing extra", f.token([&] { Json x = d; x.erase("extra"); return x; }()), "malformed"},
      {"v 2", f.token(with(d, "v", 2)), "malformed"},
      {"extra array", f.token(with(d, "extra", Json::array())), "malformed"},
      {"extra text", f.token(with(d, "extra", "x")), "malformed"},
      {"issued float", f.token(with(d, "issuedAt", 1.5)), "malformed"},
      {"beyond 2^53", f.token(with(d, "expiresAt", (std::int64_t{1} << 53) + 1)), "malformed"},
      {"stranger", f.sign(dump_compact(d), &stranger), "bad_signature"},
      {"signed json", head + "." + encode_base64url(f.sign_raw_json(d)), "bad_signature"},
      {"zero r", head + "." + encode_base64url(Bytes(64, 0)), "bad_signature"},
      {"short sig", head + "." + encode_base64url(Bytes(63, 1)), "bad_signature"},
      {"product", f.token(with(d, "product", "Pelorcast")), "wrong_product"},
      {"host", f.token(with(d, "host", "")), "wrong_host"},
      {"screen", f.token(with(d, "screen", "pad")), "wrong_screen"},
      {"kind", f.token(with(d, "kind", "remote.pair")), "wrong_kind"},
      {"id", f.token(with(d, "id", "phone")), "wrong_id"},
      {"zero ttl", f.token(with(d, "expiresAt", kNow - 1000)), "ttl_too_long"},
      {"long ttl", f.token(with(d, "expiresAt", kNow - 1000 + 600'001)), "ttl_too_long"},
      {"future", f.token(with(with(d, "issuedAt", kNow + 60'001), "expiresAt", kNow + 70'000)), "not_yet_valid"},
      {"expired", f.token(with(with(d, "issuedAt", kNow - 10'000), "expiresAt", kNow)), "expired"},
      {"deny", f.token(with(with(d, "decision", "deny"), "nonce", "deny")), "ok:deny"},
      {"max ttl", f.token(with(with(d, "expiresAt", kNow - 1000 + 600'000), "nonce", "max")), "ok:allow"},
      {"skew edge", f.token(with(with(with(d, "issuedAt", kNow + 60'000), "expiresAt", kNow + 70'000), "nonce", "edge")), "ok:allow"},
      {"array form", f.sign(dump_compact(Json::array({1, "pelorcast", "host-1", "phone", "remote.revoke", "pad", "allow",
                                                      kNow, kNow + 1000, "arr", nullptr}))), "ok:allow"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.check(c.token), c.want) << c.name;
  // Only the four accepted rows left an entry, the denial among them; a refused token does not use
  // up its nonce.
  EXPECT_EQ(f.host->state.value.seen.size(), 4u);
}

// The token here is unreadable, and for a screen with a good key that gives "malformed". Any other
// outcome shows that the screen and its key were checked before the token was parsed.
TEST(SignedDecisions, ScreenChecksComeFirst) {
  Fixture f;
  EXPECT_EQ(f.check("garbage", "nobody"), "unknown_screen");
  EXPECT_EQ(f.check("garbage", "pad", "phone"), "no_signing_key");
  // A stored key that cannot be decoded counts the same as none.
  f.host->state.value.screens[1].signing_key = "not base64url!";
  EXPECT_EQ(f.check("garbage", "pad", "phone"), "no_signing_key");
  EXPECT_EQ(f.check("garbage"), "malformed");
}

TEST(SignedDecisions, ReplayThenExpiry) {
  Fixture f;
  std::string token = f.token(f.decision());
  EXPECT_EQ(f.check(token), "ok:allow");
  EXPECT_EQ(f.check(token), "replayed");
  ASSERT_EQ(f.host->state.value.seen.size(), 1u);
  // The key joins screen and nonce, so two screens may use the same nonce without blocking each
  // other.
  EXPECT_EQ(f.host->state.value.seen[0].key, "phone:n1");
  EXPECT_EQ(f.host->state.value.seen[0].exp, kNow + 60'000);
  // The accepted decision was saved with the state.
  wait_for_host_saves(*f.host);
  EXPECT_EQ((*f.host->config.store->load_state())->seen, f.host->state.value.seen);
  // At the moment of expiry the outcome changes from "replayed" to "expired", so an entry is not
  // needed beyond its exp to keep the token out.
  f.now = kNow + 60'000;
  EXPECT_EQ(f.check(token), "expired");
}

// Without a registration the expected host is the empty string. Both tokens share a nonce, and the
// second still passes because the first was refused.
TEST(SignedDecisions, UnregisteredHostWantsEmptyHost) {
  Fixture f(false);
  EXPECT_EQ(f.check(f.token(f.decision())), "wrong_host");
  EXPECT_EQ(f.check(f.token(with(f.decision(), "host", ""))), "ok:allow");
}

TEST(SignedDecisions, TokenLengthLimit) {
  Fixture f;
  // Grow "extra" until the token is exactly 16,384 characters.
  for (std::size_t pad = 12'000; pad < 12'400; ++pad) {
    std::string token = f.token(with(with(f.decision(), "extra", Json{{"p", std::string(pad, 'a')}}), "nonce", std::to_string(pad)));
    // Base64url turns 3 bytes into 4 characters. The prefix takes 5, the dot 1 and the signature
    // 86, which leaves 16292 for the payload: 12219 bytes of JSON.
    if (token.size() == 16'384) {
      EXPECT_EQ(f.check(token), "ok:allow");
      // The extra character would also lengthen the signature, which alone gives "bad_signature";
      // "malformed" shows that the length is checked first.
      EXPECT_EQ(f.check(token + "A"), "malformed");
      return;
    }
  }
  FAIL() << "no padding gave 16384 characters";
}

TEST(SignedDecisions, SeenListIsBoundedAndRaceHasOneWinner) {
  Fixture f;
  // These entries have not expired at the fixture's time, so room for a new one can only come from
  // dropping the oldest, "old:0".
  for (int i = 0; i < 10'000; ++i) f.host->state.value.seen.push_back(Seen{"old:" + std::to_string(i), kNow + 1000});
  EXPECT_EQ(f.check(f.token(f.decision("fresh"))), "ok:allow");
  auto& seen = f.host->state.value.seen;
  EXPECT_EQ(seen.size(), 10'000u);
  EXPECT_EQ(seen.front().key, "old:1");
  EXPECT_EQ(seen.back().key, "phone:fresh");

  std::string token = f.token(f.decision("race"));
  std::atomic<int> accepted{0}, replayed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // The threads share one token, so looking up the nonce and recording it must be a single
      // step; otherwise two threads could both find it unused.
      auto r = verify_signed_decision(*f.host, "phone", token, "pad");
      if (r) ++accepted;
      else if (r.error() == DecisionOutcome::replayed) ++replayed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 1);
  // One and seven account for all eight threads, so no call ended in some other outcome.
  EXPECT_EQ(replayed, 7);
}

}  // namespace
}  // namespace ax::remote_kit
