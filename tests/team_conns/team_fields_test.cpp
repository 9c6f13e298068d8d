// The checks of a new or changed team connection's fields, the short form
// of an MCP server's tools and the reading of its answers, and the failure
// paths of an add that the built host cannot show (the relay link not up,
// a role the stand-in STS refuses) against the stand-in relay.
#include <gtest/gtest.h>

#include "connections/connection_catalog.hpp"
#include "secrets/secret_record.hpp"
#include "team_conns/team_changes.hpp"
#include "team_conns/team_fields.hpp"
#include "team_conns/team_listing.hpp"
#include "team_conns/team_tools.hpp"
#include "team_world.hpp"

namespace ax {
namespace {

// Malformed text makes the parse throw, so a typing slip in a literal fails its test with an
// exception and not with a misleading comparison.
Json j(const char* text) { return Json::parse(text); }

const CatalogLookup kCatalog = [](std::string_view id) { return find_catalog_service(id); };

// The members are borrowed pointers: a case built from a std::string with c_str() needs that
// string to outlive the check_cases call, which is why the tests hold such strings in named
// locals.
struct FieldCase {
  const char* body;
  const char* existing;  // nullptr: adding
  const char* expected;  // a JSON subset of the answer, or the sentence
};

// Runs the cases in order through the same function for adding and changing; what differs is
// whether a pointer to the saved connection is passed. Messages carry the body, since a line
// number alone would not tell which case of the table failed.
void check_cases(const std::vector<FieldCase>& cases) {
  for (const FieldCase& c : cases) {
    const Json body = j(c.body);
    std::optional<Json> existing;
    if (c.existing) existing = j(c.existing);
    auto got = check_team_connection_fields(body, existing ? &*existing : nullptr, kCatalog);
    // The first character picks the kind of case: '{' starts a JSON subset, and other text is the
    // exact sentence the refusal must carry. A refusal sentence that itself began with '{' could
    // not be written in these tables.
    if (c.expected[0] != '{') {
      // ASSERT returns from this helper, so an unexpected success ends the rest of the table;
      // without it the next line would read the error of a result that has none.
      ASSERT_FALSE(got.has_value()) << c.body << " " << *got;
      EXPECT_EQ(got.error(), c.expected) << c.body;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.body << " " << got.error();
    const Json want = j(c.expected);
    // Keys that the case does not name go unchecked, but a named key is compared whole. A nested
    // object such as "aws" must therefore list its members completely, nulls included, while at
    // the top level a missing key reads as null.
    for (auto it = want.begin(); it != want.end(); ++it) EXPECT_EQ((*got)[it.key()], it.value()) << c.body << it.key();
  }
}

TEST(TeamFields, McpServers) {
  // Seventy characters against an expected sixty: a label that is too long is cut and accepted,
  // unlike a format that is too long, which is refused.
  const std::string label70(70, 'l');
  const std::string body70 = R"({"name":"x","url":"https://a.example/mcp","label":")" + label70 + R"("})";
  const std::string want60 = R"({"label":")" + std::string(60, 'l') + R"("})";
  // The placeholder takes 14 characters and the filler 187, 201 in all. The placeholder is there,
  // so this case shows that length too can refuse a format, with the same sentence as a missing
  // placeholder.
  const std::string format201 = R"({"name":"x","url":"https://a.example/mcp","format":"{{credential}})" +
                                std::string(187, 'f') + R"("})";
  // A body without a service is treated as "mcp". Name and address are trimmed and the name
  // lower-cased, so "  My-Server " becomes "my-server". Plain http passes for localhost but not
  // for 10.0.0.2. In the last two cases a saved connection is given: a body with just a label
  // keeps the saved name and address, while an empty origin is not the same as a missing one and
  // puts the address back to the service's default.
  check_cases({
      {R"({"name":"  My-Server ","url":" https://a.example/mcp "})", nullptr,
       R"({"service":"mcp","name":"my-server","url":"https://a.example/mcp","header":"Authorization",
           "format":"Bearer {{credential}}","label":"","toolsets":""})"},
      {R"({"url":"https://a.example/mcp"})", nullptr,
       "A name for it in sessions: lower-case letters, digits and -, starting with a letter (not pcst, vlch or "
       "otrn)."},
      {R"({"name":"claude","url":"https://a.example/mcp"})", nullptr,
       "A name for it in sessions: lower-case letters, digits and -, starting with a letter (not pcst, vlch or "
       "otrn)."},
      {R"({"service":"api"})", nullptr,
       "Any API is used through its API: share a secret with the team instead (Settings → You → Your secrets → "
       "Share…)."},
      {R"({"service":"nope"})", nullptr, "Choose a service."},
      {R"({"name":"x","url":"http://localhost:8080/mcp"})", nullptr, R"({"url":"http://localhost:8080/mcp"})"},
      {R"({"name":"x","url":"http://10.0.0.2/mcp"})", nullptr,
       "An MCP server's address: https://… (http only to this machine)."},
      {R"({"name":"x","url":"https://a.example/mcp","header":"X-Key","format":"Token {{credential}}"})", nullptr,
       R"({"header":"X-Key","format":"Token {{credential}}"})"},
      {R"({"name":"x","url":"https://a.example/mcp","format":"Bearer"})", nullptr,
       "The header's value names {{credential}} where the token goes (Bearer {{credential}})."},
      {format201.c_str(), nullptr,
       "The header's value names {{credential}} where the token goes (Bearer {{credential}})."},
      {body70.c_str(), nullptr, want60.c_str()},
      // A catalogue service: its own address and server name, its token's
      // header and format, its toolsets header.
      {R"({"service":"github","url":"https://evil.example/mcp","toolsets":" repos "})", nullptr,
       R"({"name":"github","url":"https://api.githubcopilot.com/mcp/","header":"Authorization",
           "format":"Bearer {{credential}}","toolsets":"repos"})"},
      {R"({"service":"linear","toolsets":"repos"})", nullptr, R"({"toolsets":""})"},
      // A self-managed service: its origin, its default, a change.
      {R"({"service":"gitlab","origin":"https://git.example.com:8443/"})", nullptr,
       R"({"url":"https://git.example.com:8443/api/v4/mcp"})"},
      {R"({"service":"gitlab","origin":"https://gitlab.com"})", nullptr, R"({"url":"https://gitlab.com/api/v4/mcp"})"},
      {R"({"service":"gitlab","origin":"git.example.com"})", nullptr, "That isn't an address."},
      {R"({"service":"gitlab","origin":"http://git.example.com"})", nullptr,
       "An MCP server's address: https://… (http only to this machine)."},
      {R"({"label":"New"})",
       R"({"service":"gitlab","name":"gl","url":"https://git.example.com/api/v4/mcp","header":"Authorization",
           "format":"Bearer {{credential}}","label":"Old"})",
       R"({"service":"gitlab","name":"gl","url":"https://git.example.com/api/v4/mcp","label":"New"})"},
      {R"({"origin":""})", R"({"service":"gitlab","name":"gl","url":"https://git.example.com/api/v4/mcp"})",
       R"({"url":"https://gitlab.com/api/v4/mcp"})"},
  });
}

TEST(TeamFields, AwsConnections) {
  // The start address carries spaces and a "/#/" tail that must go, and the name a capital that
  // must be lowered. The header, format and toolsets are sent to show that an AWS connection
  // ignores them: the answer has the standard header and format and empty toolsets.
  const char* sso = R"({"service":"aws-sso","startUrl":" https://d-1.awsapps.com/start/#/ ","ssoRegion":"eu-west-1",
                        "accountId":"123456789012","roleName":"ReadOnly","writeRole":"Admin","name":"Prod",
                        "header":"X","format":"x","toolsets":"t"})";
  // The saved record has no accountName. The change below still expects an empty one, so the aws
  // part is built anew from body and saved values and not just copied across.
  const char* saved = R"({"service":"aws-sso","name":"prod","url":"https://d-1.awsapps.com/start","label":"L",
                          "aws":{"mode":"sso","region":"eu-west-1","mcp":true,"startUrl":"https://d-1.awsapps.com/start",
                                 "ssoRegion":"eu-west-1","accountId":"123456789012","roleName":"ReadOnly",
                                 "writeRole":"Admin"}})";
  // The bodies with a bad region or name have no start address, and the one with a bad ssoRegion
  // has no account, so the table also fixes which complaint comes first. An account of 11 digits
  // and a write role equal to the read role get the same sentence. For a role connection the
  // account is read out of the ARN: arn:aws:iam::123456789012:role/Name gives 123456789012.
  check_cases({
      {sso, nullptr,
       R"({"service":"aws-sso","name":"prod","url":"https://d-1.awsapps.com/start","header":"Authorization",
           "format":"Bearer {{credential}}","toolsets":"",
           "aws":{"region":"us-east-1","mcp":false,"mode":"sso","startUrl":"https://d-1.awsapps.com/start",
                  "ssoRegion":"eu-west-1","accountId":"123456789012","accountName":"","roleName":"ReadOnly",
                  "writeRole":"Admin"}})"},
      {R"({"service":"aws-sso","region":"US-EAST-1"})", nullptr, "That isn't an AWS region (us-east-1, eu-west-1, …)."},
      {R"({"service":"aws-sso","name":"pcst"})", nullptr,
       "A name for it in sessions (its AWS profile): lower-case letters, digits and -, starting with a letter."},
      {R"({"service":"aws-sso","startUrl":"https://d-1.awsapps.com/start","ssoRegion":"nowhere"})", nullptr,
       "The region your IAM Identity Center is in."},
      {R"({"service":"aws-sso","startUrl":"https://d-1.awsapps.com/start","ssoRegion":"eu-west-1",
           "accountId":"123456789012","roleName":"R","writeRole":"R"})",
       nullptr,
       "The account (12 digits) and the permission set's role name members get (a write role is another one)."},
      {R"({"service":"aws-sso","startUrl":"https://d-1.awsapps.com/start","ssoRegion":"eu-west-1",
           "accountId":"12345678901","roleName":"R"})",
       nullptr,
       "The account (12 digits) and the permission set's role name members get (a write role is another one)."},
      // A change: what the body leaves out is kept, a null write role goes.
      {R"({"label":"New"})", saved, R"({"name":"prod","aws":{"region":"eu-west-1","mcp":true,"mode":"sso",
           "startUrl":"https://d-1.awsapps.com/start","ssoRegion":"eu-west-1","accountId":"123456789012",
           "accountName":"","roleName":"ReadOnly","writeRole":"Admin"},"label":"New"})"},
      {R"({"writeRole":null})", saved, R"({"label":"L"})"},
      {R"({"service":"aws-role","roleArn":"arn:aws:iam::123456789012:role/Name","externalId":"ext-1"})", nullptr,
       R"({"name":"aws","url":"https://sts.amazonaws.com","aws":{"region":"us-east-1","mcp":false,"mode":"role",
           "roleArn":"arn:aws:iam::123456789012:role/Name","externalId":"ext-1","writeRoleArn":null,
           "accountId":"123456789012"}})"},
      {R"({"service":"aws-role","roleArn":"arn:aws:iam::123456789012:user/Name","externalId":"ext-1"})", nullptr,
       "The role's ARN (arn:aws:iam::123456789012:role/Name)."},
      {R"({"service":"aws-role","roleArn":"arn:aws:iam::123456789012:role/Name","externalId":"e"})", nullptr,
       "The external id the role's trust policy asks for (2–1224 letters, digits and +=,.@:/-): it keeps another "
       "AWS customer's copy of this setup from assuming your role."},
      {R"({"service":"aws-role","roleArn":"arn:aws:iam::123456789012:role/Name","externalId":"ext-1",
           "writeRoleArn":"arn:aws:iam::123456789012:role/Name"})",
       nullptr, "The write role is another role's ARN."},
  });
  Json changed = j(saved);
  // A written null means remove, whereas a key left out means keep, as the label change in the
  // table shows. The table's null case looks at the label alone, so the write role is checked here
  // on its own.
  auto dropped = check_team_connection_fields(j(R"({"writeRole":null})"), &changed, kCatalog);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE((*dropped)["aws"]["writeRole"].is_null());
}

