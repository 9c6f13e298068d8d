// The connection vault through the built ax-host: the key made on a fresh
// data folder, the list answer of GET /api/connections, a vault written
// here and read by the host, a damaged vault kept aside with its notice,
// an unreadable key file left as it is, and changes the disk refuses
// (the vault's and the remote access settings') answered with why.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connections/connections_host.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Covers the list answer of a data folder with nothing stored, then the small routes beside it.
// The first request comes from the host's own window, the later ones vary the space and the
// device.
TEST_F(ConnectionsHost, FreshStartKeyAndListAnswer) {
  start();
  Json answer = list();
  Json keys = Json::parse(test::read_text(data / "connections-key.json"));
  // The key is saved as unpadded base64url, 6 bits to a character: 32 bytes are 256 bits, which
  // take 43 characters.
  EXPECT_EQ(keys[kConnectionsKeyName].get<std::string>().size(), 43u);
  // Listing must not create the vault file; it appears with the first stored record.
  EXPECT_FALSE(fs::exists(data / "connections" / "vault.json"));
  EXPECT_EQ(answer["connections"], Json::array());
  // Checked before the null test, because operator[] on a non-const Json adds a missing key as
  // null, and an absent "problem" would then pass for a null one.
  ASSERT_TRUE(answer.contains("problem"));
  EXPECT_TRUE(answer["problem"].is_null());
  EXPECT_EQ(answer["space"], Json::parse(R"({"id":"personal","name":"Personal"})"));
  EXPECT_EQ(answer["computer"], "test-computer");
  EXPECT_EQ(answer["thisWindow"], true);
  EXPECT_EQ(answer["catalog"]["services"].size(), 12u);
  std::vector<std::string> order;
  for (auto it = answer.begin(); it != answer.end(); ++it) order.push_back(it.key());
  // The keys are compared in the order the answer carries them, so moving a field in the host's
  // answer fails here even when its value is right.
  EXPECT_EQ(order, (std::vector<std::string>{"connections", "flows", "awsFlows", "awsSignIns", "catalog", "problem",
                                             "space", "computer", "thisWindow"}));

  // The space's name is taken from the query: spaceName when given, otherwise the general "this
  // team" for an id other than personal.
  EXPECT_EQ(list("?space=team-9&spaceName=Nine")["space"]["name"], "Nine");
  EXPECT_EQ(list("?space=team-9")["space"]["name"], "this team");
  // The token is the same as before; the device header alone turns thisWindow to false.
  EXPECT_EQ(list("", "x-pelorcast-device: phone-1\r\n")["thisWindow"], false);
  // The %2F decodes to a slash, which no space id may hold. The request is refused instead of
  // falling back to the personal space.
  auto bad = get("/api/connections?space=a%2Fb");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Json::parse(bad.body), Json::parse(R"({"error":"bad_space"})"));
  // With no flow under way the answer is still an object holding null, so a caller can read "flow"
  // without handling an error status.
  auto flow = get("/api/agent/connections/flow");
  EXPECT_EQ(Json::parse(flow.body), Json::parse(R"({"flow":null})"));
  EXPECT_EQ(get("/api/connections/personal/nothing-here").status, 404);
}

