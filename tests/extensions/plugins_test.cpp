// The plugin listing's reading, search and limit, and the actions'
// arguments and verdicts, without claude.
#include "extensions/plugins.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ax {
namespace {

TEST(PluginIdentifier, TakesNameAtMarketplace) {
  // The marketplace may be left out. Each side of the "@" may have up to 100 characters, which the
  // last of these reaches exactly.
  for (std::string ok : std::vector<std::string>{"linter@localmk", "linter", "a.b_c-d@m-1.x",
                                                 std::string(100, 'a') + "@" + std::string(100, 'b')})
    EXPECT_TRUE(is_plugin_identifier(ok)) << ok;
  // Both parts must be there once an "@" is, only one "@" is allowed, and a part may not begin
  // with "-" or ".". The last one is a single character over the limit.
  for (std::string bad : std::vector<std::string>{"", "@mk", "linter@", "-x@mk", "a@b@c", "a b@mk", "a@.mk", "../x",
                                                  "--scope", std::string(101, 'a')})
    EXPECT_FALSE(is_plugin_identifier(bad)) << bad;
}

TEST(PluginListing, ReadsInstalledAndAvailableEntries) {
  // The name and the marketplace are taken from the id, as claude's installed entries here carry
  // only that.
  EXPECT_EQ(
      installed_plugin(Json::parse(R"({"id":"linter@localmk","version":"1.0.0","scope":"user","enabled":false})")),
      Json::parse(R"({"id":"linter@localmk","name":"linter","marketplace":"localmk","version":"1.0.0",)"
                  R"("scope":"user","enabled":false})"));
  // "enabled" counts only as a boolean: the string "no" is ignored and the plugin is taken as
  // enabled. Missing texts become empty strings, not null.
  EXPECT_EQ(installed_plugin(Json::parse(R"({"id":"solo","enabled":"no"})")),
            Json::parse(R"({"id":"solo","name":"solo","marketplace":"","version":"","scope":"","enabled":true})"));
  // The id is split at its first "@" and the rest is the marketplace. Reading is more lenient than
  // is_plugin_identifier, which refuses such an id.
  EXPECT_EQ(installed_plugin(Json::parse(R"({"id":"a@b@c"})"))["marketplace"], "b@c");

  EXPECT_EQ(
      *available_plugin(Json::parse(
          R"({"pluginId":"linter@localmk","name":"linter","marketplaceName":"localmk","installCount":12})")),
      Json::parse(R"({"id":"linter@localmk","name":"linter","description":"","marketplace":"localmk","installs":12})"));
  // A negative count, or one that is not a number, becomes 0, so sorting by installs always has a
  // usable number.
  EXPECT_EQ((*available_plugin(Json::parse(R"({"pluginId":"x","installCount":-4})")))["installs"], 0);
  EXPECT_EQ((*available_plugin(Json::parse(R"({"pluginId":"x","installCount":"9"})")))["installs"], 0);
  // Without an id there would be nothing to install by, so the entry is dropped even though it has
  // a name.
  EXPECT_FALSE(available_plugin(Json::parse(R"({"pluginId":"","name":"x"})")));
  EXPECT_FALSE(available_plugin(Json::parse(R"({"name":"x"})")));
}

TEST(PluginListing, LimitIsClamped) {
  struct Case {
    std::optional<std::string> text;
    std::size_t want;
  };
  // Numbers are held between 1 and 200, and what is not a number gives the default of 60. A
  // leading "+" is accepted but "-" is not, so "-3" gives 60 and not 1. A number too large for any
  // integer type still counts as large and gives 200.
  const Case cases[] = {{std::nullopt, 60}, {"", 60},     {"0", 1},     {"5", 5},
                        {"+5", 5},          {"200", 200}, {"500", 200}, {"-3", 60},
                        {"-", 60},          {"+", 60},    {"4x", 60},   {"99999999999999999999999", 200}};
  for (const Case& c : cases) EXPECT_EQ(plugin_listing_limit(c.text), c.want) << c.text.value_or("(none)");
}

TEST(PluginListing, SearchRanksNameThenDescriptionThenInstalls) {
  Json available = Json::array();
  auto add = [&](std::string name, std::string description, int installs) {
    available.push_back(Json{{"id", name + "@mk"},
                             {"name", name},
                             {"description", description},
                             {"marketplace", "mk"},
                             {"installs", installs}});
  };
  // The installs work against the ranks: the exact match has 0, while the match in a description
  // has 900 and the entry without a match has 5000.
  add("formatter", "Mentions LINT in passing", 900);
  add("eslint", "", 50);
  add("linter", "", 1);
  add("Lint", "", 0);
  add("unrelated", "nothing", 5000);
  add("linters-pro", "", 7);
  add("sqlint", "", 80);

  auto names = [](const Json& list) {
    std::vector<std::string> out;
    for (const Json& p : list) out.push_back(p["name"]);
    return out;
  };
  // The exact name comes first, then names that start with the search (7 installs before 1), names
  // that contain it (80 before 50), and descriptions. Installs only order entries within a group,
  // and "unrelated" is left out in spite of its 5000.
  EXPECT_EQ(names(search_available_plugins(available, "lint", 60)),
            (std::vector<std::string>{"Lint", "linters-pro", "linter", "sqlint", "eslint", "formatter"}));
  // The limit is applied after the ranking. Taking the first entry before it would give
  // "formatter".
  EXPECT_EQ(names(search_available_plugins(available, "lint", 1)), (std::vector<std::string>{"Lint"}));
  // No search: every entry, by installs.
  EXPECT_EQ(names(search_available_plugins(available, "", 3)),
            (std::vector<std::string>{"unrelated", "formatter", "sqlint"}));
}

TEST(PluginAction, BuildsArgumentsAndRefusesBadInput) {
  struct Case {
    std::string action;
    // Kept as JSON because the values come straight from a request's body and may be null or of
    // the wrong type, such as the number 7 below.
    Json plugin, scope;
    std::vector<std::string> args;
    std::string refusal;
  };
  // A scope of null or "" means none was given, and "--scope" is left out. An update leaves it out
  // even when it is valid, but still refuses a wrong one. An empty refusal marks a row that
  // expects arguments.
  const Case cases[] = {
      {"install", "linter@localmk", nullptr, {"plugin", "install", "linter@localmk", "--json"}, ""},
      {"install",
       "linter@localmk",
       "project",
       {"plugin", "install", "linter@localmk", "--scope", "project", "--json"},
       ""},
      {"disable", "linter", "", {"plugin", "disable", "linter", "--json"}, ""},
      {"update", "a@b", "user", {"plugin", "update", "a@b", "--json"}, ""},
      {"install", "a@b", "global", {}, "The scope is user, project or local."},
      {"update", "a@b", "global", {}, "The scope is user, project or local."},
      {"install", "--scope=user", nullptr, {}, "That is not a plugin name (name@marketplace)."},
      {"install", 7, nullptr, {}, "That is not a plugin name (name@marketplace)."},
      {"install", nullptr, nullptr, {}, "That is not a plugin name (name@marketplace)."},
      {"purge", "a@b", nullptr, {}, "No such plugin action: purge."},
  };
  for (const Case& c : cases) {
    auto got = plugin_action_args(c.action, c.plugin, c.scope);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << c.action << " " << dump_compact(c.plugin) << ": " << got.error();
      EXPECT_EQ(*got, c.args);
    } else {
      ASSERT_FALSE(got) << c.action << " " << dump_compact(c.plugin);
      EXPECT_EQ(got.error(), c.refusal);
    }
  }
}

