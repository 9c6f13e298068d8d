// The page sync against the stand-in team service: what the push sends
// (registrations, versions lowest first, heads, removals, pending drafts),
// the page keys in the person's sync log, the cursor, and a second person's
// computer that receives a shared page with its key.
#include "pages/page_sync.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "pages/page_tools.hpp"
#include "pages/pages_world.hpp"
#include "pages/publish.hpp"
#include "sealed/sealed_record.hpp"
#include "store/session_rows.hpp"
#include "support/fake_relay.hpp"

namespace ax {
namespace {

using test::FakeRelay;
using test::PagesWorld;

class PageSync : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("PELORCAST_RELAY", relay.url().c_str(), 1); }

  static std::string token(const std::string& user) { return FakeRelay::ticket_for(user); }
  std::optional<std::string> pass(PagesWorld& w) { return w.io.run(sync_pages_pass(w.pages)); }
  PublishOutcome publish(PagesWorld& w, std::string source, std::optional<std::string> slug = std::nullopt,
                         std::optional<std::int64_t> base = std::nullopt) {
    PublishRequest r;
    r.source = std::move(source);
    r.slug = std::move(slug);
    r.base = base;
    return w.io.run(publish_page_version(w.pages, std::move(r)));
  }
  // The requests of one method whose path holds `part`, in order.
  std::vector<Json> requests(const std::string& method, const std::string& part) {
    std::vector<Json> out;
    for (const Json& r : relay.requests())
      if (r["method"] == method && r["path"].get<std::string>().find(part) != std::string::npos) out.push_back(r);
    return out;
  }

  FakeRelay relay;
};

TEST_F(PageSync, APageMadeHereIsRegisteredWithItsVersionsHeadAndKeys) {
  PagesWorld w("u-a", token("u-a"), "dev-a", false);
  PublishOutcome v1 = publish(w, "# Plan\n\none", "plan");
  ASSERT_EQ(publish(w, "# Plan\n\ntwo", "plan", 1).n, 2);
  const std::string id = v1.page->id;
  // A generation made while the key record is being put stays unsynced.
  w.on_sync_put([&](const std::string& key) {
    if (key == "k." + id) (void)page_key_for_gen(w.store(), id, 2);
  });
  ASSERT_EQ(pass(w), std::nullopt);

  Json kept = relay.page(id);
  ASSERT_FALSE(kept.is_null()) << relay.requests();
  EXPECT_EQ(kept["owner"], "u-a");
  ASSERT_EQ(kept["versions"].size(), 2u);
  std::vector<Json> puts = requests("PUT", "/versions/");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0]["path"], "/v1/pages/" + id + "/versions/1");
  EXPECT_EQ(puts[0]["x-base"], "0");
  EXPECT_EQ(puts[1]["x-base"], "1");
  EXPECT_EQ(puts[1]["x-gen"], "1");
  EXPECT_EQ(kept["headRev"], 1);
  // What went up opens with the page's key, the Markdown source inside.
  const Bytes body = *base64_decode_strict(kept["versions"][1]["body"].get<std::string>());
  PageKeyLookup keys(w.pages->store_handle(), id);
  auto record = open_sealed_record(kPageVersionRecord, keys, record_associated_data(kPageVersionLabel, id, 2), body);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ((*record)["source"], "# Plan\n\ntwo");
  EXPECT_EQ((*record)["n"], 2);

  auto page = get_page(w.store(), id);
  EXPECT_TRUE(page->at_relay);
  EXPECT_FALSE(page->head_dirty);
  EXPECT_EQ(page->head_rev, 1);
  for (const PageVersion& v : list_page_versions(w.store(), id)) EXPECT_TRUE(v.uploaded) << v.n;

  // The key record held generation 1 only; generation 2 goes with the next one.
  std::vector<Json> records;
  for (const Json& e : w.sync_log())
    if (e.value("key", "") == "k." + id) records.push_back(e["record"]);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["type"], "pagekeys");
  EXPECT_EQ(records[0]["keys"].size(), 1u);
  EXPECT_EQ(records[0]["keys"]["1"].get<std::string>().size(), 43u);
  EXPECT_EQ(list_pages_with_unsynced_keys(w.store()), std::vector<std::string>{id});
  w.on_sync_put(nullptr);
  w.io.run(sync_page_keys(w.pages));
  EXPECT_EQ(w.sync_log().back()["record"]["keys"].size(), 2u);
  EXPECT_TRUE(list_pages_with_unsynced_keys(w.store()).empty());
}

