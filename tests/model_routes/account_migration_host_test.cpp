// The start-up move of older login profiles into Claude accounts, through
// the built ax-host, and the same move beside a profile change saved while
// it waits for the key store, and beside a models.json that stops reading.
#include <cstdlib>
#include <thread>

#include "accounts/account_migration.hpp"
#include "accounts/claude_accounts.hpp"
#include "common/files.hpp"
#include "model_routes/models_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using test::ModelsHost;

class Migration : public ModelsHost {
 protected:
  Json models_file() { return Json::parse(test::read_text(data / "models.json")); }
  bool has_team_links() {
    auto text = test::read_text(data / "models.json");
    auto parsed = parse_lenient(text);
    return parsed && parsed->is_object() && (*parsed)["teamLinks"].is_object();
  }
};

TEST_F(Migration, LegacyLoginsBecomeAccountsOnceAndTeamFoldersLoseTheirLinks) {
  test::put_text(home / ".claude" / "skills" / "keep.md", "a skill\n");
  test::put_text(home / ".claude" / "plugins" / "p.json", "{}\n");
  const fs::path team = home / ".claude-acme";
  fs::create_directories(team);
  fs::create_symlink(home / ".claude" / "skills", team / "skills");
  fs::create_symlink(home / ".claude" / "plugins", team / "plugins");
  test::put_text(accounts_file(), dump_pretty(Json{{"version", 1},
                                                   {"teams", Json{{"t1", Json{{"name", "Acme"},
                                                                              {"slug", "acme"},
                                                                              {"configDir", team.string()}}}}}}));
  write_models(Json{{"profiles", Json::parse(R"([
      {"id": "work", "label": "Work", "oauth": true},
      {"id": "ab12cd34", "label": "Kept id", "configDir": ")" + (home / ".claude-kept").string() + R"("},
      {"id": "teamish", "configDir": ")" + team.string() + R"("},
      {"id": "custom", "label": "Custom", "baseUrl": "http://127.0.0.1:9", "oauth": true}])")},
                    {"defaults", Json{{"profile", "work"}, {"model", "default"}}},
                    {"spaceDefaults", Json{{"t1", Json{{"profile", "ab12cd34"}}}}}});
  test::write_text(data / "model-keys.json", R"({"work":"old-key","custom":"c-key"})");
  start();
  ASSERT_TRUE(test::poll_until([&] { return has_team_links(); }));

  Json accounts = Json::parse(test::read_text(accounts_file()));
  auto personal = personal_accounts(accounts);
  ASSERT_EQ(personal.size(), 2u) << dump_compact(accounts);
  EXPECT_NE(personal[0].id, "work");
  EXPECT_EQ(personal[0].id.size(), 8u);
  EXPECT_EQ(personal[0].label, "Work");
  EXPECT_EQ(personal[0].config_dir, (home / ".claude-work").string());
  EXPECT_EQ(personal[1].id, "ab12cd34");
  EXPECT_EQ(personal[1].label, "Kept id");

  Json models = models_file();
  ASSERT_EQ(models["profiles"].size(), 1u);
  EXPECT_EQ(models["profiles"][0]["id"], "custom");
  const std::string work = "acct:" + personal[0].id;
  EXPECT_EQ(models["accountMap"], Json({{"ab12cd34", "acct:ab12cd34"}, {"teamish", "team:t1"}, {"work", work}}));
  EXPECT_EQ(models["defaults"]["profile"], work);
  EXPECT_EQ(models["spaceDefaults"]["t1"]["profile"], "acct:ab12cd34");
  Json keys = Json::parse(test::read_text(data / "model-keys.json"));
  EXPECT_FALSE(keys.contains("work"));
  EXPECT_EQ(keys["custom"], "c-key");
  EXPECT_TRUE(models["teamLinks"]["at"].is_number_integer());
  EXPECT_EQ(models["teamLinks"]["unlinked"], Json({{team.string(), Json::array({"skills", "plugins"})}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(team / "skills")));
  EXPECT_EQ(test::read_text(home / ".claude" / "skills" / "keep.md"), "a skill\n");

  // The moved account is one of the personal space's profiles.
  Json overview = expect(200, "GET", "/api/models");
  bool listed = false;
  for (const Json& p : overview["profiles"]) listed = listed || (p["id"] == work && p["kind"] == "account");
  EXPECT_TRUE(listed) << dump_compact(overview["profiles"]);
  EXPECT_EQ(overview["defaults"]["profile"], work);

  // A second start changes nothing.
  TearDown();
  host.reset();
  fs::create_symlink(home / ".claude" / "skills", team / "skills");
  const std::string models_before = test::read_text(data / "models.json");
  const std::string accounts_before = test::read_text(accounts_file());
  start();
  expect(200, "GET", "/api/spaces/personal/accounts");
  EXPECT_FALSE(test::poll_until([&] { return test::read_text(data / "models.json") != models_before; },
                                std::chrono::seconds(2)));
  EXPECT_EQ(test::read_text(accounts_file()), accounts_before);
  EXPECT_TRUE(fs::is_symlink(team / "skills"));
}

TEST_F(Migration, AnAccountsFileThatCannotBeWrittenKeepsTheLoginsForALaterStart) {
  fs::create_directories(accounts_file());  // a folder in the file's place
  write_models(Json{{"profiles", Json::parse(R"([{"id": "work", "label": "Work", "oauth": true}])")},
                    {"defaults", Json{{"profile", "work"}}}});
  test::write_text(data / "model-keys.json", R"({"work":"old-key"})");
  start();
  expect(200, "GET", "/api/models");
  Json models = models_file();
  ASSERT_EQ(models["profiles"].size(), 1u) << dump_compact(models);
  EXPECT_EQ(models["profiles"][0]["id"], "work");
  EXPECT_EQ(models["defaults"]["profile"], "work");
  EXPECT_FALSE(models["accountMap"].contains("work")) << dump_compact(models);
  EXPECT_EQ(Json::parse(test::read_text(data / "model-keys.json"))["work"], "old-key");
  EXPECT_NE(host->err().find("Older Claude logins stay in models.json until a later start"), std::string::npos)
      << host->err();

  // The next start that can write it moves them.
  TearDown();
  host.reset();
  fs::remove(accounts_file());
  start();
  ASSERT_TRUE(test::poll_until([&] { return !models_file()["profiles"].size(); }));
  auto personal = personal_accounts(Json::parse(test::read_text(accounts_file())));
  ASSERT_EQ(personal.size(), 1u);
  EXPECT_EQ(personal[0].label, "Work");
  EXPECT_EQ(models_file()["defaults"]["profile"], "acct:" + personal[0].id);
  EXPECT_FALSE(Json::parse(test::read_text(data / "model-keys.json")).contains("work"));
}

// A moved login whose key the key file does not let go (its write refused,
// or its read failing): the start says so in one line, and the next start
// removes the key; other keys stay.
TEST_F(Migration, AKeyThatWasNotRemovedIsSaidAndRemovedAtTheNextStart) {
  const fs::path faults = dir / "faults";
  const std::vector<std::pair<std::string, std::string>> cases{{"DISK_REFUSE", "model-keys.json"},
                                                               {"DISK_FAIL_READS", "data/model-keys.json"}};
  for (const auto& [list, line] : cases) {
    SCOPED_TRACE(list);
    fs::remove(accounts_file());
    write_models(Json{{"profiles", Json::parse(R"([{"id": "work", "label": "Work", "oauth": true},
        {"id": "custom", "label": "Custom", "baseUrl": "http://127.0.0.1:9"}])")}});
    test::write_text(data / "model-keys.json", R"({"work":"old-key","custom":"c-key"})");
    test::write_text(faults, line + "\n");
    start({{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {list, faults.string()}});
    ASSERT_TRUE(test::poll_until([&] { return has_team_links(); })) << host->err();
    EXPECT_TRUE(models_file()["accountMap"].contains("work")) << dump_compact(models_file());
    EXPECT_EQ(Json::parse(test::read_text(data / "model-keys.json"))["work"], "old-key");
    EXPECT_NE(host->err().find("The key of the older Claude login work stays in " +
                               (data / "model-keys.json").string() + " until a later start: "),
              std::string::npos)
        << host->err();
    TearDown();
    host.reset();

    start();
    EXPECT_TRUE(test::poll_until(
        [&] { return !Json::parse(test::read_text(data / "model-keys.json")).contains("work"); }))
        << host->err();
    EXPECT_EQ(Json::parse(test::read_text(data / "model-keys.json"))["custom"], "c-key");
    EXPECT_EQ(host->err().find("The key of the older Claude login"), std::string::npos) << host->err();
    TearDown();
    host.reset();
  }
}

// The migration waits for the key store between reading models.json and
// writing it; a profile saved in that time is kept.
TEST(MigrationBesideRequests, AProfileSavedMeanwhileIsKept) {
  test::TempDir dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "data");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ::setenv("PELORCAST_ACCOUNTS_FILE", (dir / "home" / "accounts.json").c_str(), 1);
  const fs::path hold = dir / "release";
  ::setenv("FAKE_SECURITY_HOLD", hold.c_str(), 1);
  ModelsStore store = make_models_store(
      dir / "data", KeychainKeyStore{"svc.models", (test::source_dir() / "tests/fakes/fake-security").string()});
  test::write_text(store.file, R"({"profiles":[{"id":"work","label":"Work","oauth":true}]})");

  std::thread migration([&] { test::run_task(migrate_claude_accounts(store)); });
  ASSERT_TRUE(test::poll_until([&] { return fs::exists(dir / "release.held"); }));
  auto saved = save_profile_entry(store, Json{{"label", "New one"}, {"baseUrl", "http://127.0.0.1:9/v1"}});
  ASSERT_TRUE(saved) << saved.error().message;
  test::write_text(hold, "");
  migration.join();
  ::unsetenv("FAKE_SECURITY_HOLD");

  ModelsFile file = load_models_file(store).value();
  ASSERT_EQ(file.profiles.size(), 1u);
  EXPECT_EQ(file.profiles[0]["id"], "new-one");
  ASSERT_EQ(file.account_map.count("work"), 1u);
  EXPECT_TRUE(file.account_map["work"].starts_with("acct:"));
  EXPECT_TRUE(file.team_links && file.team_links->is_object());
  EXPECT_EQ(personal_accounts(load_accounts_file(dir / "home" / "accounts.json")).size(), 1u);
}

// models.json read whole for the move, then not at all (a link put in
// place of its folder, held by the test's lock on the file until the new
// account is saved): the login's key is kept, and the next run of the
// migration moves the login and then deletes it.
TEST(MigrationBesideRequests, AModelsFileThatFailsItsSecondReadKeepsTheKey) {
  test::TempDir dir;
  fs::create_directories(dir / "home");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::unsetenv("CLAUDE_CONFIG_DIR");
  const fs::path accounts = dir / "home" / "accounts.json";
  ::setenv("PELORCAST_ACCOUNTS_FILE", accounts.c_str(), 1);
  set_data_folder(dir / "data");
  const fs::path keys = dir / "model-keys.json";
  ModelsStore store = make_models_store(dir / "data" / "kept", FileKeyStore{keys});
  test::put_text(store.file, R"({"profiles":[{"id":"work","label":"Work","oauth":true}]})");
  test::write_text(keys, R"({"work":"old-key"})");

  {
    auto held = lock_state_file(store.file);
    std::thread migration([&] { test::run_task(migrate_claude_accounts(store)); });
    // The account is saved; the move into models.json waits for the lock.
    const bool saved = test::poll_until([&] {
      return fs::exists(accounts) && personal_accounts(load_accounts_file(accounts)).size() == 1u;
    });
    fs::rename(dir / "data" / "kept", dir / "data" / "moved");
    fs::create_symlink(dir / "data" / "moved", dir / "data" / "kept");
    held.unlock();
    migration.join();
    ASSERT_TRUE(saved);
  }
  EXPECT_EQ(Json::parse(test::read_text(keys))["work"], "old-key");
  fs::remove(dir / "data" / "kept");
  fs::rename(dir / "data" / "moved", dir / "data" / "kept");
  EXPECT_EQ(Json::parse(test::read_text(store.file))["profiles"].size(), 1u);

  test::run_task(migrate_claude_accounts(store));
  ModelsFile file = load_models_file(store).value();
  EXPECT_TRUE(file.profiles.empty());
  ASSERT_EQ(personal_accounts(load_accounts_file(accounts)).size(), 1u);
  EXPECT_EQ(file.account_map["work"], "acct:" + personal_accounts(load_accounts_file(accounts))[0].id);
  EXPECT_FALSE(Json::parse(test::read_text(keys)).contains("work"));
}

}  // namespace
}  // namespace ax
