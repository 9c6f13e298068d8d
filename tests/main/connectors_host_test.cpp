// The product connectors through the built ax-host: connecting Vellichord
// against the stand-in site's OAuth side, the test playing the browser on
// the flow's loopback listener; the connectors list with OstrinaDB probed
// at its stand-in; flows replaced and timed out; the settings; an endpoint
// off this computer; an unreadable key store.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/query_string.hpp"
#include "support/fake_team_service.hpp"
#include "support/host_process.hpp"
#include "support/node_fake.hpp"
#include "support/screen_socket.hpp"
#include "support/tiny_http_server.hpp"
#include "support/test_support.hpp"
#include "vq/claude_host.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

class ConnectorsHost : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> extra = {}) {
    // OstrinaDB's run file names its stand-in's port.
    write_all(home.path() / ".ambrodyn" / "ostrinadb" / "runtime.json",
              "{\"port\":" + std::to_string(ostrinadb.port()) + "}");
    std::map<std::string, std::string> env{{"PORT", "0"},
                                           {"PELORCAST_DATA_DIR", data.string()},
                                           {"AMBRODYN_SITE", site.url() + "/"},
                                           {"PELORCAST_VELLICHORD_MCP", vellichord.url() + "/mcp/"},
                                           {"HOME", home.path().string()},
                                           {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                           {"PELORCAST_NO_BROWSER", "1"}};
    for (auto& [k, v] : extra) env[k] = v;
    host.emplace(env);
    auto url = host->wait_ready();
    ASSERT_TRUE(url) << host->err();
    token = url->substr(url->find("?t=") + 3);
    auth = "Authorization: Bearer " + token + "\r\n";
  }
  void TearDown() override {
    if (!host) return;
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(), 0) << host->err();
  }

  test::PlainResponse call(const std::string& method, const std::string& path, const std::string& body = {},
                           const std::string& extra = {}) {
    auto r = test::http_request(host->port(), method, path, body,
                                auth + "Content-Type: application/json\r\n" + extra, 60s);
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {};
    }
    return *r;
  }
  Json json(const std::string& method, const std::string& path, int expected, const std::string& body = {},
            const std::string& extra = {}) {
    auto r = call(method, path, body, extra);
    EXPECT_EQ(r.status, expected) << method << " " << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  std::string connect(const std::string& space = "personal", const std::string& product = "vellichord") {
    Json out = json("POST", "/api/connectors/" + space + "/" + product + "/connect", 200, "{}");
    return out.value("url", std::string());
  }
  fs::path connection_file(const std::string& name = "personal.vellichord.json") {
    return data / "connectors" / name;
  }

  test::TempDir dir;
  test::TempDir home;
  fs::path data = dir.path() / "data";
  test::FakeTeamService site;
  test::NodeFake ostrinadb{test::fakes_dir() / "ostrinadb" / "server.js", {}};
  test::NodeFake vellichord{test::fakes_dir() / "vellichord" / "server.js", {"404"}};
  std::optional<test::HostProcess> host;
  std::string token;
  std::string auth;
};