TEST_F(PageSync, HeadConflictsStaleKeysPendingDraftsRemovalsAndTheCursor) {
  PagesWorld w("u-a", token("u-a"), "dev-a", false);
  const std::string id = publish(w, "# Notes", "notes").page->id;
  ASSERT_EQ(pass(w), std::nullopt);

  // Three head conflicts: the head stays dirty at the revision last named.
  relay.set_modes(Json::parse(R"([{"method":"PUT","path":"/head$","status":409,"body":{"error":"conflict","rev":7},"times":3}])"));
  auto page = get_page(w.store(), id);
  page->title = "Notes, renamed";
  page->head_dirty = true;
  ASSERT_TRUE(put_page(w.store(), *page));
  ASSERT_EQ(pass(w), std::nullopt);
  page = get_page(w.store(), id);
  EXPECT_TRUE(page->head_dirty);
  EXPECT_EQ(page->head_rev, 7);
  EXPECT_EQ(requests("PUT", "/head").size(), 4u);  // the first upload, then three conflicts

  // Unreachable for versions: the text waits as a pending draft, and the
  // next pass publishes it with a notice.
  relay.set_modes(Json::parse(R"([{"method":"PUT","path":"/versions/","status":500}])"));
  PublishOutcome waiting = publish(w, "# Notes 2", "notes", 1);
  ASSERT_EQ(waiting.kind, PublishOutcome::Kind::pending);
  EXPECT_EQ(waiting.message, "The relay answered 500.");
  relay.set_modes(Json::array());
  ASSERT_EQ(pass(w), std::nullopt);
  ASSERT_EQ(w.notices_of("page-published").size(), 1u);
  EXPECT_EQ(w.notices_of("page-published")[0]["n"], 2);
  EXPECT_TRUE(list_pending_page_drafts(w.store()).empty());
  EXPECT_EQ(relay.page(id)["versions"].size(), 2u);

  // The service moved to a generation this device has no key for: two
  // attempts, then a pending draft without the request recorded.
  relay.set_page(id, Json{{"gen", 2}});
  PublishRequest stale;
  stale.source = "# Notes 3";
  stale.slug = "notes";
  stale.base = 2;
  stale.req = "req-stale";
  PublishOutcome out = w.io.run(publish_page_version(w.pages, stale));
  ASSERT_EQ(out.kind, PublishOutcome::Kind::pending);
  EXPECT_EQ(out.message, "This device does not have the page's new key yet.");
  EXPECT_FALSE(is_page_request_seen(w.store(), "req-stale"));
  EXPECT_EQ(requests("PUT", "/versions/3").size(), 1u);  // the second attempt had no key to seal with

  // The cursor: unreadable text reads 0; it trails the service by 30 s and never goes back.
  ASSERT_TRUE(put_page_kv(w.store(), "pages.cursor", "abc"));
  relay.clear_requests();
  (void)pass(w);
  std::vector<Json> lists;
  for (const Json& r : requests("GET", "/v1/pages"))
    if (r["path"] == "/v1/pages") lists.push_back(r);
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists[0]["query"], "?since=0");
  const std::int64_t cursor = std::stoll(*get_page_kv(w.store(), "pages.cursor"));
  EXPECT_GT(cursor, now_ms() - 120000);
  relay.set_modes(Json::parse(R"([{"method":"GET","path":"^/v1/pages$","status":200,"body":{"pages":[],"now":5}}])"));
  (void)pass(w);
  EXPECT_EQ(std::stoll(*get_page_kv(w.store(), "pages.cursor")), cursor);

  // A removed uploaded page: a 500 keeps the tombstone, a 200 removes it everywhere.
  page = get_page(w.store(), id);
  page->deleted = true;
  ASSERT_TRUE(put_page(w.store(), *page));
  relay.set_modes(Json::parse(R"([{"method":"DELETE","status":500}])"));
  (void)pass(w);
  EXPECT_TRUE(get_page(w.store(), id));
  relay.set_modes(Json::array());
  (void)pass(w);
  EXPECT_FALSE(get_page(w.store(), id));
  EXPECT_EQ(relay.page(id)["deleted"], true);
  EXPECT_EQ(w.sync_log().back(), Json::parse(R"({"deleted":"k.)" + id + R"("})"));
}

