// What a screen sends the built host around its stop and its start, with
// sessions on the real `claude`. While it stops, a new session, a message
// and a run of this computer's own API are refused at once with the stop's
// sentence, never with this host's own loopback call failing nor at the
// stop's end, and nothing is kept of them (no session, no run's folder).
// Right after it starts, what is sent to a machine (the loopback sshd)
// waits for the tunnel's first run and goes through.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "server/raw_http.hpp"
#include "store/session_rows.hpp"
#include "vq/claude_host.hpp"
#include "vq/loopback_machine.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::poll_until;

// A request on a connection the host kept open from before its stop.
struct KeptConnection {
  test::RawConnection raw;
  std::string auth;

  KeptConnection(std::uint16_t port, const std::string& token)
      : raw(port), auth("Host: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n") {
    EXPECT_TRUE(raw.send("GET /api/host HTTP/1.1\r\n" + auth + "\r\n"));
    auto first = raw.read_answer();
    EXPECT_TRUE(first && first->status == 200);
  }
  // The answer to the POST (status 0 when none came).
  test::RawAnswer post(const std::string& path, const Json& body) {
    const std::string text = dump_compact(body);
    if (!raw.send("POST " + path + " HTTP/1.1\r\n" + auth + "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(text.size()) + "\r\n\r\n" + text))
      return {};
    if (!raw.wait_readable(120'000)) return {};
    return raw.read_answer().value_or(test::RawAnswer{});
  }
};

// The stop held at a removal it makes (the slow-disk stand-in): of
// runtime.json as the stop begins, before it closes the runs; of
// resume.json as an update's stop looks at what the sessions keep, once it
// has closed them. Meanwhile the screens' requests come on connections the
// host kept open: each is answered, while the stop is held, 503 "Pelorcast
// is stopping.". Then the stop goes on, and nothing of them is kept.
TEST(StopAnswers, WhatIsSentWhileTheHostStopsIsRefusedAtOnceWithTheStopsSentence) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  struct Case {
    const char* name;
    const char* held;  // the removal the stop is held at
    bool update;       // the stop of an update's install, else SIGTERM
  };
  for (const Case& c : {Case{"as the stop begins", "runtime.json", false},
                        Case{"once the stop has closed the runs", "resume.json", true}}) {
    SCOPED_TRACE(c.name);
    test::ClaudeHost h(Json{{"turns", Json::array({Json{{"text", {"Ready."}}}})},
                            {"plain", Json::array({Json{{"reply", "Title"}}})}});
    test::TempDir disk;
    const fs::path held = disk / "held-removals", log = disk / "disk.log";
    test::write_text(held, "");
    std::map<std::string, std::string> env{{"LD_PRELOAD", AX_SLOW_DISK_LIB},
                                           {"SLOW_DISK_MS", "0"},
                                           {"SLOW_DISK_LOG", log.string()},
                                           {"DISK_HOLD_REMOVALS", held.string()}};
    if (c.update) {
      env.emplace("PELORCAST_SHELL", "1");
      env.emplace("PELORCAST_EXIT_WITH_STDIN", "1");
    }
    h.start(env);
    auto [id, host_id] = h.start_session("First words", "laptop-1");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(poll_until([&] { return h.row(id)->status == "idle"; }, 120s)) << h.host->err();
    KeptConnection for_new(h.host->port(), h.token), for_message(h.host->port(), h.token),
        for_run(h.host->port(), h.token);

    test::write_text(held, std::string(c.held) + "\n");
    if (c.update) {
      h.host->write_stdin(R"(VQ_SHELL {"op":"update","update":{"state":"installing","version":"9.9.9"}})" "\n");
      ASSERT_TRUE(
          poll_until([&] { return h.call("GET", "/api/app/update").body.value("state", "") == "installing"; }, 60s));
      h.host->close_stdin();
    } else {
      h.host->signal(SIGTERM);
    }
    ASSERT_TRUE(poll_until([&] { return test::read_text(log).find(std::string("held ") + c.held) != std::string::npos; },
                           120s))
        << h.host->err();

    struct Sent {
      const char* what;
      test::RawAnswer answer;
    };
    std::vector<Sent> sent;
    sent.push_back({"a new session", for_new.post("/api/vq/sessions", Json{{"folder", h.work.string()},
                                                                           {"text", "A session while stopping"},
                                                                           {"device", "laptop-1"}})});
    sent.push_back({"a message", for_message.post("/api/vq/sessions/" + id + "/messages",
                                                  Json{{"text", "A message while stopping"}, {"device", "laptop-1"}})});
    // This computer's own API starts no run once the stop has closed them.
    if (c.update)
      sent.push_back({"a run here", for_run.post("/api/sessions", Json{{"cwd", h.work.string()},
                                                                       {"prompt", "A run while stopping"}})});
    for (const Sent& s : sent) {
      SCOPED_TRACE(s.what);
      EXPECT_EQ(s.answer.status, 503) << s.answer.body;
      const Json body = parse_lenient(s.answer.body).value_or(Json::object());
      EXPECT_EQ(body.value("error", ""), "stopping") << s.answer.body;
      EXPECT_EQ(body.value("message", ""), "Pelorcast is stopping.") << s.answer.body;
    }
    // Held until all were answered.
    EXPECT_TRUE(h.host->wait_exit(0ms) == std::nullopt);

    test::write_text(held, "");
    ASSERT_TRUE(h.host->wait_exit(120s)) << h.host->err();
    std::vector<std::string> ids;
    for (const Session& s : list_session_records(*h.store())) ids.push_back(s.id);
    EXPECT_EQ(ids, std::vector<std::string>{id});
    for (const char* text : {"A session while stopping", "A message while stopping", "A run while stopping"})
      EXPECT_FALSE(h.api_got(text)) << text;
    // No run's own folder outlives the host.
    std::vector<std::string> left;
    if (fs::exists(h.data / "run-files"))
      for (const auto& e : fs::directory_iterator(h.data / "run-files")) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
  }
}

// A session on the loopback machine whose first turn is over; the host
// stops (SIGTERM) and starts again, and at once, while the machine's new
// tunnel makes its first run, a message to that session and a new session
// on that machine are sent together: both wait for that run and go
// through (the model gets them), and the new session is not stored failed.
TEST(StartAnswers, WhatIsSentToAMachineRightAfterTheStartWaitsForItsTunnel) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::ClaudeMachine m(Json::parse(R"([{"text":["Hi."]},{"text":["Done."]}])"));
  if (!m.sshd.skip_reason().empty()) GTEST_SKIP() << m.sshd.skip_reason();
  ASSERT_EQ(m.sshd.claude_problem(), "");
  ASSERT_TRUE(m.start());
  const std::string id = m.start_session("Hello there");
  ASSERT_FALSE(id.empty());
  m.h.host->signal(SIGTERM);
  ASSERT_TRUE(m.h.host->wait_exit(120s)) << m.h.host->err();

  test::start_beside_loopback_sshd(m.h, m.sshd);
  // Nothing has used the machine since the start: it has no tunnel yet.
  const std::string before = test::machine_item(m.h, m.machine_id).value("status", "");
  const fs::path work = m.sshd.home() / "work";
  auto made = std::async(std::launch::async, [&] {
    return m.h.call("POST", "/api/vq/sessions",
                    dump_compact(Json{{"folder", work.string()}, {"text", "A new one right after the start"},
                                      {"machineId", m.machine_id}, {"device", "laptop-1"}}));
  });
  auto sent = m.h.call("POST", "/api/vq/sessions/" + id + "/messages",
                       dump_compact(Json{{"text", "Right after the start"}, {"device", "laptop-1"}}));
  auto created = made.get();
  EXPECT_NE(before, "connected");
  EXPECT_EQ(sent.status, 200) << sent.body << m.h.host->err();
  EXPECT_EQ(created.status, 201) << created.body << m.h.host->err();
  const std::string new_id = created.body.is_object() ? created.body["session"].value("id", "") : "";
  ASSERT_FALSE(new_id.empty()) << created.body;
  EXPECT_NE(m.h.row(new_id)->status, "failed") << m.h.row(new_id)->error.value_or("");
  EXPECT_EQ(m.h.row(new_id)->error, std::nullopt);
  EXPECT_TRUE(poll_until([&] { return m.h.api_got("Right after the start"); }, 180s)) << m.h.host->err();
  EXPECT_TRUE(poll_until([&] { return m.h.api_got("A new one right after the start"); }, 180s)) << m.h.host->err();
}

}  // namespace
}  // namespace ax