TEST(PluginAction, JudgesWhatClaudePrinted) {
  struct Case {
    std::string out, err;
    int code;
    std::optional<std::string> result;  // the answer's "result", compact
    std::string failure;
  };
  // The first line of output that is JSON decides: noise before it, a "\r" at its end and later
  // JSON lines are ignored. The reason for a failure is sought in a fixed order: the line's
  // "error" if it is a string, its "message", stderr without "Error: ", and last a sentence with
  // the exit code.
  const Case cases[] = {
      {"noise\n{\"command\":\"install\",\"outcome\":\"ok\",\"message\":\"Done\"}\r\n{\"second\":1}\n", "", 0,
       R"({"command":"install","outcome":"ok","message":"Done"})", ""},
      {"", "", 0, R"({"ok":true})", ""},
      {"{\"command\":\"install\",\"outcome\":\"failed\",\"message\":\"Plugin \\\"x\\\" not found.\"}\n",
       "✘ Failed to install plugin", 1, std::nullopt, "Plugin \"x\" not found."},
      // A line that says it failed is a failure even when claude ends with 0.
      {"{\"success\":false,\"error\":\"Nope\",\"message\":\"ignored\"}\n", "", 0, std::nullopt, "Nope"},
      {"{\"ok\":false,\"message\":\"Not now\"}\n{\"ok\":true}\n", "", 0, std::nullopt, "Not now"},
      {"{\"error\":{\"code\":1},\"message\":\"Object error\"}\n", "", 1, std::nullopt, "Object error"},
      {"{\"success\":false}\n", "Error: marketplace gone", 1, std::nullopt, "marketplace gone"},
      // A JSON line of a run that failed is no result.
      {"{\"progress\":50}\n", "Error: disk full", 1, std::nullopt, "disk full"},
      {"", "", 2, std::nullopt, "Claude Code exited 2."},
  };
  for (const Case& c : cases) {
    ClaudeMcpOutput output;
    output.stdout = c.out;
    output.stderr = c.err;
    output.code = c.code;
    // Derived from the code so that the two cannot disagree in a row.
    output.ok = c.code == 0;
    auto got = judge_plugin_action(output);
    if (c.result) {
      ASSERT_TRUE(got) << c.out << ": " << got.error();
      // Compared as text, so the order of the keys counts too: the result must keep the order
      // claude printed.
      EXPECT_EQ(dump_compact(*got), *c.result);
    } else {
      ASSERT_FALSE(got) << c.out << ": " << dump_compact(*got);
      EXPECT_EQ(got.error(), c.failure) << c.out;
    }
  }
}

}  // namespace
}  // namespace ax