TEST_F(PageSync, ASecondPersonsComputerReceivesASharedPageAndItsKey) {
  PagesWorld a("u-a", token("u-a"), "dev-a", false);
  PagesWorld b("u-b", token("u-b"), "dev-b", false);
  relay.publish_device(token("u-b"), "dev-b", b.device_pub());
  relay.set_names(Json{{"u-a", "Ann"}});
  const std::string id = publish(a, "# Road map\n\nSoon.", "road-map").page->id;
  ASSERT_EQ(pass(a), std::nullopt);
  relay.set_page(id, Json::parse(R"({"members":[{"user":"u-b","name":"Bo","email":null,"role":"edit"}],
                                     "sharedBy":{"name":"Ann","at":1000}})"));

  // Before the key: a page called "Shared page", unseen, without versions.
  ASSERT_EQ(pass(b), std::nullopt);
  auto got = get_page(b.store(), id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "Shared page");
  EXPECT_EQ(got->slug, id.substr(0, 8));
  EXPECT_FALSE(got->seen);
  EXPECT_EQ(got->access, "edit");
  EXPECT_EQ(got->latest, 0);
  ASSERT_EQ(b.notices_of("page-shared").size(), 1u);
  EXPECT_EQ(b.notices_of("page-shared")[0]["keyReady"], false);
  EXPECT_EQ(b.notices_of("page-shared")[0]["by"], "Ann");

  // The owner's computer seals the key to b's device; then b opens the head and the version.
  ASSERT_EQ(pass(a), std::nullopt);
  Json envelopes = relay.page(id)["envelopes"];
  ASSERT_TRUE(envelopes.contains("dev-b")) << envelopes;
  EXPECT_TRUE(a.pages->pending_keys().empty());
  ASSERT_EQ(pass(b), std::nullopt);
  got = get_page(b.store(), id);
  EXPECT_EQ(got->title, "Road map");
  EXPECT_EQ(got->slug, "road-map");
  EXPECT_EQ(got->latest, 1);
  auto v = get_page_version(b.store(), id, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(get_page_blob(b.store(), v->source), "# Road map\n\nSoon.");
  EXPECT_EQ(v->author["name"], "Mia");
  EXPECT_EQ(b.notices_of("page-shared").size(), 1u);
  EXPECT_EQ(b.notices_of("page-updated").size(), 1u);
  // b's session reads it through its page tools.
  auto read = b.io.run(run_page_tool(b.pages, "page_get", Json{{"slug", "road-map"}}, {"s-b", "B", std::nullopt}));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["text"], "# Road map\n\nSoon.");

  // A person without devices leaves the hand-out incomplete: the first time stays.
  relay.set_page(id, Json::parse(R"({"members":[{"user":"u-b","role":"edit"},{"user":"u-c","role":"view"}]})"));
  ASSERT_EQ(pass(a), std::nullopt);
  auto first = a.pages->pending_keys();
  ASSERT_TRUE(first.contains(id));
  ASSERT_EQ(pass(a), std::nullopt);
  EXPECT_EQ(a.pages->pending_keys().at(id), first.at(id));

  // A device whose key the person verified as another gets no envelope.
  PagesWorld c("u-c", token("u-c"), "dev-c", false);
  relay.publish_device(token("u-c"), "dev-c", c.device_pub());
  a.mark_key_changed("dev-c");
  ASSERT_EQ(pass(a), std::nullopt);
  EXPECT_FALSE(relay.page(id)["envelopes"].contains("dev-c"));
  EXPECT_TRUE(a.pages->pending_keys().contains(id));
  ASSERT_EQ(pass(c), std::nullopt);
  ASSERT_TRUE(get_page(c.store(), id));
  EXPECT_EQ(get_page(c.store(), id)->access, "view");

  // No longer shared with b: removed there with one "page-gone".
  relay.set_page(id, Json::parse(R"({"members":[{"user":"u-c","role":"view"}]})"));
  ASSERT_EQ(pass(b), std::nullopt);
  EXPECT_FALSE(get_page(b.store(), id));
  ASSERT_EQ(b.notices_of("page-gone").size(), 1u);
  EXPECT_EQ(b.notices_of("page-gone")[0]["title"], "Road map");

  // Removed by its owner: gone everywhere.
  auto page = get_page(a.store(), id);
  page->deleted = true;
  ASSERT_TRUE(put_page(a.store(), *page));
  ASSERT_EQ(pass(a), std::nullopt);
  ASSERT_EQ(pass(c), std::nullopt);
  EXPECT_FALSE(get_page(a.store(), id));
  EXPECT_FALSE(get_page(c.store(), id));
}

