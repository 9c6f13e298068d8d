#include "server/request_space.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

std::string show(const RequestSpace& s) {
  return s ? "team " + s->id + " " + s->name + " " + s->slug : "personal";
}

std::string resolve(const Json& body, const QueryMap& query, const TeamLookups& lookups = {}) {
  return show(test::run_task(resolve_request_space(body, query, lookups)));
}

TEST(RequestSpace, FromBodyAndQuery) {
  EXPECT_EQ(resolve(Json{{"agentSpace", {{"id", "t1"}, {"name", "Ops"}}}}, {}), "team t1 Ops Ops");
  EXPECT_EQ(resolve(Json::object(), {{"space", "personal"}}), "personal");
  EXPECT_EQ(resolve(Json::object(), {{"space", "a/b"}}), "personal");
  EXPECT_EQ(resolve(Json::object(), {}), "personal");
  EXPECT_EQ(resolve(Json{{"agentSpace", {{"id", 42}, {"name", "N"}}}}, {}), "team 42 N N");
  EXPECT_EQ(resolve(Json{{"space", "t9"}}, {{"space", "t2"}, {"spaceName", "Q"}}), "team t2 Q Q");
  EXPECT_EQ(resolve(Json{{"agentSpace", {{"id", "t1"}, {"name", std::string(100, 'n')}, {"slug", std::string(70, 's')}}}}, {}),
            "team t1 " + std::string(80, 'n') + " " + std::string(60, 's'));
  // Cut by characters, not bytes.
  std::string e_acute = "\xC3\xA9";
  std::string long_name;
  for (int i = 0; i < 90; ++i) long_name += e_acute;
  auto s = test::run_task(resolve_request_space(Json{{"agentSpace", {{"id", "t1"}, {"name", long_name}}}}, {}, {}));
  EXPECT_EQ(s->name.size(), 160u);
  EXPECT_EQ(s->slug.size(), 160u);
}

TEST(RequestSpace, LookUps) {
  EXPECT_EQ(resolve(Json::object(), {{"space", "zz"}}), "team zz Team zz");
  int asked = 0;
  TeamLookups lookups;
  lookups.account_teams = [&asked]() -> Task<std::optional<Json>> {
    ++asked;
    co_return Json::array({{{"id", "t0"}, {"name", "Zero"}}, {{"id", "t1"}, {"name", "One"}, {"slug", "one"}}});
  };
  lookups.cached_account = [] { return std::optional<Json>(Json{{"teams", {{"t5", {{"name", "Five"}}}}}}); };
  EXPECT_EQ(resolve(Json::object(), {{"space", "t1"}}, lookups), "team t1 One one");
  EXPECT_EQ(resolve(Json::object(), {{"space", "t0"}}, lookups), "team t0 Zero t0");
  EXPECT_EQ(resolve(Json::object(), {{"space", "t5"}}, lookups), "team t5 Five t5");
  EXPECT_EQ(resolve(Json::object(), {{"space", "t7"}}, lookups), "team t7 Team t7");
  EXPECT_EQ(asked, 4);
}

TEST(RequestSpace, TextField) {
  Json body{{"s", "x"}, {"n", 12}, {"o", {{"a", 1}}}, {"z", nullptr}};
  QueryMap q{{"z", "fromquery"}};
  EXPECT_EQ(request_text_field(body, q, "s", "s"), "x");
  EXPECT_EQ(request_text_field(body, q, "n", "n"), "12");
  EXPECT_EQ(request_text_field(body, q, "o", "o"), R"({"a":1})");
  EXPECT_EQ(request_text_field(body, q, "z", "z"), "fromquery");
  EXPECT_EQ(request_text_field(body, q, "missing", "missing"), "");
}

TEST(RequestSpace, AccountRequest) {
  int asked = 0;
  TeamLookups lookups;
  lookups.account_teams = [&asked]() -> Task<std::optional<Json>> {
    ++asked;
    co_return std::nullopt;
  };
  auto run = [&](std::string id, std::optional<Json> name, std::optional<Json> slug, QueryMap q) {
    auto r = test::run_task(space_of_account_request(std::move(id), std::move(name), std::move(slug), q, lookups));
    return r ? show(*r) : std::string("nothing");
  };
  EXPECT_EQ(run("personal", std::nullopt, std::nullopt, {}), "nothing");
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(run("Personal", std::nullopt, std::nullopt, {}), "team Personal Team Personal");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(run("t1", Json(7), std::nullopt, {}), "team t1 7 7");
  EXPECT_EQ(run("t1", std::nullopt, std::nullopt, {{"spaceName", "Q"}, {"spaceSlug", "q"}}), "team t1 Q q");
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace ax
