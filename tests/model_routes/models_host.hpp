// The built ax-host for the model and account routes: a world with its own
// HOME (where the usual login, the accounts file and the accounts' folders
// live), a data folder whose models.json names the real `claude`, the
// terminal recorded instead of opened, and calls with the access token.
#pragma once

#include <signal.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/host_process.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace ax::test {

class ModelsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(data);
  }
  void TearDown() override {
    if (!host) return;
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(std::chrono::seconds(30)), 0) << host->err();
  }

  // models.json with the real `claude` and the test-only variables, no
  // profiles of its own.
  void write_models(Json extra = Json::object()) {
    Json models = Json::object();
    models["claudePath"] = real_claude_program().string();
    models["claudeEnv"] = Json{{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                               {"IS_SANDBOX", "1"},
                               {"CLAUDE_CODE_MAX_RETRIES", "0"}};
    for (auto& [k, v] : extra.items()) models[k] = v;
    write_text(data / "models.json", dump_compact(models));
  }

  void start(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{{"PORT", "0"},
                                           {"HOME", home.string()},
                                           {"PELORCAST_DATA_DIR", data.string()},
                                           {"PELORCAST_TERMINAL", "record"},
                                           {"PELORCAST_NO_BROWSER", "1"},
                                           {"AMBRODYN_SITE", "http://127.0.0.1:9/"}};
    for (auto& [k, v] : extra) env[k] = v;
    host.emplace(env, std::vector<std::string>{},
                 std::vector<std::string>{"PORT", "PELORCAST_SHELL", "PELORCAST_EXIT_WITH_STDIN",
                                          "PELORCAST_INSECURE_LAN", "PELORCAST_LAN", "CLAUDE_CONFIG_DIR",
                                          "PELORCAST_ACCOUNTS_FILE"});
    auto url = host->wait_ready(std::chrono::seconds(60));
    ASSERT_TRUE(url) << host->err();
    token = url->substr(url->find("?t=") + 3);
  }

  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body = Json()) {
    std::string text = body.is_null() ? "" : dump_compact(body);
    std::string headers = "Authorization: Bearer " + token + "\r\n";
    if (!text.empty()) headers += "Content-Type: application/json\r\n";
    auto answer = http_request(host->port(), method, path, text, headers, std::chrono::seconds(90));
    if (!answer) return {0, Json()};
    return {answer->status, parse_lenient(answer->body).value_or(Json(answer->body))};
  }
  // The body of a call that must answer `status`.
  Json expect(int status, const std::string& method, const std::string& path, const Json& body = Json()) {
    auto [got, json] = call(method, path, body);
    EXPECT_EQ(got, status) << method << " " << path << ": " << dump_compact(json);
    return json;
  }

  // A claude.ai login in the folder as `claude auth status` reads it.
  static void sign_in_folder(const std::filesystem::path& folder, const std::string& email) {
    put_text(folder / ".credentials.json",
             R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-test","refreshToken":"sk-ant-ort01-test",)"
             R"("expiresAt":4102444800000,"scopes":["user:inference","user:profile"],"subscriptionType":"max"}})");
    put_text(folder / ".claude.json", dump_compact(Json{{"oauthAccount", Json{{"emailAddress", email}}}}));
  }

  // A folder of the world, made.
  std::filesystem::path folder(const std::string& name) const {
    std::filesystem::create_directories(dir / name);
    return dir / name;
  }

  std::filesystem::path accounts_file() const { return home / ".ambrodyn" / "claude-accounts.json"; }

  TempDir dir;
  std::filesystem::path home = dir / "home";
  std::filesystem::path data = dir / "data";
  std::optional<HostProcess> host;
  std::string token;
};

}  // namespace ax::test
