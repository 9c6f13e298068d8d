// Which secrets a session may use and the answers to its secret calls,
// on a vault in a temporary folder.
#include "secrets/secret_calls.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "secrets/secret_use.hpp"
#include "secrets_world.hpp"

namespace ax {
namespace {

// A session without a Space is a Personal one, which is how the refusals below name it. The last
// field is null here, so nobody handed the session over.
SecretSession personal_session() { return SecretSession{"s-1", "Fix the build", std::nullopt, Json()}; }
SecretSession team_session(std::string id = "T1", std::string name = "Acme") {
  return SecretSession{"s-2", "Team work", SecretSession::Space{std::move(id), std::move(name)}, Json()};
}

// Each test gets a vault world of its own, so use rows and secrets never carry over from one test
// to the next. The helpers go through the same entry point and vault contents that the direct
// calls in the tests use.
class SecretCalls : public ::testing::Test {
 protected:
  test::SecretsWorld w;
  // The session defaults to a Personal one, so a test has to pass a team session explicitly when
  // team scope matters.
  std::expected<Json, std::string> call(std::string_view name, const Json& args,
                                        const SecretSession& session = personal_session()) {
    return answer_secret_call(w.service.get(), name, args, session);
  }
  // Reads the vault's contents anew on each call, so a vector kept from an earlier call doesn't
  // show rows written later.
  std::vector<UseRow> uses() { return w.contents().uses; }
};

TEST_F(SecretCalls, FindUsableSecretWordsEveryRefusal) {
  w.sign_in("me");
  SecretRow team_only = w.mine("TEAM_ONLY");
  // Usable in T9 alone. That makes it refused in Personal below, and found by the last check of
  // this test, which asks from a T9 session.
  team_only.spaces = std::vector<std::string>{"T9"};
  w.put(team_only);
  w.put(w.shared("THEIRS", "T2", "me"));
  SecretRow no_team = w.shared("NO_TEAM", "T3", "me");
  // Without a team there is no name to put in the refusal, so the expected sentence falls back to
  // "a team".
  no_team.team.reset();
  w.put(no_team);
  const std::vector<SecretRow> visible = list_visible_secrets(*w.service);
  SecretSession handed = personal_session();
  // The name is present but empty, so the refusal has to use the email address to say who handed
  // the session over.
  handed.handed_over_by = Json{{"name", ""}, {"email", "ann@example.org"}};

  struct Case {
    SecretSession session;
    std::string name;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {personal_session(), "TEAM_ONLY",
       "TEAM_ONLY isn't usable in Personal: Settings → You → Your secrets → Usable in (add Personal there to use it "
       "in this session)."},
      {team_session(), "THEIRS",
       "THEIRS is shared with you in Team T2: it can be used in Team T2's sessions only, and this session is in "
       "Acme."},
      {personal_session(), "NO_TEAM",
       "NO_TEAM is shared with you in a team: it can be used in a team's sessions only, and this session is in "
       "Personal."},
      {handed, "MISSING",
       "MISSING isn't available to this session: it was handed over to you by ann@example.org, and "
       "ann@example.org's own secrets don't come with a handed-over session. Ask ann@example.org to share MISSING "
       "with you (Settings → Secrets → Share…), or add a secret of your own called MISSING."},
      {personal_session(), "MISSING",
       "There is no secret called MISSING that this session can use: add it in Settings → Secrets (secret_list "
       "shows the ones it can use)."},
      // The search is exact: another case is another name.
      {team_session("T9", "Nine"), "team_only",
       "There is no secret called team_only that this session can use: add it in Settings → Secrets (secret_list "
       "shows the ones it can use)."},
  };
  for (const Case& c : cases) {
    auto found = find_usable_secret(visible, c.session, c.name);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error(), c.sentence);
  }
  // The counterpart of the refusals: the same list and a T9 session do give TEAM_ONLY, so the
  // lower-case request above fails for its spelling and not for its scope.
  EXPECT_TRUE(find_usable_secret(visible, team_session("T9", "Nine"), "TEAM_ONLY"));
}

TEST_F(SecretCalls, MineWinsOverTheTeamsAndTheFirstOfMineWins) {
  w.sign_in("me");
  SecretRow first = w.mine("STRIPE_KEY", "mine-1");
  first.spaces = std::vector<std::string>{"personal", "T1"};
  // The team's copy goes in before the user's own ones, so an answer of "mine-1" can't come from
  // insertion order alone.
  w.put(w.shared("STRIPE_KEY", "T1", "me", "team-value"));
  w.put(first);
  SecretRow second = first;
  // The copy takes over name, spaces and the rest from the first; another id and value tell the
  // two apart. The lookup must answer with "mine-1".
  second.id = "second-id";
  second.value = "mine-2";
  w.put(second);
  w.put(w.shared("ONLY_TEAM", "T1", "me", "team-1"));
  w.put(w.shared("ONLY_TEAM", "T1", "me", "team-2"));
  SecretRow conn = w.mine("CONN");
  conn.kind = "connection";
  w.put(conn);
  const auto visible = list_visible_secrets(*w.service);
  EXPECT_EQ(find_usable_secret(visible, team_session(), "STRIPE_KEY")->value, "mine-1");
  // Between the two shared copies the later one answers, the reverse of the rule for the user's
  // own secrets, where the first wins.
  EXPECT_EQ(find_usable_secret(visible, team_session(), "ONLY_TEAM")->value, "team-2");
  EXPECT_FALSE(find_usable_secret(visible, team_session(), "CONN"));
  EXPECT_FALSE(find_usable_secret(visible, personal_session(), "ONLY_TEAM")) << "no shared secret in Personal";
  // Someone else's copies and deleted ones are not visible at all.
  w.sign_in("other");
  // The list is built again after the sign-in because `visible` still holds what was listed for
  // the earlier user.
  EXPECT_FALSE(find_usable_secret(list_visible_secrets(*w.service), team_session(), "ONLY_TEAM"));
}

// Entries that aren't strings are skipped, and the call is refused when no name remains: [1, true]
// leaves none, while ["A", 5, "A"] leaves A twice. Repeated names are kept, not merged. One
// malformed name refuses the whole call, even after a good one.
TEST_F(SecretCalls, NamesOfACall) {
  struct Case {
    Json args;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {Json(), "Name the secrets to use."},
      {Json{{"names", "A"}}, "Name the secrets to use."},
      {Json{{"names", Json::array({1, true})}}, "Name the secrets to use."},
      {Json{{"names", Json::array({"OK", "1BAD"})}}, "“1BAD” is not a secret name."},
      {Json{{"names", Json::array({"A", 5, "A"})}}, ""},
  };
  for (const Case& c : cases) {
    auto names = read_secret_names(&c.args);
    if (c.error.empty()) {
      EXPECT_EQ(*names, (std::vector<std::string>{"A", "A"}));
    } else {
      EXPECT_EQ(names.error(), c.error) << c.args;
    }
  }
}

TEST_F(SecretCalls, UseChecksKindsAndHosts) {
  // The third argument is the list of allowed domains. API has one and OPEN has none, which is the
  // difference the host checks below turn on.
  w.put(w.mine("API", "sk-1", {"api.example.com"}));
  w.put(w.mine("OPEN", "o-1"));
  SecretRow seed = w.mine("SEED", "JBFHX9CSUMMI2IFV");
  seed.kind = "totp";
  w.put(seed);

  // Redaction gets a TOTP seed's value and ignores domains; still logged.
  auto redact = call("secret_use", Json{{"names", Json::array({"SEED", "API"})}, {"purpose", "redact"}, {"host", "evil.org"}});
  ASSERT_TRUE(redact) << redact.error();
  // The answer follows the order of the names in the call, SEED before API, and not the order in
  // which the secrets were stored.
  EXPECT_EQ(dump_compact((*redact)["secrets"]),
            R"([{"name":"SEED","value":"JBSWY3DPEHPK3PXP","domains":[],"kind":"totp"},)"
            R"({"name":"API","value":"sk-1","domains":["api.example.com"],"kind":"value"}])");
  EXPECT_EQ(uses().size(), 2u);

  auto seed_refused = call("secret_use", Json{{"names", Json::array({"SEED"})}, {"tool", "secret_http"}});
  EXPECT_NE(seed_refused.error().find("SEED is a TOTP seed:"), std::string::npos);
  // Listing a plain value under "totp" is refused, and the sentence gives the placeholder that
  // works for it instead.
  EXPECT_EQ(call("secret_use", Json{{"names", Json::array({"API"})}, {"totp", Json::array({"API"})}}).error(),
            "API isn't a TOTP seed: write {{secret:API}} for its value.");

  // Taken after the two kind refusals, so the row counts below don't depend on what those calls
  // wrote.
  const std::size_t before = uses().size();
  EXPECT_EQ(call("secret_use", Json{{"names", Json::array({"API"})}, {"tool", "browser"}}).error(),
            "The browser names the page a secret goes to.");
  EXPECT_EQ(uses().size(), before) << "the browser's missing host names no use";

  // API's domain list is what refuses this call, yet the refusal covers both names: OPEN gets a
  // failed row with the same sentence, checked below.
  auto typed = call("secret_use", Json{{"names", Json::array({"API", "OPEN"})}, {"tool", "browser"}, {"host", "evil.org"}});
  EXPECT_EQ(typed.error(), "API may only be typed on api.example.com, not on a page of evil.org.");
  auto sent = call("secret_use", Json{{"names", Json::array({"API"})}, {"tool", "secret_http"}, {"hosts", Json::array({"evil.org"})}});
  EXPECT_EQ(sent.error(), "API may only be sent to api.example.com, not evil.org.");
  // An empty domain list doesn't mean any host: a secret without domains can't be sent to a named
  // host at all.
  auto bare = call("secret_use", Json{{"names", Json::array({"OPEN"})}, {"hosts", Json::array({"api.example.com"})}});
  EXPECT_EQ(bare.error(), "OPEN has no allowed domains: add the ones it may be sent to in Settings → Secrets.");
  // One refused row for each secret of the browser's call, then one each.
  std::vector<UseRow> rows = uses();
  // Two rows from the browser call with its two names, one from the secret_http call and one from
  // the call without a tool make four.
  ASSERT_EQ(rows.size(), before + 4);
  EXPECT_EQ(rows[before].name, "API");
  EXPECT_EQ(rows[before + 1].name, "OPEN");
  EXPECT_FALSE(rows[before + 1].ok);
  EXPECT_EQ(rows[before + 1].why, typed.error());
  EXPECT_EQ(rows[before + 1].tool, "browser");

  // The host is written in another case than the stored domain and still matches, so hosts are
  // compared without regard to case.
  auto allowed = call("secret_use", Json{{"names", Json::array({"API"})}, {"hosts", Json::array({"API.example.com"})}, {"tool", "secret_http"}});
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_TRUE(uses().back().ok);
  // A use that was allowed carries no reason at all, as opposed to an empty one.
  EXPECT_EQ(uses().back().why, std::nullopt);
  EXPECT_EQ(uses().back().device, "dev-here");
}

TEST_F(SecretCalls, CheckAndLogWriteOnlyWhatTheySay) {
  w.put(w.mine("API", "sk-1"));
  EXPECT_EQ(dump_compact(*call("secret_check", Json{{"names", Json::array({"API"})}})), R"({"ask":false,"always":true})");
  EXPECT_TRUE(uses().empty()) << "a check that passes writes nothing";
  EXPECT_FALSE(call("secret_check", Json{{"names", Json::array({"NOWHERE"})}}));
  EXPECT_TRUE(uses().empty()) << "a name that exists nowhere has no row";
  // The refusal is logged for API, which exists, and not for NOWHERE, so one row appears although
  // two names were asked for.
  EXPECT_FALSE(call("secret_check", Json{{"names", Json::array({"API", "NOWHERE"})}}));
  ASSERT_EQ(uses().size(), 1u);
  EXPECT_EQ(uses()[0].name, "API");

  // An empty reason is replaced by "refused", so the row still says why it is there.
  EXPECT_EQ(dump_compact(*call("secret_log", Json{{"names", Json::array({"API"})}, {"why", ""}})), "{}");
  EXPECT_EQ(uses().back().why, "refused");
  EXPECT_EQ(call("secret_fetch", Json()).error(), "Pelorcast does not know \"secret_fetch\".");
  // A null service has to be answered with an error before anything is read through it; the call
  // also passes no names, and the service's absence is what gets reported.
  EXPECT_EQ(answer_secret_call(nullptr, "secret_use", Json(), personal_session()).error(), "Pelorcast is stopping.");
  // One row from the mixed check and one from secret_log: the unknown call and the stopped service
  // added none.
  EXPECT_EQ(uses().size(), 2u);
}

TEST_F(SecretCalls, TheLogKeepsTwoHundredRowsPerSecretWithItsMark) {
  SecretRow busy = w.put(w.mine("BUSY", "b"));
  SecretRow calm = w.put(w.mine("CALM", "c"));
  SecretSession session = personal_session();
  // Longer than the log keeps: the title is cut to 120 characters in the stored row, as checked
  // below.
  session.title = std::string(200, 'x');
  record_secret_use(*w.service, calm, session, "t", "calm first", true, std::nullopt);
  // Uses 0 to 200 are 201 rows, one over the bound of 200, so exactly "use 0" has to go and "use
  // 1" becomes the oldest.
  for (int i = 0; i < 201; ++i) record_secret_use(*w.service, busy, session, "t", "use " + std::to_string(i), true, std::nullopt);
  VaultContents c = w.contents();
  std::vector<std::string> busy_details;
  for (const UseRow& u : c.uses)
    if (u.secret == busy.id) busy_details.push_back(u.detail);
  ASSERT_EQ(busy_details.size(), 200u);
  EXPECT_EQ(busy_details.front(), "use 1") << "only the oldest went";
  EXPECT_EQ(c.uses.front().detail, "calm first") << "another secret's rows stay, whatever their age";
  EXPECT_EQ(c.uses.front().sessionTitle, std::string(120, 'x'));
  // Each secret has its own mark, keyed by its id, beside its rows; both have to be saved
  // together.
  EXPECT_EQ(c.meta["uses.dirty." + busy.id], "1");
  // The row and its mark reached the file in one save.
  auto reopened = test::run_task(load_secrets_vault(w.dir.path(), FileKeyStore{w.dir / "secrets-key.json"}));
  // Read through a second vault loaded from the folder, so these checks see the file and not the
  // first vault's memory. 201 rows are BUSY's 200 and CALM's one.
  VaultContents on_disk = (*reopened)->snapshot();
  EXPECT_EQ(on_disk.uses.size(), 201u);
  EXPECT_EQ(on_disk.meta["uses.dirty." + calm.id], "1");
}

TEST_F(SecretCalls, UsesAtOnceLoseNoRowAndKeepTheBound) {
  SecretRow busy = w.put(w.mine("BUSY", "b"));
  SecretRow calm = w.put(w.mine("CALM", "c"));
  std::vector<std::thread> threads;
  // Eight threads record 35 uses each, 280 in all. In each thread i = 0, 6, 12, 18, 24 and 30 go
  // to CALM, which makes 48, and the other 29 to BUSY, which makes 232. A lost update would lower
  // CALM's count, and a trim racing with an append would show in BUSY's 200.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 35; ++i) {
        const SecretRow& secret = i % 6 == 0 ? calm : busy;
        record_secret_use(*w.service, secret, personal_session(), "t", std::to_string(t) + "-" + std::to_string(i), true,
                          std::nullopt);
      }
    });
  // All threads must have ended before the rows are counted, and before the locals they captured
  // by reference go away.
  for (auto& th : threads) th.join();
  std::size_t busy_rows = 0, calm_rows = 0;
  for (const UseRow& u : uses()) (u.secret == busy.id ? busy_rows : calm_rows)++;
  EXPECT_EQ(busy_rows, 200u) << "the newest 200 of 232 uses";
  EXPECT_EQ(calm_rows, 48u) << "every use of the other secret kept";
}

