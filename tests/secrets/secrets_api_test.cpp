// The /api/secrets routes and the operations behind them, called directly
// on a secrets service over a vault in a temporary folder.
#include "secrets/secrets_api.hpp"

#include <gtest/gtest.h>

#include "remote_kit/seal.hpp"
#include "secrets/secret_helpers.hpp"
#include "secrets/secret_use.hpp"
#include "secrets_world.hpp"

namespace ax {
namespace {

class SecretsApi : public ::testing::Test {
 protected:
  test::SecretsWorld w;

  // Runs one request to its end. An empty `device` is a request made on this computer; a set one
  // stands for a request relayed from another screen, which has stricter rules for values.
  Answer route(std::string method, std::string path, Json body = Json::object(),
               std::optional<std::string> device = std::nullopt) {
    return test::run_task(
        route_secrets_api(w.service, SecretsRequest{std::move(method), std::move(path), std::move(body), std::move(device)}));
  }
  // Returns the secret as the answer shows it, which leaves out the value; use `stored_value` to
  // check that.
  Json add_ok(Json body) {
    Answer a = route("POST", "/api/secrets", std::move(body));
    EXPECT_EQ(a.status, 201) << a.body;
    return a.body["secret"];
  }
  // The value sealed by a screen to this computer, as the list tells it to.
  Json sealed_body(std::string_view value) {
    // A new key pair for each call. Its public half travels as "from", because opening the value
    // needs it.
    remote_kit::KeyPair screen = remote_kit::generate_key_pair();
    // The context is made from this computer's public key, so sealing and opening agree only if
    // both mean the same receiver.
    const std::string context = secret_value_seal_context(w.key.pub);
    // The bytes go in as they are, so a test can also seal something that is not valid UTF-8.
    auto sealed = remote_kit::seal_to_device_key(
        screen, w.key.pub, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(context.data()), context.size()));
    return Json{{"sealed", *sealed}, {"from", base64url_encode(screen.pub)}};
  }
  std::string stored_value(const std::string& id) {
    for (const SecretRow& r : w.contents().secrets)
      if (r.id == id) return r.value;
    return "<none>";
  }
};

TEST_F(SecretsApi, NameClashesAreWordedWithTheSpaces) {
  w.sign_in("me", "Me");
  // T4's name is a number, so there is no usable name to show for it.
  w.set_teams(Json::parse(R"([{"id":"T1","name":"A"},{"id":"T2","name":"B"},{"id":"T3","name":"C"},{"id":"T4","name":5}])"));
  Json stripe = add_ok(Json{{"name", "STRIPE_KEY"}, {"value", "sk"}, {"spaces", Json::array({"personal", "T1", "T2", "T3"})}});
  // An empty list is kept as usable nowhere. Leaving `spaces` out means Personal, as the last case
  // below relies on.
  Json none = add_ok(Json{{"name", "NOWHERE"}, {"value", "n"}, {"spaces", Json::array()}});
  struct Case {
    Json body;
    std::string message;
  };
  const std::string head = "You already have a secret called ";
  const std::string middle = ". Each of your secrets needs its own name, even in different teams: call this one something else. ";
  // Names clash regardless of case and outer spaces, and the message uses the stored spelling. The
  // advice depends on the spaces asked for. The first case asks for Personal, which STRIPE_KEY
  // has, so a new value is suggested. The second asks for T4, T9 and T1: T1 is there already, and
  // the other two have no name to show, so each becomes "another team". The third lacks Personal,
  // so adding it is suggested.
  const std::vector<Case> cases = {
      {Json{{"name", " stripe_key "}, {"value", "x"}},
       head + "STRIPE_KEY, usable in Personal, A, B and C" + middle +
           "If it's the same one with a new value, use Replace value… on STRIPE_KEY."},
      {Json{{"name", "stripe_key"}, {"value", "x"}, {"spaces", Json::array({"T4", "T9", "T1"})}},
       head + "STRIPE_KEY, usable in Personal, A, B and C" + middle +
           "If it's the same one, don't add it again: add another team and another team to STRIPE_KEY's Usable in… "
           "(Settings → You → Your secrets)."},
      {Json{{"name", "nowhere"}, {"value", "x"}},
       head + "NOWHERE (not usable in any space yet)" + middle +
           "If it's the same one, don't add it again: add Personal to NOWHERE's Usable in… (Settings → You → Your "
           "secrets)."},
  };
  for (const Case& c : cases) {
    Answer a = route("POST", "/api/secrets", c.body);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body["error"], "exists");
    EXPECT_EQ(a.body["message"], c.message);
  }
  // Renaming a secret to another case of its own name is no clash; to
  // another secret's name is.
  Answer renamed = route("PATCH", "/api/secrets/" + stripe["id"].get<std::string>(), Json{{"name", "stripe_key"}});
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.body["secret"]["name"], "stripe_key");
  Answer clash = route("PATCH", "/api/secrets/" + none["id"].get<std::string>(), Json{{"name", "STRIPE_KEY"}});
  EXPECT_EQ(clash.status, 409);
  // The message now says stripe_key, because the rename above changed the stored spelling.
  EXPECT_EQ(clash.body["message"], head + "stripe_key, usable in Personal, A, B and C" + middle +
                                       "If it's the same one with a new value, use Replace value… on stripe_key.");
}

