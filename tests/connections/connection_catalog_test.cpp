/*
 * Exercises the service catalogue, the OAuth apps registered in advance, and the check that turns
 * a request body into a connection record. Catalogue answers and app lookups take a data folder
 * and also depend on PELORCAST_* environment variables, so those tests pair a temporary folder
 * with guards that set or remove the variables for a scope. The environment belongs to the whole
 * process, which makes the nesting and order of the guards part of each test. The connection check
 * is driven by a table of JSON bodies, each giving either an exact refusal message or the expected
 * name and address.
 */
#include "connections/connection_catalog.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "connections/new_connection.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

// Holds an environment variable at a value for one scope. The destructor unsets it and does not
// bring back an earlier value, so after a nested guard ends the variable is absent.
struct EnvGuard {
  std::string name;
  EnvGuard(std::string n, const char* value) : name(std::move(n)) {
    // A null pointer removes the variable, while "" sets it to an empty string; the app lookup
    // test relies on having both.
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~EnvGuard() { unsetenv(name.c_str()); }
};

// The pointer leads into the answer passed in, so callers keep that answer in a named variable. It
// is null for an unknown id, and the callers below dereference it unchecked.
const Json* answer_entry(const Json& answer, std::string_view id) {
  for (const Json& e : answer["services"])
    if (e["id"] == id) return &e;
  return nullptr;
}

TEST(Catalog, LookUpAndTheScreensAnswer) {
  EXPECT_EQ(catalog_services().size(), 12u);
  // Ids match exactly, including case: the service's id is "github".
  EXPECT_EQ(find_catalog_service("GitHub"), nullptr);
  EXPECT_EQ(find_catalog_service(""), nullptr);
  ASSERT_NE(find_catalog_service("aws-role"), nullptr);
  EXPECT_EQ((*find_catalog_service("aws-role"))["name"], "AWS (role)");

  test::TempDir t;
  // With no client id in the environment and no apps.json in the fresh folder, github has no app
  // to sign in with.
  EnvGuard none("PELORCAST_GITHUB_CLIENT_ID", nullptr);
  Json answer = catalog_answer(t.path());
  EXPECT_EQ(answer["verified"], "2026-11-19");
  const Json& any = *answer_entry(answer, "mcp");
  // Details the generic service lacks are present as null and its flags as false, but oauthNote is
  // left out altogether.
  for (const char* key : {"server", "docs", "notes", "token", "domains", "selfManaged", "teamOnly", "defaultRegion"})
    EXPECT_TRUE(any[key].is_null()) << key;
  for (const char* key : {"readOnly", "toolsets", "oauth"}) EXPECT_EQ(any[key], false) << key;
  EXPECT_FALSE(any.contains("oauthNote"));
  const Json& github = *answer_entry(answer, "github");
  EXPECT_EQ(github["oauth"], false);
  EXPECT_EQ(github["oauthNote"],
            "GitHub doesn't let apps register themselves, and Pelorcast's GitHub app isn't set up on this computer "
            "yet: connect with a token kept as a secret.");
  for (const Json& e : answer["services"]) {
    const std::string id = e["id"];
    const bool dcr = id == "atlassian" || id == "gitlab" || id == "monday" || id == "linear" || id == "sentry";
    // GitHub's value depends on the client id, so it is checked on its own before and after this
    // loop; asana's is not checked here.
    if (id != "github" && id != "asana") {
      EXPECT_EQ(e["oauth"], dcr) << id;
    }
    EXPECT_EQ(e["readOnly"], id == "github") << id;
    EXPECT_EQ(e["toolsets"], id == "github") << id;
    // These catalogue members must not reach the screen's answer.
    EXPECT_FALSE(e.contains("mcp") || e.contains("auth") || e.contains("sources")) << id;
  }
  {
    // Same folder, new variable: the answer must be worked out again on each call for oauth to
    // turn true and the note to go.
    EnvGuard id("PELORCAST_GITHUB_CLIENT_ID", "gh-app");
    const Json set_up = catalog_answer(t.path());
    EXPECT_EQ((*answer_entry(set_up, "github"))["oauth"], true);
    EXPECT_FALSE(answer_entry(set_up, "github")->contains("oauthNote"));
  }
}

TEST(Catalog, PreregisteredAppsFromTheEnvironmentOrTheFile) {
  test::TempDir t;
  // Three shapes of entry: a full pair, an empty client id, and an id with an empty secret.
  test::write_text(t / "apps.json", R"({"github":{"clientId":"file-id","clientSecret":"file-secret"},
    "asana":{"clientId":""},"my-svc":{"clientId":"abc","clientSecret":""}})");
  {
    EnvGuard id("PELORCAST_GITHUB_CLIENT_ID", "env-id");
    EnvGuard secret("PELORCAST_GITHUB_CLIENT_SECRET", nullptr);
    auto app = find_preregistered_app(t.path(), "github").value();
    ASSERT_TRUE(app);
    // The id from the environment wins, and the file's secret is not mixed in with it. Without a
    // secret the method is "none".
    EXPECT_EQ(*app, (Client{"env-id", std::nullopt, "none"}));
  }
  {
    // An empty variable counts as unset, so the file's pair is used, and its secret selects
    // client_secret_post.
    EnvGuard empty("PELORCAST_GITHUB_CLIENT_ID", "");
    auto app = find_preregistered_app(t.path(), "github").value();
    ASSERT_TRUE(app);
    EXPECT_EQ(*app, (Client{"file-id", "file-secret", "client_secret_post"}));
  }
  // An empty client id means no app: the lookup succeeds with an empty optional.
  EXPECT_FALSE(find_preregistered_app(t.path(), "asana").value());
  auto dashed = find_preregistered_app(t.path(), "my-svc").value();
  ASSERT_TRUE(dashed);
  EXPECT_EQ(*dashed, (Client{"abc", std::nullopt, "none"}));
  // The variable name comes from the service id in upper case with the dash as an underscore:
  // my-svc gives MY_SVC.
  EnvGuard upper("PELORCAST_MY_SVC_CLIENT_ID", "from-env");
  EnvGuard secret("PELORCAST_MY_SVC_CLIENT_SECRET", "s");
  EXPECT_EQ(*find_preregistered_app(t.path(), "my-svc").value(), (Client{"from-env", "s", "client_secret_post"}));
}