// The first start is there to make the key and the device id. The test then writes a vault with
// them while the host is down, and damages that same file for the last start.
TEST_F(ConnectionsHost, StoredRecordsAndADamagedVault) {
  start();
  (void)list();
  // The host must be down before the file is written: it reads the vault when it starts, and a
  // running one could save over it.
  stop();
  // The id the first start gave this computer. The record below needs it so that the host
  // recognises itself among the holders.
  const std::string device = Json::parse(test::read_text(data / "device.json"))["id"];
  Conn c;
  c.id = "cn_00000000000000aa";
  c.space = "personal";
  c.service = "github";
  c.name = "github";
  c.auth = "oauth";
  // Two holders, of which heldBy shows just "Far": the computer that answers leaves itself out of
  // the list.
  c.holders = {{device, "test-computer"}, {"dev-far", "Far"}};
  Grant g;
  g.accessToken = "at-in-the-vault";
  // A time long past. The view must nevertheless say "connected" and give null for expiresAt, so
  // an old access token alone does not show as a lost connection.
  g.expiresAt = 1;
  c.grant = g;
  Vault v;
  v.connections.push_back(c);
  // Seals with the key from connections-key.json, so it works only after a start has made that
  // file.
  write_vault(v);

  start();
  Json answer = list();
  ASSERT_EQ(answer["connections"].size(), 1u);
  const Json& view = answer["connections"][0];
  EXPECT_EQ(view["status"], "connected");
  EXPECT_EQ(view["heldBy"], Json::parse(R"(["Far"])"));
  EXPECT_TRUE(view["expiresAt"].is_null());
  // Searches the whole answer as text, so the token is caught in whatever field it might turn up.
  EXPECT_EQ(dump_compact(answer).find("at-in-the-vault"), std::string::npos);
  stop();

  // One flipped byte in the sealed data.
  Json file = Json::parse(test::read_text(data / "connections" / "vault.json"));
  std::string sealed = file["data"];
  // The swap changes the character whatever it was: 'A' becomes 'B' and anything else becomes 'A'.
  // The length stays the same and the file is still valid JSON, so the damage is met when the seal
  // is opened.
  sealed[30] = sealed[30] == 'A' ? 'B' : 'A';
  file["data"] = sealed;
  test::write_text(data / "connections" / "vault.json", dump_compact(file));
  start();
  answer = list();
  EXPECT_EQ(answer["connections"], Json::array());
  // Stops here on null, since reading a null as a string below would throw and hide the real
  // failure.
  ASSERT_TRUE(answer["problem"].is_string());
  const std::string problem = answer["problem"];
  // The text in the brackets depends on the cause, so just the fixed start and end are compared.
  EXPECT_TRUE(problem.starts_with("Your connections on this computer could not be read (")) << problem;
  EXPECT_TRUE(problem.ends_with(". Connect them again.")) << problem;
  // The damaged file must survive under a new name, and the notice must give its full path, or the
  // user could not find the copy.
  bool kept = false;
  for (auto& e : fs::directory_iterator(data / "connections"))
    kept = kept || (e.path().filename().string().starts_with("vault.unreadable-") &&
                    problem.find(e.path().string()) != std::string::npos);
  EXPECT_TRUE(kept) << problem;
}

// Follows one record from the request to the sealed file and back through a restart, with the
// refusals of a second add in between.
TEST_F(ConnectionsHost, AddingATokenConnection) {
  start();
  (void)list();
  auto post = [&](const std::string& path, const std::string& body) {
    auto r = test::http_request(host->port(), "POST", path, body, auth + "Content-Type: application/json\r\n", 60s);
    EXPECT_TRUE(r) << path;
    return r ? *r : test::PlainResponse{};
  };
  auto added = post("/api/connections/personal/add",
                    R"({"service":"mcp","name":"srv","url":"https://mcp.example.com/mcp",)"
                    R"("headers":{"Authorization":"Bearer {{secret:TOKEN}}"}})");
  ASSERT_EQ(added.status, 200) << added.body;
  Json view = Json::parse(added.body)["connection"];
  // Nothing in the request states the kind of sign-in. It follows from the headers given, and the
  // secret's name is picked out of the {{secret:TOKEN}} placeholder.
  EXPECT_EQ(view["auth"], "header");
  EXPECT_EQ(view["secrets"], Json::parse(R"(["TOKEN"])"));
  EXPECT_EQ(view["status"], "connected");
  // The first stored record writes the folder and the file.
  EXPECT_EQ(test::file_mode(data / "connections"), 0700u);
  // The vault file is for its owner alone, as is the folder around it.
  EXPECT_EQ(test::file_mode(data / "connections" / "vault.json"), 0600u);
  Json file = Json::parse(test::read_text(data / "connections" / "vault.json"));
  EXPECT_EQ(file["v"], 1);
  // The version stays readable outside the seal, but the record does not: even the name of its
  // secret must not show in the file.
  EXPECT_EQ(test::read_text(data / "connections" / "vault.json").find("TOKEN"), std::string::npos);

  // The service differs from the first record's, yet the name srv is refused: names are unique in
  // a space across services.
  auto clash = post("/api/connections/personal/add", R"({"service":"api","name":"srv","secret":"T","domains":["a.example.com"]})");
  EXPECT_EQ(clash.status, 400);
  EXPECT_EQ(Json::parse(clash.body)["message"], "This space already has a connection called srv: choose another name.");
  // A known path with the wrong method gives 405, unlike an unknown path, which gives 404.
  auto method = test::http_request(host->port(), "GET", "/api/connections/personal/add", {}, auth, 60s);
  EXPECT_EQ(method->status, 405);

  // Still there after a restart.
  stop();
  start();
  // The new process has nothing in memory, so this record can only come from the file.
  Json answer = list();
  ASSERT_EQ(answer["connections"].size(), 1u);
  EXPECT_EQ(answer["connections"][0]["name"], "srv");
}