TEST(TeamTools, ShortForms) {
  // The first pattern ends in a wildcard and matches get_issue; the second has none and must match
  // the whole name, so "search" counts as a read and "searchAll" does not.
  const std::vector<std::string> patterns = {"get_*", "search"};
  // The text "null" parses to a JSON null, the same value the loop puts in place of an empty
  // result, so dropped and kept tools go through one comparison.
  struct Case {
    const char* tool;
    const char* expected;  // "null": dropped
  };
  // One character past the longest name that is kept. The tool is dropped and not given a
  // shortened name; the 128-character name below marks the other side of the limit.
  const std::string long_name = R"({"name":")" + std::string(129, 'n') + R"("})";
  const std::string edge_name = R"({"name":")" + std::string(128, 'n') + R"("})";
  const std::string edge_want =
      R"({"name":")" + std::string(128, 'n') + R"(","title":null,"description":null,"read":false})";
  // A title is cut from 130 to 120 characters and the tool stays, in contrast to the name.
  const std::string long_title = R"({"name":"t","title":")" + std::string(130, 'x') + R"("})";
  const std::string title_want =
      R"({"name":"t","title":")" + std::string(120, 'x') + R"(","description":null,"read":false})";
  // A readOnlyHint of false wins over a matching name pattern, but the text "yes" is not a boolean
  // and does not make a tool a read. The title in the annotations is used when the tool has none
  // of its own; a title of the wrong type, such as 5, gives null without that fallback. A
  // description is kept up to its first line break.
  const Case cases[] = {
      {R"({"name":"get_issue"})", R"({"name":"get_issue","title":null,"description":null,"read":true})"},
      {R"({"name":"get_issue","annotations":{"readOnlyHint":false}})",
       R"({"name":"get_issue","title":null,"description":null,"read":false})"},
      {R"({"name":"search"})", R"({"name":"search","title":null,"description":null,"read":true})"},
      {R"({"name":"searchAll"})", R"({"name":"searchAll","title":null,"description":null,"read":false})"},
      {R"({"name":"t","title":5,"annotations":{"title":"A"}})",
       R"({"name":"t","title":null,"description":null,"read":false})"},
      {R"({"name":"t","annotations":{"title":"A","readOnlyHint":"yes"}})",
       R"({"name":"t","title":"A","description":null,"read":false})"},
      {R"({"name":"t","description":"One\nTwo"})", R"({"name":"t","title":null,"description":"One","read":false})"},
      {long_title.c_str(), title_want.c_str()},
      {edge_name.c_str(), edge_want.c_str()},
      {long_name.c_str(), "null"},
      {R"({"name":""})", "null"},
      {R"({"name":7})", "null"},
      {R"("text")", "null"},
  };
  for (const Case& c : cases) {
    auto got = summarise_mcp_tool(j(c.tool), patterns);
    EXPECT_EQ(got ? *got : Json(nullptr), j(c.expected)) << c.tool;
  }
}

