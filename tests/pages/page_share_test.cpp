// Sharing a page against the stand-in team service: the generation and the
// envelopes of each change, the head sealed anew after a rotation, the
// refusals; the rules behind a change; and the people a page can be shared
// with from a scripted team client.
#include "pages/page_share.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "pages/page_sync.hpp"
#include "pages/pages_world.hpp"
#include "pages/publish.hpp"
#include "remote_kit/seal.hpp"
#include "support/fake_relay.hpp"

namespace ax {
namespace {

namespace rk = remote_kit;
using test::FakeRelay;
using test::PagesWorld;

Json person(const std::string& user, const std::string& name, Json products = Json::array({"pelorcast"})) {
  return Json{{"user", user}, {"name", name}, {"email", user + "@example.com"}, {"products", std::move(products)}};
}

class PageShare : public ::testing::Test {
 protected:
  // Runs before each test body, after the members are built. The last argument of setenv allows
  // overwriting, which is needed because each test starts its own relay and the variable still
  // holds the previous one's address.
  void SetUp() override {
    ::setenv("PELORCAST_RELAY", relay.url().c_str(), 1);
    relay.set_teams(Json{{"t1", {{"name", "Team One"},
                                 {"members", Json::array({person("u-a", "Ann"), person("u-b", "Bo"),
                                                          person("u-c", "Cy"), person("u-d", "Di")})}}}});
    for (const char* device : {"dev-b1", "dev-b2", "dev-c", "dev-d"}) {
      auto pair = keys.insert_or_assign(device, rk::generate_key_pair()).first;
      // The fifth character of the device name picks the user: dev-b1 and dev-b2 both go to u-b,
      // dev-c to u-c. One person with two devices shows that envelopes are made per device and not
      // per person.
      const std::string user = std::string("u-") + device[4];
      relay.publish_device(FakeRelay::ticket_for(user), device, rk::encode_base64url(pair->second.pub));
    }
    a.set_team_client(PageTeamClient{
        []() -> Task<Json> { co_return Json::array({Json{{"id", "t1"}, {"name", "Team One"}}}); },
        [this](std::string team) { return team_service_members(a.pages->deps().access, std::move(team)); },
        {}});
  }

  // The sync pass after publishing uploads the page, so the sharing tests start with a page the
  // relay already knows. Its nullopt result means that the pass had no error to report.
  std::string published_page() {
    PublishRequest r;
    r.source = "# Plan\n\none";
    PublishOutcome out = a.io.run(publish_page_version(a.pages, std::move(r)));
    EXPECT_EQ(a.io.run(sync_pages_pass(a.pages)), std::nullopt);
    return out.page->id;
  }
  PageAnswer share(const std::string& page, Json people, Json everyone = nullptr) {
    return a.io.run(share_page(a.pages, page, std::move(people), std::move(everyone)));
  }
  // Reads the newest share the relay has recorded. It needs at least one, since back() on an empty
  // list is undefined.
  Json last_share() { return relay.pages()["shares"].back()["body"]; }
  std::vector<std::string> envelope_devices(const Json& body) {
    std::vector<std::string> out;
    for (const Json& e : body["envelopes"]) out.push_back(e["device"]);
    return out;
  }
  // The envelope opens with the device's key as the page key of `gen`.
  void expect_opens(const std::string& page, const Json& body) {
    const auto stored = get_page_key_by_gen(a.store(), page, body["gen"].get<std::int64_t>());
    ASSERT_TRUE(stored);
    for (const Json& e : body["envelopes"]) {
      // The context ties an envelope to one page and one generation. It must match byte for byte
      // what the sealing side used, spaces included, or no envelope here would open.
      const std::string context = "vq-page-key-v1 " + page + " " + std::to_string(body["gen"].get<std::int64_t>());
      // Opening takes the device's own key pair and the sender's public key, so this also shows
      // that the envelope was sealed by dev-a. The result is then compared with the key stored for
      // that generation.
      auto key = rk::open_sealed_message(keys.at(e["device"].get<std::string>()), *rk::decode_base64url(a.device_pub()),
                                         e["env"].get<std::string>(), as_bytes(context));
      ASSERT_TRUE(key) << e["device"];
      EXPECT_EQ(*key, *stored);
    }
  }

