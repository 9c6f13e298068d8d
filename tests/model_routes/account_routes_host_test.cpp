// The Claude accounts of a space through the built ax-host with the real
// `claude`: adding, listing with the sign-in `claude auth status` reports,
// linking the usual login's entries, renaming, signing in (the command line
// or a recorded terminal), signing out and removing with the folder.
#include <cerrno>
#include <cstring>
#include <string>

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "model_routes/claude_accounts_overview.hpp"
#include "model_routes/models_host.hpp"
#include "vq/machine_reach.hpp"
#include "support/fake_messages_api.hpp"
#include "support/fake_team_service.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using test::ModelsHost;

class AccountRoutes : public ModelsHost {
 protected:
  void SetUp() override {
    ModelsHost::SetUp();
    write_models();
    // The usual login has a CLAUDE.md and skills to share.
    test::put_text(home / ".claude" / "CLAUDE.md", "# mine\n");
    test::put_text(home / ".claude" / "skills" / "keep.md", "a skill\n");
  }
  Json add(const std::string& space, const Json& label, int status = 201) {
    return expect(status, "POST", "/api/spaces/" + space + "/accounts", Json{{"label", label}});
  }
  std::string path_of(const std::string& space, const std::string& account, const std::string& action = "") {
    return "/api/spaces/" + space + "/accounts/" + percent_encode_component(account) + (action.empty() ? "" : "/" + action);
  }
  static std::string claude() { return test::real_claude_program().string(); }
};

TEST_F(AccountRoutes, AddListLinkRenameAndSignIn) {
  start();
  Json first = add("personal", "  Acme   Corp  ");
  EXPECT_EQ(first["account"]["label"], "Acme Corp");
  EXPECT_EQ(first["account"]["configDir"], (home / ".claude-acme-corp").string());
  EXPECT_EQ(first["account"]["slot"], "added");
  const std::string one = first["account"]["id"];
  ASSERT_EQ(one.size(), 13u);
  Json second = add("personal", "Acme Corp");
  EXPECT_EQ(second["account"]["configDir"], (home / ".claude-acme-corp-2").string());
  const std::string two = second["account"]["id"];
  EXPECT_EQ(test::file_mode(accounts_file()), 0600u);
  EXPECT_EQ(add("personal", "  ", 400)["message"], "Give the account a name (e.g. the company it belongs to).");

  sign_in_folder(home / ".claude-acme-corp", "ana@eu.example.com");
  Json list = expect(200, "GET", "/api/spaces/personal/accounts");
  EXPECT_EQ(list["space"], Json::parse(R"({"id":"personal","name":"Personal","slug":"personal"})"));
  EXPECT_EQ(list["found"], true);
  ASSERT_EQ(list["accounts"].size(), 3u);
  const Json& usual = list["accounts"][0];
  EXPECT_EQ(usual["id"], "claude");
  EXPECT_EQ(usual["slot"], "usual");
  EXPECT_EQ(usual["linked"], nullptr);
  EXPECT_EQ(usual["signedIn"], false);
  EXPECT_EQ(usual["removable"], false);
  const Json& acme = list["accounts"][1];
  EXPECT_EQ(acme["id"], one);
  EXPECT_EQ(acme["signedIn"], true);
  EXPECT_EQ(acme["account"], "ana@eu.example.com");
  EXPECT_EQ(acme["subscription"], "max");
  EXPECT_EQ(acme["expectedDomains"], nullptr);
  EXPECT_EQ(acme["mismatch"], false);
  EXPECT_EQ(acme["linked"], Json::array());
  EXPECT_EQ(acme["renamable"], true);
  EXPECT_EQ(list["accounts"][2]["signedIn"], false);

  // Linking makes links to the usual login's own entries; unlinking removes
  // only the links.
  Json linked = expect(200, "POST", path_of("personal", one, "link"), Json{{"on", true}});
  EXPECT_EQ(linked["changed"], Json::parse(R"(["CLAUDE.md","skills"])"));
  EXPECT_TRUE(fs::is_symlink(home / ".claude-acme-corp" / "skills"));
  EXPECT_EQ(fs::read_symlink(home / ".claude-acme-corp" / "skills"), home / ".claude" / "skills");
  EXPECT_EQ(linked["accounts"][1]["linked"], Json::parse(R"(["CLAUDE.md","skills"])"));
  Json unlinked = expect(200, "POST", path_of("personal", one, "link"), Json{{"on", false}});
  EXPECT_EQ(unlinked["changed"], Json::parse(R"(["CLAUDE.md","skills"])"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".claude-acme-corp" / "skills")));
  EXPECT_TRUE(fs::exists(home / ".claude" / "skills" / "keep.md"));
  EXPECT_EQ(expect(400, "POST", path_of("personal", "claude", "link"), Json{{"on", true}})["error"], "usual");

  Json renamed = expect(200, "PATCH", path_of("personal", one), Json{{"label", "  Acme   Two "}});
  EXPECT_EQ(renamed["accounts"][1]["label"], "Acme Two");
  EXPECT_EQ(expect(400, "PATCH", path_of("personal", "claude"), Json{{"label", "x"}})["error"], "fixed");
  EXPECT_EQ(expect(404, "PATCH", path_of("personal", "acct:nobody00"), Json{{"label", "x"}})["error"], "not_found");
  EXPECT_EQ(expect(405, "GET", path_of("personal", one))["error"], "method");

  // The command line alone: the folder and the program quoted as shell words.
  Json command = expect(200, "POST", path_of("personal", two, "sign-in"), Json{{"commandOnly", true}});
  EXPECT_EQ(command["command"], "CLAUDE_CONFIG_DIR=" + (home / ".claude-acme-corp-2").string() + " " + claude() +
                                    " auth login");
  EXPECT_EQ(command["linked"], Json::parse(R"(["CLAUDE.md","skills"])"));
  EXPECT_FALSE(command.contains("opened"));
  EXPECT_FALSE(fs::exists(data / "terminal.log"));
  Json usual_command = expect(200, "POST", path_of("personal", "claude", "sign-in"), Json{{"commandOnly", true}});
  EXPECT_EQ(usual_command["command"], claude() + " auth login");
  EXPECT_EQ(usual_command["linked"], Json::array());
  // Opened in a terminal: recorded, one line.
  Json opened = expect(200, "POST", path_of("personal", one, "sign-in"), Json{{"linkUsual", false}});
  EXPECT_EQ(opened["opened"], true);
  EXPECT_EQ(opened["linked"], Json::array());
  EXPECT_EQ(test::read_text(data / "terminal.log"), opened["command"].get<std::string>() + "\n");

  // The personal space's own login is reported, never changed.
  EXPECT_EQ(expect(200, "GET", "/api/spaces/personal/account")["space"], "personal");
  EXPECT_EQ(expect(400, "POST", "/api/spaces/personal/account/sign-in", Json::object())["error"], "personal");
  EXPECT_EQ(expect(400, "POST", "/api/spaces/personal/account/sign-out", Json::object())["error"], "personal");
}

