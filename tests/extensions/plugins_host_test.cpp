// The plugin routes through the built ax-host: the real claude offline
// against a marketplace in a local folder (listing, search, install,
// update, the CLI's own failure sentence), the skills beside the listing,
// and the scripted claude for what the real one will not do on demand.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.hpp"
#include "support/node_fake.hpp"
#include "support/running_host.hpp"
#include "support/test_models.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

// Collects one field of each entry in list order, so a test can compare a whole ranking at once.
// Each entry must hold a string under the key, as the value is converted to one.
std::vector<std::string> field_of(const Json& list, std::string_view key) {
  std::vector<std::string> out;
  for (const Json& e : list) out.push_back(e[std::string(key)]);
  return out;
}

// Returns the first match, or null when there is none. The pointer leads into the list, so callers
// keep the answer in a variable of its own for as long as they use the result.
const Json* with_id(const Json& list, std::string_view id) {
  for (const Json& e : list)
    if (e["id"] == id) return &e;
  return nullptr;
}

// The host is built without being started, because models.json has to be in its data folder first:
// each test calls write_models and then start_host. The two paths are made from host.dir, so they
// must stay declared after the host.
class PluginsHost : public ::testing::Test {
 protected:
  // models.json naming the program, with the test-only variables.
  void write_models(const fs::path& program, Json env = Json::object()) {
    Json models = Json::object();
    models["claudePath"] = program.string();
    // Set after the caller's own variables, so these two are there whatever a test passes.
    env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    env["IS_SANDBOX"] = "1";
    models["claudeEnv"] = env;
    test::put_text(host.data / "models.json", dump_compact(models));
  }

  // Only the folder is encoded here. The rest is appended as it is, so a caller starts it with "&"
  // and encodes its values itself, as in "&q=%20LINT%20".
  std::string listing(const fs::path& folder, std::string_view more = {}) {
    return "/api/plugins?folder=" + percent_encode_component(folder.string()) + std::string(more);
  }

  test::HostAnswer act(std::string_view action, Json body) {
    // The test's project is filled in unless the body names a folder, so a test of a bad plugin or
    // scope is not refused for a missing folder instead.
    if (!body.contains("folder")) body["folder"] = project.string();
    return host.call_json("POST", "/api/plugins/" + std::string(action), body);
  }

  test::RunningHost host{test::RunningHost::Later{}};
  fs::path project = host.dir / "project";
  fs::path config = host.dir / "claude";
};

// A marketplace folder with plugins whose names and descriptions rank
// differently for "lint".
void write_marketplace(const fs::path& root) {
  // Each plugin is written twice, as an entry of the marketplace and as its own plugin.json in the
  // folder that the entry's relative source points to. The version stands only in the second.
  Json plugins = Json::array();
  auto add = [&](std::string name, std::string description) {
    plugins.push_back(Json{{"name", name}, {"source", "./plugins/" + name}, {"description", description}});
    test::put_text(root / "plugins" / name / ".claude-plugin" / "plugin.json",
                   dump_compact(Json{{"name", name}, {"version", "1.0.0"}, {"description", description}}));
  };
  // The order is far from the one expected for "lint": a match in the description, one inside the
  // name, one at its start, the exact name, and last a plugin that does not match.
  add("tidy", "Runs lint fixes");
  add("eslint", "JavaScript checks");
  add("linter", "Lints code");
  add("lint", "The plain one");
  add("prettier", "Formats code");
  test::put_text(root / ".claude-plugin" / "marketplace.json",
                 dump_compact(Json{{"name", "localmk"}, {"owner", Json{{"name", "Tests"}}}, {"plugins", plugins}}));
}

