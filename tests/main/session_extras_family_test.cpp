/*
 * Drives the session extras routes through a fake host's front door: attachments, transcript
 * import, titles and the port list. Each test builds its own Door, whose constructor installs the
 * route handler over a temporary data folder, and sends it requests with a bearer token. The
 * handler reads the Door's deps at each request, so a test may put files in the data folder and
 * swap the deps before it sends. Import tests also set CLAUDE_CONFIG_DIR, which is shared by the
 * whole process.
 */
#include "main/session_extras_family.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "server/fake_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

// The front door with the session family answering only the stand-alone
// routes.
struct Door {
  // Declared first so that it is destroyed last, after the host and the deps that work on paths
  // inside it.
  test::TempDir dir;
  test::FakeHost host;
  SessionExtrasDeps deps;
  Door() {
    deps.data_dir = dir / "data";
    host.listen_port = 4777;
    // The handler keeps a pointer to this Door, so a Door must stay where it was built. In return,
    // a later assignment to deps takes effect at the next request.
    host.api_handlers().install(ApiFamily::sessions, [this](ApiRequest& r, const std::vector<std::string>&)
                                                         -> Task<std::optional<ApiAnswer>> {
      co_return co_await route_session_extras_family(r, host, deps);
    });
  }
  HttpAnswer send(std::string method, std::string target, std::string body = {}) {
    HeaderList headers = {{"authorization", test::bearer()}};
    // Only a request with a body is announced as JSON; a GET goes out with the authorization
    // header alone.
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    return test::front(host, test::make_request(std::move(method), std::move(target), std::move(headers)),
                       std::move(body));
  }
};

TEST(SessionExtrasFamily, AttachmentsThroughTheFrontDoor) {
  Door d;
  // 20 * 1024 * 1024 is 20971520 bytes, the largest size still accepted. In base64 that is
  // 27962028 characters, so the front door must take a body well above 20 MB.
  const std::string bytes(20 * 1024 * 1024, 'z');
  const std::string small = "the same bytes twice";
  Json body = {{"attachments", Json::array({Json{{"name", "big.bin"}, {"data", base64_encode(as_bytes(bytes))}},
                                            Json{{"name", "a.txt"}, {"data", base64_encode(as_bytes(small))}},
                                            Json{{"name", "b.txt"}, {"data", base64_encode(as_bytes(small))}}})}};
  auto saved = d.send("POST", "/api/attachments/chat_7", dump_compact(body));
  EXPECT_EQ(saved.status, 200) << saved.body;
  // Three attachments but two distinct contents: a.txt and b.txt share their bytes, so they count
  // once and leave one file.
  EXPECT_NE(saved.body.find("\"saved\":2"), std::string::npos) << saved.body;
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.deps.data_dir / "attachments" / "chat_7")) ++files;
  EXPECT_EQ(files, 2u);

  // An attachment is fetched by the SHA-256 of its bytes, not by the name it was sent with.
  auto fetched = d.send("GET", "/api/attachments/chat_7/" + sha256_hex(bytes));
  EXPECT_EQ(fetched.status, 200);
  EXPECT_NE(fetched.body.find("\"size\":20971520"), std::string::npos);

  // One byte more, 20971521, still encodes to 27962028 characters, so the encoded length alone
  // can't tell this file from the accepted one.
  Json over = {{"attachments", Json::array({Json{{"name", "big.bin"}, {"data", base64_encode(as_bytes(bytes + "z"))}}})}};
  EXPECT_EQ(test::brief(d.send("POST", "/api/attachments/chat_7", dump_compact(over))),
            R"(413 {"error":"file_too_large","message":"big.bin is larger than 20 MB."})");
  EXPECT_EQ(test::brief(d.send("GET", "/api/attachments/chat_7")), R"(404 {"error":"no_route"})");
}

