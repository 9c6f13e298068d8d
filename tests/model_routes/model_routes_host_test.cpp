// The model routes through the built ax-host: the overview, profile
// changes, the Claude Code check with the real `claude`, and the endpoint
// test against the stand-in Messages API.
#include <string>

#include "model_routes/models_host.hpp"
#include "support/fake_messages_api.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using test::ModelsHost;

const Json* find_by_id(const Json& list, std::string_view id) {
  for (const Json& item : list)
    if (item["id"] == id) return &item;
  return nullptr;
}

TEST_F(ModelsHost, OverviewProfilesAndDoctor) {
  test::FakeApi api(folder("api"), Json::array());
  test::write_test_models(data, api.url());
  start();

  Json overview = expect(200, "GET", "/api/models");
  ASSERT_TRUE(overview["profiles"].is_array());
  const Json& usual = overview["profiles"][0];
  EXPECT_EQ(usual["id"], "claude");
  EXPECT_EQ(usual["kind"], "login");
  EXPECT_EQ(usual["slot"], "usual");
  EXPECT_EQ(usual["builtIn"], true);
  EXPECT_EQ(usual["signedIn"], false);
  EXPECT_EQ(usual["modelChoices"], Json::parse(R"(["default","opus","sonnet","haiku","fable"])"));
  const Json* local = find_by_id(overview["profiles"], "local");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ((*local)["kind"], "custom");
  EXPECT_EQ((*local)["hasKey"], true);
  EXPECT_EQ((*local)["spaces"], Json::parse(R"(["personal"])"));
  ASSERT_EQ(overview["presets"].size(), 9u);
  EXPECT_EQ(overview["presets"][0]["id"], "anthropic");
  EXPECT_TRUE(overview["presets"][0].contains("models"));
  EXPECT_FALSE(overview["presets"][1].contains("models"));
  EXPECT_EQ(overview["presets"][8]["baseUrl"], "");
  EXPECT_EQ(overview["keyStore"], "file");
  EXPECT_EQ(overview["found"], true);
  EXPECT_EQ(overview["defaults"]["profile"], "local");
  EXPECT_EQ(overview["customModels"][0]["usableHere"], true);

  Json created = expect(201, "POST", "/api/models/profiles",
                        Json{{"label", "My Provider"}, {"baseUrl", "http://127.0.0.1:9/x"}, {"key", "k1"}});
  EXPECT_EQ(created["id"], "my-provider");
  ASSERT_NE(find_by_id(created["profiles"], "my-provider"), nullptr);
  EXPECT_EQ((*find_by_id(created["profiles"], "my-provider"))["hasKey"], true);

  // The path names the profile; a key of null removes the stored key.
  Json changed = expect(200, "PUT", "/api/models/profiles/my-provider",
                        Json{{"id", "other"}, {"label", "Renamed"}, {"baseUrl", "http://127.0.0.1:9/y"}, {"key", nullptr}});
  const Json* renamed = find_by_id(changed["profiles"], "my-provider");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ((*renamed)["label"], "Renamed");
  EXPECT_EQ((*renamed)["hasKey"], false);
  EXPECT_EQ(find_by_id(changed["profiles"], "other"), nullptr);

  expect(200, "PUT", "/api/models/settings", Json{{"claudeEnv", Json{{"IS_SANDBOX", "1"}}}});
  // A value the settings cannot take is refused with its sentence and
  // changes nothing.
  const std::string not_a_program = (dir / "notes.txt").string();
  test::write_text(not_a_program, "not a program\n");
  struct Refusal {
    Json body;
    std::string message;
  };
  const Refusal refusals[] = {
      {Json{{"claudeEnv", Json{{"BAD NAME", "x"}}}}, "\"BAD NAME\" is not a valid variable name."},
      {Json{{"claudeEnv", "nope"}}, "Claude Code's environment is a list of variable names, each with its text."},
      {Json{{"claudeEnv", Json{{"IS_SANDBOX", 1}}}}, "\"IS_SANDBOX\" needs a text as its value."},
      {Json{{"claudePath", 7}}, "The path of Claude Code is a text."},
      {Json{{"claudePath", "/nowhere/claude"}, {"claudeEnv", Json::object()}}, "/nowhere/claude does not exist."},
      {Json{{"claudePath", not_a_program}}, not_a_program + " is not a program this computer can run."},
      {Json{{"claudePath", dir.path().string()}}, dir.path().string() + " is not a program this computer can run."},
  };
  const std::string settled = test::read_text(data / "models.json");
  EXPECT_EQ(Json::parse(settled)["claudeEnv"], (Json{{"IS_SANDBOX", "1"}}));
  for (const Refusal& r : refusals) {
    Json refused = expect(400, "PUT", "/api/models/settings", r.body);
    EXPECT_EQ(refused, (Json{{"error", "models"}, {"message", r.message}})) << r.body;
    EXPECT_EQ(test::read_text(data / "models.json"), settled) << r.body;
  }

  EXPECT_EQ(expect(404, "DELETE", "/api/models/profiles/nope")["error"], "not_found");
  EXPECT_EQ(find_by_id(expect(200, "DELETE", "/api/models/profiles/my-provider")["profiles"], "my-provider"), nullptr);
  // Removing the default choice's profile falls back to the usual login.
  Json after = expect(200, "DELETE", "/api/models/profiles/local");
  EXPECT_EQ(after["defaults"]["profile"], "claude");
  EXPECT_EQ(after["defaults"]["model"], "default");
  expect(200, "DELETE", "/api/models/profiles/claude");

  Json doctor = expect(200, "GET", "/api/doctor?cwd=" + dir.path().string());
  EXPECT_EQ(doctor["found"], true);
  EXPECT_TRUE(doctor["version"].is_string()) << dump_compact(doctor);
  EXPECT_EQ(doctor["signedIn"], false);
  EXPECT_EQ(expect(200, "POST", "/api/doctor", Json::object())["found"], true);

  // What the family does not take goes on to the sessions routes.
  EXPECT_EQ(expect(404, "POST", "/api/models")["error"], "no_route");
  EXPECT_EQ(expect(404, "GET", "/api/models/")["error"], "no_route");
  expect(200, "GET", "/api/sessions");
}