// Each row is one request with its exact answer. They show that a known path with a wrong method
// gives 405, that an id in capital letters matches no route and gives 404, that connecting from
// another device without a way back gives 409, and that cancelling an unknown AWS flow still
// succeeds.
TEST_F(ConnectionsHost, ThePersonalFamilysMethodsAndTheOtherScreensConnect) {
  start();
  (void)list();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* extra;
    int status;
    const char* answer;
  } cases[] = {
      {"POST", "/api/connections/personal/connect", R"({"service":"linear","redirectUri":""})",
       "x-pelorcast-device: phone-1\r\n", 409,
       R"({"error":"use_screen","message":"Connect from the screen you're using: it opens the service's page there )"
       R"(and hands the answer to this computer."})"},
      {"PATCH", "/api/connections/personal/add", "{}", "", 405, R"({"error":"method"})"},
      {"GET", "/api/connections/personal/cn_0123456789abcdef", "", "", 405, R"({"error":"method"})"},
      {"GET", "/api/connections/personal/cn_0123456789abcdef/disconnect", "", "", 405, R"({"error":"method"})"},
      {"GET", "/api/connections/personal/connect", "", "", 405, R"({"error":"method"})"},
      {"GET", "/api/connections/personal/aws/finish", "", "", 405, R"({"error":"method"})"},
      {"POST", "/api/connections/personal/aws/flow/0123456789abcdef/cancel", "", "", 200, R"({"ok":true})"},
      {"GET", "/api/connections/personal/cn_0123456789ABCDEF", "", "", 404, R"({"error":"no_route"})"},
  };
  for (const Case& c : cases) {
    // The content type is sent just with a body. A row's extra headers must end in their own line
    // break, as they are appended as they stand.
    const std::string headers = auth + (std::string(c.body).empty() ? "" : "Content-Type: application/json\r\n") + c.extra;
    auto r = test::http_request(host->port(), c.method, c.path, c.body, headers, 60s);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    // Both sides are parsed first, so spacing in the host's text does not matter.
    EXPECT_EQ(Json::parse(r->body), Json::parse(c.answer)) << c.method << " " << c.path;
  }
}