TEST_F(SecretsApi, AddChecksEachFieldInOrder) {
  struct Case {
    Json body;
    std::uint16_t status;
    std::string error;
    std::string message;
  };
  const std::string bad_name = "A name uses letters, digits and _ (like STRIPE_KEY), and doesn't start with a digit.";
  // Each row spoils or leaves out one field, so the error code points to that field. Kinds are
  // matched with their case: "TOTP" is refused and "totp" is known. An empty message means that
  // only the code is compared.
  const std::vector<Case> cases = {
      {Json{{"name", std::string(65, 'A')}, {"value", "v"}}, 400, "bad_name", bad_name},
      {Json{{"name", "1KEY"}, {"value", "v"}}, 400, "bad_name", bad_name},
      {Json{{"value", "v"}}, 400, "bad_name", bad_name},
      {Json{{"name", "K"}, {"value", "v"}, {"domains", 5}}, 400, "bad_domains", "Domains are a list."},
      {Json{{"name", "K"}, {"value", "v"}, {"kind", "TOTP"}}, 400, "bad_kind",
       "A secret is a value or a TOTP seed, not “TOTP”."},
      {Json{{"name", "K"}}, 400, "bad_value", "Give the value."},
      {Json{{"name", "K"}, {"value", "not a seed!"}, {"kind", "totp"}}, 400, "bad_value", ""},
      {Json{{"name", "K"}, {"value", "v"}, {"spaces", "personal"}}, 400, "bad_spaces", "Usable in is a list of spaces."},
      {Json{{"name", "K"}, {"value", "v"}, {"spaces", Json::array({"bad space"})}}, 400, "bad_spaces", "\"bad space\" is not a space."},
  };
  for (const Case& c : cases) {
    Answer a = route("POST", "/api/secrets", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["message"], c.message);
    }
  }
  Json many = Json::array();
  // The names t0 to t50 are 51 different spaces, so merging duplicates can't bring the count down.
  for (int i = 0; i < 51; ++i) many.push_back("t" + std::to_string(i));
  EXPECT_EQ(route("POST", "/api/secrets", Json{{"name", "K"}, {"value", "v"}, {"spaces", many}}).body["message"],
            "Too many spaces.");
  EXPECT_TRUE(w.contents().secrets.empty()) << "nothing refused is stored";

  // Shows what is tidied on the way in. The name and the spaces are trimmed, after which both
  // "personal" entries become one. The description is cut from 301 to 300 characters, the kind
  // "value" is stored as "", and a single text is taken as a list of one domain, reduced to its
  // host in lower case. The value alone is left untouched.
  Json made = add_ok(Json{{"name", "  K  "}, {"value", "  v  "}, {"kind", "value"}, {"description", std::string(301, 'd')},
                          {"spaces", Json::array({"personal", " personal ", "T1"})}, {"domains", "https://API.example.com/x"}});
  EXPECT_EQ(made["name"], "K");
  EXPECT_EQ(made["kind"], "");
  EXPECT_EQ(made["description"], std::string(300, 'd'));
  EXPECT_EQ(dump_compact(made["spaces"]), R"(["personal","T1"])");
  EXPECT_EQ(dump_compact(made["domains"]), R"(["api.example.com"])");
  // Nobody is signed in here, so the secret belongs to this computer only.
  EXPECT_EQ(made["scope"]["kind"], "local");
  EXPECT_FALSE(made.contains("value"));
  EXPECT_EQ(stored_value(made["id"]), "  v  ") << "values are kept as given";
  EXPECT_EQ(w.contents().secrets[0].byDevice, "dev-here");
  Json seed = add_ok(Json{{"name", "SEED"}, {"value", "JBSWY3DPEHPK3PXP"}, {"kind", "totp"}});
  EXPECT_EQ(seed["kind"], "totp");
}

