// Sharing a page through the built host against the stand-in relay: the
// generation and envelopes of each change, stopping one person or
// everybody, the refusals, and the people it can be shared with.
#include <gtest/gtest.h>

#include "page_routes/pages_host.hpp"
#include "remote_kit/crypto.hpp"
#include "remote_kit/seal.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"

namespace ax {
namespace {

namespace rk = remote_kit;
using test::FakeRelay;
using test::PagesHost;
using test::poll_until;

Json member(const std::string& user, const std::string& name, Json products = Json::array({"pelorcast"})) {
  return Json{{"user", user}, {"name", name}, {"email", user + "@example.com"}, {"products", std::move(products)}};
}

// The constructor does the whole setup, in order: the relay's people, team and device keys, then
// the site, then the host's sign-in and pages, and the start of the host last.
struct ShareWorld {
  FakeRelay relay;
  test::FakeTeamService site;  // signs this computer in with the relay
  PagesHost host;
  // Whole key pairs by device id. The relay gets the public half; the private half stays here so
  // that envelopes_open can act as the receiving device.
  std::map<std::string, rk::KeyPair> keys;
  const std::string page = test::page_id(1);

  ShareWorld() {
    relay.set_people(Json{{"acct-a", "u-a"}});
    relay.set_teams(Json{{"t1", {{"name", "Team One"},
                                 {"members", Json::array({member("u-a", "Ann"), member("u-b", "bob"),
                                                          member("u-c", "Cy"), member("u-d", "Alice"),
                                                          member("u-x", "Xu", Json::array({"other"}))})}}}});
    for (const char* device : {"dev-b", "dev-c", "dev-d"}) {
      // The fifth character of the device id picks its user: "dev-b"[4] is 'b', so the ticket is
      // made for "u-b". A device id of another form would be published under the wrong person.
      auto pair = keys.insert_or_assign(device, rk::generate_key_pair()).first;
      relay.publish_device(FakeRelay::ticket_for(std::string("u-") + device[4]), device,
                           rk::encode_base64url(pair->second.pub));
    }
    site.configure(Json{{"sub", "u-a"}, {"teams", Json::array({Json{{"id", "t1"}, {"name", "Team One"}}})}});
    host.sign_in("u-a", "acct-a", "Ann");
    // The same account and team as the site answers with, written into the host's data before it
    // starts.
    test::put_text(host.data / "teams.json",
                   dump_compact(Json{{"sub", "u-a"}, {"teams", Json::array({Json{{"id", "t1"}, {"name", "Team One"}}})}}));
    // The checks sit in a lambda because ASSERT_TRUE returns from its function without a value,
    // which a constructor does not allow. A failure here ends the lambda alone.
    host.seed([&](PageStore& store) {
      Page p = test::test_page(page, "plan", 1000, "u-a");
      ASSERT_TRUE(put_page(store, p));
      test::put_test_version(store, page, 1, "<h1>Plan</h1>", "<h1>Plan</h1>");
      // Owned by u-b and held by the signed-in u-a to view: the page on which a share must be
      // refused with 403.
      Page theirs = test::test_page(test::page_id(2), "theirs", 1000, "u-b");
      theirs.access = "view";
      theirs.holder = "u-a";
      ASSERT_TRUE(put_page(store, theirs));
    });
    host.start(relay.url(), false, {{"AMBRODYN_SITE", site.url()}});
  }

