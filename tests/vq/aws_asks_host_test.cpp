// A session's "aws_credentials" asks answered by the built host: the
// person signs in to IAM Identity Center and adds an AWS connection through
// the routes (against the stand-in AWS), a session runs on a machine
// reached through its tunnel, and the machine's host sends the session's
// asks back on its stream; the read role's credentials are reused, the
// write role's fetched each time, and no secret reaches the log. A team
// session's asks on the team's AWS connections (the stand-in relay's team
// service) meet the team's pauses and policy, each refusal recorded.
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"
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

TEST(AwsAsksOnTheHost, ATeamSessionsAsksMeetTheTeamsPausesAndPolicy) {
  test::FakeAws aws;
  test::FakeRelay relay;
  test::FakeTeamService site;
  const Json teams = Json::array({Json{{"id", "T"}, {"name", "Team T"}, {"role", "admin"}}});
  site.configure(Json{{"teams", teams}});
  relay.set_teams(Json{{"T", {{"members", Json::array({Json{{"user", "user-1"}, {"name", "Ann"}}})}}}});
  relay.set_conns(Json{{"T", {{"connections", Json::array()}, {"roles", {{"user-1", "admin"}}}}}});
  aws.add_sts_key("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  test::TunnelledHost t({{"AWS_ENDPOINT_URL", aws.url()},
                         {"PELORCAST_RELAY", relay.url()},
                         {"AMBRODYN_SITE", site.url()},
                         {"PELORCAST_HOSTNAME", "test-computer"}},
                        [&](test::VqHost& h) { h.sign_in("user-1", teams); });
  ASSERT_FALSE(t.id.empty());
  const Json key{{"accessKeyId", "AKIAIOSFODNN7EXAMPLE"}, {"secretAccessKey", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"}};
  auto added = t.h.ready_call("POST", "/api/connections/T/team",
                              Json{{"service", "aws-role"}, {"name", "deploy"},
                                   {"roleArn", "arn:aws:iam::123456789012:role/Reader"},
                                   {"externalId", "team-t-ext"}, {"value", dump_compact(key)}, {"everyone", true}});
  ASSERT_EQ(added.status, 201) << added.body;
  // Beside it, records as an Admin may have set them elsewhere: one whose
  // assumer credential never reached this computer, a paused one and a
  // read-only one.
  Json records = relay.conns()["teams"]["T"]["connections"];
  ASSERT_EQ(records.size(), 1u);
  const std::string deploy = records[0]["id"];
  auto like = [&](const std::string& id, const std::string& name, const Json& more) {
    Json c = records[0];
    c["id"] = id;
    c["name"] = name;
    c["room"] = nullptr;
    c["aws"]["writeRoleArn"] = "arn:aws:iam::123456789012:role/Writer";
    for (auto it = more.begin(); it != more.end(); ++it) c[it.key()] = it.value();
    return c;
  };
  records.push_back(like("tc_00000000000000b1", "elsewhere", Json::object()));
  records.push_back(like("tc_00000000000000b2", "held", Json{{"paused", {{"by", "Cy"}}}}));
  records.push_back(like("tc_00000000000000b3", "ro", Json{{"label", "Prod"}, {"policy", {{"readOnly", true}}}}));
  relay.set_conns(Json{{"T", {{"connections", records}, {"roles", {{"user-1", "admin"}}}}}});

  t.machine.set_answer([](const std::string& line) {
    if (line.starts_with("POST /api/sessions ")) return test::http_reply(201, R"({"session":"h-1","run":null})");
    return test::machine_answer(line);
  });
  auto ask = [](const std::string& server, const std::string& connection, bool write) {
    return Json{{"server", server}, {"connection", connection}, {"write", write}};
  };
  const std::vector<test::SocketStep> steps = {
      test::ask_step("read", "aws_credentials", ask("deploy", deploy, false)), {Step::Kind::receive},
      test::ask_step("held", "aws_credentials", ask("held", "tc_00000000000000b2", false)), {Step::Kind::receive},
      test::ask_step("ro", "aws_credentials", ask("ro", "tc_00000000000000b3", true)), {Step::Kind::receive},
      test::ask_step("gone", "aws_credentials", ask("gone", "tc_00000000000000b4", false)), {Step::Kind::receive},
      test::ask_step("elsewhere", "aws_credentials", ask("elsewhere", "tc_00000000000000b1", false)),
      test::ask_step("after", "notify", Json{{"title", "x"}})};
  t.machine.set_socket_script([steps](const std::string& line) -> std::vector<Step> {
    if (line.find("/ws/sessions/h-1 ") == std::string::npos) return {};
    return steps;
  });
  auto session = t.h.call("POST", "/api/vq/sessions",
                          dump_compact(Json{{"folder", "/srv/app"}, {"text", "Deploy"}, {"machineId", t.id},
                                            {"space", {{"id", "T"}, {"name", "Team T"}}}}));
  ASSERT_EQ(session.status, 201) << session.body;
  test::ScreenSocket screen(t.h.host->port(), t.h.token, "/ws/vq/sessions/" + session.body["session"].value("id", ""));

  const Json read = t.socket_answer("read");
  ASSERT_TRUE(read["result"]["credentials"].is_object()) << read.dump();
  EXPECT_TRUE(read["result"]["credentials"]["accessKeyId"].get<std::string>().starts_with("ASIAFAKESTS"));
  EXPECT_EQ(t.socket_answer("held")["result"],
            (Json{{"error", "Team T's held is paused by Cy: no AWS credentials."}}));
  EXPECT_EQ(t.socket_answer("ro")["result"],
            (Json{{"error", "Team T's Prod is read-only: its write role isn't used."}}));
  EXPECT_EQ(t.socket_answer("gone")["result"],
            (Json{{"error", "You no longer have access to Team T's gone connection: no credentials."}}));
  // Its assumer credential is not here: this computer gives no answer.
  EXPECT_FALSE(t.socket_answer("after").is_null());
  EXPECT_TRUE(t.socket_answer("elsewhere", 3s).is_null());

  std::vector<std::string> calls;
  test::poll_until([&] {
    calls.clear();
    const Json conns = relay.conns();
    for (const Json& c : conns["teams"]["T"]["calls"])
      calls.push_back(c.value("connName", "") + " " + c.value("tool", "") + " " + c.value("decision", ""));
    return calls.size() >= 3;
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"deploy aws:credentials allowed", "held aws:credentials paused",
                                             "ro aws_run denied"}));
}

}  // namespace
}  // namespace ax