TEST_F(SecretsApi, OnlyTheOwnerChangesReplacesDeletesOrReadsTheLog) {
  w.sign_in("me");
  // Shared with the signed-in user, so the record can be found and the refusal is about ownership:
  // 403, not 404.
  SecretRow theirs = w.put(w.shared("THEIRS", "T1", "me"));
  const std::string path = "/api/secrets/" + theirs.id;
  struct Case {
    std::string method, sub;
    Json body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"PATCH", "", Json{{"name", "X"}}, "Only its owner changes a secret."},
      {"PUT", "/value", Json{{"value", "x"}}, "Only its owner replaces a secret's value."},
      {"DELETE", "", Json::object(), "Only its owner deletes a secret; ask them to stop sharing it."},
      {"GET", "/log", Json::object(), "Only its owner sees a secret's usage log."},
  };
  for (const Case& c : cases) {
    Answer a = route(c.method, path + c.sub, c.body);
    EXPECT_EQ(a.status, 403) << c.method;
    EXPECT_EQ(a.body["error"], "forbidden");
    EXPECT_EQ(a.body["message"], c.message);
  }
  // The same user may delete a secret of their own. Afterwards its routes answer 404, as if the id
  // had never been there.
  Json mine = add_ok(Json{{"name", "MINE"}, {"value", "v"}});
  const std::string mine_path = "/api/secrets/" + mine["id"].get<std::string>();
  EXPECT_EQ(dump_compact(route("DELETE", mine_path).body), R"({"ok":true})");
  EXPECT_EQ(route("PATCH", mine_path, Json{{"name", "X"}}).status, 404) << "a deleted secret is gone";
  EXPECT_EQ(dump_compact(route("GET", mine_path + "/log").body), R"({"error":"not_found"})");
  // This record was added last, so it is the one at the back. It stays as a tombstone, and its
  // value is wiped.
  EXPECT_EQ(w.contents().secrets.back().value, "") << "the tombstone keeps no value";
  // A tombstone doesn't hold on to its name: adding MINE again is no clash.
  add_ok(Json{{"name", "MINE"}, {"value", "again"}});
}

TEST_F(SecretsApi, ChangeAndReplace) {
  Json made = add_ok(Json{{"name", "K"}, {"value", "v1"}, {"domains", Json::array({"a.example.com"})}, {"description", "d"}});
  const std::string path = "/api/secrets/" + made["id"].get<std::string>();
  // Reads the vault anew on each call, so every check sees the state after the latest request.
  auto stored = [&] { return w.contents().secrets.at(0); };
  // Sets marks that a change has to overwrite. Without this the device would already be
  // "dev-here", and a change that didn't stamp the record could pass.
  ASSERT_TRUE(w.service->vault().change([](VaultContents& c) {
    c.secrets[0].updatedAt = 1;
    c.secrets[0].byDevice = "elsewhere";
    c.secrets[0].synced = true;
    return true;
  }));
  // A body that is not an object counts as one without fields: nothing the user entered changes,
  // but the record is still stamped with the time and the device and marked as not synced.
  Answer not_object = route("PATCH", path, Json::array({1}));
  ASSERT_EQ(not_object.status, 200) << not_object.body;
  EXPECT_GT(stored().updatedAt, 1);
  EXPECT_EQ(stored().byDevice, "dev-here");
  EXPECT_FALSE(stored().synced);
  EXPECT_EQ(stored().description, "d");
  // The version counts values, so a change that leaves the value alone doesn't raise it.
  EXPECT_EQ(stored().version, 1);

  // A null `domains` empties the list, while leaving the member out, as above, keeps the field.
  // `spaces` replaces the old list and is not added to it.
  Answer changed = route("PATCH", path, Json{{"domains", Json()}, {"description", " new "}, {"spaces", Json::array({"T1"})}});
  EXPECT_EQ(dump_compact(changed.body["secret"]["domains"]), "[]");
  EXPECT_EQ(changed.body["secret"]["description"], "new");
  EXPECT_EQ(dump_compact(changed.body["secret"]["spaces"]), R"(["T1"])");

  Answer replaced = route("PUT", path + "/value", Json{{"value", "v2"}});
  EXPECT_EQ(replaced.body["secret"]["version"], 2);
  EXPECT_EQ(stored().value, "v2");
  // A replaced value carries the time of the change itself, so the two times agree.
  EXPECT_EQ(stored().valueAt, stored().updatedAt);

  Json seed = add_ok(Json{{"name", "SEED"}, {"value", "JBSWY3DPEHPK3PXP"}, {"kind", "totp"}});
  // The body names no kind. The check goes by the stored kind, which is why the same text is
  // refused here and accepted for the plain secret below.
  Answer bad_seed = route("PUT", "/api/secrets/" + seed["id"].get<std::string>() + "/value", Json{{"value", "nope!"}});
  EXPECT_EQ(bad_seed.status, 400);
  EXPECT_EQ(bad_seed.body["error"], "bad_value");
  EXPECT_EQ(route("PUT", path + "/value", Json{{"value", "nope!"}}).status, 200) << "a plain value takes any text";
}

