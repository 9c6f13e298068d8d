#include "streams/session_list_item.hpp"

#include <gtest/gtest.h>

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
  test::write_text(dir / "models.json",
                   R"({"profiles":[{"id":"gw","label":"Gateway","baseUrl":"http://127.0.0.1:9","model":"gw-large"},)"
                   R"({"id":"cp","label":"Custom","baseUrl":"http://127.0.0.1:9"}]})");
  put_store_kv(*store, "patch.p1", "diff --git");
  SessionListDeps deps{store, nullptr, make_models_store(dir.path(), FileKeyStore{dir / "keys.json"})};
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
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(item[key], value) << c.stored << " " << key;
  }
}

}  // namespace
}  // namespace ax
