// Two built hosts with their own data folders, one stand-in relay and one
// account: what one computer writes reaches the other through rounds of
// POST /api/vq/sync/now.
#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "store/machine_rows.hpp"
#include "store/session_blobs.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "support/fake_relay.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

using test::VqHost;

Json sync_now(VqHost& h) {
  auto a = h.call("POST", "/api/vq/sync/now", "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["error"], nullptr) << dump_compact(a.body);
  return a.body;
}

TEST(SyncBetweenHosts, SessionsEntriesAttachmentsMachinesRenamesAndDeletionsConverge) {
  test::FakeRelay relay;
  VqHost a, b;
  std::map<std::string, std::string> env{{"PELORCAST_RELAY", relay.url()}};
  for (VqHost* h : {&a, &b}) {
    std::filesystem::create_directories(h->data);
    h->sign_in("u-1");
  }

  std::string id;
  const std::string bytes = [] {
    std::string s(10485760, 'p');
    for (std::size_t i = 0; i < s.size(); i += 4099) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  const std::string sha = sha256_hex(bytes);
  {
    auto store = a.store();
    id = create_session_record(*store, Json{{"title", "From A"}}).id;
    std::vector<Json> events;
    for (int i = 0; i < 1200; ++i) events.push_back(Json{{"uuid", "e-" + std::to_string(i)}, {"kind", "note"}});
    append_session_entry(*store, id, events, true);
    insert_session_blob(*store, id, sha, "big.bin", "application/octet-stream", bytes.size(), 7, as_bytes(bytes),
                        true);
    Machine m;
    m.id = "ssh-from-a";
    m.name = "A's server";
    m.kind = "ssh";
    m.target = "me@server";
    put_machine_row(*store, m, false);
  }
  a.start(env);
  // Three rounds carry the 1200 entries, 500 at a time.
  Json status;
  for (int i = 0; i < 3; ++i) status = sync_now(a);
  EXPECT_EQ(status["pending"], 0) << dump_compact(status);
  EXPECT_EQ(status["signedIn"], true);

  // B takes A's key through A's key route, as a paired computer does.
  auto key = a.call("GET", "/api/vq/sync/key");
  ASSERT_EQ(key.status, 200);
  ASSERT_TRUE(key.body["key"].is_string());
  EXPECT_EQ(key.body["user"], "u-1");
  std::filesystem::create_directories(b.data);
  test::write_text(b.data / "sessions-key.json", dump_compact(Json{{"sessions-key", key.body["key"]}}));
  b.start(env);
  sync_now(b);
  {
    auto store = b.store();
    auto row = get_session_row(*store, id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->data["title"], "From A");
    EXPECT_EQ(row->data["owner"], "u-1");
    EXPECT_FALSE(row->dirty);
    auto entries = load_last_session_entries(*store, id, 2000);
    ASSERT_EQ(entries.size(), 1200u);
    EXPECT_EQ(entries.front()["uuid"], "e-0");
    EXPECT_EQ(entries.back()["uuid"], "e-1199");
    auto blob = find_blob_by_sha_prefix(*store, id, sha);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->data.size(), bytes.size());
    EXPECT_EQ(blob->name, "big.bin");
    auto machine = get_machine(*store, "ssh-from-a");
    ASSERT_TRUE(machine);
    EXPECT_EQ(machine->name, "A's server");
  }

  // A rename on B reaches A by its field clock.
  {
    auto store = b.store();
    ASSERT_TRUE(patch_session_record(*store, id, Json{{"title", "Renamed on B"}, {"titleAuto", false}}));
  }
  sync_now(b);
  sync_now(a);
  {
    auto store = a.store();
    auto row = get_session_row(*store, id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->data["title"], "Renamed on B");
    EXPECT_EQ(load_last_session_entries(*store, id, 2000).size(), 1200u);
  }

  // A deletion on A deletes on B and removes the segments and the parts.
  {
    auto store = a.store();
    ASSERT_TRUE(delete_session(*store, id));
  }
  sync_now(a);
  sync_now(b);
  {
    auto store = b.store();
    auto row = get_session_row(*store, id);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->deleted);
    EXPECT_TRUE(load_last_session_entries(*store, id, 10).empty());
    EXPECT_TRUE(list_session_blobs(*store, id).empty());
  }
  int removed = 0;
  for (const auto& r : relay.log("t-1")) {
    const std::string name = r["id"].get<std::string>();
    if (name.starts_with("e." + id + ".") || name.starts_with("a." + id + ".")) {
      EXPECT_TRUE(r["deleted"].get<bool>()) << name;
      ++removed;
    }
  }
  EXPECT_EQ(removed, 6);  // three segments and three parts
  EXPECT_EQ(b.call("GET", "/api/vq/sync").body["error"], nullptr);
}

TEST(SyncOnTheHost, ARelayThatAnswersTheSamePageAgainEndsThePass) {
  test::FakeRelay relay;
  VqHost h;
  std::filesystem::create_directories(h.data);
  h.sign_in("u-1");
  // Every listing, whatever it asks for, answers one full page whose items
  // never move past seq 7 (all removed, so none is fetched).
  Json records = Json::array();
  for (int i = 0; i < 1000; ++i) records.push_back(Json{{"id", "x." + std::to_string(i)}, {"seq", 7}, {"deleted", true}});
  relay.set_modes(Json::array(
      {Json{{"method", "GET"}, {"path", "^/v1/log$"}, {"status", 200}, {"body", Json{{"records", records}}}}}));
  h.start({{"PELORCAST_RELAY", relay.url()}});
  relay.clear_requests();
  sync_now(h);
  std::vector<std::string> listings;
  for (const auto& r : relay.requests())
    if (r["method"] == "GET" && r["path"] == "/v1/log") listings.push_back(r["query"].get<std::string>());
  // The first page moves the cursor to 7; the same page again brings
  // nothing new and ends the pass (the start's own round may have run one
  // pass beside the one asked for).
  ASSERT_FALSE(listings.empty());
  EXPECT_LE(listings.size(), 4u) << dump_compact(Json(listings));
  for (const std::string& query : listings)
    EXPECT_TRUE(query == "?since=0&limit=1000" || query == "?since=7&limit=1000") << dump_compact(Json(listings));
  EXPECT_EQ(listings.back(), "?since=7&limit=1000") << dump_compact(Json(listings));
  auto store = h.store();
  EXPECT_EQ(get_store_kv(*store, "sync.cursor"), "7");
}

}  // namespace
}  // namespace ax
