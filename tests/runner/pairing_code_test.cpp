/*
 * Checks the callback made by set_pairing_code(): each call stores the code, but the status moves
 * only from "connecting" to "code".
 */
#include "runner/pairing_code.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace ax {
namespace {

struct Pairing {
  std::mutex mu;
  std::string status = "connecting";
  std::optional<std::string> code;
};

TEST(PairingCode, FirstCodeMovesTheStatusLaterOnesOnlyReplaceTheCode) {
  auto record = std::make_shared<Pairing>();
  auto set_code = set_pairing_code(record);
  set_code("123456");
  EXPECT_EQ(record->status, "code");
  EXPECT_EQ(record->code, std::optional<std::string>("123456"));
  set_code("654321");
  EXPECT_EQ(record->status, "code");
  EXPECT_EQ(record->code, std::optional<std::string>("654321"));

  record->status = "paired";
  set_code("111111");
  EXPECT_EQ(record->status, "paired");
  EXPECT_EQ(record->code, std::optional<std::string>("111111"));
}

TEST(PairingCode, CalledOnceAsATemporaryItLetsTheRecordGo) {
  auto record = std::make_shared<Pairing>();
  std::weak_ptr<Pairing> watch = record;
  // The record is moved in, so the callback holds the only reference, and calling it as an rvalue
  // has to release that too.
  auto set_code = set_pairing_code(std::move(record));
  std::move(set_code)("222222");
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ax