// A page answer without the owner's fields (an older service) leaves the
// owner the page already knows.
TEST_F(PageSync, AnAnswerWithoutTheOwnersFieldsKeepsTheOwnerThePageKnows) {
  PagesWorld a("u-a", token("u-a"), "dev-a", false);
  PagesWorld b("u-b", token("u-b"), "dev-b", false);
  relay.publish_device(token("u-b"), "dev-b", b.device_pub());
  const std::string id = publish(a, "# Notes\n\nSoon.", "notes").page->id;
  ASSERT_EQ(pass(a), std::nullopt);
  relay.set_page(id, Json::parse(R"({"members":[{"user":"u-b","role":"edit"}],"ownerName":"Ann",
                                     "ownerEmail":"ann@example.com"})"));
  ASSERT_EQ(pass(b), std::nullopt);
  auto got = get_page(b.store(), id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->owner, "u-a");
  EXPECT_EQ(got->owner_name, "Ann");
  EXPECT_EQ(got->owner_email, "ann@example.com");

  relay.set_page(id, Json{{"withoutOwner", true}, {"sharedBy", {{"name", "Ann"}, {"at", 2000}}}});
  ASSERT_EQ(pass(b), std::nullopt);
  got = get_page(b.store(), id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->shared_at, 2000);  // the answer was taken
  EXPECT_EQ(got->owner, "u-a");
  EXPECT_EQ(got->owner_name, "Ann");
  EXPECT_EQ(got->owner_email, "ann@example.com");
}

// Presence on a shared page while a session of the person works on it, and
// a version the team service refuses as behind its newest.
TEST_F(PageSync, PresenceFollowsTheSessionsWorkAndTheServiceCanRefuseAStaleVersion) {
  PagesWorld a("u-a", token("u-a"), "dev-a", false);
  const std::string session = create_session_record(*a.sessions, Json{{"title", "Working"}}).id;
  ASSERT_TRUE(patch_session_record(*a.sessions, session, Json{{"status", "running"}}));
  ASSERT_EQ(get_session(*a.sessions, session)->status, "running");
  const std::string id = publish(a, "# Shared notes", "shared-notes").page->id;
  ASSERT_EQ(pass(a), std::nullopt);
  auto presence = [&] {
    std::vector<bool> out;
    const Json all = relay.pages();
    for (const Json& p : all["presence"])
      if (p["page"] == id) out.push_back(p["on"].get<bool>());
    return out;
  };
  // Nobody shares it yet: a running session on it tells nothing.
  ASSERT_TRUE(a.io.run(run_page_tool(a.pages, "page_get", Json{{"slug", "shared-notes"}}, {session, "Working", std::nullopt})));
  ASSERT_EQ(pass(a), std::nullopt);
  EXPECT_TRUE(presence().empty());
  // Shared: on once (not again within the minute), off when the session stops.
  relay.set_page(id, Json::parse(R"({"members":[{"user":"u-b","role":"edit"}]})"));
  ASSERT_EQ(pass(a), std::nullopt);
  ASSERT_EQ(pass(a), std::nullopt);
  EXPECT_EQ(presence(), std::vector<bool>{true});
  ASSERT_TRUE(patch_session_record(*a.sessions, session, Json{{"status", "idle"}}));
  ASSERT_EQ(pass(a), std::nullopt);
  EXPECT_EQ(presence(), (std::vector<bool>{true, false}));

  // The service has a newer version: a conflict draft at the time of the attempt.
  relay.set_modes(Json::parse(R"([{"method":"PUT","path":"/versions/","status":409,"body":{"latest":5,"byName":"Bo"},"times":1}])"));
  const std::int64_t before = now_ms();
  PublishOutcome out = publish(a, "# Shared notes, mine", "shared-notes", 1);
  ASSERT_EQ(out.kind, PublishOutcome::Kind::conflict);
  EXPECT_EQ(out.latest, 5);
  EXPECT_EQ(out.by_name, "Bo");
  auto draft = get_page_draft(a.store(), out.draft_id);
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->conflict["byName"], "Bo");
  EXPECT_GE(draft->conflict["at"].get<std::int64_t>(), before);
  EXPECT_EQ(get_page(a.store(), id)->latest, 1);
}

}  // namespace
}  // namespace ax
