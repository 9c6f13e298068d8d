// A connection vault on a fresh folder whose AWS calls go to the stand-in
// AWS, its sign-ins polled every 50 ms on the rig's own threads.
#pragma once

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "connections/connection_vault.hpp"
#include "support/fake_aws.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"

namespace ax::test {

class AwsVaultTest : public ::testing::Test {
 protected:
  FakeAws aws;
  TempDir t;
  IoThreads io;
  ScopedEnv endpoint{"AWS_ENDPOINT_URL", aws.url()};
  ScopedEnv oidc{"AWS_ENDPOINT_URL_SSO_OIDC", std::nullopt};
  ScopedEnv portal{"AWS_ENDPOINT_URL_SSO", std::nullopt};
  ScopedEnv poll{"VQ_AWS_POLL_MS", "50"};
  std::shared_ptr<ConnectionVault> vault;

  void SetUp() override {
    auto opened = io.run(open_connection_vault(t.path(), FileKeyStore{t / "connections-key.json"}));
    ASSERT_TRUE(opened);
    vault = *opened;
    vault->set_executor(io.executor());
  }
};

}  // namespace ax::test
