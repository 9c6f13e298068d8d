// A question the real `claude` asks the person (its question tool) through
// the built host: it is the session's need "question", told to the desktop
// app as "Has a question for you" under the `questions` switch and pushed to
// paired screens as a question; the answer a screen gives with its allow
// (`answers`, keyed by the question's text) is what the model reads, from
// this computer's route, from /api/vq, over the relay and on a machine of
// the loopback sshd. Answers to a question that was not asked are refused
// on every road and the question waits. An allow without answers lets the
// question go unanswered, as before.
#include <gtest/gtest.h>

#include <filesystem>

#include "relay/relayed_host.hpp"
#include "support/app_lines.hpp"
#include "support/loopback_sshd.hpp"
#include "support/test_models.hpp"
#include "vq/claude_host.hpp"
#include "vq/loopback_machine.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ClaudeHost;

constexpr const char* kQuestion = "Which colour do you like?";
constexpr const char* kAnswered = R"(Your questions have been answered: "Which colour do you like?"="Blue")";
constexpr const char* kSummary = "AskUserQuestion: Which colour do you like?";
// An answer under a question's text the model did not write.
constexpr const char* kOtherQuestion = "Which color?";
constexpr const char* kNotAsked =
    "\"Which color?\" is not one of the questions asked: give each answer under the text of its question.";

Json question_turn(const std::string& then) {
  Json input = Json::parse(R"({"questions":[{"question":"Which colour do you like?","header":"Colour",
    "options":[{"label":"Blue","description":"The sea"},{"label":"Red","description":"Fire"}],
    "multiSelect":false}]})");
  return Json{{"tool", "AskUserQuestion"}, {"input", std::move(input)}, {"then", then}};
}

// Two turns that each ask the question.
Json question_script() {
  return Json{{"turns", Json::array({question_turn("Blue it is."), question_turn("Fine.")})}};
}

std::string block_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array())
    for (const Json& b : content)
      if (b.is_object() && b.value("type", "") == "text") text += b.value("text", "");
  return text;
}

// The text of every tool result the stand-in API was sent, each once.
std::vector<std::string> tool_results(const test::FakeApi& api) {
  std::vector<std::string> out;
  for (const Json& r : api.requests())
    for (const Json& m : r["body"].value("messages", Json::array()))
      if (m.is_object() && m["content"].is_array())
        for (const Json& b : m["content"])
          if (b.is_object() && b.value("type", "") == "tool_result") {
            std::string text = block_text(b.value("content", Json()));
            if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
          }
  return out;
}

bool model_read(const test::FakeApi& api, const std::string& text) {
  for (const auto& r : tool_results(api))
    if (r.find(text) != std::string::npos) return true;
  return false;
}

// The first pending approval of the run a detail route shows (the host's
// session or the mirrored one), once there is one.
std::string pending_approval(test::VqHost& h, const std::string& detail_path) {
  std::string id;
  EXPECT_TRUE(test::poll_until([&] {
    Json run = h.call("GET", detail_path).body["run"];
    if (!run.is_object() || !run["approvals"].is_array() || run["approvals"].empty()) return false;
    id = run["approvals"][0].value("id", "");
    return true;
  }, 120s));
  return id;
}

// The session's need on the board once it has one.
Json need_of(test::VqHost& h, const std::string& id) {
  Json found;
  EXPECT_TRUE(test::poll_until([&] {
    for (const Json& n : h.call("GET", "/api/vq/needs").body.value("needs", Json::array()))
      if (n.value("sessionId", "") == id) found = n;
    return found.is_object();
  }, 120s));
  return found;
}