TEST_F(ConnectorsHost, ConnectsVellichordThroughTheBrowserAndKeepsOnlyASealedRefreshToken) {
  start();
  // A screen that came in through the relay is sent to its own screen.
  Json relayed = json("POST", "/api/connectors/personal/vellichord/connect", 409, "{}", "X-Pelorcast-Device: d1\r\n");
  EXPECT_EQ(relayed["error"], "use_screen");
  EXPECT_NE(relayed.value("message", "").find("127.0.0.1"), std::string::npos) << relayed;
  EXPECT_FALSE(json("GET", "/api/connectors?space=personal", 200)["connectors"][0]["waiting"].get<bool>());

  const std::string url = connect();
  ASSERT_TRUE(url.starts_with(site.url() + "/oauth/authorize?response_type=code&client_id=client-")) << url;
  EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos);
  EXPECT_NE(url.find("&space=personal"), std::string::npos);
  auto page = test::FakeTeamService::browse(url);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  EXPECT_NE(page->body.find("Vellichord is connected"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("Sessions in Personal can now use Vellichord"), std::string::npos);

  const std::string file = read_all(connection_file());
  struct stat st{};
  ASSERT_EQ(::stat(connection_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json stored = Json::parse(file)["state"];
  const Json oauth = site.oauth();
  ASSERT_EQ(oauth["refreshTokens"].size(), 1u) << oauth;
  const std::string refresh = oauth["refreshTokens"][0];
  EXPECT_TRUE(stored["refreshToken"].get<std::string>().starts_with("vqs1:")) << file;
  EXPECT_EQ(file.find(refresh), std::string::npos) << file;
  EXPECT_EQ(file.find("accessToken"), std::string::npos) << file;
  EXPECT_EQ(stored["resource"], vellichord.url() + "/mcp");  // 404 to the probe: the plain endpoint
  EXPECT_EQ(stored["space"], "personal");

  // Once OstrinaDB's probe has ended (the first list started it).
  Json list;
  ASSERT_TRUE(test::poll_until([&] {
    list = json("GET", "/api/connectors?space=personal", 200);
    return list["connectors"][1]["ostrinadb"]["checkedAt"].is_number();
  })) << list;
  Json v = list["connectors"][0];
  EXPECT_EQ(v["product"], "vellichord");
  EXPECT_TRUE(v["connected"].get<bool>()) << v;
  EXPECT_EQ(v["email"], "pat@example.com");
  EXPECT_FALSE(v["waiting"].get<bool>());
  EXPECT_TRUE(v["expiresAt"].is_number());
  Json o = list["connectors"][1]["ostrinadb"];
  EXPECT_EQ(o["port"], ostrinadb.port());
  EXPECT_TRUE(o["running"].get<bool>());
  EXPECT_TRUE(o["spaces"].get<bool>());
  EXPECT_EQ(o["from"], "OstrinaDB");
  EXPECT_EQ(list["space"]["name"], "Personal");
  EXPECT_TRUE(list["thisWindow"].get<bool>());
  EXPECT_EQ(list.dump().find(refresh), std::string::npos);

  // No secret of the flow reaches the host's log.
  for (const Json& r : site.requests("/oauth/token")) {
    const std::string body = r["body"].get<std::string>();
    const std::size_t at = body.find("code=") + 5;
    EXPECT_EQ(host->err().find(body.substr(at, body.find('&', at) - at)), std::string::npos);
  }
  EXPECT_EQ(host->err().find(refresh), std::string::npos);
  EXPECT_EQ(host->err().find("code_verifier"), std::string::npos);

  // Disconnect revokes the grant and deletes the file.
  EXPECT_EQ(json("POST", "/api/connectors/personal/vellichord/disconnect", 200, "{}")["ok"], true);
  EXPECT_FALSE(fs::exists(connection_file()));
  const Json after = site.oauth();
  ASSERT_EQ(after["revoked"].size(), 1u) << after;
  EXPECT_EQ(after["revoked"][0], refresh);
  EXPECT_FALSE(json("GET", "/api/connectors?space=personal", 200)["connectors"][0]["connected"].get<bool>());
}

TEST_F(ConnectorsHost, ASecondConnectReplacesTheFirstAndAFlowEndsAtItsTimeLimit) {
  start({{"VQ_CONNECT_FLOW_MS", "4000"}});
  const std::string first = connect();
  const std::string second = connect();
  ASSERT_NE(first, second);
  Json entry = json("GET", "/api/connectors?space=personal", 200)["connectors"][0];
  EXPECT_TRUE(entry["waiting"].get<bool>());
  EXPECT_EQ(entry["url"], second);
  // The first flow's listener is gone: its browser return gets no page.
  auto stale = test::FakeTeamService::browse(first, 5s);
  EXPECT_FALSE(stale && stale->status == 200) << (stale ? stale->body : "");
  // Nobody finishes the second: it ends on its own.
  EXPECT_TRUE(test::poll_until([&] {
    return !json("GET", "/api/connectors?space=personal", 200)["connectors"][0]["waiting"].get<bool>();
  }));
  EXPECT_FALSE(fs::exists(connection_file()));
}

// Any page on this computer can reach the flow's listener: a callback
// without the flow's state, or with another, is refused and the flow goes
// on to its own browser return.
TEST_F(ConnectorsHost, ACallbackWithoutTheFlowsStateLeavesTheFlowWaiting) {
  start();
  const std::string url = connect();
  ASSERT_FALSE(url.empty());
  QueryMap query = parse_query_string(url.substr(url.find('?') + 1));
  const std::string redirect = query["redirect_uri"];
  const std::string lead = "http://127.0.0.1:";
  ASSERT_TRUE(redirect.starts_with(lead)) << redirect;
  const int port = std::stoi(redirect.substr(lead.size()));
  for (const std::string& target : {std::string("/oauth/callback?code=stolen"),
                                    "/oauth/callback?code=stolen&state=not-" + query["state"],
                                    std::string("/oauth/callback?error=access_denied"), std::string("/oauth/callback")}) {
    auto refused = test::http_request(port, "GET", target, "", "", 10s);
    ASSERT_TRUE(refused) << target;
    EXPECT_EQ(refused->status, 400) << target;
    EXPECT_NE(refused->body.find("does not belong to a connection Pelorcast started"), std::string::npos) << target;
    Json entry = json("GET", "/api/connectors?space=personal", 200)["connectors"][0];
    EXPECT_TRUE(entry["waiting"].get<bool>()) << target << " " << entry;
    EXPECT_FALSE(entry.contains("error") && entry["error"].is_string()) << target << " " << entry;
  }
  EXPECT_TRUE(site.requests("/oauth/token").empty());
  auto page = test::FakeTeamService::browse(url);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  EXPECT_NE(page->body.find("Vellichord is connected"), std::string::npos) << page->body;
  EXPECT_TRUE(json("GET", "/api/connectors?space=personal", 200)["connectors"][0]["connected"].get<bool>());
}

// The grant this computer holds, handed to it again, revokes nothing; a
// new grant revokes the one it replaces, and no adoption file is left.
TEST_F(ConnectorsHost, OnlyAReplacedGrantIsRevoked) {
  start();
  const std::string url = connect();
  auto page = test::FakeTeamService::browse(url);
  ASSERT_TRUE(page && page->status == 200) << (page ? page->body : host->err());

  const std::string first = site.oauth()["refreshTokens"][0];
  const std::size_t id_at = url.find("client_id=") + 10;
  const std::string client = url.substr(id_at, url.find('&', id_at) - id_at);
  const Json grant{{"resource", vellichord.url() + "/mcp"}, {"refreshToken", first}, {"clientId", client}};
  Json same = json("PUT", "/api/connectors/personal/vellichord", 200, dump_compact(Json{{"grant", grant}}));
  EXPECT_EQ(same["connector"]["connected"], true) << same;
  EXPECT_TRUE(site.oauth()["revoked"].empty()) << site.oauth();

  // The site rotates refresh tokens: the one held now is the one replaced.
  const Json held = site.oauth()["refreshTokens"];
  ASSERT_EQ(held.size(), 1u) << site.oauth();
  auto again = test::FakeTeamService::browse(connect());
  ASSERT_TRUE(again && again->status == 200) << (again ? again->body : host->err());
  ASSERT_EQ(site.oauth()["revoked"], held) << site.oauth();
  for (const auto& entry : fs::directory_iterator(data / "connectors"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("adopt-")) << entry.path();
}

// The host's token asks, reached through the pages' design list (each
// fresh listing asks the space's Vellichord token): invalid_grant while a
// newer token is on disk is retried once with it; two asks at once make one
// refresh; without a newer token the connection ends with its sentence.
TEST_F(ConnectorsHost, TokenAsksRetryANewerTokenOnceShareARefreshElseEndTheConnection) {
  // Tokens that live less than the host's margin: every ask refreshes.
  site.configure_oauth(Json::parse(R"({"expiresIn":60})"));
  start();
  auto page = test::FakeTeamService::browse(connect());
  ASSERT_TRUE(page && page->status == 200) << (page ? page->body : host->err());
  auto refreshes = [&] {
    std::vector<std::string> out;
    for (const Json& r : site.requests("/oauth/token"))
      if (r["body"].get<std::string>().find("grant_type=refresh_token") != std::string::npos)
        out.push_back(r["body"].get<std::string>());
    return out;
  };
  auto list_designs = [&] { return call("GET", "/api/pages/designs?space=personal&fresh=1"); };

  // Another holder of the grant refreshes while this host's ask is held
  // up, and writes its newer token into the connection file.
  site.script("/oauth/token", Json::parse(R"([{"delayMs":1500,"status":400,"json":{"error":"invalid_grant"}}])"));
  const std::string held = site.oauth()["refreshTokens"][0];
  auto asked = std::async(std::launch::async, list_designs);
  ASSERT_TRUE(test::poll_until([&] { return refreshes().size() == 1; })) << host->err();
  const std::string design = vellichord.url() + "/mcp";
  auto rotated = test::http_request(site.port(), "POST", "/oauth/token",
                                    "grant_type=refresh_token&refresh_token=" + held + "&client_id=x&resource=" + design,
                                    "Content-Type: application/x-www-form-urlencoded\r\n");
  ASSERT_TRUE(rotated && rotated->status == 200) << (rotated ? rotated->body : "");
  const std::string newer = Json::parse(rotated->body)["refresh_token"];
  Json doc = Json::parse(read_all(connection_file()));
  doc["state"]["refreshToken"] = newer;  // a plain token is read as it stands
  write_all(connection_file(), doc.dump(2));
  EXPECT_EQ(asked.get().status, 200);
  const auto retried = refreshes();
  ASSERT_EQ(retried.size(), 3u) << host->err();  // the held ask, the other holder's, the retry
  EXPECT_NE(retried.back().find(newer), std::string::npos) << retried.back();
  EXPECT_EQ(read_all(connection_file()).find(newer), std::string::npos);  // sealed again
  EXPECT_TRUE(json("GET", "/api/connectors?space=personal", 200)["connectors"][0]["connected"].get<bool>());

  // Two asks at once: one refresh, one token for both.
  site.configure_oauth(Json::parse(R"({"expiresIn":3600,"tokenDelayMs":700})"));
  auto a = std::async(std::launch::async, list_designs);
  auto b = std::async(std::launch::async, list_designs);
  EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(b.get().status, 200);
  EXPECT_EQ(refreshes().size(), 4u);
  std::vector<Json> bearers;
  auto sent = test::http_request(vellichord.port(), "GET", "/_fake/requests");
  ASSERT_TRUE(sent);
  for (const Json& r : Json::parse(sent->body))
    if (r["tool"] == "design_list") bearers.push_back(r["authorization"]);
  ASSERT_EQ(bearers.size(), 3u) << sent->body;
  EXPECT_EQ(bearers[1], bearers[2]);

  // Access tokens live in memory only: after a restart the next ask
  // refreshes, and without a newer token the connection ends.
  host->signal(SIGTERM);
  ASSERT_EQ(host->wait_exit(), 0) << host->err();
  site.configure_oauth(Json::parse(R"({"invalidGrant":true,"tokenDelayMs":0})"));
  start();
  (void)list_designs();
  EXPECT_FALSE(fs::exists(connection_file()));
  const Json ended = json("GET", "/api/connectors?space=personal", 200)["connectors"][0];
  EXPECT_FALSE(ended["connected"].get<bool>()) << ended;
  EXPECT_EQ(ended["error"],
            "The Vellichord connection ended (disconnected on ambrodyn.com, or unused for 30 days). Connect again.")
      << ended;
}

TEST_F(ConnectorsHost, AnEndpointOffThisComputerGetsNothingAndTheConnectFails) {
  start();
  for (const char* member : {"token_endpoint", "authorization_endpoint", "registration_endpoint"}) {
    SCOPED_TRACE(member);
    site.configure_oauth(Json::parse(std::string(R"({"metadata":{")") + member + R"(":"http://10.9.8.7/x"}})"));
    Json refused = json("POST", "/api/connectors/personal/vellichord/connect", 409, "{}");
    EXPECT_EQ(refused["error"], "connector");
    EXPECT_NE(refused.value("message", "").find("neither https nor on this computer"), std::string::npos) << refused;
    EXPECT_FALSE(json("GET", "/api/connectors?space=personal", 200)["connectors"][0]["waiting"].get<bool>());
    site.configure_oauth(Json::parse(R"({"metadata":{}})"));
  }
  EXPECT_TRUE(site.requests("/oauth/token").empty());
  EXPECT_TRUE(site.requests("/oauth/register").empty());
}

TEST_F(ConnectorsHost, AnUnreadableKeyFileFailsTheAdoptionAndIsLeftAsItWas) {
  const std::string garbage = "{ this is not json";
  write_all(data / "connections-key.json", garbage);
  start();
  auto page = test::FakeTeamService::browse(connect());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 400);
  EXPECT_NE(page->body.find("Not connected"), std::string::npos);
  EXPECT_NE(page->body.find("connections-key.json"), std::string::npos) << page->body;
  EXPECT_EQ(read_all(data / "connections-key.json"), garbage);
  EXPECT_FALSE(fs::exists(connection_file()));
  Json entry = json("GET", "/api/connectors?space=personal", 200)["connectors"][0];
  EXPECT_FALSE(entry["connected"].get<bool>());
  EXPECT_NE(entry.value("error", "").find("connections-key.json"), std::string::npos) << entry;
}

// Services that take the connection and never answer hold nobody up: the
// list answers from what the last probes found (nothing yet: not known
// either way) while one probe of each runs in the background for every
// list at once, and the screens are told when each has ended. A connect
// joins the probe, and is refused by what it found.
TEST_F(ConnectorsHost, TheListAnswersAtOnceWhileSilentServicesAreProbedOnceInTheBackground) {
  test::SilentListener design;
  test::SilentListener database;
  start({{"PELORCAST_VELLICHORD_MCP", design.url("/mcp")}});
  write_all(home.path() / ".ambrodyn" / "ostrinadb" / "runtime.json",
            "{\"port\":" + std::to_string(database.port()) + "}");
  test::ScreenSocket screen(host->port(), token, "/ws/vq/events");
  auto ostrinadb_of = [](const Json& list) { return list["connectors"][1]["ostrinadb"]; };

  // The first list starts both probes: nothing is known of either yet.
  const Json first = json("GET", "/api/connectors?space=personal", 200);
  const Json v = first["connectors"][0];
  EXPECT_FALSE(v["connected"].get<bool>()) << v;
  EXPECT_EQ(v["resource"], nullptr) << v;
  EXPECT_EQ(v["checking"], true) << v;
  EXPECT_EQ(v["checkedAt"], nullptr) << v;
  const Json o = ostrinadb_of(first);
  EXPECT_EQ(o["port"], database.port()) << o;
  EXPECT_EQ(o["running"], nullptr) << o;
  EXPECT_EQ(o["spaces"], nullptr) << o;
  EXPECT_EQ(o["checking"], true) << o;
  EXPECT_EQ(o["checkedAt"], nullptr) << o;

  // Lists at once, and a connect, share those probes.
  std::vector<std::future<Json>> lists;
  for (int i = 0; i < 8; ++i)
    lists.push_back(std::async(std::launch::async, [&] { return json("GET", "/api/connectors?space=personal", 200); }));
  auto refused = std::async(std::launch::async,
                            [&] { return json("POST", "/api/connectors/personal/ostrinadb/connect", 409, "{}"); });
  for (auto& list : lists) {
    const Json got = list.get();
    // Each shows what holds: not known while under way, else what was found.
    const Json listed = ostrinadb_of(got);
    EXPECT_EQ(listed["checkedAt"].is_null(), listed["running"].is_null()) << listed;
    EXPECT_TRUE(listed["checking"] == true || listed["running"] == false) << listed;
  }
  EXPECT_EQ(refused.get()["message"], "OstrinaDB isn't running on this computer (looked on port " +
                                          std::to_string(database.port()) + "). Open OstrinaDB, or set its port here.");
  EXPECT_EQ(database.taken(), 1u);

  // Told as each probe ends; the list then shows what they found.
  Json done;
  auto both_ended = [&] {
    done = json("GET", "/api/connectors?space=personal", 200);
    return !done["connectors"][0]["checkedAt"].is_null() && !ostrinadb_of(done)["checkedAt"].is_null();
  };
  while (!both_ended()) {
    const Json told = screen.next_of("changed");
    ASSERT_TRUE(told.is_object()) << told;
    if (told["kind"] != "connectors") continue;
  }
  EXPECT_EQ(done["connectors"][0]["resource"], design.url("/mcp")) << done;  // no answer: the plain address
  EXPECT_EQ(done["connectors"][0]["checking"], false) << done;
  const Json ended = ostrinadb_of(done);
  EXPECT_EQ(ended["running"], false) << ended;
  EXPECT_EQ(ended["spaces"], false) << ended;
  EXPECT_TRUE(ended["checkedAt"].is_number()) << ended;
  EXPECT_EQ(design.taken(), 1u);  // its silence holds a minute
}

TEST_F(ConnectorsHost, SettingsKeepAPortInRangeAndTheFilesOtherKeys) {
  write_all(data / "connectors" / "settings.json", R"({"other":"kept","ostrinadbPort":4000})");
  start();
  Json saved = json("PUT", "/api/connectors/settings", 200, R"({"ostrinadbPort":1024})");
  EXPECT_EQ(saved["settings"]["ostrinadbPort"], 1024);
  EXPECT_EQ(saved["settings"]["other"], "kept");
  EXPECT_EQ(json("PUT", "/api/connectors/settings", 200, R"({"ostrinadbPort":65535})")["settings"]["ostrinadbPort"],
            65535);
  const std::string before = read_all(data / "connectors" / "settings.json");
  for (const char* bad : {"80", "1023", "65536", "8080.5", "\"8080\"", "true", "{}"}) {
    SCOPED_TRACE(bad);
    Json refused = json("PUT", "/api/connectors/settings", 400, std::string(R"({"ostrinadbPort":)") + bad + "}");
    EXPECT_EQ(refused["error"], "bad_port");
    EXPECT_EQ(refused["message"], "A port between 1024 and 65535.");
    EXPECT_EQ(read_all(data / "connectors" / "settings.json"), before);
  }
  Json removed = json("PUT", "/api/connectors/settings", 200, R"({"ostrinadbPort":null})");
  EXPECT_FALSE(removed["settings"].contains("ostrinadbPort"));
  EXPECT_EQ(removed["settings"]["other"], "kept");

  // A settings file that cannot be written is no saved setting.
  fs::remove(data / "connectors" / "settings.json");
  fs::create_directories(data / "connectors" / "settings.json");
  Json failed = json("PUT", "/api/connectors/settings", 500, R"({"ostrinadbPort":2048})");
  EXPECT_EQ(failed["error"], "not_saved");
  EXPECT_TRUE(failed.value("message", "").starts_with("The connectors' settings could not be saved: Could not write "))
      << failed;
  EXPECT_TRUE(fs::is_directory(data / "connectors" / "settings.json"));
}

TEST_F(ConnectorsHost, TheOlderLayoutIsDeletedOnlyOnceItsNewFilesAreWritten) {
  const fs::path old = data / "client" / "connector.json";
  const std::string older =
      R"({"clients":{"k":"client-old"},"state":{"resource":"https://design.example/mcp","refreshToken":"plain-token"}})";
  write_all(old, older);
  fs::create_directories(data / "connectors" / "clients.json");  // a folder in the new file's place
  start();
  EXPECT_EQ(read_all(old), older);
  EXPECT_NE(host->err().find("client/connector.json is kept for the next start"), std::string::npos) << host->err();
  TearDown();
  host.reset();

  // The next start that can write them carries it over and deletes it.
  fs::remove(data / "connectors" / "clients.json");
  start();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(Json::parse(read_all(data / "connectors" / "clients.json"))["clients"]["k"], "client-old");
  EXPECT_TRUE(fs::exists(connection_file()));
}

TEST_F(ConnectorsHost, AHandedOverGrantIsCheckedAndTheHostRunsOn) {
  start();
  const std::string design = vellichord.url() + "/mcp";
  struct Case {
    std::string body;
    std::string message;
  };
  for (const Case& c : {
           Case{"{}", "That connection is for another address than Vellichord's in Personal."},
           Case{R"({"grant":"text"})", "That connection is for another address than Vellichord's in Personal."},
           Case{R"({"grant":{"resource":"https://elsewhere.example/mcp"}})",
                "That connection is for another address than Vellichord's in Personal."},
           // Another space's resource at the same service.
           Case{R"({"grant":{"resource":")" + design + R"(/t/team-b","refreshToken":"abcdefgh","clientId":"c"}})",
                "That connection is for another address than Vellichord's in Personal."},
           Case{R"({"grant":{"resource":")" + design + R"(","refreshToken":"abc","clientId":"c"}})",
                "That connection can't be used."},
           Case{R"({"grant":{"resource":")" + design +
                    R"(","refreshToken":"abcdefgh","clientId":"c","accessToken":"x.eyJ0ZWFtIjoidGVhbS1hIn0.y"}})",
                "ambrodyn.com bound this connection to a team, not to Personal."},
       }) {
    SCOPED_TRACE(c.body);
    Json refused = json("PUT", "/api/connectors/personal/vellichord", 400, c.body);
    EXPECT_EQ(refused["error"], "bad_grant");
    EXPECT_EQ(refused["message"], c.message);
  }
  EXPECT_FALSE(fs::exists(connection_file()));
  EXPECT_EQ(json("GET", "/api/connectors/personal/vellichord", 405)["error"], "method");
  EXPECT_EQ(json("POST", "/api/connectors/personal/other/connect", 404, "{}")["error"], "no_route");
  EXPECT_EQ(json("GET", "/api/connectors?space=a%20b", 400)["error"], "bad_space");
  EXPECT_EQ(json("POST", "/api/connectors/personal/vellichord/disconnect", 200, "{}")["ok"], true);
}

// A session of this computer is handed its space's Vellichord grant with
// its run options, and the real claude sends its token to the product. When
// the connection changes while a turn runs, the session takes the new grant
// and reconnects; the run's headers ask its screens for a fresher token
// ("connector_token"), which this host's own link to the session answers
// with one refreshed at the site.
TEST(ConnectorsInSessions, ASessionGetsTheSpacesGrantAndItsTokenIsRenewedThroughTheHost) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::FakeTeamService site;
  test::NodeFake vellichord{test::fakes_dir() / "vellichord" / "server.js", {"404"}};
  // Tokens that live less than the host's own margin: each ask refreshes.
  site.configure_oauth(Json::parse(R"({"expiresIn":170})"));
  test::ClaudeHost h(Json{{"turns", Json::parse(R"([{"text":["Hi."]},{"text":["Working"],"hold":true}])")},
                          {"plain", Json::array({Json{{"reply", "Title"}}})}});
  h.start({{"AMBRODYN_SITE", site.url() + "/"},
           {"PELORCAST_VELLICHORD_MCP", vellichord.url() + "/mcp/"},
           {"PELORCAST_RUN_FRESH_MS", "600000"}});
  auto connect = [&] {
    auto started = h.call("POST", "/api/connectors/personal/vellichord/connect", "{}");
    ASSERT_EQ(started.status, 200) << started.body;
    auto page = test::FakeTeamService::browse(started.body.value("url", ""));
    ASSERT_TRUE(page && page->status == 200) << (page ? page->body : "");
  };
  // The tokens claude sent to the product, in order.
  auto sent = [&] {
    std::vector<std::string> out;
    auto r = test::http_request(vellichord.port(), "GET", "/_fake/requests");
    if (!r) return out;
    for (const Json& one : Json::parse(r->body))
      if (one["authorization"].is_string() && one["authorization"].get<std::string>().starts_with("Bearer "))
        out.push_back(one["authorization"].get<std::string>().substr(7));
    return out;
  };
  // Where a token stands among those the site gave (-1: not given).
  auto issued_at = [&](const std::string& token) -> long {
    const Json issued = site.oauth()["accessTokens"];
    for (std::size_t i = 0; i < issued.size(); ++i)
      if (issued[i] == token) return static_cast<long>(i);
    return -1;
  };
  connect();
  auto [id, host_id] = h.start_session("Look at the designs", "laptop-1");
  ASSERT_FALSE(host_id.empty());
  ASSERT_TRUE(test::poll_until([&] { return !sent().empty(); }, 120s)) << h.host->err();
  // [0] came with the code; the run options took a refreshed one.
  EXPECT_GE(issued_at(sent().front()), 1) << sent().front();

  test::ScreenSocket stream(h.host->port(), h.token, "/ws/sessions/" + host_id);
  auto busy = h.call("POST", "/api/vq/sessions/" + id + "/messages", R"({"text":"keep going","device":"laptop-1"})");
  ASSERT_EQ(busy.status, 200) << busy.body;
  ASSERT_TRUE(h.wait_run_state(host_id, "busy"));
  const std::size_t before = sent().size();
  const long given_before = static_cast<long>(site.oauth()["accessTokens"].size());
  connect();  // a new grant: the running session takes it
  const Json ask = test::wait_for(stream, [](const Json& m) { return m["t"] == "ask" && m["op"] == "connector_token"; });
  ASSERT_TRUE(ask.is_object()) << h.host->err();
  EXPECT_EQ(ask["args"], Json::parse(R"({"server":"vlch"})"));
  ASSERT_TRUE(test::poll_until([&] { return sent().size() > before; }, 120s)) << h.host->err();
  // The new code's token [n], the run options' refresh [n+1], and the one
  // the host answered the ask with, which claude sent.
  const std::string token = sent().back();
  EXPECT_GE(issued_at(token), given_before + 2) << token;
  EXPECT_EQ(h.host->err().find(token), std::string::npos);
}

}  // namespace
}  // namespace ax
