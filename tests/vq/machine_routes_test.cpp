// POST and PATCH /api/vq/machines on the built host over HTTP.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "store/machine_rows.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

TEST(MachinesOnTheHost, AddingAndChanging) {
  test::VqHost h;
  {
    auto store = h.store();
    Machine other;
    other.id = "ssh-kept";
    other.name = "Kept";
    other.kind = "ssh";
    other.device_id = "dev-other";
    other.target = "kim@box";
    other.created_at = 5;
    other.extra = Json{{"futureKey", {{"deep", 1}}}};
    put_machine_row(*store, other, false);
    Machine gone = other;
    gone.id = "ssh-gone";
    put_machine_row(*store, gone, true);
  }
  h.start();
  std::string local_id;
  for (const auto& row : list_machines(*h.store()))
    if (row.kind == "local") local_id = row.id;
  ASSERT_TRUE(local_id.starts_with("dev-")) << local_id;
  const std::string device = local_id.substr(4);

  struct Refusal {
    const char* method;
    std::string path;
    const char* body;
    const char* message;
  };
  const char* kTarget = "Use user@host or a Host from ~/.ssh/config.";
  const char* kPort = "The port is a number from 1 to 65535.";
  const std::vector<Refusal> refusals = {
      {"POST", "/api/vq/machines", R"({})", kTarget},
      {"POST", "/api/vq/machines", R"({"target":""})", kTarget},
      {"POST", "/api/vq/machines", R"({"target":"-oProxyCommand=x"})", kTarget},
      {"POST", "/api/vq/machines", R"({"target":"ann@my host"})", kTarget},
      {"POST", "/api/vq/machines", R"({"target":7})", kTarget},
      {"POST", "/api/vq/machines", R"({"target":"a@b","port":0})", kPort},
      {"POST", "/api/vq/machines", R"({"target":"a@b","port":65536})", kPort},
      {"POST", "/api/vq/machines", R"({"target":"a@b","port":22.5})", kPort},
      {"POST", "/api/vq/machines", R"({"target":"a@b","port":"twenty"})", kPort},
      {"POST", "/api/vq/machines", R"({"target":"a@b","spaces":"personal"})", "Used in: a list of spaces."},
      {"POST", "/api/vq/machines", R"({"target":"a@b","spaces":["ok","not ok"]})",
       "Used in: a space is Personal or one of your teams."},
      {"POST", "/api/vq/machines", R"({"target":"a@b","spaces":[]})",
       "A machine is used in one space at least: Personal or one of your teams."},
      {"PATCH", "/api/vq/machines/ssh-none", R"({"name":"x"})", "No such machine."},
      {"PATCH", "/api/vq/machines/ssh-gone", R"({"name":"x"})", "No such machine."},
      {"PATCH", "/api/vq/machines/" + local_id, R"({"name":"x"})", "This computer is named after its hostname."},
      {"PATCH", "/api/vq/machines/ssh-kept", R"({"target":"bad target"})", kTarget},
      {"PATCH", "/api/vq/machines/ssh-kept", R"({"port":"0"})", kPort},
  };
  Json many = Json::array();
  for (int i = 0; i < 51; ++i) many.push_back("s" + std::to_string(i));
  for (const auto& r : refusals) {
    auto a = h.call(r.method, r.path, r.body);
    EXPECT_EQ(a.status, 400) << r.method << " " << r.path << " " << r.body;
    EXPECT_EQ(a.body, (Json{{"error", "bad_request"}, {"message", r.message}})) << r.body;
  }
  auto too_many = h.call("POST", "/api/vq/machines", dump_compact(Json{{"target", "a@b"}, {"spaces", many}}));
  EXPECT_EQ(too_many.body.value("message", ""), "Used in: too many spaces.");
  {
    // Nothing refused was written; the local row and the removed one stand.
    auto store = h.store();
    auto rows = list_machines(*store);
    ASSERT_EQ(rows.size(), 2u);  // ssh-kept and this computer
    EXPECT_TRUE(get_machine_row(*store, "ssh-gone")->deleted);
  }

  auto made = h.call("POST", "/api/vq/machines",
                     R"({"target":" ann@[fe80::1%eth0] ","port":"2222","name":"   ","identityFile":" ~/.ssh/k ",)"
                     R"("spaces":["personal","team-1","personal"]})");
  ASSERT_EQ(made.status, 201) << made.body.dump();
  const Json& m = made.body["machine"];
  EXPECT_TRUE(RE2::FullMatch(m.value("id", ""), "ssh-[0-9a-z]+")) << m.dump();
  EXPECT_EQ(m["name"], "ann@[fe80::1%eth0]");
  EXPECT_EQ(m["kind"], "ssh");
  EXPECT_EQ(m["deviceId"], device);
  EXPECT_TRUE(m["hostId"].is_null());
  EXPECT_EQ(m["target"], "ann@[fe80::1%eth0]");
  EXPECT_EQ(m["port"], 2222);
  EXPECT_EQ(m["identityFile"], "~/.ssh/k");
  EXPECT_EQ(m["spaces"], Json::array({"personal", "team-1"}));
  EXPECT_GT(m.value("createdAt", std::int64_t{0}), 0);

  auto one_space = h.call("POST", "/api/vq/machines", R"({"target":"b@c","space":"team-2","port":""})");
  ASSERT_EQ(one_space.status, 201);
  EXPECT_EQ(one_space.body["machine"]["spaces"], Json::array({"team-2"}));
  EXPECT_FALSE(one_space.body["machine"].contains("port"));
  auto bad_space = h.call("POST", "/api/vq/machines", R"({"target":"b@c","space":"team 2"})");
  EXPECT_FALSE(bad_space.body["machine"].contains("spaces"));

  auto changed = h.call("PATCH", "/api/vq/machines/ssh-kept",
                        R"({"name":"  New name  ","port":2200,"identityFile":"","spaces":null})");
  ASSERT_EQ(changed.status, 200) << changed.body.dump();
  EXPECT_EQ(changed.body["machine"],
            (Json{{"id", "ssh-kept"},
                  {"name", "New name"},
                  {"kind", "ssh"},
                  {"deviceId", "dev-other"},
                  {"hostId", nullptr},
                  {"target", "kim@box"},
                  {"port", 2200},
                  {"createdAt", 5},
                  {"futureKey", {{"deep", 1}}}}));
  auto stored = get_machine(*h.store(), "ssh-kept");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->extra, (Json{{"futureKey", {{"deep", 1}}}}));
  EXPECT_EQ(stored->name, "New name");
}

}  // namespace
}  // namespace ax
