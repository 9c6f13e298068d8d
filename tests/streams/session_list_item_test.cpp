/*
 * Checks what session_list_item adds to a stored session record: labels, expiry and patch state in
 * the first test, former, live and waiting in the second. Both tests walk a table, parse the
 * stored record, build the item from it and the given SessionListDeps, and compare just the
 * members named in the expected JSON. The first test passes a store and models but no hubs; the
 * second passes hubs, an account and waits but no store.
 */
#include "streams/session_list_item.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "hubs/session_hubs.hpp"
#include "models/key_store.hpp"
#include "store/session_store.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

struct Case {
  const char* stored;
  const char* expected;  // the members checked, as they must be
};

TEST(SessionListItem, LabelsExpiryPatchAndNoOwner) {
  test::TempDir dir;
  std::shared_ptr<SessionStore> store = *open_session_store(dir.path(), "dev");
  // gw names a model and cp does not. With the choice "default", gw therefore shows "gw-large",
  // while cp falls back to its own label, "Custom".
  test::write_text(dir / "models.json",
                   R"({"profiles":[{"id":"gw","label":"Gateway","baseUrl":"http://127.0.0.1:9","model":"gw-large"},)"
                   R"({"id":"cp","label":"Custom","baseUrl":"http://127.0.0.1:9"}]})");
  // The key is "patch." followed by the session id, so the row with the id p1 has a patch and s1
  // has none.
  put_store_kv(*store, "patch.p1", "diff --git");
  SessionListDeps deps{store, nullptr, make_models_store(dir.path(), FileKeyStore{dir / "keys.json"})};
  // Expiry is counted from lastActivityAt, here 1000. With pinnedAt 0 it is 60 days later,
  // 5184000000 + 1000; with pinnedAt 5 it is 90 days later, 7776000000 + 1000. A machine id that
  // is not known gives "A machine", and a profile that is not known leaves the stored label "Old
  // one" and the plain model id.
  const Case cases[] = {
      {R"({"id":"s1","owner":"a","machineId":"gone","lastActivityAt":1000,"pinnedAt":0,"choice":{"profile":"claude","model":"opus"}})",
       R"({"machineName":"A machine","machineKind":null,"modelLabel":"Opus","expiresAt":5184001000,"hasPatch":false,"patch":null})"},
      {R"({"id":"p1","lastActivityAt":1000,"pinnedAt":5,"choice":{"profile":"gw","model":"default"}})",
       R"({"profileLabel":"Gateway","modelLabel":"gw-large","expiresAt":7776001000,"hasPatch":true,"patch":{"available":true,"applied":false}})"},
      {R"({"id":"s3","choice":{"profile":"cp","model":"default"}})", R"({"profileLabel":"Custom","modelLabel":"Custom"})"},
      {R"({"id":"s4","profileLabel":"Old one","choice":{"profile":"missing","model":"vendor/model-9"}})",
       R"({"profileLabel":"Old one","modelLabel":"vendor/model-9","hasTasks":false,"background":0,"tasksFailed":0})"},
      {R"({"id":"s5","choice":{"profile":"claude","model":"default"}})", R"({"modelLabel":"Default"})"},
  };
  for (const Case& c : cases) {
    Json item = session_list_item(deps, Json::parse(c.stored));
    EXPECT_FALSE(item.contains("owner")) << c.stored;
    Json expected = Json::parse(c.expected);
    // item is not const, so item[key] gives null for a member that is missing. An expected null
    // therefore passes for an absent member as well as for a null one.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(item[key], value) << c.stored << " " << key;
  }
}

// Former teams from the account snapshot, the machine link's reachability
// from the hub, and "waiting" from the waits' `armed`.
TEST(SessionListItem, FormerLiveAndWaiting) {
  boost::asio::io_context io;
  auto hubs = std::make_shared<SessionHubs>(io.get_executor());
  // Three cases for "live": this hub has a reachability and gives false, "local" has a hub but no
  // reachability and gives null, and s1 has no hub and gives null too.
  hubs->get_or_make_session_hub("linked")->set_reachable(false);
  hubs->get_or_make_session_hub("local");
  SessionListDeps deps{nullptr, hubs, std::nullopt};
  deps.account.user_id = "u-1";
  // The account's one team. A space with another id, such as t-old, is a former team's; a session
  // without a space is not.
  deps.account.teams = Json::parse(R"([{"id":"t-now"}])");
  auto waits = std::make_shared<const std::function<std::optional<Json>(const std::string&)>>(
      [](const std::string& id) -> std::optional<Json> {
        if (id == "armed") return Json::parse(R"({"armed":2})");
        if (id == "unarmed") return Json::parse(R"({"armed":0})");
        if (id == "text") return Json::parse(R"({"armed":"2"})");
        if (id == "list") return Json::parse("[1]");
        return std::nullopt;
      });
  deps.waits = waits;
  // The status becomes "waiting" when armed is a number above zero and the session is stopped or
  // idle. A running session keeps its status, as do those with armed 0 or the text "2". The waits
  // object is passed on even with armed 0, but a list in its place gives null.
  const Case cases[] = {
      {R"({"id":"s1","space":{"id":"t-old","name":"Old"}})", R"({"former":true,"live":null,"waiting":null})"},
      {R"({"id":"s2","space":{"id":"t-now","name":"Now"}})", R"({"former":false})"},
      {R"({"id":"s3"})", R"({"former":false})"},
      {R"({"id":"linked"})", R"({"live":false})"},
      {R"({"id":"local"})", R"({"live":null})"},
      {R"({"id":"armed","status":"stopped"})", R"({"status":"waiting","waiting":{"armed":2}})"},
      {R"({"id":"armed","status":"idle"})", R"({"status":"waiting"})"},
      {R"({"id":"armed","status":"running"})", R"({"status":"running","waiting":{"armed":2}})"},
      {R"({"id":"unarmed","status":"stopped"})", R"({"status":"stopped","waiting":{"armed":0}})"},
      {R"({"id":"text","status":"stopped"})", R"({"status":"stopped"})"},
      {R"({"id":"list","status":"stopped"})", R"({"status":"stopped","waiting":null})"},
  };
  for (const Case& c : cases) {
    Json item = session_list_item(deps, Json::parse(c.stored));
    Json expected = Json::parse(c.expected);
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(item[key], value) << c.stored << " " << key;
  }
  // Teams not known: no session is of a former team.
  deps.account.teams.reset();
  // The same space gave true in the table above, so teams that are not set are treated differently
  // from a list that lacks the team.
  EXPECT_EQ(session_list_item(deps, Json::parse(R"({"id":"s1","space":{"id":"t-old"}})"))["former"], false);
}

}  // namespace
}  // namespace ax