  // An omitted everyone is sent as an explicit null, not left out of the body.
  test::PagesAnswer share(const Json& people, const Json& everyone = nullptr) {
    return host.call_json("POST", "/api/pages/" + page + "/share", Json{{"people", people}, {"everyone", everyone}});
  }
  // Reads the newest share the relay recorded, so at least one must have reached it before this is
  // called.
  Json last_share() { return relay.pages()["shares"].back()["body"]; }
  // Keeps the order in which the envelopes were sent; the tests compare it as a list, not as a
  // set.
  std::vector<std::string> devices_of(const Json& body) {
    std::vector<std::string> out;
    for (const Json& e : body["envelopes"]) out.push_back(e["device"]);
    return out;
  }
  // Each envelope opens for its device, with the computer's key as sender.
  bool envelopes_open(const Json& body) {
    // The context names the page and the generation, for example "vq-page-key-v1 <page> 2", so an
    // envelope sealed for another page or generation does not open. An opened key must have 32
    // bytes. With no envelopes at all the loop passes, which is why the tests check devices_of as
    // well.
    const std::string from = body["from"];
    for (const Json& e : body["envelopes"]) {
      const std::string context = "vq-page-key-v1 " + page + " " + std::to_string(body["gen"].get<std::int64_t>());
      auto key = rk::open_sealed_message(keys.at(e["device"].get<std::string>()), *rk::decode_base64url(from),
                                         e["env"].get<std::string>(), as_bytes(context));
      if (!key || key->size() != 32) return false;
    }
    return true;
  }
};

// The generation rises when someone loses access and stays when a person joins: 1 for the first
// share, 2 once Cy is gone, still 2 when Di comes, 3 when the team is stopped and 4 when everybody
// is. The steps build on each other and cannot be reordered.
TEST(PageShareOnTheHost, MembersComeAndGoAndTheKeyFollows) {
  ShareWorld w;
  const Json bo{{"user", "u-b"}, {"role", "edit"}};
  const Json cy{{"user", "u-c"}, {"role", "view"}};

  auto first = w.share(Json::array({bo, cy}));
  ASSERT_EQ(first.status, 200) << first.body << w.host.host->err();
  EXPECT_EQ(first.body["page"]["id"], w.page);  // the page's details
  EXPECT_TRUE(first.body.contains("versions"));
  Json body = w.last_share();
  EXPECT_EQ(body["gen"], 1);
  EXPECT_EQ(w.devices_of(body), (std::vector<std::string>{"dev-b", "dev-c"}));
  EXPECT_TRUE(w.envelopes_open(body));

  // Cy goes: generation 2, envelopes for everyone left, the head re-sealed.
  auto without_cy = w.host.call("DELETE", "/api/pages/" + w.page + "/share/u-c");
  ASSERT_EQ(without_cy.status, 200) << without_cy.body;
  body = w.last_share();
  EXPECT_EQ(body["gen"], 2);
  // The share request gave no name or email for Bo, and the relay is sent both as null.
  EXPECT_EQ(body["members"], (Json::array({Json{{"user", "u-b"}, {"name", nullptr}, {"email", nullptr}, {"role", "edit"}}})));
  EXPECT_EQ(w.devices_of(body), std::vector<std::string>{"dev-b"});
  EXPECT_TRUE(w.envelopes_open(body));
  EXPECT_EQ(w.relay.page(w.page)["head"], 2);

  // Di comes: same generation, her device only.
  ASSERT_EQ(w.share(Json::array({bo, Json{{"user", "u-d"}}})).status, 200);
  body = w.last_share();
  // Bo already got the key of generation 2 when Cy left, so the one new envelope is Di's. She is
  // named without a role, which is accepted.
  EXPECT_EQ(body["gen"], 2);
  EXPECT_EQ(w.devices_of(body), std::vector<std::string>{"dev-d"});

  // The whole team, then "team" stops it, then "*" stops everything.
  ASSERT_EQ(w.share(Json::array({bo, Json{{"user", "u-d"}}}), Json{{"team", "t1"}, {"role", "view"}}).status, 200);
  EXPECT_EQ(w.last_share()["everyone"], (Json{{"team", "t1"}, {"role", "view"}}));
  ASSERT_EQ(w.host.call("DELETE", "/api/pages/" + w.page + "/share/team").status, 200);
  body = w.last_share();
  EXPECT_EQ(body["everyone"], nullptr);
  // Stopping the team leaves the people who were named one by one: Bo and Di.
  EXPECT_EQ(body["members"].size(), 2u);
  EXPECT_EQ(body["gen"], 3);
  ASSERT_EQ(w.host.call("DELETE", "/api/pages/" + w.page + "/share/*").status, 200);
  body = w.last_share();
  EXPECT_EQ(body["members"], Json::array());
  EXPECT_EQ(body["gen"], 4);
  EXPECT_EQ(w.relay.page(w.page)["members"], Json::array());
}

TEST(PageShareOnTheHost, RefusalsAndRecipients) {
  ShareWorld w;
  ASSERT_EQ(w.share(Json::array({Json{{"user", "u-b"}}})).status, 200);

  // The relay's "rotate" conflict gets its own wording and keeps its 409, while the 401 below gets
  // the general sentence built from the error and the status.
  w.relay.set_modes(Json::array({Json{{"path", "/share$"}, {"status", 409}, {"body", {{"error", "rotate"}}}}}));
  auto raced = w.share(Json::array());
  EXPECT_EQ(raced.status, 409);
  EXPECT_EQ(raced.body, (Json{{"error", "rotate"}, {"message", "Someone changed this page's sharing at the same time: try again."}}));
  w.relay.set_modes(Json::array({Json{{"path", "/share$"}, {"status", 401}, {"body", {{"error", "unauthorized"}}}}}));
  EXPECT_EQ(w.share(Json::array()).body,
            (Json{{"error", "unauthorized"}, {"message", "The relay refused it (unauthorized, 401)."}}));
  w.relay.set_modes(Json::array());

  auto theirs = w.host.call_json("POST", "/api/pages/" + test::page_id(2) + "/share", Json{{"people", Json::array()}});
  EXPECT_EQ(theirs.status, 403);
  EXPECT_EQ(theirs.body["message"], "Only its owner changes who a page is shared with.");
  // Page 3 was never put in the store.
  EXPECT_EQ(w.host.call("DELETE", "/api/pages/" + test::page_id(3) + "/share/*").status, 404);

  // The people: the page's team's members with the product, me left out,
  // by name; the directory's devices once this computer is registered with
  // the relay.
  Json offered;
  // Polled because the host registers with the relay in the background after it starts. Of the
  // five members Ann is the person herself and Xu lacks the product, which leaves three.
  ASSERT_TRUE(poll_until([&] {
    offered = w.host.call("GET", "/api/pages/" + w.page + "/recipients").body;
    return offered["teams"].size() == 1 && offered["teams"][0]["people"].size() == 3 &&
           offered["teams"][0]["people"][0]["ready"] == true;
  })) << offered;
  std::vector<std::string> names;
  for (const Json& p : offered["teams"][0]["people"]) names.push_back(p["name"]);
  // Sorted without regard to case: by plain byte order "bob" would come last, after "Cy". The
  // indexes used below rest on this order, with Bob at 1.
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "bob", "Cy"}));
  EXPECT_EQ(offered["teams"][0]["people"][1]["devices"][0]["id"], "dev-b");
  EXPECT_EQ(offered["teams"][0]["people"][1]["devices"][0]["verified"], false);
  // Bob is still a member: the two refused shares with an empty list changed nothing.
  EXPECT_EQ(offered["members"][0]["user"], "u-b");
  EXPECT_EQ(offered["access"], "owner");
  // Bob's safety code as this list shows it is the one the person can mark
  // verified; the next list shows the mark.
  const Json bobs = offered["teams"][0]["people"][1]["devices"][0];
  EXPECT_EQ(bobs["code"], rk::fingerprint_groups(w.keys.at("dev-b").pub));
  // The list shows the code in groups and the mark is posted as digits; both are made from the
  // same public key.
  const std::string digits = rk::fingerprint_digits(w.keys.at("dev-b").pub);
  auto marked = w.host.call_json("POST", "/api/vq/verified",
                                 Json{{"user", "u-b"}, {"device", "dev-b"}, {"code", digits}, {"name", "bob's"}});
  ASSERT_EQ(marked.status, 200) << marked.body;
  const Json again = w.host.call("GET", "/api/pages/" + w.page + "/recipients").body;
  EXPECT_EQ(again["teams"][0]["people"][1]["devices"][0]["verified"], true) << again;
  EXPECT_EQ(again["teams"][0]["people"][1]["devices"][0]["changed"], false);
  // Members that fail (the directory's request goes first): the directory's
  // people, without the product rule.
  w.relay.set_modes(Json::array({Json{{"path", "/members$"}, {"status", 500}, {"skip", 1}, {"times", 1}}}));
  const Json fallback = w.host.call("GET", "/api/pages/" + w.page + "/recipients").body;
  names.clear();
  for (const Json& p : fallback["teams"][0]["people"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "bob", "Cy", "Xu"}));
}