  // Declared before a, so it is destroyed after it, and the world that talks to the relay is gone
  // before the relay is.
  FakeRelay relay;
  PagesWorld a{"u-a", FakeRelay::ticket_for("u-a"), "dev-a", false};
  std::map<std::string, rk::KeyPair> keys;
};

TEST_F(PageShare, RemovingRotatesAddingSealsForTheNewOnly) {
  const std::string id = published_page();
  const Json bo{{"user", "u-b"}, {"name", "Bo"}, {"role", "edit"}};
  // The role is matched exactly: "View" with a capital isn't "view" and ends up as "edit" in the
  // expected members below.
  const Json cy{{"user", "u-c"}, {"name", "Cy"}, {"role", "View"}};

  ASSERT_EQ(share(id, Json::array({bo, cy, Json{{"name", "nobody"}}})).status, 200);
  Json first = last_share();
  EXPECT_EQ(first["gen"], 1);
  EXPECT_EQ(first["everyone"], nullptr);
  EXPECT_EQ(first["from"], a.device_pub());
  EXPECT_EQ(first["members"], (Json::array({Json{{"user", "u-b"}, {"name", "Bo"}, {"email", nullptr}, {"role", "edit"}},
                                            Json{{"user", "u-c"}, {"name", "Cy"}, {"email", nullptr}, {"role", "edit"}}})));
  // Both of Bo's devices and the one of Cy get an envelope. The entry without a user was dropped,
  // and dev-a isn't listed.
  EXPECT_EQ(envelope_devices(first), (std::vector<std::string>{"dev-b1", "dev-b2", "dev-c"}));
  expect_opens(id, first);
  EXPECT_EQ(get_page(a.store(), id)->shared["members"].size(), 2u);  // pulled back from the service

  // Cy goes: a new generation for everyone who stays, the head sealed again.
  ASSERT_EQ(share(id, Json::array({bo})).status, 200);
  Json second = last_share();
  // Cy holds the key of generation 1, so what is sealed from now on needs a key he was never
  // given. That is why the people who stay get new envelopes even though they had the old key.
  EXPECT_EQ(second["gen"], 2);
  EXPECT_EQ(envelope_devices(second), (std::vector<std::string>{"dev-b1", "dev-b2"}));
  expect_opens(id, second);
  const Json kept = relay.page(id);
  EXPECT_EQ(kept["gen"], 2);
  EXPECT_EQ(kept["head"], 2);  // the generation the head is sealed under
  auto page = get_page(a.store(), id);
  EXPECT_EQ(page->gen, 2);
  // The head was sealed under the new generation and uploaded within the same share call, so
  // nothing is left over for a later pass.
  EXPECT_FALSE(page->head_dirty);
  EXPECT_TRUE(list_pages_with_unsynced_keys(a.store()).empty());  // generation 2 reached the sync log

  // Di joins: the same generation, an envelope for her device only.
  ASSERT_EQ(share(id, Json::array({bo, Json{{"user", "u-d"}}})).status, 200);
  Json third = last_share();
  EXPECT_EQ(third["gen"], 2);
  // Bo's devices already hold the key of generation 2, and nobody left, so the key stays and just
  // the newcomer needs it.
  EXPECT_EQ(envelope_devices(third), (std::vector<std::string>{"dev-d"}));
  expect_opens(id, third);

  // The whole team to view; dropping it later rotates.
  ASSERT_EQ(share(id, Json::array({bo}), Json{{"team", "t1"}, {"role", "view"}}).status, 200);
  EXPECT_EQ(last_share()["everyone"], (Json{{"team", "t1"}, {"role", "view"}}));
  // Di is still reached through team t1, yet leaving the named members is enough to rotate: the
  // two lists aren't weighed against each other.
  EXPECT_EQ(last_share()["gen"], 3);  // Di left the named members
  ASSERT_EQ(share(id, Json::array({bo}), Json{{"team", "t1"}, {"role", "edit!"}}).status, 200);
  // A change of role alone takes nobody away and brings nobody in, so the generation stays at 3
  // and no envelopes are sent. The unknown role "edit!" is read as "edit".
  EXPECT_EQ(last_share()["gen"], 3);
  EXPECT_EQ(last_share()["everyone"]["role"], "edit");
  EXPECT_TRUE(last_share()["envelopes"].empty());
  ASSERT_EQ(share(id, Json::array({bo})).status, 200);
  EXPECT_EQ(last_share()["gen"], 4);
  EXPECT_EQ(last_share()["everyone"], nullptr);
}

TEST_F(PageShare, Refusals) {
  const std::string id = published_page();
  struct Case {
    const char* name;
    Json modes;
    int status;
    Json body;
  };
  // Each mode makes the relay answer requests that match its path with a failure. A refused share
  // passes on the relay's status, with a sentence of its own for "rotate". A reply that isn't JSON
  // has an empty error text. When the failing step is the page's download, the answer is 502
  // whatever the relay's own status was.
  const std::vector<Case> cases = {
      {"a race", Json::array({Json{{"path", "/share$"}, {"status", 409}, {"body", {{"error", "rotate"}}}}}), 409,
       Json{{"error", "rotate"}, {"message", "Someone changed this page's sharing at the same time: try again."}}},
      {"another refusal", Json::array({Json{{"path", "/share$"}, {"status", 403}, {"body", {{"error", "forbidden"}}}}}),
       403, Json{{"error", "forbidden"}, {"message", "The relay refused it (forbidden, 403)."}}},
      {"no error text", Json::array({Json{{"path", "/share$"}, {"status", 500}, {"nonJson", true}}}), 500,
       Json{{"error", ""}, {"message", "The relay refused it (, 500)."}}},
      {"the download", Json::array({Json{{"method", "GET"}, {"path", "^/v1/pages/[^/]+$"}, {"status", 500}}}), 502,
       Json{{"error", "relay"}, {"message", "The relay answered 500 for a page."}}},
  };
  for (const Case& c : cases) {
    relay.set_modes(c.modes);
    PageAnswer a_ = share(id, Json::array({Json{{"user", "u-b"}}}));
    EXPECT_EQ(a_.status, c.status) << c.name;
    EXPECT_EQ(a_.body, c.body) << c.name;
  }
  relay.set_modes(Json::array());
  // After four failed shares the local generation is still 1.
  EXPECT_EQ(get_page(a.store(), id)->gen, 1);

  EXPECT_EQ(share("00000000-0000-4000-8000-000000000009", Json::array()).body, (Json{{"error", "not_found"}}));
  Page theirs = *get_page(a.store(), id);
  // The local row alone is changed to show that the right to share is checked against it. It is
  // set back to owner afterwards, because the signed-out check below uses the same page.
  theirs.access = "edit";
  ASSERT_TRUE(put_page(a.store(), theirs));
  EXPECT_EQ(share(id, Json::array()).status, 403);
  theirs.access = "owner";
  ASSERT_TRUE(put_page(a.store(), theirs));

  // Not taken by the service yet: uploaded first, still not there.
  PublishRequest r;
  r.source = "# Fresh";
  // Published without a sync pass, so the relay has never seen it and the share has to upload it
  // first. The mode set next refuses exactly that PUT.
  const std::string fresh = a.io.run(publish_page_version(a.pages, std::move(r))).page->id;
  relay.set_modes(Json::array({Json{{"method", "PUT"}, {"path", "^/v1/pages/" + fresh + "$"}, {"status", 409}}}));
  EXPECT_EQ(share(fresh, Json::array()).body,
            (Json{{"error", "not_synced"}, {"message", "This page could not be uploaded yet: try again in a moment."}}));
  relay.set_modes(Json::array());

  // The log is emptied here so that the final check speaks for the signed-out share alone: it must
  // answer before any request goes out.
  relay.clear_requests();
  a.sign_in_as("");
  EXPECT_EQ(share(id, Json::array()).body, (Json{{"error", "signed_out"}, {"message", "Sign in to share pages."}}));
  EXPECT_TRUE(relay.requests().empty());
}

TEST(PageShareRules, EntriesSetsAndRecipients) {
  // Covers the clean-up of a request: the entry with an empty user and the bare string are
  // dropped, missing fields become null, and a role other than "view" becomes "edit". The name 5
  // is passed on as it is, and the repeated user stays in the list; the set built below folds the
  // two into one.
  const Json entries = page_share_entries(Json::array({Json{{"user", "a"}, {"role", "view"}, {"name", 5}},
                                                       Json{{"user", "b"}, {"role", "viewer"}},
                                                       Json{{"user", ""}}, Json("c"), Json{{"user", "a"}}}));
  EXPECT_EQ(entries, (Json::array({Json{{"user", "a"}, {"name", 5}, {"email", nullptr}, {"role", "view"}},
                                   Json{{"user", "b"}, {"name", nullptr}, {"email", nullptr}, {"role", "edit"}},
                                   Json{{"user", "a"}, {"name", nullptr}, {"email", nullptr}, {"role", "edit"}}})));
  EXPECT_EQ(page_member_user_set(entries), (MemberSet{"a", "b"}));
  // No stored list gives nullopt, which is different from a list with nobody in it.
  EXPECT_EQ(stored_member_user_set(nullptr), std::nullopt);
  const Json odd = Json::array({Json{{"user", "x"}}, Json::object()});
  // Unlike the clean-up of a request, reading a stored list doesn't drop an entry without a user;
  // it counts as the empty name.
  EXPECT_EQ(stored_member_user_set(&odd), (MemberSet{"x", ""}));
  EXPECT_FALSE(any_user_missing({}, {"a"}));
  // The order of arguments matters: the question is whether someone in the first set is absent
  // from the second. Here b is gone, so the answer is true; the swapped sizes on the next line
  // give false.
  EXPECT_TRUE(any_user_missing({"a", "b"}, {"a"}));
  EXPECT_FALSE(any_user_missing({"a"}, {"a", "b"}));
  EXPECT_EQ(page_key_recipients({"a", "b"}, {"a"}, false), std::vector<std::string>{"b"});
  // With the flag set, a is included although a had the key before. This is the rotating case;
  // without the flag only the newcomer b is a recipient.
  EXPECT_EQ(page_key_recipients({"a", "b"}, {"a"}, true), (std::vector<std::string>{"a", "b"}));

  const Json shared{{"members", Json::array({Json{{"user", "a"}}, Json{{"user", "b"}}})},
                    {"everyone", {{"team", "t1"}, {"role", "view"}}}};
  EXPECT_EQ(sharing_without(shared, "*"), (Json{{"people", Json::array()}, {"everyone", nullptr}}));
  // The word "team" and the team's own id both remove the share with everyone and leave the named
  // members alone. Any other name is taken as a user, as "a" is below.
  EXPECT_EQ(sharing_without(shared, "team"), (Json{{"people", shared["members"]}, {"everyone", nullptr}}));
  EXPECT_EQ(sharing_without(shared, "t1")["everyone"], nullptr);
  EXPECT_EQ(sharing_without(shared, "a"), (Json{{"people", Json::array({Json{{"user", "b"}}})},
                                                {"everyone", shared["everyone"]}}));
}

TEST(PageShareRules, KeyGenerationOfARemovedRow) {
  PagesWorld w("u-me", "", "dev-me", false);
  Page p;
  p.id = "00000000-0000-4000-8000-000000000003";
  // A deleted row still takes a new generation and is marked head_dirty, whereas an id with no row
  // at all gives a false result.
  p.deleted = true;
  ASSERT_TRUE(put_page(w.store(), p));
  auto set = set_page_key_gen(w.store(), p.id, 5);
  ASSERT_TRUE(set);
  EXPECT_EQ(get_page(w.store(), p.id)->gen, 5);
  EXPECT_TRUE(get_page(w.store(), p.id)->head_dirty);
  EXPECT_FALSE(set_page_key_gen(w.store(), "00000000-0000-4000-8000-000000000004", 2));
}

TEST(PageSharePeople, TeamsPeopleProductsAndOrder) {
  PagesWorld w("u-me", "", "dev-me", false);
  Page p;
  p.id = "00000000-0000-4000-8000-000000000005";
  p.shared = Json{{"members", Json::array({Json{{"user", "u-b"}}})}, {"everyone", nullptr}};
  ASSERT_TRUE(put_page(w.store(), p));
  const Json device{{"id", "d1"}, {"name", "Desk"}, {"platform", "linux"}, {"code", "1234"}, {"verified", true},
                    {"changed", false}, {"pk", "not shown"}};
  // Captured by reference in the callback below, so flipping it later makes the same client fail
  // without setting a new one.
  bool members_fail = false;
  w.set_team_client(PageTeamClient{
      []() -> Task<Json> {
        co_return Json::array({Json{{"id", "t1"}, {"name", "One"}}, Json{{"id", "t2"}}});
      },
      [&](std::string team) -> Task<std::optional<Json>> {
        if (members_fail) co_return std::nullopt;
        // An empty list is a valid answer and not a failure: t2 is shown with no people, and the
        // directory isn't used in its place.
        if (team != "t1") co_return Json::array();
        co_return Json::array({person("u-me", "Me"), person("u-b", "bob"), person("u-x", "Xu", Json::array({"other"})),
                               Json{{"user", "u-n"}, {"name", "No products"}}, person("u-a", "Alice"),
                               person("u-l", "alice")});
      },
      [&](std::string team) -> Task<Json> {
        if (team != "t1") co_return Json::array();
        co_return Json::array({Json{{"user", "u-b"}, {"name", "bob"}, {"devices", Json::array({device})}},
                               Json{{"user", "u-q"}, {"name", "Quinn"}}});
      }});
  auto people = [&](const std::string& page) { return w.io.run(list_page_share_people(w.pages, page)); };

  PageAnswer got = people(p.id);
  ASSERT_EQ(got.status, 200);
  ASSERT_EQ(got.body["teams"].size(), 2u);
  EXPECT_EQ(got.body["teams"][1], (Json{{"id", "t2"}, {"name", ""}, {"people", Json::array()}}));
  std::vector<std::string> names;
  for (const Json& who : got.body["teams"][0]["people"]) names.push_back(who["name"]);
  // Three of six are left: the viewer, the one with another product and the one without products
  // are out. Sorting ignores case, and on a tie the lower-case name comes first, although Alice
  // was listed before alice.
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "Alice", "bob"}));
  const Json& bob = got.body["teams"][0]["people"][2];
  // Bob is ready because the directory lists a device for him; alice has no directory entry and
  // isn't.
  EXPECT_EQ(bob["ready"], true);
  Json shown = device;
  // The expected device is the full one minus pk, so the answer must pass on the other fields and
  // hold the key back.
  shown.erase("pk");
  EXPECT_EQ(bob["devices"], Json::array({shown}));
  EXPECT_EQ(got.body["teams"][0]["people"][0]["ready"], false);
  EXPECT_EQ(got.body["members"], p.shared["members"]);
  EXPECT_EQ(got.body["everyone"], nullptr);
  EXPECT_EQ(got.body["people"], nullptr);
  EXPECT_EQ(got.body["access"], "owner");

  // Members that cannot be fetched: the directory's people, unfiltered.
  members_fail = true;
  names.clear();
  const PageAnswer fallback = people(p.id);
  for (const Json& who : fallback.body["teams"][0]["people"]) names.push_back(who["name"]);
  // Quinn has neither products nor devices and still appears, since the fallback doesn't filter.
  EXPECT_EQ(names, (std::vector<std::string>{"bob", "Quinn"}));

  // A page of a team space offers only that team.
  p.space = PageSpace{"t2", "Two", "t2"};
  ASSERT_TRUE(put_page(w.store(), p));
  EXPECT_EQ(people(p.id).body["teams"].size(), 1u);
  EXPECT_EQ(people("00000000-0000-4000-8000-000000000006").body, (Json{{"error", "not_found"}}));
}

}  // namespace
}  // namespace ax