TEST_F(AccountRoutes, RemovalSignsOutAndDeletesOnlyTheFolder) {
  start();
  const std::string id = add("personal", "Gone")["account"]["id"];
  const fs::path folder = home / ".claude-gone";
  sign_in_folder(folder, "ana@example.com");
  expect(200, "POST", path_of("personal", id, "link"), Json{{"on", true}});
  test::put_text(folder / "projects" / "p" / "t.jsonl", "{}\n");
  ASSERT_TRUE(fs::is_symlink(folder / "skills"));

  Json removed = expect(200, "DELETE", path_of("personal", id) + "?deleteFolder=1");
  EXPECT_EQ(removed["removed"], true);
  EXPECT_EQ(removed["signedOut"], true);
  EXPECT_EQ(removed["folderDeleted"], true);
  EXPECT_EQ(removed["configDir"], folder.string());
  EXPECT_EQ(removed["accounts"].size(), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  // The linked entries' targets stay.
  EXPECT_EQ(test::read_text(home / ".claude" / "skills" / "keep.md"), "a skill\n");
  EXPECT_EQ(test::read_text(home / ".claude" / "CLAUDE.md"), "# mine\n");
  EXPECT_EQ(expect(400, "DELETE", path_of("personal", "claude"))["error"], "fixed");

  // Paths with ".." are never removed; relative ones are not accounts.
  const fs::path odd = home / "x" / ".claude-odd";
  fs::create_directories(odd);
  Json file = Json::parse(test::read_text(accounts_file()));
  file["personal"]["accounts"].push_back(
      Json{{"id", "oddoddod"}, {"label", "Odd"}, {"configDir", (home / "x" / ".." / "x" / ".claude-odd").string()}});
  file["personal"]["accounts"].push_back(Json{{"id", "relative"}, {"label", "Rel"}, {"configDir", ".claude-rel"}});
  test::write_text(accounts_file(), dump_pretty(file));
  Json kept = expect(200, "DELETE", path_of("personal", "acct:oddoddod") + "?deleteFolder=1");
  EXPECT_EQ(kept["folderDeleted"], false);
  EXPECT_TRUE(fs::is_directory(odd));
  EXPECT_EQ(expect(404, "DELETE", path_of("personal", "acct:relative") + "?deleteFolder=1")["error"], "not_found");
  // The entry this host cannot read survives the change.
  EXPECT_NE(test::read_text(accounts_file()).find(".claude-rel"), std::string::npos);
}

TEST_F(AccountRoutes, ARemovalThatCouldNotBeSavedKeepsTheAccountAndItsFolder) {
  const fs::path refuse = dir / "refused-names";
  start({{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {"DISK_REFUSE", refuse.string()}});
  const std::string id = add("personal", "Kept")["account"]["id"];
  const fs::path folder = home / ".claude-kept";
  sign_in_folder(folder, "ana@example.com");
  test::put_text(folder / "projects" / "p" / "t.jsonl", "{}\n");
  const std::string before = test::read_text(accounts_file());
  // The disk takes no new accounts file from here on.
  test::write_text(refuse, "claude-accounts.json\n");
  auto [status, body] = call("DELETE", path_of("personal", id) + "?deleteFolder=1");
  EXPECT_EQ(status, 500) << dump_compact(body);
  EXPECT_EQ(body["error"], "not_saved");
  EXPECT_TRUE(body.value("message", "").starts_with("The account could not be removed: Could not write "))
      << dump_compact(body);
  // The record stays, and so does its folder (signed out first, as a
  // removal does).
  EXPECT_EQ(test::read_text(accounts_file()), before);
  EXPECT_EQ(test::read_text(folder / "projects" / "p" / "t.jsonl"), "{}\n");
  Json list = expect(200, "GET", "/api/spaces/personal/accounts");
  bool listed = false;
  for (const Json& a : list["accounts"]) listed = listed || a.value("id", "") == id;
  EXPECT_TRUE(listed) << dump_compact(list);
  // Once the disk takes it again, the removal goes through.
  test::write_text(refuse, "");
  Json removed = expect(200, "DELETE", path_of("personal", id) + "?deleteFolder=1");
  EXPECT_EQ(removed["removed"], true);
  EXPECT_EQ(removed["folderDeleted"], true);
  EXPECT_FALSE(fs::exists(folder));
}

// A sign-in or a link whose account folder cannot be made, or whose team's
// entry (the team's first account's folder) the accounts file does not
// keep, is refused with what was not kept: no command, no folder, the file
// as it was.
TEST_F(AccountRoutes, ASignInWhoseFolderOrTeamEntryIsNotKeptIsRefused) {
  test::FakeTeamService site;
  site.configure(Json::parse(R"({"sub": "u-1", "user": {"name": "Ana", "email": "ana@example.com"},
    "teams": [{"id": "t1", "name": "Acme", "slug": "acme"}]})"));
  test::write_text(data / "account.json",
                   dump_pretty(Json{{"token", "tok-1"}, {"user", Json{{"id", "u-1"}, {"email", "ana@example.com"}}}}));
  // Personal accounts whose folder lies under a file, or is one.
  test::put_text(home / "a-file", "not a folder\n");
  const fs::path blocked = home / "a-file" / ".claude-blocked";
  const fs::path taken = home / "a-file";
  test::put_text(accounts_file(),
                 dump_compact(Json{{"version", 1},
                                   {"personal",
                                    {{"accounts", Json::array({Json{{"id", "blocked1"},
                                                                    {"label", "Blocked"},
                                                                    {"configDir", blocked.string()}},
                                                               Json{{"id", "taken1"},
                                                                    {"label", "Taken"},
                                                                    {"configDir", taken.string()}}})}}},
                                   {"teams", Json::object()}}));
  const fs::path failing = dir / "failing-reads", refused = dir / "refused-names";
  test::write_text(failing, "");
  test::write_text(refused, "");
  start({{"AMBRODYN_SITE", site.url() + "/"},
         {"LD_PRELOAD", AX_SLOW_DISK_LIB},
         {"SLOW_DISK_MS", "0"},
         {"DISK_FAIL_READS", failing.string()},
         {"DISK_REFUSE", refused.string()}});
  // Both name the file that stands where a folder should be.
  const std::string not_made = "The account's folder could not be saved: Could not create " + taken.string() + ": " +
                               std::strerror(ENOTDIR) + ".";
  for (const char* account : {"acct:blocked1", "acct:taken1"}) {
    for (const auto& [path, body] : {std::pair{path_of("personal", account, "sign-in"), Json{{"commandOnly", true}}},
                                     std::pair{path_of("personal", account, "link"), Json{{"on", true}}}}) {
      auto [status, answer] = call("POST", path, body);
      EXPECT_EQ(status, 500) << path << ": " << dump_compact(answer);
      EXPECT_EQ(answer["error"], "not_saved") << path;
      EXPECT_EQ(answer.value("message", ""), not_made) << path << ": " << dump_compact(answer);
      EXPECT_FALSE(answer.contains("command")) << path;
    }
  }
  EXPECT_EQ(test::read_text(taken), "not a folder\n");

  // While the accounts' file does not read, no account is acted on from
  // the list last read whole, nor said not to be one.
  {
    const std::string held = test::read_text(accounts_file());
    test::write_text(failing, "claude-accounts.json\n");
    struct Act {
      std::string method, account, action;
      Json body;
    };
    const std::vector<Act> acts{
        {"POST", "acct:taken1", "sign-in", Json{{"commandOnly", true}}},
        {"POST", "acct:taken1", "link", Json{{"on", true}}},
        {"POST", "acct:taken1", "sign-out", Json::object()},
        {"PATCH", "acct:taken1", "", Json{{"label", "Renamed"}}},
        {"DELETE", "acct:taken1", "", Json::object()},
        {"POST", "acct:nobody1", "sign-in", Json{{"commandOnly", true}}},
    };
    for (const Act& a : acts) {
      const std::string path = path_of("personal", a.account, a.action);
      auto [status, answer] = call(a.method, path, a.body);
      EXPECT_EQ(status, 500) << a.method << " " << path << ": " << dump_compact(answer);
      EXPECT_EQ(answer["error"], "not_read") << a.method << " " << path;
      EXPECT_TRUE(answer.value("message", "").starts_with("That Claude account could not be looked up: Could not read " +
                                                          accounts_file().string()))
          << dump_compact(answer);
    }
    test::write_text(failing, "");
    EXPECT_EQ(test::read_text(accounts_file()), held);
  }

  // The team's first account: its entry is made by the sign-in.
  const std::string before = test::read_text(accounts_file());
  struct Case {
    std::string name;
    const fs::path* list;
    std::string line;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"the file does not read", &failing, "claude-accounts.json", "Could not read " + accounts_file().string()},
      {"the file is not taken", &refused, "claude-accounts.json", "Could not write " + accounts_file().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(*c.list, c.line + "\n");
    auto [status, answer] = call("POST", "/api/spaces/t1/account/sign-in", Json{{"commandOnly", true}});
    test::write_text(*c.list, "");
    EXPECT_EQ(status, 500) << dump_compact(answer);
    EXPECT_EQ(answer["error"], "not_saved");
    EXPECT_TRUE(answer.value("message", "").starts_with("The account's folder could not be saved: " + c.reason))
        << dump_compact(answer);
    EXPECT_FALSE(answer.contains("command"));
    EXPECT_FALSE(fs::exists(home / ".claude-acme"));
    EXPECT_EQ(test::read_text(accounts_file()), before);
  }
  Json own = expect(200, "POST", "/api/spaces/t1/account/sign-in", Json{{"commandOnly", true}});
  EXPECT_EQ(own["command"], "CLAUDE_CONFIG_DIR=" + (home / ".claude-acme").string() + " " + claude() + " auth login");
  EXPECT_TRUE(fs::is_directory(home / ".claude-acme"));
  EXPECT_NE(test::read_text(accounts_file()).find(".claude-acme"), std::string::npos);
}

TEST_F(AccountRoutes, TeamDomainsMismatchAndTheTeamAccount) {
  test::FakeTeamService site;
  site.configure(Json::parse(R"({"sub": "u-1", "user": {"name": "Ana", "email": "ana@example.com"},
    "teams": [{"id": "t1", "name": "Acme & Co", "slug": "acme", "claudeDomains": ["example.com"]}]})"));
  test::write_text(data / "account.json",
                   dump_pretty(Json{{"token", "tok-1"}, {"user", Json{{"id", "u-1"}, {"email", "ana@example.com"}}}}));
  start({{"AMBRODYN_SITE", site.url() + "/"}});

  struct Case {
    std::string label, email;
    bool mismatch;
  };
  const std::vector<Case> cases{{"Eu", "ana@eu.example.com", false},
                                {"Caps", "ANA@EXAMPLE.COM", false},
                                {"Org", "ana@example.org", true}};
  for (const Case& c : cases) {
    Json added = add("t1", c.label);
    sign_in_folder(added["account"]["configDir"].get<std::string>(), c.email);
  }
  Json list = expect(200, "GET", "/api/spaces/t1/accounts");
  EXPECT_EQ(list["space"]["name"], "Acme & Co");
  ASSERT_EQ(list["accounts"].size(), 4u);
  const Json& team = list["accounts"][0];
  EXPECT_EQ(team["id"], "team:t1");
  EXPECT_EQ(team["slot"], "team");
  EXPECT_EQ(team["configDir"], (home / ".claude-acme").string());
  EXPECT_EQ(team["signedIn"], false);
  EXPECT_EQ(team["mismatch"], false);
  EXPECT_EQ(team["expectedDomains"], Json::parse(R"(["example.com"])"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& a = list["accounts"][i + 1];
    EXPECT_EQ(a["signedIn"], true) << cases[i].label;
    EXPECT_EQ(a["mismatch"], cases[i].mismatch) << cases[i].label;
    EXPECT_EQ(a["configDir"], (home / (".claude-acme-" + to_lower_ascii(cases[i].label))).string());
  }
  EXPECT_EQ(expect(400, "PATCH", path_of("t1", "team:t1"), Json{{"label", "x"}})["message"],
            "A team's first Claude account can't be removed or renamed, only signed out.");

  // The team's own login: a sign-in command for its folder, linking only
  // when asked.
  Json own = expect(200, "POST", "/api/spaces/t1/account/sign-in", Json{{"commandOnly", true}});
  EXPECT_EQ(own["command"], "CLAUDE_CONFIG_DIR=" + (home / ".claude-acme").string() + " " + claude() + " auth login");
  EXPECT_EQ(own["linked"], Json::array());
  Json status = expect(200, "GET", "/api/spaces/t1/account");
  EXPECT_EQ(status["id"], "team:t1");
  EXPECT_EQ(status["space"], "t1");
  EXPECT_EQ(status["expectedDomains"], Json::parse(R"(["example.com"])"));
  sign_in_folder(home / ".claude-acme", "bo@example.com");
  Json out = expect(200, "POST", "/api/spaces/t1/account/sign-out", Json::object());
  EXPECT_EQ(out["signedIn"], false);
  EXPECT_FALSE(fs::exists(home / ".claude-acme" / ".credentials.json"));
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

TEST_F(AccountRoutes, ClaudeAccountsOverviewOfEveryGroup) {
  test::FakeTeamService site;
  start({{"AMBRODYN_SITE", site.url() + "/"}});
  // Signed out: the personal space alone.
  Json alone = expect(200, "GET", "/api/claude-accounts");
  EXPECT_EQ(alone["ambrodyn"]["signedIn"], false);
  ASSERT_EQ(alone["groups"].size(), 1u);
  EXPECT_EQ(alone["groups"][0]["space"], Json::parse(R"({"id":"personal","name":"Personal","slug":"personal","role":null})"));
  EXPECT_EQ(alone["groups"][0]["accounts"][0]["id"], "claude");
  EXPECT_EQ(alone["groups"][0]["found"], true);
  EXPECT_EQ(alone["groups"][0]["error"], nullptr);
  EXPECT_EQ(alone["machine"]["isThis"], true);
  EXPECT_TRUE(alone["machine"]["id"].get<std::string>().starts_with("dev-"));
  TearDown();
  host.reset();

  site.configure(Json::parse(R"({"sub": "u-1", "user": {"name": "Ana", "email": "ana@example.com"},
    "teams": [{"id": "t1", "name": "Acme & Co", "slug": "acme", "role": "owner"}, {"id": "t2", "name": "Beta"}]})"));
  test::write_text(data / "account.json",
                   dump_pretty(Json{{"token", "tok-1"}, {"user", Json{{"id", "u-1"}, {"email", "ana@example.com"}}}}));
  start({{"AMBRODYN_SITE", site.url() + "/"}});
  Json all = expect(200, "GET", "/api/claude-accounts");
  EXPECT_EQ(all["ambrodyn"]["signedIn"], true);
  ASSERT_EQ(all["groups"].size(), 3u);
  EXPECT_EQ(all["groups"][1]["space"]["role"], "owner");
  EXPECT_EQ(all["groups"][2]["space"]["role"], nullptr);
  // The team's name reaches the machine whole, ampersand and all.
  EXPECT_EQ(all["groups"][1]["accounts"][0]["id"], "team:t1");
  EXPECT_EQ(all["groups"][1]["accounts"][0]["label"], "Acme & Co");
  Json moved = expect(200, "GET", "/api/claude-accounts?space=t2");
  ASSERT_EQ(moved["groups"].size(), 3u);
  EXPECT_EQ(moved["groups"][0]["space"]["id"], "t2");
  EXPECT_EQ(moved["groups"][1]["space"]["id"], "personal");
  EXPECT_EQ(moved["groups"][2]["space"]["id"], "t1");
  // A machine that cannot be reached shows in every group.
  Json far = expect(200, "GET", "/api/claude-accounts?machine=ssh-nowhere");
  EXPECT_EQ(far["machine"]["isThis"], false);
  EXPECT_EQ(far["machine"]["name"], "This computer");
  EXPECT_EQ(far["machine"]["kind"], "local");
  for (const Json& g : far["groups"]) {
    EXPECT_EQ(g["accounts"], Json::array());
    EXPECT_EQ(g["code"], "unreachable");
    EXPECT_EQ(g["error"], "That machine is not known here.");
  }
}

TEST(ClaudeAccountsOverview, WhatAMachineAnswerMeansForAGroup) {
  struct Case {
    int status;
    std::string text;
    Json result;
  };
  const std::vector<Case> cases{
      {401, R"({"error":"unauthorized"})", Json::parse(R"({"accounts":[],"error":"unauthorized","code":"unauthorized"})")},
      {500, "it broke", Json::parse(R"({"accounts":[],"error":"The machine answered 500","code":null})")},
      {502, R"({"error":7,"message":"bad gateway"})", Json::parse(R"({"accounts":[],"error":"bad gateway","code":7})")},
      {503, R"({"error":"machine_unreachable","message":"No route."})",
       Json::parse(R"({"accounts":[],"error":"No route.","code":"unreachable"})")},
      {200, R"({"space":{}})", Json::parse(R"({"space":{}})")},
      {200, "not json", Json::parse(R"({"accounts":[],"error":"The machine answered 200","code":null})")},
  };
  for (const Case& c : cases) {
    MachineAnswer answer;
    answer.status = c.status;
    answer.text = c.text;
    answer.json = parse_lenient(c.text);
    EXPECT_EQ(space_result_of(answer), c.result) << c.status << " " << c.text;
  }
  EXPECT_EQ(space_accounts_path(Json{{"id", "personal"}}), "/api/spaces/personal/accounts");
  EXPECT_EQ(space_accounts_path(Json{{"id", "t1"}, {"name", "Acme & Co é"}, {"slug", nullptr}}),
            "/api/spaces/t1/accounts?spaceName=Acme%20%26%20Co%20%C3%A9&spaceSlug=");
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

// A session whose choice is an added account runs the real `claude` with
// that account's folder: its sign-in reaches the model, its folder gets the
// transcript.
TEST_F(AccountRoutes, ASessionOfAnAddedAccountRunsInItsFolder) {
  test::FakeApi api(folder("api"), Json::array({Json{{"text", Json::array({"Hel", "lo"})}}}));
  Json env{{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"IS_SANDBOX", "1"}, {"CLAUDE_CODE_MAX_RETRIES", "0"},
           {"ANTHROPIC_BASE_URL", api.url()}};
  write_models(Json{{"claudeEnv", env}});
  start();
  Json added = add("personal", "Runs");
  const std::string id = added["account"]["id"];
  const fs::path account = added["account"]["configDir"].get<std::string>();
  sign_in_folder(account, "ana@example.com");
  const fs::path work = folder("work");
  auto [status, created] = call("POST", "/api/sessions",
                                Json{{"cwd", work.string()}, {"prompt", "greet me"}, {"device", "screen-1"},
                                     {"agent", Json{{"profile", id}, {"model", "default"}}}});
  ASSERT_EQ(status, 201) << dump_compact(created) << host->err();
  ASSERT_TRUE(test::poll_until([&] { return !api.requests().empty(); }, std::chrono::seconds(90))) << host->err();
  EXPECT_EQ(api.requests().front()["key"], "Bearer sk-ant-oat01-test");
  EXPECT_TRUE(test::poll_until([&] { return fs::is_directory(account / "projects"); }, std::chrono::seconds(60)));
  EXPECT_FALSE(fs::exists(home / ".claude" / "projects"));
}

}  // namespace
}  // namespace ax
