// A session's "aws_credentials" asks answered by the built host: the
// person signs in to IAM Identity Center and adds an AWS connection through
// the routes (against the stand-in AWS), a session runs on a machine
// reached through its tunnel, and the machine's host sends the session's
// asks back on its stream; the read role's credentials are reused, the
// write role's fetched each time, and no secret reaches the log.
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/screen_socket.hpp"
#include "vq/tunnelled_host.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using Step = test::SocketStep;

TEST(AwsAsksOnTheHost, APersonalAwsConnectionAnswersItsSessionsAsks) {
  test::FakeAws aws;
  test::TunnelledHost t({{"AWS_ENDPOINT_URL", aws.url()}, {"VQ_AWS_POLL_MS", "50"}},
                        [](test::VqHost& h) { h.sign_in("user-1"); });
  ASSERT_FALSE(t.id.empty());
  auto ready = [&](std::string_view method, std::string target, const Json& body) {
    return t.h.ready_call(method, std::move(target), body);
  };
  ASSERT_TRUE(test::sign_in_to_fake_aws(aws, ready));
  auto made = ready("POST", "/api/connections/personal/aws/finish", test::fake_aws_connection("prod", "eu-west-1"));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string conn = made.body["connection"]["id"];

  t.machine.set_answer([](const std::string& line) {
    if (line.starts_with("POST /api/sessions ")) return test::http_reply(201, R"({"session":"h-1","run":null})");
    return test::machine_answer(line);
  });
  const Json read{{"server", "prod"}, {"connection", conn}, {"write", false}};
  const Json write{{"server", "prod"}, {"connection", conn}, {"write", true}};
  t.machine.set_socket_script([read, write](const std::string& line) -> std::vector<Step> {
    if (line.find("/ws/sessions/h-1 ") == std::string::npos) return {};
    return {test::ask_step("r1", "aws_credentials", read), {Step::Kind::receive},
            test::ask_step("r2", "aws_credentials", read), {Step::Kind::receive},
            test::ask_step("w1", "aws_credentials", write), {Step::Kind::receive},
            test::ask_step("w2", "aws_credentials", write), {Step::Kind::receive},
            test::ask_step("none", "aws_credentials", Json{{"server", "nothing"}}),
            test::ask_step("after", "notify", Json{{"title", "x"}})};
  });
  auto session = t.h.call("POST", "/api/vq/sessions",
                          dump_compact(Json{{"folder", "/srv/app"}, {"text", "Deploy"}, {"machineId", t.id}}));
  ASSERT_EQ(session.status, 201) << session.body;
  test::ScreenSocket screen(t.h.host->port(), t.h.token, "/ws/vq/sessions/" + session.body["session"].value("id", ""));
  auto answer = [&](const std::string& id, std::chrono::seconds limit = 60s) { return t.socket_answer(id, limit); };
  const Json r1 = answer("r1"), r2 = answer("r2"), w1 = answer("w1"), w2 = answer("w2");
  ASSERT_TRUE(r1["result"]["credentials"].is_object()) << r1.dump();
  EXPECT_EQ(r2["result"], r1["result"]);
  ASSERT_TRUE(w1["result"]["credentials"].is_object()) << w1.dump();
  EXPECT_NE(w1["result"]["credentials"]["accessKeyId"], w2["result"]["credentials"]["accessKeyId"]);
  auto portal = aws.requests("/federation/credentials");
  ASSERT_EQ(portal.size(), 3u);
  EXPECT_EQ(portal[0]["query"], "account_id=123456789012&role_name=ReadOnly");
  EXPECT_EQ(portal[1]["query"], "account_id=123456789012&role_name=Admin");
  // An ask it cannot place gets no answer; the ones after it are answered.
  EXPECT_FALSE(answer("after").is_null());
  EXPECT_TRUE(answer("none", 3s).is_null());
  const std::string log = t.h.host->err();
  for (const Json& a : {r1, w1, w2}) {
    EXPECT_EQ(log.find(a["result"]["credentials"]["secretAccessKey"].get<std::string>()), std::string::npos);
    EXPECT_EQ(log.find(a["result"]["credentials"]["sessionToken"].get<std::string>()), std::string::npos);
  }
}

}  // namespace
}  // namespace ax
