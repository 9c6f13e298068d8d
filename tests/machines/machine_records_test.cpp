#include "machines/machine_records.hpp"

#include <gtest/gtest.h>

#include "store/session_store.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(MachineRecords, FieldRules) {
  EXPECT_EQ(make_machine_id(0, -5), "ssh-00");
  // Nine digits: the first eight are kept.
  EXPECT_EQ(make_machine_id(36ULL * 36 * 36 * 36 * 36 * 36 * 36 * 36 + 35, 36), "ssh-1000000010");
  EXPECT_EQ(make_machine_id(35, 35), "ssh-zz");

  struct Port {
    Json value;
    std::optional<int> want;  // none with `ok`: no port
    bool ok;
  };
  const std::vector<Port> ports = {
      {nullptr, std::nullopt, true}, {"", std::nullopt, true}, {22, 22, true},      {" 22 ", 22, true},
      {"22.0", 22, true},            {22.0, 22, true},         {true, 1, true},     {false, 0, false},
      {0, 0, false},                 {65536, 0, false},        {22.5, 0, false},    {"x", 0, false},
      {" ", 0, false},               {Json::array(), 0, false}, {-1, 0, false},
  };
  for (const auto& p : ports) {
    auto got = read_machine_port(p.value);
    EXPECT_EQ(got.has_value(), p.ok) << p.value.dump();
    if (got && p.ok) {
      EXPECT_EQ(*got, p.want) << p.value.dump();
    }
  }

  std::string seventy(70, 'a');
  EXPECT_EQ(read_machine_name(seventy), std::string(60, 'a'));
  // A character outside the Basic Multilingual Plane counts two units and is
  // never split.
  std::string astral = std::string(59, 'b') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(read_machine_name(astral), std::string(59, 'b'));
  EXPECT_EQ(read_machine_name(5), "");
  EXPECT_EQ(read_machine_identity_file(" ").value(), std::nullopt);
  EXPECT_EQ(read_machine_identity_file(3).value(), std::nullopt);
  EXPECT_EQ(read_machine_identity_file(" ~/.ssh/id ").value(), "~/.ssh/id");
  auto cut = read_machine_identity_file(std::string("~/.ssh/id\0x", 11));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, kNoIdentityFileMessage);
}

TEST(MachineRecords, ReachChangesRestartOnlyOwnTunnels) {
  test::TempDir dir;
  auto store = open_session_store(dir.path(), "here");
  ASSERT_TRUE(store.has_value());
  MachineWriter writer{**store, "dev-a", std::nullopt, 1000};
  auto made = create_machine(writer, Json{{"target", "ann@box"}, {"name", "Box"}});
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(made->spaces);

  struct Change {
    Json body;
    bool restart;
  };
  const std::vector<Change> changes = {
      {Json{{"name", "Renamed"}}, false},
      {Json{{"spaces", Json::array({"personal"})}}, false},
      {Json{{"name", ""}}, false},
      {Json{{"target", "ann@box"}}, false},
      {Json{{"target", "ann@other"}}, true},
      {Json{{"port", "2222"}}, true},
      {Json{{"port", 2222}}, false},
      {Json{{"identityFile", "~/k"}}, true},
      {Json{{"identityFile", ""}}, true},
      {Json{{"identityFile", nullptr}}, false},
      {Json{{"port", nullptr}}, true},
  };
  for (const auto& c : changes) {
    auto u = update_machine(writer, made->id, c.body);
    ASSERT_TRUE(u.has_value()) << c.body.dump();
    EXPECT_EQ(u->restart_tunnel, c.restart) << c.body.dump();
  }
  auto now = get_machine(**store, made->id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->name, "Renamed");
  EXPECT_EQ(now->target, "ann@other");
  EXPECT_EQ(now->port, std::nullopt);
  EXPECT_EQ(now->spaces, (std::vector<std::string>{"personal"}));

  // Another device keeps it: its tunnel is not ours to restart.
  MachineWriter elsewhere{**store, "dev-b", std::nullopt, 2000};
  auto u = update_machine(elsewhere, made->id, Json{{"target", "ann@third"}});
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->restart_tunnel);
}

}  // namespace
}  // namespace ax