TEST(NewConnection, ChecksAndTheRecordItMakes) {
  // The name and url are compared only when refusal is null.
  struct Case {
    const char* body;
    const char* refusal;  // nullptr: passes
    const char* name = "";
    const char* url = "";
  };
  const char* kName =
      "A name for it in sessions: lower-case letters, digits and -, starting with a letter (not pcst, vlch or otrn).";
  const char* kAddress = "An MCP server's address: https://… (http only to this machine).";
  // Names are trimmed and lower-cased first, so " GitHub " gives github. Linear falls back to its
  // id when no name is sent, but mcp must be given one. Reserved words are refused only as whole
  // names: pcst fails, pcst-2 passes. The long name has 33 valid characters and fails on length
  // alone.
  const Case cases[] = {
      {R"({})", "Choose a service."},
      {R"({"service":"nope","name":"x"})", "Choose a service."},
      {R"({"service":"aws-sso","name":"work"})", "Choose a service."},
      {R"({"service":"aws-role","name":"Bad_Name"})", kName},
      {R"({"service":"github","name":" GitHub "})", nullptr, "github", "https://api.githubcopilot.com/mcp/"},
      {R"({"service":"linear"})", nullptr, "linear", "https://mcp.linear.app/mcp"},
      {R"({"service":"mcp"})", kName},
      {R"({"service":"github","name":"pcst"})", kName},
      {R"({"service":"github","name":"claude"})", kName},
      {R"({"service":"github","name":"pelorcast"})", kName},
      {R"({"service":"github","name":"pcst-2"})", nullptr, "pcst-2", "https://api.githubcopilot.com/mcp/"},
      {R"({"service":"github","name":"2fa"})", kName},
      {R"({"service":"github","name":"a_b"})", kName},
      {R"({"service":"github","name":"abcdefghijabcdefghijabcdefghijabc"})", kName},
      {R"({"service":"gitlab","origin":"https://git.example.com/"})", nullptr, "gitlab",
       "https://git.example.com/api/v4/mcp"},
      {R"({"service":"gitlab","origin":"https://git.example.com:8443/some/path?q=1"})", nullptr, "gitlab",
       "https://git.example.com:8443/api/v4/mcp"},
      {R"({"service":"gitlab","origin":"https://gitlab.com"})", nullptr, "gitlab", "https://gitlab.com/api/v4/mcp"},
      {R"({"service":"gitlab","origin":"not an address"})", "That isn't an address."},
      {R"({"service":"gitlab","origin":"http://git.example.com"})", kAddress},
      {R"({"service":"mcp","name":"local","url":"http://localhost:8123/mcp"})", nullptr, "local",
       "http://localhost:8123/mcp"},
      {R"({"service":"mcp","name":"far","url":"http://example.com/mcp"})", kAddress},
      {R"({"service":"mcp","name":"blank"})", nullptr, "blank", ""},
      {R"({"service":"bitbucket"})", nullptr, "bitbucket", ""},
      {R"({"service":"api","name":"my-api"})", nullptr, "my-api", ""},
  };
  for (const Case& c : cases) {
    auto made = check_new_connection("personal", "Personal", "u", Json::parse(c.body));
    if (c.refusal) {
      ASSERT_FALSE(made) << c.body;
      EXPECT_EQ(made.error().message, c.refusal) << c.body;
      continue;
    }
    ASSERT_TRUE(made) << c.body << ": " << made.error().message;
    EXPECT_EQ(made->name, c.name) << c.body;
    EXPECT_EQ(made->url, c.url) << c.body;
    // The prefix cn_ takes 3 characters, leaving 16 for the rest of the id.
    EXPECT_EQ(made->id.size(), 19u);
    EXPECT_TRUE(made->id.starts_with("cn_"));
    EXPECT_GT(made->updatedAt, 0);
    EXPECT_EQ(made->auth, "");
  }
  auto local = check_new_connection("personal", "P", "u",
                                    Json::parse(R"({"service":"mcp","name":"l","url":"http://localhost:9/mcp"})"));
  // With no label sent, the address's host is used without its port.
  EXPECT_EQ(local->label, "localhost");

  // Dereferences the result unchecked, so use it only with bodies that pass. The 100-character
  // space name is there for the cut to 80 below.
  auto flags = [](const char* body) { return *check_new_connection("s", std::string(100, 'x'), "u", Json::parse(body)); };
  // A value that isn't a boolean is ignored, leaving the default of true.
  EXPECT_TRUE(flags(R"({"service":"github","defaultOn":"no"})").defaultOn);
  EXPECT_FALSE(flags(R"({"service":"github","defaultOn":false})").defaultOn);
  EXPECT_TRUE(flags(R"({"service":"github","readOnly":true})").readOnly);
  // Options a service doesn't offer are dropped silently and don't refuse the request.
  EXPECT_FALSE(flags(R"({"service":"gitlab","readOnly":true})").readOnly);
  EXPECT_EQ(flags(R"({"service":"atlassian","toolsets":"a,b"})").toolsets, "");
  EXPECT_EQ(flags(R"({"service":"github","toolsets":" a,b "})").toolsets, "a,b");
  EXPECT_EQ(flags(R"({"service":"github"})").spaceName.size(), 80u);
  EXPECT_EQ(flags((R"({"service":"github","label":")" + std::string(61, 'l') + "\"}").c_str()).label.size(), 60u);
}

}  // namespace
}  // namespace ax