class ModelTest : public ModelsHost {
 protected:
  void SetUp() override {
    ModelsHost::SetUp();
    api.emplace(folder("api"), Json{{"turns", Json::array()},
                                  {"plain", Json::parse(R"([
      {"model": "m-401", "status": 401, "message": "invalid x-api-key"},
      {"model": "m-html", "status": 500, "html": ")" + std::string(400, 'h') + R"("},
      {"model": "m-hang", "hang": true}])")}});
    test::write_test_models(data, api->url());
    start();
  }
  Json test_endpoint(const Json& body, int status = 200) { return expect(status, "POST", "/api/models/test", body); }
  std::optional<test::FakeApi> api;
};

TEST_F(ModelTest, AnswersOfTheEndpoint) {
  // The stored profile with its stored key, sent as x-api-key.
  Json ok = test_endpoint(Json{{"id", "local"}});
  EXPECT_EQ(ok["ok"], true) << dump_compact(ok);
  EXPECT_EQ(ok["error"], nullptr);
  EXPECT_TRUE(ok["latencyMs"].is_number_integer());
  auto sent = api->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/v1/messages");
  EXPECT_EQ(sent[0]["key"], "sk-test");
  EXPECT_EQ(sent[0]["version"], "2023-06-01");
  EXPECT_EQ(sent[0]["body"]["max_tokens"], 8);
  EXPECT_EQ(sent[0]["body"]["model"], "claude-sonnet-5-5");
  EXPECT_EQ(sent[0]["body"]["messages"], Json::parse(R"([{"role":"user","content":"Reply OK"}])"));

  struct Case {
    Json body;
    std::string error;
    std::string key;
  };
  const std::string url = api->url();
  const std::vector<Case> cases{
      {Json{{"baseUrl", url + "//"}, {"key", "  k2 "}, {"authEnv", "ANTHROPIC_AUTH_TOKEN"}, {"model", "m-401"}},
       "401: invalid x-api-key", "Bearer k2"},
      {Json{{"baseUrl", url + "/v1/"}, {"key", "k3"}, {"model", "m-html"}}, "500: " + std::string(300, 'h'),
       "Bearer k3"},
      {Json{{"baseUrl", url + "/v1/messages/"}, {"key", "k4"}, {"authEnv", ""}, {"model", "m-401"}},
       "401: invalid x-api-key", "Bearer k4"},
  };
  for (const Case& c : cases) {
    Json out = test_endpoint(c.body);
    EXPECT_EQ(out["ok"], false) << dump_compact(c.body);
    EXPECT_EQ(out["error"], c.error) << dump_compact(c.body);
    auto last = api->requests().back();
    EXPECT_EQ(last["key"], c.key);
    EXPECT_EQ(last["path"], "/v1/messages");
  }

  EXPECT_EQ(test_endpoint(Json{{"baseUrl", "HTTP://127.0.0.1:9"}, {"key", "k"}}, 400)["error"], "bad_url");
  EXPECT_EQ(test_endpoint(Json{{"key", "k"}}, 400)["error"], "bad_url");
  EXPECT_EQ(test_endpoint(Json{{"id", "claude"}, {"baseUrl", url}, {"key", "   "}}, 400)["error"], "no_key");
}

TEST_F(ModelTest, StoredKeyNeverGoesToAnotherAddress) {
  test::FakeApi other(folder("other"), Json::array());
  Json refused = test_endpoint(Json{{"id", "local"}, {"baseUrl", other.url()}}, 400);
  EXPECT_EQ(refused["error"], "no_key");
  EXPECT_TRUE(other.requests().empty());
  // The profile's own address, written another way, still gets it.
  EXPECT_EQ(test_endpoint(Json{{"id", "local"}, {"baseUrl", api->url() + "/v1/"}})["ok"], true);
  EXPECT_EQ(api->requests().back()["key"], "sk-test");
  // A key the screen brings goes where the screen says.
  EXPECT_EQ(test_endpoint(Json{{"id", "local"}, {"baseUrl", other.url()}, {"key", "brought"}})["ok"], true);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0]["key"], "brought");
}

TEST_F(ModelTest, AnEndpointThatNeverAnswers) {
  Json out = test_endpoint(Json{{"baseUrl", api->url()}, {"key", "k"}, {"model", "m-hang"}});
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["error"], "No answer within 30 seconds.");
  EXPECT_GE(out["latencyMs"].get<std::int64_t>(), 29000);
}

}  // namespace
}  // namespace ax