TEST(SessionExtrasFamily, ImportWithoutModelsGoesToTheDefaultFolder) {
  Door d;
  const fs::path config = d.dir / "claude-home";
  ::setenv("CLAUDE_CONFIG_DIR", config.c_str(), 1);
  Json body = {{"cwd", (d.dir / "work").string()}, {"jsonl", "{\"type\":\"user\",\"cwd\":\"/x\"}\n"}};
  auto a = d.send("POST", "/api/sessions/import", dump_compact(body));
  ::unsetenv("CLAUDE_CONFIG_DIR");
  // Checked after the variable is unset: a failing ASSERT leaves the test at once and would leak
  // the setting into later tests.
  ASSERT_EQ(a.status, 201) << a.body;
  Json answer = Json::parse(a.body);
  EXPECT_TRUE(fs::is_directory(config / "projects"));
  std::size_t files = 0;
  // The folder below projects isn't assumed, so the whole tree is searched; each matching name
  // adds one.
  for (const auto& p : fs::recursive_directory_iterator(config / "projects"))
    files += p.path().filename() == answer["session"].get<std::string>() + ".jsonl";
  EXPECT_EQ(files, 1u);

  // A title that can't be made is still a 200, with a null title and the reason beside it.
  EXPECT_EQ(test::brief(d.send("POST", "/api/title", "{\"text\":\"x\"}")),
            R"(200 {"title":null,"error":"Claude Code can't be run here."})");
}

TEST(SessionExtrasFamily, PortsNeverTheHostsOwn) {
  Door d;
  auto a = d.send("GET", "/api/ports");
  ASSERT_EQ(a.status, 200);
  Json ports = Json::parse(a.body)["ports"];
  // The list depends on the machine, so only the host's listen_port is ruled out; an empty list
  // passes.
  for (const auto& p : ports) EXPECT_NE(p["port"], 4777);
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

TEST(SessionExtrasFamily, AProfileWithoutItsKeyIsAnAnswer) {
  Door d;
  test::put_text(d.deps.data_dir / "models.json",
                 R"({"profiles":[{"id":"nokey","label":"No key","baseUrl":"https://models.invalid"}]})");
  auto host_deps = host_session_extras_deps(d.deps.data_dir);
  d.deps = host_deps;
  // The sentence names the profile by its label, "No key", not by the id in the request.
  EXPECT_EQ(test::brief(d.send("POST", "/api/title", R"({"agent":{"profile":"nokey"}})")),
            R"(200 {"title":null,"error":"\"No key\" has no API key on this computer — add it in Settings → Models."})");
}

// An import goes to the folder the profile's runs keep transcripts in: a
// custom endpoint's is the default folder unless its own variables name
// another; a profile given inline is taken as it stands.
TEST(SessionExtrasFamily, ImportGoesWhereTheProfilesRunsLook) {
  Door d;
  const fs::path home = d.dir / "claude-home", own = d.dir / "own";
  test::put_text(d.deps.data_dir / "models.json",
                 dump_compact(Json{{"profiles", Json::array({Json{{"id", "own"},
                                                                   {"label", "Own"},
                                                                   {"baseUrl", "https://models.invalid"},
                                                                   {"spaces", {"personal"}},
                                                                   {"env", {{"CLAUDE_CONFIG_DIR", own.string()}}}},
                                                              Json{{"id", "plain"},
                                                                   {"label", "Plain"},
                                                                   {"baseUrl", "https://models.invalid"},
                                                                   {"spaces", {"personal"}}}})}}));
  d.deps = host_session_extras_deps(d.deps.data_dir);
  // The part of the request that chooses a profile, and the config folder whose projects tree must
  // then hold the transcript.
  struct Case {
    Json agent;
    fs::path folder;
  } cases[] = {
      {Json{{"agent", {{"profile", "own"}}}}, own},
      {Json{{"agent", {{"profile", "plain"}}}}, home},
      {Json{{"agent", {{"profile", "far"}}},
            {"agentProfile", {{"id", "far"}, {"baseUrl", "https://far.invalid"}, {"env", {{"CLAUDE_CONFIG_DIR", (d.dir / "far").string()}}}}}},
       d.dir / "far"},
  };
  ::setenv("CLAUDE_CONFIG_DIR", home.c_str(), 1);
  // The process variable names home throughout, so "own" and "far" show that a profile's variable
  // wins over it, and "plain" shows the fallback.
  for (const auto& c : cases) {
    Json body = c.agent;
    body["cwd"] = (d.dir / "work").string();
    body["jsonl"] = "{\"type\":\"user\",\"cwd\":\"/x\"}\n";
    auto a = d.send("POST", "/api/sessions/import", dump_compact(body));
    ASSERT_EQ(a.status, 201) << a.body;
    const std::string id = Json::parse(a.body)["session"].get<std::string>();
    bool found = false;
    // With an error code, a missing projects folder is an empty walk, so the case fails at the
    // check below instead of throwing.
    std::error_code ec;
    for (const auto& p : fs::recursive_directory_iterator(c.folder / "projects", ec))
      found = found || p.path().filename() == id + ".jsonl";
    EXPECT_TRUE(found) << c.agent;
  }
  ::unsetenv("CLAUDE_CONFIG_DIR");
}

}  // namespace
}  // namespace ax
