// The built ax-host on a fresh data folder for the connection tests: its
// start and stop, the list answer once the vault has joined its slot,
// requests with its token and the vault it saved.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "connections/connection_vault.hpp"
#include "models/vault_file.hpp"
#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax {

using namespace std::chrono_literals;

class ConnectionsHost : public ::testing::Test {
 protected:
  test::TempDir home;
  std::filesystem::path data = home / "data";
  std::optional<test::HostProcess> host;
  std::string auth;

  // Settings the next start adds to the host's environment.
  std::map<std::string, std::string> extra_env;

  void start() {
    std::map<std::string, std::string> env{{"PORT", "0"},
                                           {"PELORCAST_DATA_DIR", data.string()},
                                           {"PELORCAST_HOSTNAME", "test-computer"},
                                           {"HOME", home.path().string()},
                                           {"XDG_CONFIG_HOME", (home / "config").string()},
                                           {"PELORCAST_NO_BROWSER", "1"}};
    for (const auto& [k, v] : extra_env) env[k] = v;
    host.emplace(env);
    auto url = host->wait_ready(30s);
    ASSERT_TRUE(url) << host->err();
    auth = "Authorization: Bearer " + url->substr(url->find("?t=") + 3) + "\r\n";
  }
  void stop() {
    if (!host) return;
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(30s), 0) << host->err();
    host.reset();
  }
  void TearDown() override { stop(); }

  // The answer once the vault has joined its slot (503 "starting" before).
  test::PlainResponse get(const std::string& path, const std::string& extra = {}) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto r = test::http_request(host->port(), "GET", path, {}, auth + extra, 60s);
      if (r && r->status != 503) return *r;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << path << ": no answer";
        return {};
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  Json list(const std::string& query = {}, const std::string& extra = {}) {
    auto r = get("/api/connections" + query, extra);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }
  // A JSON request with the host's token; an empty response when none
  // came.
  test::PlainResponse post(const std::string& path, const std::string& body, const std::string& extra = {}) {
    auto r = test::http_request(host->port(), "POST", path, body, auth + "Content-Type: application/json\r\n" + extra,
                                60s);
    EXPECT_TRUE(r) << path;
    return r ? *r : test::PlainResponse{};
  }
  // The vault as the host saved it.
  Vault read_vault() {
    const Bytes k = key();
    const VaultFileForm form{"vq-connections-vault-v1", "not a connections file", "not a connections file", false};
    VaultFileRead read = open_vault_file(data / "connections" / "vault.json", k, compute_connections_vault_key_id(k), form);
    if (!read.text) return Vault{};
    auto vault = read_vault_text(*read.text);
    return vault ? *vault : Vault{};
  }
  Bytes key() {
    Json keys = Json::parse(test::read_text(data / "connections-key.json"));
    return *base64url_decode_strict(keys[kConnectionsKeyName].get<std::string>());
  }
  void write_vault(const Vault& vault) {
    const Bytes k = key();
    auto sealed = seal_with_label(k, vault_text(vault), "vq-connections-vault-v1");
    test::put_text(data / "connections" / "vault.json",
                     sealed_vault_file_text(compute_connections_vault_key_id(k), *sealed));
  }
};

}  // namespace ax
