/*
 * Checks how the settings object is read and which source names the database's local port. The
 * order is the environment variable, the run file, the user's setting, then otrn.json, with 7466
 * when none gives a usable port. An unusable value is passed over rather than reported, so the
 * next source is asked. PortSources gives each test, and each row of the port table, folders of
 * its own to write these sources into.
 */
#include "connectors/connector_settings.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

using test::ScopedEnv;
using test::TempDir;

// A home folder, a configuration folder and a data folder of their own.
struct PortSources {
  // Declared first because the members below build their paths from it. It is also destroyed last,
  // so the folder outlives the variables that point into it.
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  // Cleared, so that a port set in the shell running the tests can't win over the files.
  ScopedEnv variable{"PELORCAST_OSTRINADB_PORT", std::nullopt};
  std::filesystem::path connectors = connectors_folder(dir / "data");

  void run_file(std::string_view text) { test::put_text(dir / "home/.ambrodyn/ostrinadb/runtime.json", text); }
  void settings(std::string_view text) { test::put_text(connectors / "settings.json", text); }
  void otrn(std::string_view text) { test::put_text(dir / "config/ostrinadb/otrn.json", text); }
};

TEST(ConnectorSettings, ReadsTheSettingsObject) {
  PortSources s;
  EXPECT_EQ(s.connectors, s.dir / "data" / "connectors");
  EXPECT_EQ(read_connector_settings(s.connectors), Json::object());
  // Valid JSON of another type, broken JSON and, above, a missing file all read as an empty
  // object, so a caller can look up keys without checking first.
  s.settings("[1]");
  EXPECT_EQ(read_connector_settings(s.connectors), Json::object());
  s.settings("{not json");
  EXPECT_EQ(read_connector_settings(s.connectors), Json::object());
  s.settings(R"({"ostrinadbPort":8123,"other":true})");
  // Keys other than the port are kept too, in the order of the file.
  EXPECT_EQ(dump_compact(read_connector_settings(s.connectors)), R"({"ostrinadbPort":8123,"other":true})");
}

TEST(ConnectorSettings, OstrinadbPortSources) {
  struct Case {
    const char* what;
    std::optional<std::string> variable;
    const char* run_file;  // nullptr: none
    const char* settings;
    const char* otrn;
    // The source is compared as well, because a port number alone doesn't tell which of the places
    // it was read from.
    OstrinadbPort want;
  } cases[] = {
      {"nothing", std::nullopt, nullptr, nullptr, nullptr, {7466, "default"}},
      {"the variable with +", "+8123", R"({"port":9001})", nullptr, nullptr, {8123, "environment"}},
      {"an empty variable", "", R"({"port":9001})", nullptr, nullptr, {9001, "OstrinaDB"}},
      {"a variable that is not a number", "abc", nullptr, nullptr, nullptr, {7466, "default"}},
      {"a variable too large", "70000", nullptr, nullptr, nullptr, {7466, "default"}},
      {"a variable with a space", " 8123", nullptr, nullptr, nullptr, {7466, "default"}},
      {"a variable of two +", "++8123", nullptr, nullptr, nullptr, {7466, "default"}},
      {"a variable of 0", "0", nullptr, nullptr, nullptr, {7466, "default"}},
      {"the run file before the setting", std::nullopt, R"({"port":9001})", R"({"ostrinadbPort":8080})", nullptr,
       {9001, "OstrinaDB"}},
      {"a run file port of 0", std::nullopt, R"({"port":0})", R"({"ostrinadbPort":8080})", nullptr,
       {8080, "Settings"}},
      {"a run file port of 70000", std::nullopt, R"({"port":70000})", nullptr, nullptr, {7466, "default"}},
      {"a run file port as text", std::nullopt, R"({"port":"9001"})", nullptr, nullptr, {7466, "default"}},
      {"a run file port of 9001.5", std::nullopt, R"({"port":9001.5})", nullptr, nullptr, {7466, "default"}},
      {"a broken run file", std::nullopt, "{", nullptr, R"({"url":"http://127.0.0.1:7555/"})", {7555, "otrn"}},
      {"the setting before otrn.json", std::nullopt, nullptr, R"({"ostrinadbPort":8080})",
       R"({"url":"http://127.0.0.1:7555/"})", {8080, "Settings"}},
      {"a hand-edited setting too large", std::nullopt, nullptr, R"({"ostrinadbPort":99999})", nullptr,
       {7466, "default"}},
      {"a negative setting", std::nullopt, nullptr, R"({"ostrinadbPort":-5})", nullptr, {7466, "default"}},
      {"otrn.json without a port", std::nullopt, nullptr, nullptr, R"({"url":"http://127.0.0.1/"})",
       {7466, "default"}},
      {"otrn.json with port 0", std::nullopt, nullptr, nullptr, R"({"url":"http://127.0.0.1:0/"})", {7466, "default"}},
      {"otrn.json with a bad URL", std::nullopt, nullptr, nullptr, R"({"url":"127.0.0.1:7555"})", {7466, "default"}},
  };
  for (const auto& c : cases) {
    PortSources s;
    // Set over the one inside PortSources. Being declared later it is undone first, and the outer
    // one then restores the shell's value.
    ScopedEnv variable("PELORCAST_OSTRINADB_PORT", c.variable);
    // A null pointer writes no file at all, which is a different case from a file with broken
    // text.
    if (c.run_file) s.run_file(c.run_file);
    if (c.settings) s.settings(c.settings);
    if (c.otrn) s.otrn(c.otrn);
    auto got = ostrinadb_port(s.connectors);
    // Stops the test on failure, since the next lines read through got.
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->port, c.want.port) << c.what;
    EXPECT_EQ(got->source, c.want.source) << c.what;
  }
}

TEST(ConnectorSettings, OtrnJsonUnderDotConfigWithoutXdgConfigHome) {
  PortSources s;
  // Empty counts as unset, so the file is looked for under .config in the home folder, and HOME
  // still points into the test's own folder.
  ScopedEnv config("XDG_CONFIG_HOME", "");
  test::put_text(s.dir / "home/.config/ostrinadb/otrn.json", R"({"url":"http://localhost:7600/mcp"})");
  EXPECT_EQ(ostrinadb_port(s.connectors), (OstrinadbPort{7600, "otrn"}));
}

}  // namespace
}  // namespace ax
