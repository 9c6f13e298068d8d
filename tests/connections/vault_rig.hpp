// A connection vault of its own for a test: a fresh data folder, the
// device "dev-here", and a publisher that keeps every published record.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connections/connection_vault.hpp"
#include "support/test_support.hpp"

namespace ax::test {

class VaultRig : public ::testing::Test {
 protected:
  TempDir t;
  std::shared_ptr<ConnectionVault> v;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> published;

  void SetUp() override {
    auto opened = run_task(open_connection_vault(t.path(), FileKeyStore{t / "connections-key.json"}));
    ASSERT_TRUE(opened);
    v = *opened;
    v->set_device_id("dev-here");
    v->set_publisher([this](std::string key, std::optional<Json> value) {
      std::lock_guard lock(mu);
      published.emplace_back(std::move(key), value ? std::move(*value) : Json());
    });
  }
  std::vector<std::pair<std::string, Json>> published_now() {
    std::lock_guard lock(mu);
    return published;
  }
};

}  // namespace ax::test