TEST(TeamTools, ReplyMessages) {
  // Before the wanted message come a comment line, an event line, data that is not JSON and a
  // notification without an id; each has to be passed over without ending the search. The reply
  // itself has extra spaces and a carriage return around it, and a second message with an id
  // follows to show that the first one wins.
  const std::string stream =
      ": comment\n\nevent: message\ndata: not json\n\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"note\"}\n\n"
      "data:  {\"jsonrpc\":\"2.0\",\"id\":10,\"result\":{\"tools\":[]}} \r\n\ndata: {\"id\":11}\n";
  // The content type carries a charset, so the stream form must be recognised from the media type
  // and not from the whole header value.
  auto message = mcp_reply_message("text/event-stream; charset=utf-8", stream);
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["id"], 10);
  // A stream holding nothing but a notification has no reply in it, and the result is empty.
  EXPECT_FALSE(mcp_reply_message("text/event-stream", "data: {\"method\":\"x\"}\n"));
  EXPECT_EQ(*mcp_reply_message("application/json", R"({"id":1,"result":{}})"), j(R"({"id":1,"result":{}})"));
  // With a JSON content type the body is parsed whole. Lines starting with "data:" are not looked
  // for, so a stream's text under this type yields nothing.
  EXPECT_FALSE(mcp_reply_message("application/json", "data: {\"id\":1}"));
}