TEST_F(SecretsApi, ValueIntake) {
  const std::optional<std::string> phone = "phone-1";
  // The same body without a device would be accepted; coming from another screen, a plain value is
  // refused before it is stored.
  Answer plain_relayed = route("POST", "/api/secrets", Json{{"name", "K"}, {"value", "v"}}, phone);
  EXPECT_EQ(plain_relayed.status, 400);
  EXPECT_EQ(plain_relayed.body["error"], "seal_it");
  EXPECT_EQ(plain_relayed.body["message"], "A value from another screen must be sealed to this computer's key.");

  // The same screen gets through with a sealed value, and what is stored is the opened text.
  Json body = sealed_body("sealed-value");
  body["name"] = "SEALED";
  Answer sealed = route("POST", "/api/secrets", body, phone);
  ASSERT_EQ(sealed.status, 201) << sealed.body;
  EXPECT_EQ(stored_value(sealed.body["secret"]["id"]), "sealed-value");

  struct Case {
    Json body;
    std::string message;
  };
  Json broken = sealed_body("x");
  broken["sealed"] = "vqs1.AAAA.BBBB.CCCC";
  // A plain value beside the broken sealed one must not be used in its place: once `sealed` is
  // there, it has to open.
  broken["value"] = "plain";
  Json plus_from = sealed_body("x");
  // "+" belongs to plain base64, not to base64url, so the sender's key is refused as unreadable
  // and the answer speaks of the key, not of the opening.
  plus_from["from"] = "ab+c";
  // This one opens correctly, and only then is its content refused for not being UTF-8.
  Json not_utf8 = sealed_body("\xff\xfe");
  // 16 KB is 16384 bytes, so 16385 is the first length refused, and 16384 is accepted below. The
  // text with the NUL is given its length, since it would otherwise end after the "a".
  const std::vector<Case> cases = {
      {broken, "The value could not be opened here: seal it to this computer's key."},
      {plus_from, "A sealed value names the key it was sealed with."},
      {not_utf8, "A value is text."},
      {Json{{"value", ""}}, "The value is empty."},
      {Json{{"value", std::string(16385, 'a')}}, "A value is at most 16 KB."},
      {Json{{"value", std::string("a\0b", 3)}}, "A value can't contain a NUL character."},
      {Json{{"value", 5}}, "Give the value."},
  };
  // Taken by value, because the loop adds a name to each body and `cases` is const.
  for (Case c : cases) {
    c.body["name"] = "K";
    Answer a = route("POST", "/api/secrets", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["error"], "bad_value");
    EXPECT_EQ(a.body["message"], c.message);
  }
  add_ok(Json{{"name", "BIG"}, {"value", std::string(16384, 'a')}});
  // Blanks are a value: only a text of length zero counts as empty.
  add_ok(Json{{"name", "SPACES"}, {"value", "   "}});
}

