/*
 * Checks how a connection record published by another computer is merged into this computer's
 * vault. A test stores a connection, builds the record a far computer would send, changes it in
 * one respect, applies it and reads the vault again. The stored copy and the record are weighed by
 * owner, space, sending device and updatedAt, so the fixture's base connection fixes those values
 * and the tests move one or two at a time. Applying writes to the vault the fixture shares; what
 * it returns matters for deletions.
 */
#include "connections/received_records.hpp"

#include <gtest/gtest.h>

#include "connections/connection_store.hpp"
#include "connections/vault_rig.hpp"

namespace ax {
namespace {

class Received : public test::VaultRig {
 protected:
  // A valid connection that the tests bend. Its updatedAt of 100 is the mark the others are
  // measured against: 200 is newer, and so on.
  static Conn header_conn() {
    Conn c;
    c.id = "cn_00000000000000b1";
    c.space = "personal";
    c.spaceName = "Personal";
    c.owner = "u";
    c.service = "mcp";
    c.name = "srv";
    c.url = "https://mcp.example.com/mcp";
    c.auth = "header";
    c.headers = {{"Authorization", "Bearer {{secret:TOKEN}}"}};
    c.updatedAt = 100;
    c.holders = {{"dev-here", "Here"}};
    return c;
  }
  // What the far computer publishes for `c`.
  static Json from_far(const Conn& c, bool holds = true) {
    // The sender is always dev-far. The holds flag is set after publishing, so false stands for a
    // far computer that has given the connection up.
    Json r = published_connection_record(c, "dev-far", "Far", 1);
    r["holds"] = holds;
    return r;
  }
  std::optional<Conn> apply(const Json& record) { return apply_received_connection(*v, record); }
  std::optional<Conn> local(const std::string& id = "cn_00000000000000b1") { return find_connection(*v, id); }
};

TEST_F(Received, ANewerCopyGivesItsSettingsAnOlderOneOnlyItsHolder) {
  store_connection(*v, header_conn());
  Conn newer = header_conn();
  newer.updatedAt = 200;
  newer.label = "Renamed";
  newer.defaultOn = true;
  newer.toolsets = "repos";
  newer.headers = {{"X-Key", "{{secret:OTHER}}"}};
  newer.url = "https://elsewhere.example.com/mcp";  // never taken
  newer.name = "other-name";                        // never taken
  EXPECT_FALSE(apply(from_far(newer)));
  Conn now = *local();
  EXPECT_EQ(now.label, "Renamed");
  EXPECT_TRUE(now.defaultOn);
  EXPECT_EQ(now.toolsets, "repos");
  EXPECT_EQ(now.headers, newer.headers);
  EXPECT_EQ(now.updatedAt, 200);
  EXPECT_EQ(now.url, "https://mcp.example.com/mcp");
  EXPECT_EQ(now.name, "srv");
  EXPECT_EQ(now.holders, (std::map<std::string, std::string>{{"dev-far", "Far"}, {"dev-here", "Here"}}));

  Conn older = header_conn();
  // 150 is above the base's 100 but below the 200 stored by now, so the label is ignored. The
  // holds flag is heeded whatever the age, and dev-far leaves the holders.
  older.updatedAt = 150;
  older.label = "Old";
  apply(from_far(older, false));
  now = *local();
  EXPECT_EQ(now.label, "Renamed");
  EXPECT_EQ(now.holders, (std::map<std::string, std::string>{{"dev-here", "Here"}}));

  // This computer's own record changes nothing.
  Json own = published_connection_record(older, "dev-here", "Here", 1);
  // At 900 this would win on age alone; it is ignored because its device is this computer.
  own["conn"]["updatedAt"] = 900;
  own["conn"]["label"] = "Mine";
  apply(own);
  EXPECT_EQ(local()->label, "Renamed");
}

TEST_F(Received, AnOAuthCopyNeverGivesHeadersAndTokensNeverCome) {
  Conn oauth = header_conn();
  oauth.auth = "oauth";
  oauth.headers.clear();
  Grant g;
  g.refreshToken = "rt-here";
  oauth.grant = g;
  store_connection(*v, oauth);
  Conn newer = oauth;
  newer.updatedAt = 300;
  newer.label = "Newer";
  newer.headers = {{"Authorization", "Bearer {{secret:T}}"}};
  newer.grant->refreshToken = "rt-far";
  newer.error = "far error";
  Json record = from_far(newer);
  // Replaces the published form with the full one, so the far token and error really are in the
  // record and it is the receiving side that has to leave them out.
  record["conn"] = conn_json(newer);  // even a copy that carries them
  apply(record);
  Conn now = *local();
  EXPECT_EQ(now.label, "Newer");
  EXPECT_TRUE(now.headers.empty());
  EXPECT_EQ(now.grant->refreshToken, "rt-here");
  EXPECT_FALSE(now.error);

  // A connection not seen yet comes without them.
  Conn fresh = newer;
  // A new id alone wouldn't do: a name that another connection here already uses gets the record
  // dropped.
  fresh.id = "cn_00000000000000b2";
  fresh.name = "fresh";
  fresh.headers.clear();
  fresh.holders = {{"dev-x", "X"}};
  record = from_far(fresh);
  record["conn"] = conn_json(fresh);
  apply(record);
  auto added = local(fresh.id);
  ASSERT_TRUE(added);
  EXPECT_FALSE(added->grant);
  EXPECT_FALSE(added->error);
  // The holder is the record's sender; the holders map inside the copy, with dev-x, isn't taken
  // over.
  EXPECT_EQ(added->holders, (std::map<std::string, std::string>{{"dev-far", "Far"}}));
  EXPECT_EQ(added->label, "Newer");
}

TEST_F(Received, RecordsThatWouldNotPassAsAnAddAreDropped) {
  store_connection(*v, header_conn());
  v->set_known_spaces(std::vector<std::string>{"team-1"});
  // Each change spoils one thing in a record that would otherwise be taken. The first changes
  // nothing, because there the fault is the name it shares with the stored connection.
  struct Case {
    const char* what;
    std::function<void(Conn&)> change;
  };
  const Case cases[] = {
      {"a name taken here", [](Conn&) {}},
      {"a bad name", [](Conn& c) { c.name = "Bad Name"; }},
      {"a plain-http address off this computer", [](Conn& c) { c.url = "http://mcp.example.com/mcp"; }},
      {"a header Pelorcast can't send", [](Conn& c) { c.headers = {{"X_Key", "{{secret:T}}"}}; }},
      {"a header without a secret", [](Conn& c) { c.headers = {{"Authorization", "Bearer plain-token"}}; }},
      {"a malformed secret name in a header", [](Conn& c) { c.headers = {{"X-Key", "{{secret:9bad}}"}}; }},
      {"a header connection without headers", [](Conn& c) { c.headers.clear(); }},
      {"a malformed secret", [](Conn& c) {
         // Turned into a whole API connection, with headers cleared and domains set, so that the
         // secret's name is the one thing wrong. The next case does the same for the domains.
         c.auth = "api";
         c.service = "api";
         c.headers.clear();
         c.secret = "9bad";
         c.domains = {"api.example.com"};
       }},
      {"bad domains", [](Conn& c) {
         c.auth = "api";
         c.service = "api";
         c.headers.clear();
         c.secret = "TOKEN";
         c.domains = {"not a domain!"};
       }},
      {"an unknown service", [](Conn& c) { c.service = "no-such-service"; }},
      {"an unknown space", [](Conn& c) { c.space = "team-2"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conn sent = header_conn();
    sent.id = "cn_00000000000000c1";
    if (std::string_view(c.what) != "a name taken here") sent.name = "another";
    c.change(sent);
    apply(from_far(sent));
    // No case gets stored, so all of them can use the same id without affecting each other.
    EXPECT_FALSE(local(sent.id));
  }
  // The same record, well formed, is taken.
  Conn good = header_conn();
  good.id = "cn_00000000000000c1";
  good.name = "another";
  good.space = "team-1";
  apply(from_far(good));
  EXPECT_TRUE(local(good.id));

  // Neither an unreadable record nor another kind.
  Json unreadable = from_far(good);
  unreadable["conn"]["id"] = "cn_00000000000000c2";
  unreadable["conn"]["label"] = 5;
  apply(unreadable);
  EXPECT_FALSE(local("cn_00000000000000c2"));
  Json other_kind = from_far(good);
  other_kind["type"] = "secret";
  other_kind["conn"]["id"] = "cn_00000000000000c3";
  apply(other_kind);
  EXPECT_FALSE(local("cn_00000000000000c3"));
}

TEST_F(Received, AnotherOwnersCopyOrDeletionChangesNothing) {
  store_connection(*v, header_conn());
  Conn theirs = header_conn();
  theirs.owner = "someone-else";
  theirs.updatedAt = 500;
  theirs.label = "Theirs";
  apply(from_far(theirs));
  // Compares the whole connection: at 500 the copy is newer, yet neither its label nor even its
  // holder is taken.
  EXPECT_EQ(*local(), header_conn());

  Json deletion{{"type", "connection"},
                {"conn", {{"id", "cn_00000000000000b1"}, {"space", "personal"}, {"owner", "someone-else"}}},
                {"deleted", true},
                {"at", 1},
                {"device", "dev-far"}};
  EXPECT_FALSE(apply(deletion));
  // Now the owner matches and the space doesn't; a deletion needs both.
  deletion["conn"]["owner"] = "u";
  deletion["conn"]["space"] = "team-1";
  EXPECT_FALSE(apply(deletion));
  EXPECT_EQ(*local(), header_conn());

  // One's own: given back to be forgotten, applied nothing.
  deletion["conn"]["space"] = "personal";
  // The stored connection comes back and is still in the vault afterwards, so removing it is left
  // to the caller.
  auto forget = apply(deletion);
  ASSERT_TRUE(forget);
  EXPECT_EQ(*forget, header_conn());
  EXPECT_TRUE(local());
}

}  // namespace
}  // namespace ax