TEST(TeamPeople, FromTheBodyAndForTheTeamService) {
  // Entries with an empty user, with no user or that are bare text are dropped without failing the
  // rest. A missing name or email becomes null, but a name of the wrong type, 7 here, passes
  // through unchanged.
  const Json people = team_people_from_body(
      j(R"({"people":[{"user":"u1","name":"Ann"},{"user":"u2","email":"bo@example.com"},{"user":""},{"name":"x"},
                      "u3",{"user":"u4","name":7,"email":"d@example.com"}]})"));
  EXPECT_EQ(people, j(R"([{"user":"u1","name":"Ann","email":null},{"user":"u2","name":null,"email":"bo@example.com"},
                          {"user":"u4","name":7,"email":"d@example.com"}])"));
  EXPECT_EQ(people_for_team_service(people),
            j(R"([{"user":"u1","name":"Ann"},{"user":"u2","name":"bo@example.com"},{"user":"u4","name":"d@example.com"}])"));
  // People that are not a list count as nobody and not as an error.
  EXPECT_EQ(team_people_from_body(j(R"({"people":"u1"})")), Json::array());
}

// An add whose later steps fail keeps no credential: the kept secret is
// deleted again.
class TeamAdd : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the recorded shares and the switches below go before the
  // world does.
  test::TeamWorld w;
  // The dependencies read this and the refusal below through the fixture when they are called, so
  // a test can change them between two adds without building the connections again.
  bool relay_up = true;
  // Empty means that the role was proven; a text is the refusal that the add must report.
  std::optional<std::string> role_refusal;
  std::vector<Json> shares;

  // Starts from the dependencies the world already made and replaces those these tests need to
  // steer or watch; the others stay as they were. The new object takes the place of the world's
  // own, so helpers going through w.teams use it too.
  void SetUp() override {
    w.relay.set_conns(Json{{"T", {{"connections", Json::array()}}}});
    TeamConnsDeps deps = w.teams->deps();
    deps.catalog = kCatalog;
    // Plays the vault: it hands back the row and also stores it among the world's rows.
    deps.keep_credential = [this](const std::string& name, const Json& body, bool plain,
                                  std::vector<std::string> domains) -> std::expected<SecretRow, ApiError> {
      // Refuses before a row is made, so this path must leave nothing to delete. A body without a
      // value is let through even when plain values are not allowed.
      if (!plain && body.contains("value")) return std::unexpected(ApiError{"seal_it", "Seal it.", 400});
      SecretRow row;
      row.id = "s-" + name;
      row.name = name;
      row.kind = "connection";
      row.mine = true;
      row.owner = "user-1";
      row.value = body.value("value", "");
      row.domains = std::move(domains);
      // The world's rows are shared under its mutex, so the lock is taken just before the push;
      // the row itself is filled outside it.
      std::lock_guard lock(w.mu);
      w.rows.push_back(row);
      return row;
    };
    deps.relay_up = [this] { return relay_up; };
    // Records the request and answers success. An empty record therefore proves that the add
    // stopped before sharing.
    deps.share_credential = [this](std::string, Json share) -> Task<Answer> {
      shares.push_back(share);
      co_return json_answer(200, Json::object());
    };
    deps.prove_role = [this](Json, std::string) -> Task<std::optional<std::string>> { co_return role_refusal; };
    // The dependencies are moved in here, so replacements have to be set before this line; later
    // changes to the local object would have no effect.
    w.teams = TeamConnections::make(w.io.executor(), std::move(deps), std::make_shared<CallLog>(w.dir.path(), Local{}));
  }
  // Runs the add to its end before returning, so the assertions after it see the finished
  // deletions and shares. Plain values are accepted unless a test says otherwise.
  Answer add(const Json& body, bool plain = true) { return w.run(add_team_connection(w.teams, "T", body, plain)); }
};