TEST_F(SecretCalls, ListShowsScopesAndHidesOtherTeamsCopies) {
  w.sign_in("me");
  SecretRow spread = w.mine("SPREAD");
  spread.room = "room-1";
  spread.team = TeamRef{"T1", "Acme"};
  spread.shared = Json{{"members", Json::array({Json{{"user", "u2"}}})}};
  w.put(spread);
  // The lower-case name checks the order of the list: "alpha" comes before "SPREAD", which a plain
  // byte comparison would reverse.
  SecretRow alpha = w.mine("alpha");
  alpha.spaces = std::vector<std::string>{"T1"};
  w.put(alpha);
  w.put(w.shared("THEIRS", "T1", "me"));
  w.put(w.shared("ELSEWHERE", "T2", "me"));
  SecretSession session = team_session();
  session.handed_over_by = Json{{"name", "Ann"}};
  auto list = call("secret_list", Json(), session);
  ASSERT_TRUE(list);
  EXPECT_EQ(dump_compact((*list)["secrets"]),
            R"([{"name":"alpha","description":"","allowedDomains":[],"scope":"yours","kind":"value","use":"{{secret:alpha}}"},)"
            R"({"name":"SPREAD","description":"","allowedDomains":[],"scope":"yours, shared in Acme","kind":"value","use":"{{secret:SPREAD}}"},)"
            R"({"name":"THEIRS","description":"","allowedDomains":[],"scope":"shared with you by Bea in Team T1","kind":"value","use":"{{secret:THEIRS}}"}])");
  EXPECT_EQ(dump_compact((*list)["hidden"]),
            R"([{"name":"ELSEWHERE","why":"shared with you in Team T2: only in that team's sessions"}])");
  EXPECT_EQ((*list)["handedOverFrom"], "Ann");
  EXPECT_TRUE(uses().empty());
  auto personal = call("secret_list", Json());
  EXPECT_EQ((*personal)["hidden"].size(), 2u) << "a personal session uses no shared secret";
  // A session that nobody handed over answers with null here, not with an empty name.
  EXPECT_TRUE((*personal)["handedOverFrom"].is_null());
}

}  // namespace
}  // namespace ax