TEST_F(SecretsApi, TheListAndItsAnswers) {
  SecretRow b = w.put(w.mine("B"));
  w.put(w.mine("a"));
  w.put(w.mine("C"));
  SecretRow conn = w.mine("CONN");
  conn.kind = "connection";
  w.put(conn);
  w.put(w.shared("x", "T1", ""));
  SecretSession session{"s", "t", std::nullopt, Json()};
  // Two uses of B, one that went well and one refused with the reason "no". The list must count
  // both and show the later one as the last use.
  record_secret_use(*w.service, b, session, "first", "", true, std::nullopt);
  record_secret_use(*w.service, b, session, "second", "", false, "no");

  Answer list = route("GET", "/api/secrets");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  for (const Json& s : list.body["secrets"]) names.push_back(s["name"]);
  // Stored as B, a, C and listed without regard to case.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B", "C"})) << "signed out: no copy is visible, no connection listed";
  EXPECT_EQ(list.body["signedIn"], false);
  EXPECT_EQ(list.body["sealTo"], base64url_encode(w.key.pub));
  // A screen gets the key and the finished context from the list, so it can seal a value without
  // building the context itself.
  EXPECT_EQ(list.body["sealContext"], "vq-secret-value-v1 " + base64url_encode(w.key.pub));
  EXPECT_TRUE(list.body["problem"].is_null());
  // B is second in the sorted list, after "a".
  const Json& shown = list.body["secrets"][1];
  EXPECT_EQ(shown["uses"], 2);
  EXPECT_EQ(dump_compact(shown["lastUse"]).find(R"("tool":"second")") != std::string::npos, true) << shown;
  EXPECT_EQ(dump_compact(shown["always"]), "[]");
  EXPECT_EQ(shown["scope"]["kind"], "local");
  // A secret that was never used has null here.
  EXPECT_EQ(list.body["secrets"][0]["lastUse"], Json());

  w.sign_in("me");
  w.put(w.shared("x2", "T1", "me"));
  Answer signed_in = route("GET", "/api/secrets");
  EXPECT_EQ(signed_in.body["signedIn"], true);
  // The copy sorts last by its name. Its scope names the team and the person who shared it.
  const Json& copy = signed_in.body["secrets"].back();
  EXPECT_EQ(copy["name"], "x2");
  EXPECT_EQ(dump_compact(copy["scope"]), R"({"kind":"shared-with-me","team":{"id":"T1","name":"Team T1"},"by":"Bea"})");
  EXPECT_EQ(dump_compact(copy["spaces"]), R"(["T1"])");
  // The same stored secret was "local" while signed out: the scope follows the sign-in.
  EXPECT_EQ(signed_in.body["secrets"][0]["scope"]["kind"], "personal");

  // A connection's credential is not listed but its log route shows it.
  Answer log = route("GET", "/api/secrets/" + conn.id + "/log");
  EXPECT_EQ(log.status, 200) << log.body;
  EXPECT_EQ(log.body["secret"]["kind"], "connection");
  Answer b_log = route("GET", "/api/secrets/" + b.id + "/log");
  ASSERT_EQ(b_log.body["uses"].size(), 2u);
  EXPECT_EQ(b_log.body["uses"][1]["why"], "no");
}

TEST_F(SecretsApi, RoutesAnswerNotFoundOutsideTheirTable) {
  Json made = add_ok(Json{{"name", "K"}, {"value", "v"}});
  const std::string id = made["id"];
  struct Case {
    std::string method, path;
    std::uint16_t status;
  };
  // A known path with the wrong method answers 404 too, not 405. Sharing needs a sign-in and
  // answers 401 without one, while `unshare`, `recipients` and a sync by POST answer 200 even when
  // signed out.
  const std::vector<Case> cases = {
      {"GET", "/api/secrets/sync", 404},        {"PUT", "/api/secrets", 404},
      {"GET", "/api/secrets/" + id + "/value", 404}, {"POST", "/api/secrets/" + id, 404},
      {"GET", "/api/secrets/" + id + "/other", 404}, {"GET", "/api/secrets/short", 404},
      {"GET", "/api/secrets/mcp-needs", 404},   {"POST", "/api/secrets/" + id + "/share", 401},
      {"POST", "/api/secrets/" + id + "/unshare", 200}, {"GET", "/api/secrets/" + id + "/recipients", 200},
      {"POST", "/api/secrets/sync", 200},
  };
  for (const Case& c : cases) {
    Answer a = route(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << a.body;
  }
  // The sync route answers with the list of secrets, so the one added above is in it.
  EXPECT_EQ(route("POST", "/api/secrets/sync").body["secrets"].size(), 1u);
}

TEST_F(SecretsApi, AConnectionCredentialIsStoredHidden) {
  auto row = add_connection_secret(*w.service, "acme-conn", Json{{"value", "tok"}}, true, std::vector<std::string>{"T1"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->kind, "connection");
  EXPECT_EQ(row->description, "A team connection's credential");
  EXPECT_EQ(stored_value(row->id), "tok");
  // The list is empty although the vault holds the credential, as the check above proves.
  EXPECT_TRUE(answer_secret_list(*w.service)["secrets"].empty());
  // With false as the fourth argument and no list of spaces, the call gives no row.
  EXPECT_FALSE(add_connection_secret(*w.service, "c", Json{{"value", "tok"}}, false, std::nullopt));
}

}  // namespace
}  // namespace ax