TEST_F(TeamAdd, TheRelayLinkNotUpOrARefusedRoleLeavesNoCredential) {
  const Json mcp = j(R"({"name":"x","url":"https://mcp.example.com/mcp","value":"tok","everyone":true})");
  relay_up = false;
  EXPECT_EQ(add(mcp).body, j(R"({"error":"starting"})"));
  // One deletion means that the credential had been kept before the link was found down, and was
  // then taken back.
  ASSERT_EQ(w.deletions().size(), 1u);
  EXPECT_TRUE(shares.empty());

  relay_up = true;
  role_refusal = "AWS refused to let the assumer credential assume it.";
  // The same add is used twice: first with the refusal set, then after it is cleared, so the
  // refusal is the one difference between failure and success.
  const Json role = j(R"({"service":"aws-role","roleArn":"arn:aws:iam::123456789012:role/Name","externalId":"ext-1",
                          "value":"{}","everyone":true})");
  EXPECT_EQ(add(role).body,
            j(R"({"error":"aws","message":"AWS refused to let the assumer credential assume it."})"));
  // The count runs on through the whole test: one from the relay link, one from the refused role.
  // It must stay at two from here on.
  EXPECT_EQ(w.deletions().size(), 2u);
  EXPECT_TRUE(shares.empty());
  // The refusal came before anything was written for the team on the relay.
  EXPECT_TRUE(w.requests_to("PUT", "/v1/conns/T/").empty());

  // A plain value from another screen: the vault's refusal, nothing kept.
  EXPECT_EQ(add(mcp, false).body, j(R"({"error":"seal_it","message":"Seal it."})"));
  EXPECT_EQ(w.deletions().size(), 2u);

  role_refusal.reset();
  // The success case guards against a clean-up that runs too eagerly: the add answers 201, shares
  // the credential once, and the deletion count does not move.
  Answer added = add(role);
  EXPECT_EQ(added.status, 201) << added.body;
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0], j(R"({"team":"T","everyone":true,"people":[]})"));
  EXPECT_EQ(w.deletions().size(), 2u);
}