// The list request comes before the folder is blocked, so the host has already joined its vault
// and the add is the first thing to meet the failure.
TEST_F(ConnectionsHost, AFailedSaveKeepsTheChangeAndSaysSo) {
  start();
  (void)list();
  // A file where the vault's folder goes: the save cannot be written.
  test::put_text(data / "connections", "not a folder");
  auto r = test::http_request(host->port(), "POST", "/api/connections/personal/add",
                              R"({"service":"api","name":"my-api","secret":"API_TOKEN","domains":["api.example.com"]})",
                              auth + "Content-Type: application/json\r\n", 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  EXPECT_EQ(Json::parse(r->body)["error"], "not_saved") << r->body;
  EXPECT_EQ(list()["connections"].size(), 1u);  // kept in memory
  // The error output is read apart from the HTTP answer and may arrive after it, so the test waits
  // up to 30 seconds for the line.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (host->err().find("connections: the vault could not be saved") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  const std::string err = host->err();
  EXPECT_NE(err.find("connections: the vault could not be saved"), std::string::npos) << err;
  // The log may say that the save failed, but not name the secret that was being saved.
  EXPECT_EQ(err.find("API_TOKEN"), std::string::npos);
  // The host must not clear the blocking file away to make room for its folder.
  EXPECT_EQ(test::read_text(data / "connections"), "not a folder");
}

// Each route that answers once its change is saved, with the disk refusing
// that file: the answer says why, the change holds in memory, and once the
// disk takes the file again the next change stores it.
TEST_F(ConnectionsHost, ChangesTheDiskRefusesAreAnsweredWithWhyAndKeptInMemory) {
  // The preloaded disk library reads the names of refused files from here. The test rewrites it
  // while the host runs, which switches the refusal on and off without a restart.
  const fs::path refuse = home / "refused-names";
  test::write_text(refuse, "");
  // Must be set before start(), which copies these settings into the new process's environment.
  // The relay address is on this computer, so no outside relay is reached.
  extra_env = {{"LD_PRELOAD", AX_SLOW_DISK_LIB},
               {"SLOW_DISK_MS", "0"},
               {"DISK_REFUSE", refuse.string()},
               {"PELORCAST_RELAY", "http://127.0.0.1:9"}};
  start();
  (void)list();
  auto send = [&](const char* method, const std::string& path, const std::string& body) {
    auto r = test::http_request(host->port(), method, path, body, auth + "Content-Type: application/json\r\n", 60s);
    EXPECT_TRUE(r) << path;
    return r ? *r : test::PlainResponse{};
  };
  auto relay_enabled = [&] { return Json::parse(get("/api/relay").body)["enabled"]; };
  auto connection_names = [&] {
    std::vector<std::string> names;
    // Kept in a variable so that the loop does not walk through a part of a temporary that is
    // already gone.
    const Json listed = list();
    for (const auto& c : listed["connections"]) names.push_back(c["name"]);
    return names;
  };
  // Deliberately unfinished JSON: it stops after "name":, and each use adds the value and the
  // closing brace, as in api + "first"}.
  const std::string api = R"({"service":"api","secret":"API_TOKEN","domains":["api.example.com"],"name":)";
  struct Case {
    const char* refused;  // the file the disk refuses
    const char* method;
    std::string path;
    std::string body;
    std::string message_start;
    std::function<Json()> held;  // what the host holds after the change
    // Compared with held() right after the refused save: the new value must be there, not the one
    // from before the request.
    Json refused_held;
    // The same kind of change once the disk takes the file again.
    std::string again_body;
    Json again_held;
    // Looks at the file itself, where held asks the running host. For the remote settings a
    // missing "disabled" counts as true, so a file without the field fails.
    std::function<bool()> stored;
  };
  // In the vault row "first" is refused and "second" is saved, and the file must then hold 2
  // connections: a later save writes everything held in memory, including what was refused before.
  const std::vector<Case> cases{
      {"remote.json", "PUT", "/api/relay", R"({"enabled":false})",
       "The change is made, but the remote access settings could not be saved (", relay_enabled, false,
       R"({"enabled":true})", true,
       [&] { return Json::parse(test::read_text(data / "remote" / "remote.json")).value("disabled", true) == false; }},
      {"vault.json", "POST", "/api/connections/personal/add", api + R"("first"})",
       "The change is made, but your connections could not be saved (", [&] { return Json(connection_names()); },
       Json::array({"first"}), api + R"("second"})", Json::array({"first", "second"}),
       [&] { return read_vault().connections.size() == 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    test::write_text(refuse, std::string(c.refused) + "\n");
    auto r = send(c.method, c.path, c.body);
    ASSERT_EQ(r.status, 500) << r.body;
    Json answer = Json::parse(r.body);
    EXPECT_EQ(answer["error"], "not_saved");
    EXPECT_TRUE(answer.value("message", "").starts_with(c.message_start)) << r.body;
    EXPECT_EQ(c.held(), c.refused_held);
    // From here the disk takes the file again, so the next change can be stored.
    test::write_text(refuse, "");
    auto again = send(c.method, c.path, c.again_body);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(c.held(), c.again_held);
    // Read at once, without polling: a 200 on these routes is given after the file is written.
    EXPECT_TRUE(c.stored());
  }
  EXPECT_EQ(host->err().find("API_TOKEN"), std::string::npos);
}

// After a save the disk refused, a request that changes nothing is
// answered as it is: only a change hears of its own save's failure.
TEST_F(ConnectionsHost, ARequestThatChangesNothingHearsOfNoEarlierFailedSave) {
  const fs::path refuse = home / "refused-names";
  // Refused from before the start, and just this one name, so the key and the other files are
  // still written as usual.
  test::write_text(refuse, "vault.json\n");
  extra_env = {{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {"DISK_REFUSE", refuse.string()}};
  start();
  (void)list();
  auto added = post("/api/connections/personal/add",
                    R"({"service":"api","secret":"API_TOKEN","domains":["api.example.com"],"name":"first"})");
  ASSERT_EQ(added.status, 500) << added.body;
  EXPECT_EQ(Json::parse(added.body)["error"], "not_saved");
  // No such sign-in: cancelling it changes nothing.
  auto cancelled = post("/api/connections/personal/aws/flow/0123456789abcdef/cancel", "{}");
  // The vault is still unsaved and still refused at this point, so a host that reported its last
  // save's result to everyone would answer 500 here.
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(Json::parse(cancelled.body), (Json{{"ok", true}}));
}

// The bad file is in place before the first start. The host must come up, answer with an
// empty-handed but working list and name the file in its notice.
TEST_F(ConnectionsHost, AnUnreadableKeyFileIsLeftAndTheHostStarts) {
  test::put_text(data / "connections-key.json", "{ this is not json");
  start();
  Json answer = list();
  ASSERT_TRUE(answer["problem"].is_string());
  EXPECT_NE(answer["problem"].get<std::string>().find("connections-key.json"), std::string::npos);
  // A new key written over this one would leave a vault sealed with the old key unreadable for
  // good, even if the file could have been repaired.
  EXPECT_EQ(test::read_text(data / "connections-key.json"), "{ this is not json");
  EXPECT_FALSE(fs::exists(data / "connections" / "vault.json"));
}

}  // namespace
}  // namespace ax