TEST(SessionQuestions, TheAnswerAScreenChoosesHereIsWhatTheModelReads) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  ClaudeHost h(question_script());
  h.start({{"PELORCAST_SHELL", "1"}});
  auto made = h.call("POST", "/api/vq/sessions",
                     dump_compact(Json{{"folder", h.work.string()}, {"text", "Ask me"}, {"device", "laptop-1"},
                                       {"agent", {{"permissionMode", "default"}}}}));
  ASSERT_EQ(made.status, 201) << made.body << h.host->err();
  const std::string id = made.body["session"]["id"];
  ASSERT_TRUE(test::poll_until([&] { return h.row(id)->status == "needs_you"; }, 120s)) << h.host->err();
  const std::string host_id = *h.row(id)->claude_session_id;

  // A question need, told to the app as one.
  Json need = need_of(h, id);
  EXPECT_EQ(need["need"], "question") << need;
  EXPECT_EQ(need["summary"], kSummary) << need;
  Json notify = test::next_app_line(*h.host, {"notify"});
  EXPECT_EQ(notify.value("body", ""), std::string("Has a question for you: ") + kSummary) << notify;

  // Answers of the wrong shape are refused on both routes; the question waits.
  const std::string approval = pending_approval(h, "/api/sessions/" + host_id);
  ASSERT_FALSE(approval.empty());
  const std::string vq_path = "/api/vq/sessions/" + id + "/approvals/" + approval;
  const std::string here_path = "/api/sessions/" + host_id + "/approvals/" + approval;
  for (const Json& answers : {Json("Blue"), Json::array({"Blue"}), Json{{kQuestion, 3}}, Json{{kQuestion, {"Blue"}}}}) {
    for (const std::string& path : {vq_path, here_path}) {
      auto refused = h.call("POST", path,
                            dump_compact(Json{{"decision", "allow"}, {"answers", answers}, {"device", "laptop-1"}}));
      EXPECT_EQ(refused.status, 400) << path << " " << answers;
      EXPECT_EQ(refused.body["error"], "bad_answers") << refused.body;
      EXPECT_EQ(refused.body["message"],
                "The answers must be an object that gives each question's text its answer as text.");
    }
  }
  // Answers to a question the model did not ask, also beside the one it
  // did: refused with that question named, on both routes.
  for (const Json& answers : {Json{{kOtherQuestion, "Blue"}}, Json{{kQuestion, "Blue"}, {kOtherQuestion, "Red"}}}) {
    for (const std::string& path : {vq_path, here_path}) {
      auto refused = h.call("POST", path,
                            dump_compact(Json{{"decision", "allow"}, {"answers", answers}, {"device", "laptop-1"}}));
      EXPECT_EQ(refused.status, 400) << path << " " << answers;
      EXPECT_EQ(refused.body, (Json{{"error", "bad_answers"}, {"message", kNotAsked}})) << path;
    }
  }
  EXPECT_EQ(pending_approval(h, "/api/sessions/" + host_id), approval);
  EXPECT_EQ(h.row(id)->status, "needs_you");

  // The chosen answer, through /api/vq: the model reads it.
  auto allowed = h.call("POST", vq_path,
                        dump_compact(Json{{"decision", "allow"}, {"answers", {{kQuestion, "Blue"}}}, {"device", "laptop-1"}}));
  ASSERT_EQ(allowed.status, 200) << allowed.body << h.host->err();
  EXPECT_TRUE(test::poll_until([&] { return h.row(id)->status == "idle"; }, 120s)) << h.row(id)->status;
  EXPECT_TRUE(model_read(*h.api, kAnswered)) << dump_compact(Json(tool_results(*h.api)));
  EXPECT_EQ(test::next_app_line(*h.host, {"badge"}), (Json{{"op", "badge"}, {"count", 0}}));

  // With the questions switch off the app hears of none; an allow without
  // answers on this computer's route leaves the question unanswered.
  auto off = h.call("POST", "/api/vq/needs/prefs", R"({"questions":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                     dump_compact(Json{{"text", "Ask again"}, {"device", "laptop-1"}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string second = pending_approval(h, "/api/sessions/" + host_id);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(need_of(h, id)["need"], "question");
  auto plain = h.host_call("POST", "/api/sessions/" + host_id + "/approvals/" + second,
                           Json{{"decision", "allow"}, {"device", "laptop-1"}});
  ASSERT_EQ(plain["status"], 200) << plain;
  EXPECT_TRUE(test::poll_until([&] { return h.row(id)->status == "idle"; }, 120s)) << h.row(id)->status;
  // The app's lines of the second question, from its badge to the badge's end.
  bool shown = false;
  for (Json line; (line = test::next_app_line(*h.host, {"notify", "badge"})).is_object();) {
    EXPECT_NE(line["op"], "notify") << line;
    if (line == Json{{"op", "badge"}, {"count", 1}}) shown = true;
    if (shown && line == Json{{"op", "badge"}, {"count", 0}}) break;
  }
  EXPECT_TRUE(shown);
  const auto results = tool_results(*h.api);
  ASSERT_EQ(results.size(), 2u) << dump_compact(Json(results));
  EXPECT_EQ(results[1].find("Blue"), std::string::npos) << results[1];
  EXPECT_NE(results[1].find("did not answer"), std::string::npos) << results[1];
}