TEST_F(PluginsHost, ListsSearchesAndInstallsWithTheRealClaude) {
  fs::create_directories(project);
  write_marketplace(host.dir / "mk");
  // One skill has front matter with both kinds of quotes, which must not show in the answer. The
  // other has none, so its folder's name stands in for the name and its description stays empty.
  test::put_text(config / "skills" / "review" / "SKILL.md", "---\nname: \"Review\"\ndescription: 'Reviews'\n---\n");
  test::put_text(project / ".claude" / "skills" / "deploy" / "SKILL.md", "Deploys, without front matter.\n");
  write_models(test::real_claude_program());
  ASSERT_TRUE(host.start_host());
  // The marketplace is added by running claude directly. HOME and CLAUDE_CONFIG_DIR keep that run
  // inside the test's folder, in the same configuration that the host's claude reads; with another
  // one the host would not find "localmk".
  auto added = test::run_program(
      {test::real_claude_program().string(), "plugin", "marketplace", "add", (host.dir / "mk").string()},
      {{"HOME", host.dir.path().string()},
       {"CLAUDE_CONFIG_DIR", config.string()},
       {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
  ASSERT_EQ(added.code, 0) << added.out << added.err;

  test::HostAnswer first = host.call("GET", listing(project));
  ASSERT_EQ(first.status, 200) << dump_compact(first.body);
  EXPECT_EQ(first.body["problem"], nullptr);
  ASSERT_TRUE(first.body["checkedAt"].is_number_integer());
  // Nothing has been installed by the test yet, but the list must already hold entries, each of
  // them enabled.
  ASSERT_FALSE(first.body["installed"].empty()) << dump_compact(first.body);
  for (const Json& p : first.body["installed"]) EXPECT_EQ(p["enabled"], true) << dump_compact(p);
  const Json* linter = with_id(first.body["available"], "linter@localmk");
  ASSERT_NE(linter, nullptr) << dump_compact(first.body["available"]);
  EXPECT_EQ(*linter, Json::parse(R"({"id":"linter@localmk","name":"linter","description":"Lints code",)"
                                 R"("marketplace":"localmk","installs":0})"));
  // The user's skills come before the project's, and each path is the skill's folder, not its
  // SKILL.md.
  Json skills = Json::array();
  skills.push_back(Json{{"name", "Review"},
                        {"description", "Reviews"},
                        {"source", "user"},
                        {"path", (config / "skills" / "review").string()}});
  skills.push_back(Json{{"name", "deploy"},
                        {"description", ""},
                        {"source", "project"},
                        {"path", (project / ".claude" / "skills" / "deploy").string()}});
  EXPECT_EQ(first.body["skills"], skills);

  // The search is trimmed and compared without case. The exact name leads, then the name that
  // starts with it, the one that contains it, and the match in a description; "prettier" matches
  // nowhere and is left out.
  test::HostAnswer lint = host.call("GET", listing(project, "&q=%20LINT%20&limit=10"));
  EXPECT_EQ(field_of(lint.body["available"], "name"), (std::vector<std::string>{"lint", "linter", "eslint", "tidy"}));
  // From the listing kept: the same time; fresh=1 asks claude again.
  EXPECT_EQ(lint.body["checkedAt"], first.body["checkedAt"]);
  // A limit of 0 is raised to 1, hence the single entry below. The later time shows that the kept
  // listing was passed over.
  test::HostAnswer fresh = host.call("GET", listing(project, "&fresh=1&limit=0"));
  EXPECT_GT(fresh.body["checkedAt"].get<std::int64_t>(), first.body["checkedAt"].get<std::int64_t>());
  EXPECT_EQ(fresh.body["available"].size(), 1u);

  test::HostAnswer installed = act("install", Json{{"plugin", "linter@localmk"}});
  ASSERT_EQ(installed.status, 200) << dump_compact(installed.body);
  EXPECT_EQ(installed.body["ok"], true);
  EXPECT_EQ(installed.body["result"]["outcome"], "ok") << dump_compact(installed.body);
  EXPECT_EQ(installed.body["result"]["pluginId"], "linter@localmk");
  // Asked without fresh=1, so the install itself must have made the host drop the listing it kept;
  // otherwise the new plugin would be missing here.
  test::HostAnswer after = host.call("GET", listing(project));
  const Json* now = with_id(after.body["installed"], "linter@localmk");
  ASSERT_NE(now, nullptr) << dump_compact(after.body["installed"]);
  EXPECT_EQ((*now)["name"], "linter");
  EXPECT_EQ((*now)["marketplace"], "localmk");
  EXPECT_EQ((*now)["version"], "1.0.0");
  // The install named no scope, and claude's default is the user's.
  EXPECT_EQ((*now)["scope"], "user");
  EXPECT_EQ((*now)["enabled"], true);

  // claude's update takes no scope: one given is checked, then left out.
  test::HostAnswer updated = act("update", Json{{"plugin", "linter@localmk"}, {"scope", "user"}});
  EXPECT_EQ(updated.status, 200) << dump_compact(updated.body);
  // The result is the JSON that claude printed, passed on with its own fields.
  EXPECT_EQ(updated.body["result"]["command"], "update");

  // The CLI's own sentence for a marketplace it does not know.
  test::HostAnswer unknown = act("install", Json{{"plugin", "nope@nomk"}});
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.body["error"], "plugin_failed");
  EXPECT_TRUE(
      unknown.body["message"].get<std::string>().starts_with("Plugin \"nope\" not found in marketplace \"nomk\"."))
      << dump_compact(unknown.body);

  struct Refusal {
    Json body;
    std::string message;
  };
  // A name may not begin with a dot or a dash, so it can become neither a path nor an option on
  // claude's command line. A body without a plugin gets the same answer as a bad name.
  const Refusal refusals[] = {
      {Json{{"plugin", "../linter"}}, "That is not a plugin name (name@marketplace)."},
      {Json{{"plugin", "--help"}}, "That is not a plugin name (name@marketplace)."},
      {Json::object(), "That is not a plugin name (name@marketplace)."},
      {Json{{"plugin", "a@b"}, {"scope", "global"}}, "The scope is user, project or local."},
  };
  for (const Refusal& r : refusals) {
    test::HostAnswer got = act("install", r.body);
    EXPECT_EQ(got.status, 409) << dump_compact(r.body);
    EXPECT_EQ(got.body, Json({{"error", "plugin_failed"}, {"message", r.message}})) << dump_compact(r.body);
  }
  // An update never passes the scope on, yet a wrong one is refused all the same.
  EXPECT_EQ(act("update", Json{{"plugin", "a@b"}, {"scope", "global"}}).body["message"],
            "The scope is user, project or local.");

  // A plugin of the project is enabled in its own folder only: each
  // folder's listing is its own.
  fs::path elsewhere = host.dir / "elsewhere";
  fs::create_directories(elsewhere);
  // Listed before the install so that a listing is already kept for this folder when the project's
  // plugins change.
  ASSERT_EQ(host.call("GET", listing(elsewhere)).status, 200);
  ASSERT_EQ(act("install", Json{{"plugin", "eslint@localmk"}, {"scope", "project"}}).status, 200);
  test::HostAnswer mine = host.call("GET", listing(project));
  const Json* here = with_id(mine.body["installed"], "eslint@localmk");
  ASSERT_NE(here, nullptr) << dump_compact(mine.body);
  EXPECT_EQ((*here)["scope"], "project");
  EXPECT_EQ((*here)["enabled"], true);
  // An install in one folder must also drop the listings kept for others: the one made for this
  // folder before the install could not hold eslint. The plugin is listed here too, but as not
  // enabled.
  test::HostAnswer there = host.call("GET", listing(elsewhere));
  const Json* other = with_id(there.body["installed"], "eslint@localmk");
  ASSERT_NE(other, nullptr) << dump_compact(there.body);
  EXPECT_EQ((*other)["enabled"], false);

  EXPECT_EQ(act("uninstall", Json{{"plugin", "linter@localmk"}}).status, 200);
  // As after the install, the change shows without fresh=1.
  test::HostAnswer last = host.call("GET", listing(project));
  EXPECT_EQ(with_id(last.body["installed"], "linter@localmk"), nullptr);
}

TEST_F(PluginsHost, RefusesFoldersAndAccountsItCannotUse) {
  write_models(test::real_claude_program());
  ASSERT_TRUE(host.start_host());
  fs::path missing = host.dir / "missing";
  test::HostAnswer gone = host.call("GET", listing(missing));
  EXPECT_EQ(gone.status, 400);
  // An absolute path that does not exist is named in the message. A relative or missing one gets
  // the general sentence instead, as there is no folder to name.
  EXPECT_EQ(gone.body, Json({{"error", "bad_folder"}, {"message", missing.string() + " is not on this machine."}}));
  EXPECT_EQ(host.call("GET", "/api/plugins?folder=relative/path").body["message"], "Choose a folder on that machine.");
  // "a@b" is a well-formed plugin name, so the 400 can only be about the folder.
  EXPECT_EQ(
      host.call_json("POST", "/api/plugins/install", Json{{"folder", missing.string()}, {"plugin", "a@b"}}).status,
      400);
  EXPECT_EQ(host.call("GET", "/api/plugins/install").status, 404);
  // An unknown action is a 404 even though the body has no folder, which for a known action would
  // be a 400. The route is therefore settled before the body is looked at.
  EXPECT_EQ(host.call_json("POST", "/api/plugins/purge", Json::object()).status, 404);
  EXPECT_EQ(host.call("GET", "/api/plugins").body["message"], "Choose a folder on that machine.");
}

TEST_F(PluginsHost, RefusesWithoutClaude) {
  // The program named does not exist. The host must start regardless and refuse each plugin
  // request instead.
  write_models(host.dir / "no-claude-here");
  ASSERT_TRUE(host.start_host());
  test::HostAnswer refused = host.call("GET", listing(host.dir.path(), "&profile=acct:nobody"));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["error"], "claude_not_found");
  // This test never creates the project folder, so the body names host.dir, which exists, to keep
  // the refusal about claude.
  EXPECT_EQ(act("install", Json{{"folder", host.dir.path().string()}, {"plugin", "a@b"}}).body["error"],
            "claude_not_found");
}

TEST_F(PluginsHost, KeepsTheLastListsWhenClaudeStopsListing) {
  fs::create_directories(project);
  fs::path script = host.dir / "script.json";
  fs::path record = host.dir / "record.json";
  fs::path turns = host.dir / "turns.log";
  // The scripted claude takes its steps from this file when it runs, so rewriting the file between
  // two calls changes what the next run does, with no restart of the host.
  auto set_script = [&](const Json& steps) { test::write_text(script, dump_compact(steps)); };
  // The installed entry has no version and no "enabled", so the answer further down also shows
  // what stands in for them: an empty string and true.
  const std::string good =
      R"({"installed":[{"id":"solo","scope":"user"}],"available":[{"pluginId":"a@mk","name":"a","installCount":3}]})";
  set_script(Json::array({Json{{"out", good}}}));
  write_models(test::fakes_dir() / "fake_claude.js",
               Json{{"FAKE_CLAUDE_SCRIPT", script.string()}, {"FAKE_CLAUDE_RECORD", record.string()}});
  ASSERT_TRUE(host.start_host());

  test::HostAnswer first = host.call("GET", listing(project));
  ASSERT_EQ(first.status, 200) << dump_compact(first.body);
  // An account the space lacks here lists with the usual login: the same
  // configuration, so the listing kept.
  EXPECT_EQ(host.call("GET", listing(project, "&profile=acct:nobody")).body, first.body);
  EXPECT_EQ(
      first.body["installed"],
      Json::parse(R"([{"id":"solo","name":"solo","marketplace":"","version":"","scope":"user","enabled":true}])"));
  // The record tells how claude was run. The working folder matters as much as the arguments,
  // because what is enabled depends on the project claude runs in.
  Json run = Json::parse(test::read_text(record));
  EXPECT_EQ(run["args"], Json::parse(R"(["plugin","list","--available","--json"])"));
  EXPECT_EQ(run["cwd"], project.string());

  // The output is no JSON, the reason is on stderr, and the exit code is 1. The problem is that
  // reason without "Error: " and the line's end.
  set_script(Json::array({Json{{"out", "Loading plugins…"}}, Json{{"err", "Error: the plugin cache is unreadable\n"}},
                          Json{{"exit", 1}}}));
  test::HostAnswer broken = host.call("GET", listing(project, "&fresh=1"));
  // A failed listing is still a 200: the lists from before are shown with the problem beside them.
  // The time moves on even so, since it tells when claude was last asked and not when the lists
  // were read.
  ASSERT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body["problem"], "the plugin cache is unreadable");
  EXPECT_EQ(broken.body["installed"], first.body["installed"]);
  EXPECT_EQ(broken.body["available"], first.body["available"]);
  EXPECT_GT(broken.body["checkedAt"].get<std::int64_t>(), first.body["checkedAt"].get<std::int64_t>());

  // A line that says the action failed is a failure, whatever the exit code.
  set_script(Json::array({Json{{"out", R"({"success":false,"error":"The plugin is locked."})"}}, Json{{"exit", 0}}}));
  test::HostAnswer locked = act("enable", Json{{"plugin", "a@mk"}, {"scope", "local"}});
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(locked.body, Json({{"error", "plugin_failed"}, {"message", "The plugin is locked."}}));
  EXPECT_EQ(Json::parse(test::read_text(record))["args"],
            Json::parse(R"(["plugin","enable","a@mk","--scope","local","--json"])"));
  // A run that prints nothing and exits 0 counts as done, and {"ok":true} stands in for the
  // result.
  set_script(Json::array({Json{{"exit", 0}}}));
  EXPECT_EQ(act("update", Json{{"plugin", "a@mk"}, {"scope", "project"}}).body,
            Json::parse(R"({"ok":true,"result":{"ok":true}})"));
  // The scope "project" was given and accepted, but does not appear among the arguments.
  EXPECT_EQ(Json::parse(test::read_text(record))["args"], Json::parse(R"(["plugin","update","a@mk","--json"])"));

  // One listing run at a time for the host: the second waits for the first.
  set_script(Json::array(
      {Json{{"sh", "echo start >> '" + turns.string() + "'; sleep 1; echo end >> '" + turns.string() + "'"}},
       Json{{"out", good}}}));
  // Both calls use fresh=1, so neither can be answered from what is kept, and they name different
  // folders, so the wait must hold for the whole host and not per folder. Each run lasts a second,
  // long enough to overlap: without the wait the log would begin with "start" twice. Which call
  // goes first does not matter, as both write the same lines.
  std::thread other([&] { EXPECT_EQ(host.call("GET", listing(project, "&fresh=1")).status, 200); });
  EXPECT_EQ(host.call("GET", listing(host.dir.path(), "&fresh=1")).status, 200);
  // Joined before the log is read, so that both runs have written their "end".
  other.join();
  EXPECT_EQ(test::read_text(turns), "start\nend\nstart\nend\n");
}

