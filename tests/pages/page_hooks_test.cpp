// The page keys of the person's sync log and the space of an item.
#include "pages/page_hooks.hpp"

#include <gtest/gtest.h>

#include "remote_kit/crypto.hpp"
#include "page_store/page_store.hpp"
#include "pages/pages_world.hpp"
#include "store/session_rows.hpp"

namespace ax {
namespace {

using test::PagesWorld;

// Filling the key with one repeated byte makes it recognisable: the test can tell later which of
// two keys offered for the same generation was kept.
std::string key_text(std::size_t size, std::uint8_t fill) {
  return remote_kit::encode_base64url(std::vector<std::uint8_t>(size, fill));
}

Json record(Json keys, std::string type = "pagekeys", std::string page = "p1") {
  return Json{{"type", std::move(type)}, {"page", std::move(page)}, {"keys", std::move(keys)}};
}

TEST(PageKeysRecord, StoresEachWellFormedNewKeyAsSynced) {
  PagesWorld w("u-me", "", "dev-me", false);
  // The rows run in order against one store, so they depend on each other: the later offer for
  // generation 2 adds nothing because the first row stored it. In that first row "x" is no number
  // and the key for 3 has 16 bytes instead of 32, which leaves one.
  const struct {
    Json record;
    int added;
  } cases[] = {
      {record(Json{{"2", key_text(32, 2)}, {"x", key_text(32, 9)}, {"3", key_text(16, 3)}}), 1},
      {record(Json{{"+7", key_text(32, 7)}, {"-1", key_text(32, 1)}}), 2},
      {record(Json{{"7.0", key_text(32, 8)}, {" 4", key_text(32, 4)}, {"", key_text(32, 5)}, {"9", 42},
                   {"10", "not*base64"}}),
       0},
      {record(Json{{"2", key_text(32, 6)}}), 0},  // generation 2 is kept as it was
      {record(Json{{"5", key_text(32, 5)}}, "PageKeys"), 0},
      {record(Json{{"5", key_text(32, 5)}}, "pagekey"), 0},
      {record(Json{{"5", key_text(32, 5)}}, "pagekeys", ""), 0},
      {Json{{"type", "pagekeys"}, {"page", "p1"}, {"keys", Json::array()}}, 0},
      {Json("pagekeys"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(store_pagekeys_record(w.store(), c.record), c.added) << c.record;
  std::vector<std::int64_t> gens;
  for (const auto& [gen, key] : list_page_keys(w.store(), "p1")) gens.push_back(gen);
  // "+7" was read as 7 and "-1" as a generation of its own, while "7.0" and " 4" were refused: a
  // sign is allowed, but the whole text must be an integer.
  EXPECT_EQ(gens, (std::vector<std::int64_t>{-1, 2, 7}));
  EXPECT_EQ(*get_page_key_by_gen(w.store(), "p1", 2), std::vector<std::uint8_t>(32, 2));
  // The keys came from the sync log, so they are stored as synced already and aren't listed for
  // sending back to it.
  EXPECT_TRUE(list_pages_with_unsynced_keys(w.store()).empty());
}

TEST(PageKeysRecord, OnlyANewKeyAsksForASyncPass) {
  PagesWorld w("u-me", "", "dev-me", true);
  // Called directly, this stores generation 1 without asking for a pass, as it is given just the
  // store. The apply call that follows then finds nothing new.
  ASSERT_EQ(store_pagekeys_record(w.store(), record(Json{{"1", key_text(32, 1)}})), 1);
  apply_pagekeys_record(w.pages, record(Json{{"1", key_text(32, 1)}}));
  EXPECT_FALSE(w.pages->sync_scheduled().load());
  EXPECT_EQ(w.pages->passes.load(), 0u);

  apply_pagekeys_record(w.pages, record(Json{{"1", key_text(32, 1)}, {"2", key_text(32, 2)}}));
  // The pass isn't finished when apply_pagekeys_record returns, so the test polls for it.
  // Generation 1 is known by now; generation 2 alone sets it off.
  EXPECT_TRUE(test::poll_until([&] { return w.pages->passes.load() == 1; }));
}

TEST(ItemSpace, SessionsFirstThenPages) {
  PagesWorld w("u-me", "", "dev-me", false);
  put_session_row(*w.sessions, "s-team", Json{{"id", "s-team"}, {"space", {{"id", "t1"}}}}, 1, "dev-me", false, false);
  put_session_row(*w.sessions, "s-own", Json{{"id", "s-own"}}, 1, "dev-me", false, false);
  put_session_row(*w.sessions, "s-empty", Json{{"id", "s-empty"}, {"space", {{"id", ""}}}}, 1, "dev-me", false, false);
  Page team;
  team.id = "p-team";
  team.slug = team.title = "T";
  team.space = PageSpace{"t2", "Two", "two"};
  ASSERT_TRUE(put_page(w.store(), team));
  // Copied from team, so the id and the missing space are the only differences, and "personal" can
  // come from nothing else.
  Page own = team;
  own.id = "p-own";
  own.space.reset();
  ASSERT_TRUE(put_page(w.store(), own));
  Page gone = team;
  gone.id = "p-gone";
  gone.deleted = true;
  ASSERT_TRUE(put_page(w.store(), gone));

  const struct {
    Json item;
    std::optional<std::string> space;
  } cases[] = {
      {Json{{"sessionId", "s-team"}}, "t1"},
      {Json{{"sessionId", "s-own"}}, "personal"},
      {Json{{"sessionId", "s-empty"}}, ""},
      {Json{{"sessionId", "s-missing"}, {"pageId", "p-team"}}, std::nullopt},
      {Json{{"sessionId", 5}, {"pageId", "p-team"}}, "t2"},
      {Json{{"pageId", "p-own"}}, "personal"},
      {Json{{"pageId", "p-gone"}}, std::nullopt},
      {Json{{"kind", "open-page"}}, std::nullopt},
      {Json::array(), std::nullopt},
  };
  // A sessionId that is a string settles the matter, even when no such session exists: s-missing
  // gives no space although p-team is named beside it. The page is asked only when sessionId is
  // absent or not a string, and a deleted page gives no space.
  for (const auto& c : cases) EXPECT_EQ(space_of_item(w.sessions.get(), &w.store(), c.item), c.space) << c.item;
}

}  // namespace
}  // namespace ax