TEST_F(TeamAdd, ListingWhenSignedOutOfTheTeamService) {
  // The team is known from the account but no token can be had.
  TeamConnsDeps deps = w.teams->deps();
  // The access token is the one thing taken away; the other dependencies stay as the fixture set
  // them.
  deps.access = []() -> Task<std::optional<std::string>> { co_return std::nullopt; };
  auto teams = TeamConnections::make(w.io.executor(), std::move(deps), std::make_shared<CallLog>(w.dir.path(), Local{}));
  EXPECT_EQ(w.run(list_my_team_connections(teams, "T")).body,
            j(R"({"error":"signed_out","message":"Sign in to use your team's connections."})"));
  // A team that is not the person's gets 404 even though no token can be had either, so the two
  // failures stay distinguishable.
  EXPECT_EQ(w.run(list_my_team_connections(teams, "Z")).status, 404);
}

TEST_F(TeamAdd, ComputedKeysOfAwsAndOwnRecords) {
  TeamConnsDeps deps = w.teams->deps();
  // Answers "none" for another person or team, so a "signed-in" or "ended" in the results also
  // proves that the right person, team and start address were passed.
  deps.aws_sign_in_state = [](const std::string& uid, const std::string& team, const std::string& start) {
    if (uid != "user-1" || team != "T") return std::string("none");
    return std::string(start == "https://ok.awsapps.com/start" ? "signed-in"
                       : start == "https://old.awsapps.com/start" ? "ended" : "none");
  };
  deps.last_issue = [](const std::string& id) -> std::optional<Json> {
    if (id == "tc_00000000000000a2") return Json{{"at", 5}};
    return std::nullopt;
  };
  auto teams = TeamConnections::make(w.io.executor(), std::move(deps), std::make_shared<CallLog>(w.dir.path(), Local{}));
  // Records a1 and a3 differ in the state of their sign-in, a2 is a role connection whose
  // credential lives in a room, a4 was added by this person and a5 by another with an unknown
  // service and a stale "here". The last element is no record at all.
  Json answer = j(R"({"connections":[
      {"id":"tc_00000000000000a1","service":"aws-sso","aws":{"mode":"sso","startUrl":"https://ok.awsapps.com/start"}},
      {"id":"tc_00000000000000a2","service":"aws-role","aws":{"mode":"role"},"room":"r1"},
      {"id":"tc_00000000000000a3","service":"aws-sso","aws":{"mode":"sso","startUrl":"https://old.awsapps.com/start"}},
      {"id":"tc_00000000000000a4","service":"github","adder":{"user":"user-1"},"policy":{"readOnly":true}},
      {"id":"tc_00000000000000a5","service":"nope","adder":{"user":"user-2"},"here":"old"},
      "not a record"]})");
  SecretRow own;
  own.id = "s4";
  // The credential is tied to record a4 by its name: the record's id with the prefix in capitals.
  own.name = "TC_00000000000000a4";
  own.kind = "connection";
  own.mine = true;
  own.owner = "user-1";
  own.value = "v";
  own.room = "r4";
  // Of the three people one is sealed, one is not and one has neither a name nor a seal, which is
  // what the waiting list is worked out from.
  own.shared = j(R"({"members":[{"user":"user-2"}],"people":[{"name":"Bo","sealed":true},{"name":"Cy"},{}]})");
  SecretRow theirs;  // the room secret of the role connection, for another team
  theirs.id = "s2";
  theirs.name = "Shared";
  theirs.kind = "connection";
  theirs.holder = "user-1";
  theirs.value = "v";
  theirs.room = "r1";
  // The room matches record a2 but the team does not, and that must be enough for the secret not
  // to count.
  theirs.team = TeamRef{"Other", "Other"};
  // Works on the answer in place; the assertions below read the same object.
  add_computed_keys(*teams, {own, theirs}, "user-1", "T", answer);
  const Json& c = answer["connections"];
  EXPECT_EQ(c[0]["signIn"], "signed-in");
  EXPECT_EQ(c[0]["here"], true);
  // The key is present with null, meaning that nothing has been issued yet. On a record that is
  // not AWS the key is left out altogether, as checked for a4 below.
  EXPECT_TRUE(c[0]["lastIssued"].is_null());
  EXPECT_FALSE(c[1].contains("signIn"));
  EXPECT_EQ(c[1]["lastIssued"], j(R"({"at":5})"));
  EXPECT_EQ(c[1]["here"], false);
  EXPECT_EQ(c[2]["signIn"], "ended");
  // An ended sign-in is told apart from none in signIn, but neither makes the connection usable
  // here.
  EXPECT_EQ(c[2]["here"], false);
  EXPECT_EQ(c[3]["here"], true);
  EXPECT_EQ(c[3]["policyLine"], "read-only (reads ask each time)");
  EXPECT_EQ(c[3]["serviceName"], "GitHub");
  EXPECT_EQ(c[3]["canReadOnlyMcp"], true);
  EXPECT_EQ(c[3]["sharedNow"], true);
  // Bo is sealed and left out; the person without a name still holds a place, as null.
  EXPECT_EQ(c[3]["waiting"], j(R"(["Cy",null])"));
  EXPECT_TRUE(c[3]["replaceHint"].is_null());
  EXPECT_FALSE(c[3].contains("lastIssued"));
  // The value that came with the record is overwritten and not trusted.
  EXPECT_EQ(c[4]["here"], false);
  EXPECT_TRUE(c[4]["serviceName"].is_null());
  EXPECT_FALSE(c[4].contains("sharedNow"));
  // An element that is not an object keeps its place and its value, so the others keep their
  // positions.
  EXPECT_EQ(c[5], "not a record");
}

}  // namespace
}  // namespace ax