// A listing past what is read of one (the plugin manifests as claude
// reads them) is named as the listing's problem and not read: the lists
// listed before stay.
TEST_F(PluginsHost, AListingPastWhatIsReadOfOneIsNamedNotRead) {
  fs::create_directories(project);
  fs::path script = host.dir / "script.json";
  auto set_script = [&](const std::string& out) { test::write_text(script, dump_compact(Json::array({Json{{"out", out}}}))); };
  const std::string good =
      R"({"installed":[{"id":"solo","scope":"user"}],"available":[{"pluginId":"a@mk","name":"a","installCount":3}]})";
  set_script(good);
  write_models(test::fakes_dir() / "fake_claude.js", Json{{"FAKE_CLAUDE_SCRIPT", script.string()}});
  ASSERT_TRUE(host.start_host());
  test::HostAnswer first = host.call("GET", listing(project));
  ASSERT_EQ(first.status, 200) << dump_compact(first.body);
  ASSERT_EQ(first.body["problem"], nullptr);

  // The name alone is 5 << 20 = 5242880 bytes, past the 4 MiB (4194304 bytes) allowed, while the
  // JSON itself is valid. Size is thus the only reason to refuse it.
  std::string large = R"({"installed":[],"available":[{"pluginId":"b@mk","name":")" + std::string(5u << 20, 'b') + R"("}]})";
  // This text is about 1 MiB, well under the limit on size, but holds some 349500 empty objects.
  // At more than 36 bytes each they pass 12 MiB in memory, so only the second limit can stop it.
  std::string wide = R"({"installed":[],"available":[)";
  while (wide.size() < (1u << 20)) wide += "{},";
  // The loop leaves a comma at the end. Replacing it with the closing bracket keeps the JSON
  // valid, so the refusal is not about a syntax error.
  wide.back() = ']';
  wide += "}";
  struct Row {
    const char* name;
    // Points at the strings above to avoid copying megabytes; they outlive the rows.
    const std::string* out;
    std::string problem;
  };
  const Row rows[] = {
      {"5 MB", &large, "Claude Code's plugin list is not read: it is larger than 4 MiB."},
      {"1 MB of empty objects", &wide,
       "Claude Code's plugin list is not read: what it holds would take more than 12 MiB of memory."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_script(*row.out);
    test::HostAnswer past = host.call("GET", listing(project, "&fresh=1"));
    ASSERT_EQ(past.status, 200) << dump_compact(past.body).substr(0, 300);
    EXPECT_EQ(past.body["problem"], row.problem);
    // Both rows are compared with the first listing, so the second also shows that a refused
    // listing did not become the one that is kept.
    EXPECT_EQ(past.body["installed"], first.body["installed"]);
    EXPECT_EQ(past.body["available"], first.body["available"]);
  }
}

}  // namespace
}  // namespace ax