TEST(SessionQuestions, APairedScreenAnswersOverTheRelay) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  std::optional<test::FakeApi> api;
  test::RelayedHost r([&](test::VqHost& h) {
    fs::create_directories(h.data);
    api.emplace(h.dir.path(), question_script());
    test::write_test_models(h.data, api->url());
  });
  test::FakeScreen phone;
  r.pair_and_key(phone, "phone-a");
  Json put = phone.request(Json{{"m", "PUT"}, {"p", "/_remote/screen"}, {"b", {{"push", {{"platform", "apns"}, {"token", "tok"}}}}}});
  ASSERT_EQ(put["s"], 200) << dump_compact(put);

  const fs::path work = r.h.dir / "work";
  fs::create_directories(work);
  Json made = phone.request(Json{{"m", "POST"}, {"p", "/api/vq/sessions"},
                                 {"b", {{"folder", work.string()}, {"text", "Ask me"}, {"device", "phone-a"},
                                        {"agent", {{"permissionMode", "default"}}}}}});
  ASSERT_EQ(made["s"], 201) << dump_compact(made) << r.h.host->err();
  const std::string id = Json::parse(made["b"].get<std::string>())["session"]["id"];
  auto question_pushes = [&] {
    std::vector<Json> out;
    for (const Json& p : r.relay.pushes())
      if (p.value("kind", "") == "pelorcast.question") out.push_back(p);
    return out;
  };
  ASSERT_TRUE(test::poll_until([&] { return !question_pushes().empty(); }, 120s)) << r.h.host->err();
  EXPECT_EQ(question_pushes()[0]["id"], id);

  auto row = get_session(*r.h.store(), id);
  ASSERT_TRUE(row && row->claude_session_id);
  const std::string approval = pending_approval(r.h, "/api/sessions/" + *row->claude_session_id);
  ASSERT_FALSE(approval.empty());
  Json unknown = phone.request(Json{{"m", "POST"}, {"p", "/api/vq/sessions/" + id + "/approvals/" + approval},
                                    {"b", {{"decision", "allow"}, {"answers", {{kOtherQuestion, "Blue"}}}, {"device", "phone-a"}}}});
  EXPECT_EQ(unknown["s"], 400) << dump_compact(unknown);
  EXPECT_EQ(Json::parse(unknown["b"].get<std::string>()), (Json{{"error", "bad_answers"}, {"message", kNotAsked}}));
  EXPECT_EQ(pending_approval(r.h, "/api/sessions/" + *row->claude_session_id), approval);
  Json answered = phone.request(Json{{"m", "POST"}, {"p", "/api/vq/sessions/" + id + "/approvals/" + approval},
                                     {"b", {{"decision", "allow"}, {"answers", {{kQuestion, "Blue"}}}, {"device", "phone-a"}}}});
  ASSERT_EQ(answered["s"], 200) << dump_compact(answered) << r.h.host->err();
  EXPECT_TRUE(test::poll_until([&] { return model_read(*api, kAnswered); }, 120s))
      << dump_compact(Json(tool_results(*api)));
}

TEST(SessionQuestions, AQuestionOnALoopbackMachineIsAnsweredFromHere) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  // The sshd user's own copy of claude: it may not enter this checkout.
  test::LoopbackSshd sshd({{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"CLAUDE_CODE_MAX_RETRIES", "0"}},
                          test::LoopbackSshd::Claude::give);
  if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
  ASSERT_EQ(sshd.claude_problem(), "");
  ClaudeHost h(question_script());
  h.start({{"PELORCAST_SSH_CONFIG", sshd.client_config().string()}, {"PELORCAST_CACHE_DIR", (h.dir / "cache").string()}});
  const std::string machine_id = test::add_connected_machine(h, sshd.target());
  ASSERT_FALSE(machine_id.empty());
  const fs::path work = sshd.home() / "work";
  sshd.give_to_user(work);
  auto made = h.call("POST", "/api/vq/sessions",
                     dump_compact(Json{{"folder", work.string()}, {"text", "Ask me"}, {"machineId", machine_id},
                                       {"device", "laptop-1"}, {"agent", {{"permissionMode", "default"}}}}));
  ASSERT_EQ(made.status, 201) << made.body << h.host->err();
  const std::string id = made.body["session"]["id"];
  ASSERT_TRUE(test::poll_until([&] { return h.row(id)->status == "needs_you"; }, 180s)) << h.host->err();

  Json need = need_of(h, id);
  EXPECT_EQ(need["need"], "question") << need;
  EXPECT_EQ(need["summary"], kSummary) << need;
  // The approval's id as the mirror holds it.
  const std::string approval = pending_approval(h, "/api/vq/sessions/" + id);
  ASSERT_FALSE(approval.empty());
  auto unknown = h.call("POST", "/api/vq/sessions/" + id + "/approvals/" + approval,
                        dump_compact(Json{{"decision", "allow"}, {"answers", {{kOtherQuestion, "Blue"}}}, {"device", "laptop-1"}}));
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(unknown.body, (Json{{"error", "bad_answers"}, {"message", kNotAsked}}));
  EXPECT_EQ(pending_approval(h, "/api/vq/sessions/" + id), approval);
  auto allowed = h.call("POST", "/api/vq/sessions/" + id + "/approvals/" + approval,
                        dump_compact(Json{{"decision", "allow"}, {"answers", {{kQuestion, "Blue"}}}, {"device", "laptop-1"}}));
  ASSERT_EQ(allowed.status, 200) << allowed.body << h.host->err();
  EXPECT_TRUE(test::poll_until([&] { return model_read(*h.api, kAnswered); }, 180s))
      << dump_compact(Json(tool_results(*h.api)));
  EXPECT_TRUE(test::poll_until([&] { return h.row(id)->status == "idle"; }, 120s)) << h.row(id)->status;
}

}  // namespace
}  // namespace ax