TEST(PageShareOnTheHost, NotSyncedAndSignedOut) {
  FakeRelay relay;
  relay.set_people(Json{{"acct-a", "u-a"}});
  // The pattern ends after the page id, so it catches the upload of the page itself and not paths
  // below it such as /share. A share has to get the page uploaded first: a 503 there comes back as
  // a relay error, a 409 as not_synced.
  relay.set_modes(Json::array({Json{{"method", "PUT"}, {"path", "^/v1/pages/[^/]+$"}, {"status", 503}}}));
  PagesHost host;
  host.sign_in("u-a", "acct-a");
  host.seed([&](PageStore& store) {
    ASSERT_TRUE(put_page(store, test::test_page(test::page_id(1), "plan", 1000, "u-a")));
  });
  host.start(relay.url());
  auto refused = host.call_json("POST", "/api/pages/" + test::page_id(1) + "/share", Json{{"people", Json::array()}});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body["error"], "relay");
  relay.set_modes(Json::array({Json{{"method", "PUT"}, {"path", "^/v1/pages/[^/]+$"}, {"status", 409}}}));
  EXPECT_EQ(host.call_json("POST", "/api/pages/" + test::page_id(1) + "/share", Json{{"people", Json::array()}}).body,
            (Json{{"error", "not_synced"}, {"message", "This page could not be uploaded yet: try again in a moment."}}));

  // A second host on which nobody signs in, with a page that names no owner.
  PagesHost out;
  out.seed([&](PageStore& store) {
    ASSERT_TRUE(put_page(store, test::test_page(test::page_id(1), "plan", 1000, "")));
  });
  out.start(relay.url());
  // Cleared after the start, so that what is recorded from here on comes after the share was asked
  // for.
  relay.clear_requests();
  EXPECT_EQ(out.call_json("POST", "/api/pages/" + test::page_id(1) + "/share", Json{{"people", Json::array()}}).body,
            (Json{{"error", "signed_out"}, {"message", "Sign in to share pages."}}));
  for (const Json& r : relay.requests()) EXPECT_EQ(r["path"].get<std::string>().find("/share"), std::string::npos) << r;
}

}  // namespace
}  // namespace ax
