// A machine added to the built host, end to end: the loopback sshd signs
// in a test user, the host readies a second ax-host there over ssh, opens
// its tunnel and reaches that host through it; the list follows. When the
// host there is killed while the tunnel's ssh lives on, the next call finds
// the far end gone and the tunnel readies the machine again by itself: a
// message sent at once waits for that and is taken, a turn the host there
// was running ends idle with the quit note, and a Stop ends "stopped"
// whichever comes first, its write or the end of the turn it cut. A
// message the host there queued as it quits (SIGTERM) goes to claude with
// the next turn. A host there that is stopped, not ended, has what is sent refused within
// seconds, the machine named, and the list says it is not answering. A
// machine removed with the uninstall flag is told once to its sessions'
// screens, which keep its name, and a message answered just before is in
// the history above the removal's note.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>

#include "store/session_entries.hpp"

#include "store/machine_rows.hpp"
#include "support/host_children.hpp"
#include "support/loopback_sshd.hpp"
#include "support/screen_socket.hpp"
#include "vq/claude_host.hpp"
#include "vq/loopback_machine.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MachineTunnelOnTheHost, ReachesASecondHostThroughTheLoopbackServer) {
  test::LoopbackSshd sshd;
  if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
  test::VqHost h;
  const test::AddedMachine machine = test::start_with_loopback_machine(h, sshd);
  ASSERT_FALSE(machine.id.empty());
  const std::string& id = machine.id;
  std::string all;
  for (const auto& s : machine.seen) all += s + "\n";
  ASSERT_FALSE(machine.seen.empty());
  EXPECT_TRUE(machine.settled()) << all;
  EXPECT_NE(all.find("bootstrapping Looking at the machine…"), std::string::npos) << all;
  auto list = h.call("GET", "/api/vq/machines");
  EXPECT_EQ(list.body["machines"][0]["status"], "this");
  EXPECT_EQ(list.body["machines"][0]["isThis"], true);
  // The machine host's token appears nowhere in what screens get.
  auto host_json = sshd.run_as_user("cat .ambrodyn/pelorcast/host.json");
  ASSERT_EQ(host_json.code, 0) << host_json.err;
  std::string remote_token = parse_lenient(host_json.out).value_or(Json::object()).value("token", "");
  ASSERT_GE(remote_token.size(), 16u);
  EXPECT_EQ(list.body.dump().find(remote_token), std::string::npos);
  test::expect_machine_program_is_the_built_one(sshd);
  // What the install made there only the user may read, and no log there
  // holds the token.
  EXPECT_EQ(test::paths_not_private(sshd.home() / ".ambrodyn"), std::vector<std::string>{});
  for (const auto& e : fs::recursive_directory_iterator(sshd.home() / ".ambrodyn/pelorcast/logs")) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(test::read_text(e.path()).find(remote_token), std::string::npos) << e.path();
  }

  // A retry makes a fresh tunnel that comes up again.
  auto retried = h.call("POST", "/api/vq/machines/" + id + "/retry");
  EXPECT_EQ(retried.status, 200);
  EXPECT_EQ(retried.body, (Json{{"ok", true}}));
  auto again = test::follow_machine(h, id, {"connected", "needs_claude"}, 240s);
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(again.back().starts_with("connected") || again.back().starts_with("needs_claude")) << again.back();

  auto pid = sshd.run_as_user("sed -n 's/.*\"pid\":\\([0-9]*\\).*/\\1/p' .ambrodyn/pelorcast/runtime.json");
  pid_t remote = 0;
  try {
    remote = static_cast<pid_t>(std::stol(pid.out));
  } catch (...) {
  }
  ASSERT_GT(remote, 0) << pid.out << pid.err;
  ASSERT_EQ(test::ssh_children_of(h.host->pid(), "-N").size(), 1u);
  {
    // A screen's socket reaches the session stream of the host there.
    test::ScreenSocket s(h.host->port(), h.token, "/m/" + id + "/ws/sessions/00000000-0000-4000-8000-000000000001");
    Json first = s.next(60s);
    EXPECT_TRUE(first.is_object()) << first.dump();
  }

  // Removing it with the uninstall flag stops the host there, takes its
  // folder away, ends the tunnel and leaves the row as a tombstone.
  auto removed = h.call("DELETE", "/api/vq/machines/" + id + "?uninstall=1");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, (Json{{"ok", true}}));
  EXPECT_TRUE(test::poll_until([&] { return test::process_gone(remote); }, 60s));
  EXPECT_EQ(sshd.run_as_user("test -e .ambrodyn/pelorcast/host && echo there || echo gone").out, "gone\n");
  EXPECT_TRUE(test::poll_until([&] { return test::ssh_children_of(h.host->pid(), "-N").empty(); }, 30s));
  auto row = get_machine_row(*h.store(), id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->deleted);
  h.host.reset();
  if (!test::process_gone(remote)) ::kill(remote, SIGTERM);
}

// A server without an SFTP subsystem refuses scp's own protocol: the host
// gets there through the ssh connection it already uses, and a session
// there runs the real claude.
TEST(MachineTunnelOnTheHost, AServerWithoutSftpGetsTheHostThroughItsSshConnection) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::ClaudeMachine m(Json::parse(R"([{"text":["Hi there."]}])"), test::LoopbackSshd::Sftp::none);
  if (!m.sshd.skip_reason().empty()) GTEST_SKIP() << m.sshd.skip_reason();
  ASSERT_EQ(m.sshd.claude_problem(), "");
  // The server refuses what scp does by default.
  const fs::path file = m.h.dir / "plain.txt";
  test::write_text(file, "plain\n");
  auto scp = test::run_program({"scp", "-F", m.sshd.client_config().string(), "-o", "BatchMode=yes", "-o",
                                "StrictHostKeyChecking=accept-new", "-q", file.string(), m.sshd.target() + ":plain.txt"});
  ASSERT_NE(scp.code, 0) << scp.err;

  ASSERT_TRUE(m.start()) << m.h.host->err();
  test::expect_machine_program_is_the_built_one(m.sshd);
  const std::string id = m.start_session("Hello there");
  ASSERT_FALSE(id.empty());
  // The session's screen shows claude's answer.
  test::ScreenSocket screen(m.h.host->port(), m.h.token, "/ws/vq/sessions/" + id);
  std::vector<Json> seen;
  bool replied = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !replied && std::chrono::steady_clock::now() < until;) {
    Json msg = screen.next();
    if (!msg.is_object()) break;
    seen.push_back(msg);
    replied = (msg["t"] == "history" || msg["t"] == "entries") && msg.dump().find("Hi there.") != std::string::npos;
  }
  EXPECT_TRUE(replied) << Json(seen).dump();
}

// The pid in the machine host's runtime.json (0 when none reads).
pid_t far_host_pid(const test::LoopbackSshd& sshd) {
  const Json runtime =
      parse_lenient(test::read_text(sshd.home() / ".ambrodyn" / "pelorcast" / "runtime.json")).value_or(Json::object());
  return static_cast<pid_t>(runtime.value("pid", 0));
}

TEST(MachineTunnelOnTheHost, AFarHostKilledUnderALiveTunnelIsStartedAgainWithoutRetry) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  // The sshd user's own copy of claude: it may not enter this checkout.
  test::LoopbackSshd sshd({{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"CLAUDE_CODE_MAX_RETRIES", "0"}},
                          test::LoopbackSshd::Claude::give);
  if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
  ASSERT_EQ(sshd.claude_problem(), "");
  test::ClaudeHost h(Json{{"turns", Json::array({Json{{"text", {"Hi."}}}})},
                          {"plain", Json::array({Json{{"reply", "Title"}}})}});
  h.start({{"PELORCAST_SSH_CONFIG", sshd.client_config().string()}, {"PELORCAST_CACHE_DIR", (h.dir / "cache").string()}});
  const std::string machine_id = test::add_connected_machine(h, sshd.target());
  ASSERT_FALSE(machine_id.empty());
  const fs::path work = sshd.home() / "work";
  sshd.give_to_user(work);
  auto made = h.call("POST", "/api/vq/sessions",
                     dump_compact(Json{{"folder", work.string()}, {"text", "Hello there"}, {"machineId", machine_id},
                                       {"device", "laptop-1"}}));
  ASSERT_EQ(made.status, 201) << made.body << h.host->err();
  const std::string id = made.body["session"].value("id", "");
  ASSERT_TRUE(test::poll_until([&] {
    auto row = h.row(id);
    return h.api_got("Hello there") && row && row->status == "idle";
  }, 180s)) << h.host->err();
  const pid_t first = far_host_pid(sshd);
  ASSERT_GT(first, 0);
  const std::vector<pid_t> ssh_before = test::ssh_children_of(h.host->pid(), "-N");
  ASSERT_EQ(ssh_before.size(), 1u);

  // The host there dies; the tunnel's ssh lives on and its forward leads
  // to a port that refuses. The session's link to that host notices the
  // drop by itself, so on a busy machine the host here may already have
  // found the far end dead and ended this ssh before the message below is
  // sent: both roads must heal without Retry.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(test::poll_until([&] { return test::process_gone(first); }, 30s));
  // The person sends the message once, at once: it waits for the host
  // there to be started again and is taken then; nobody presses Retry.
  test::VqAnswer sent = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                               dump_compact(Json{{"text", "After the crash"}, {"device", "laptop-1"}}));
  ASSERT_EQ(sent.status, 200) << sent.body << h.host->err();
  // A new host runs there, reached through a new ssh.
  const pid_t second = far_host_pid(sshd);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(test::process_gone(second));
  EXPECT_TRUE(test::process_gone(ssh_before[0]));
  EXPECT_EQ(test::ssh_children_of(h.host->pid(), "-N").size(), 1u);
  EXPECT_TRUE(test::poll_until([&] { return h.api_got("After the crash"); }, 180s)) << h.host->err();
  h.host.reset();
  sshd.kill_user_processes();
}

// A session on the loopback machine whose first turn is over.
class SessionOnAMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
    if (!m.sshd.skip_reason().empty()) GTEST_SKIP() << m.sshd.skip_reason();
    ASSERT_EQ(m.sshd.claude_problem(), "");
    ASSERT_TRUE(m.start());
    id = m.start_session("Hello there");
    ASSERT_FALSE(id.empty());
  }
  // Whether the set-up went through.
  bool set_up() const { return !IsSkipped() && !HasFatalFailure(); }
  test::ClaudeMachine m{Json::parse(R"([{"text":["Hi."]},{"text":["Back."]},{"text":["Again."]},{"text":["More."]}])")};
  std::string id;
};

// Then the machine's sshd stops listening and the tunnel's own ssh ends:
// the tunnel cannot come back. What ssh meets then, and the sentence a
// message there is refused with.
class SshdDownUnderASession : public SessionOnAMachine {
 protected:
  void SetUp() override {
    SessionOnAMachine::SetUp();
    if (!set_up()) return;
    m.sshd.stop_listening();
    const std::vector<pid_t> tunnel = test::ssh_children_of(m.h.host->pid(), "-N");
    ASSERT_EQ(tunnel.size(), 1u);
    ASSERT_EQ(::kill(tunnel[0], SIGKILL), 0);
    refused = "ssh: connect to host 127.0.0.1 port " + std::to_string(m.sshd.port()) + ": Connection refused";
    sentence =
        "Pelorcast can't connect to Loopback over SSH, so this was not sent. Loopback answered, but nothing listens "
        "on that port. Is sshd running there, and is the port right? Then press Retry on Loopback in Settings "
        "\u2192 Machines. (" + refused + ")";
  }
  std::string refused, sentence;
};

// While the machine's sshd is down, what the person sends there is
// refused at once with a sentence that names the machine and what to do,
// ssh's reason after it; with sshd back and Retry pressed, it goes.
TEST_F(SshdDownUnderASession, WhatIsSentWhileTheMachinesSshdIsDownIsRefusedWithASentence) {
  {
    // Sent at once, the message waits for the tunnel's run that tries to
    // bring it back: refused with what that run met, ssh's.
    auto sent = m.h.call("POST", "/api/vq/sessions/" + id + "/messages",
                         dump_compact(Json{{"text", "Just as it went"}, {"device", "laptop-1"}}));
    EXPECT_EQ(sent.status, 503) << sent.body;
    EXPECT_EQ(sent.body["message"], sentence) << sent.body;
  }
  Json item;
  ASSERT_TRUE(test::poll_until([&] {
    item = test::machine_item(m.h, m.machine_id);
    return item.value("status", "") == "unreachable" && item["detail"] == refused;
  }, 60s)) << item.dump() << m.h.host->err();

  const fs::path work = m.sshd.home() / "work";
  struct Row {
    const char* what;
    std::string path;
    Json body;
  };
  const Row rows[] = {
      {"a message", "/api/vq/sessions/" + id + "/messages", Json{{"text", "While it is down"}, {"device", "laptop-1"}}},
      {"a new session there", "/api/vq/sessions",
       Json{{"folder", work.string()}, {"text", "A new one while it is down"}, {"machineId", m.machine_id},
            {"device", "laptop-1"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto sent = m.h.call("POST", r.path, dump_compact(r.body));
    EXPECT_EQ(sent.status, 503) << sent.body;
    EXPECT_EQ(sent.body["error"], "machine_unreachable") << sent.body;
    EXPECT_EQ(sent.body["message"], sentence) << sent.body;
  }
  EXPECT_EQ(m.h.row(id)->status, "idle");

  // What it says to do brings it back.
  ASSERT_TRUE(m.sshd.listen_again()) << m.sshd.skip_reason();
  EXPECT_EQ(m.h.call("POST", "/api/vq/machines/" + m.machine_id + "/retry").status, 200);
  auto seen = test::follow_machine(m.h, m.machine_id, {"connected", "needs_claude"}, 240s);
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(seen.back().starts_with("connected")) << seen.back();
  auto sent = m.h.call("POST", "/api/vq/sessions/" + id + "/messages",
                       dump_compact(Json{{"text", "Now it is back"}, {"device", "laptop-1"}}));
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_TRUE(test::poll_until([&] { return m.h.api_got("Now it is back"); }, 180s)) << m.h.host->err();
  EXPECT_FALSE(m.h.api_got("While it is down"));
  EXPECT_FALSE(m.h.api_got("Just as it went"));
}

// While the machine's sshd is down, each message makes the tunnel's next
// run at once and is refused with what it met (the timed retry's wait
// grows meanwhile); once sshd is back, the next message is taken, made by
// the run it starts, with nobody pressing Retry and no wait for that retry.
TEST_F(SshdDownUnderASession, TheFirstMessageOnceTheMachinesSshdIsBackIsTaken) {
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto sent = m.h.call("POST", "/api/vq/sessions/" + id + "/messages",
                         dump_compact(Json{{"text", "While it is down"}, {"device", "laptop-1"}}));
    EXPECT_EQ(sent.status, 503) << sent.body;
    EXPECT_EQ(sent.body["message"], sentence) << sent.body;
  }

  ASSERT_TRUE(m.sshd.listen_again()) << m.sshd.skip_reason();
  auto sent = m.h.call("POST", "/api/vq/sessions/" + id + "/messages",
                       dump_compact(Json{{"text", "Now it is back"}, {"device", "laptop-1"}}));
  EXPECT_EQ(sent.status, 200) << sent.body << m.h.host->err();
  EXPECT_TRUE(test::poll_until([&] { return m.h.api_got("Now it is back"); }, 180s)) << m.h.host->err();
  EXPECT_EQ(test::machine_item(m.h, m.machine_id).value("status", ""), "connected");
  EXPECT_FALSE(m.h.api_got("While it is down"));
}

// Then the host there is stopped (SIGSTOP), not ended: the tunnel's ssh
// lives on and the host's port still takes connections, but nothing
// answers. It is let go again at the end.
class FrozenFarHost : public SessionOnAMachine {
 protected:
  void SetUp() override {
    SessionOnAMachine::SetUp();
    if (!set_up()) return;
    far = far_host_pid(m.sshd);
    ASSERT_GT(far, 0);
    ASSERT_EQ(::kill(far, SIGSTOP), 0);
  }
  void TearDown() override { thaw(); }
  void thaw() {
    if (far > 0) ::kill(far, SIGCONT);
  }
  // The message sent on a thread of its own, with how long its answer took.
  struct Sent {
    test::VqAnswer answer;
    std::chrono::steady_clock::duration took{};
  };
  std::future<Sent> send(const std::string& text) {
    return std::async(std::launch::async, [this, text] {
      const auto began = std::chrono::steady_clock::now();
      Sent out;
      out.answer = m.h.call("POST", "/api/vq/sessions/" + id + "/messages",
                            dump_compact(Json{{"text", text}, {"device", "laptop-1"}}));
      out.took = std::chrono::steady_clock::now() - began;
      return out;
    });
  }
  pid_t far = 0;

  static constexpr const char* kSentence =
      "Pelorcast on Loopback is not answering, so this may not have been done. Is Loopback asleep, or is Pelorcast "
      "there paused or stuck? Look at it there, then try again.";
  static constexpr const char* kDetail = "Pelorcast on the machine is not answering: it may be asleep, paused or stuck.";
};

// What is sent to a machine whose host is stopped is refused within
// seconds with a sentence that names the machine and what to do, every
// message sent meanwhile too; the list says the machine does not answer
// once a call to it has waited a few seconds, and "connected" again once
// the host there is let go, the next message then taken.
TEST_F(FrozenFarHost, WhatIsSentIsRefusedSoonWithTheMachineNamedAndTheListSaysItIsNotAnswering) {
  using namespace std::chrono;
  std::future<Sent> first = send("While it is stopped");
  std::future<Sent> second = send("A second one meanwhile");
  Json item;
  EXPECT_TRUE(test::poll_until([&] {
    item = test::machine_item(m.h, m.machine_id);
    return item.value("status", "") == "unreachable";
  }, 60s)) << item.dump();
  EXPECT_EQ(item["detail"], kDetail) << item.dump();
  // Once the machine is known not to answer, a message is refused within
  // a check's few seconds.
  std::future<Sent> third = send("Once it is known not to answer");
  for (std::future<Sent>* f : {&first, &second, &third}) {
    const Sent sent = f->get();
    EXPECT_EQ(sent.answer.status, 503) << sent.answer.body;
    EXPECT_EQ(sent.answer.body["error"], "machine_unreachable") << sent.answer.body;
    EXPECT_EQ(sent.answer.body["message"], kSentence) << sent.answer.body;
    // Not the call's whole 120 s.
    EXPECT_LT(sent.took, 60s) << duration_cast<seconds>(sent.took).count() << " s";
  }
  EXPECT_EQ(test::machine_item(m.h, m.machine_id).value("status", ""), "unreachable");
  EXPECT_EQ(m.h.row(id)->status, "idle");

  thaw();
  EXPECT_TRUE(test::poll_until([&] {
    item = test::machine_item(m.h, m.machine_id);
    return item.value("status", "") == "connected";
  }, 60s)) << item.dump();
  auto sent = m.h.call("POST", "/api/vq/sessions/" + id + "/messages",
                       dump_compact(Json{{"text", "Now it answers"}, {"device", "laptop-1"}}));
  EXPECT_EQ(sent.status, 200) << sent.body << m.h.host->err();
  EXPECT_TRUE(test::poll_until([&] { return m.h.api_got("Now it answers"); }, 180s)) << m.h.host->err();
}

constexpr const char* kRemovedNote =
    "Loopback was removed from Pelorcast, so this session can't run there any more. Start a new session on another "
    "machine.";

// The machine messages a screen gets until one says `message`, and those
// that follow within twice the link's retry delay.
std::vector<Json> machine_frames_around(test::ScreenSocket& screen, const std::string& message) {
  std::vector<Json> frames;
  auto machine = [&frames](const Json& j) {
    if (j["t"] != "machine") return false;
    frames.push_back(j);
    return true;
  };
  (void)test::wait_for(screen, [&](const Json& j) { return machine(j) && j.value("message", "") == message; }, 60s);
  (void)test::wait_for(screen, machine, 7s);
  return frames;
}

// A session's item in the list, null when it is not there.
Json listed_session(test::VqHost& h, const std::string& id) {
  for (const Json& s : h.call("GET", "/api/vq/sessions").body.value("sessions", Json::array()))
    if (s.value("id", "") == id) return s;
  return nullptr;
}

// A screen that follows a session of a machine removed with the uninstall
// flag is told once that it was removed, in the words of the note, and
// then nothing more of it; so is a screen that opens later. The session
// keeps its machine's name.
TEST_F(SessionOnAMachine, AScreenOfARemovedMachinesSessionIsToldOnceAndTheSessionKeepsTheMachinesName) {
  test::ScreenSocket screen(m.h.host->port(), m.h.token, "/ws/vq/sessions/" + id);
  ASSERT_TRUE(test::wait_for(screen, [](const Json& j) { return j["t"] == "machine" && j["reachable"] == true; }, 60s)
                  .is_object());

  auto removed = m.h.call("DELETE", "/api/vq/machines/" + m.machine_id + "?uninstall=1");
  ASSERT_EQ(removed.status, 200) << removed.body;
  const Json told{{"t", "machine"}, {"reachable", false}, {"message", kRemovedNote}};
  EXPECT_EQ(Json(machine_frames_around(screen, kRemovedNote)), Json::array({told}));
  test::ScreenSocket later(m.h.host->port(), m.h.token, "/ws/vq/sessions/" + id);
  EXPECT_EQ(Json(machine_frames_around(later, kRemovedNote)), Json::array({told}));

  const Json item = listed_session(m.h, id);
  ASSERT_TRUE(item.is_object());
  EXPECT_EQ(item["machineName"], "Loopback") << item.dump();
  EXPECT_EQ(item["machineKind"], "ssh") << item.dump();
  auto detail = m.h.call("GET", "/api/vq/sessions/" + id);
  EXPECT_EQ(detail.body["session"]["machineName"], "Loopback") << detail.body;
}

// A session on the loopback machine in its held second turn, its screen
// open.
class HeldTurnOnAMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
    if (!m.sshd.skip_reason().empty()) GTEST_SKIP() << m.sshd.skip_reason();
    ASSERT_EQ(m.sshd.claude_problem(), "");
    id = m.session_in_a_held_turn();
    ASSERT_FALSE(id.empty());
    screen.emplace(m.h.host->port(), m.h.token, "/ws/vq/sessions/" + id);
  }
  test::ClaudeMachine m{Json::parse(R"([{"text":["Hi."]},{"text":["Work"],"hold":true},{"text":["Again."]}])")};
  std::string id;
  std::optional<test::ScreenSocket> screen;

  static constexpr const char* kQuitNote =
      "Pelorcast quit while this session was working: its turn was interrupted. Send a message to carry on.";
  // The session is stored idle, and its last entries hold the note (the
  // quit note unless another is named), and no other note.
  bool idle_with_the_quit_note(const std::string& note = kQuitNote) {
    const std::vector<Json> entries = load_last_session_entries(*m.h.store(), id, 10);
    std::vector<std::string> notes;
    for (const Json& e : entries)
      if (e.value("kind", "") == "note" && e["content"].is_object()) notes.push_back(e["content"].value("text", ""));
    return m.h.row(id)->status == "idle" && notes == std::vector<std::string>{note};
  }
  // The open screen was sent the note and the session's change to idle.
  void expect_the_screen_saw_the_note_and_idle(const std::string& note = kQuitNote) {
    bool noted = false, idle = false;
    std::vector<Json> seen;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!(noted && idle) && std::chrono::steady_clock::now() < until) {
      Json msg = screen->next();
      if (!msg.is_object()) break;
      seen.push_back(msg);
      noted = noted || (msg["t"] == "entries" && msg.dump().find(note) != std::string::npos);
      idle = idle || (msg["t"] == "session" && msg["session"]["status"] == "idle");
    }
    EXPECT_TRUE(noted) << Json(seen).dump();
    EXPECT_TRUE(idle) << Json(seen).dump();
  }
};

TEST_F(HeldTurnOnAMachine, ATurnCutByAFarHostCrashEndsIdleWithTheNoteWhenTheMachineIsBack) {
  ASSERT_EQ(m.h.row(id)->status, "running");

  const pid_t first = far_host_pid(m.sshd);
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(test::poll_until([&] { return test::process_gone(first); }, 30s));
  // The machine comes back by itself: a new host there, its tunnel up.
  ASSERT_TRUE(test::poll_until([&] {
    const pid_t now = far_host_pid(m.sshd);
    return now > 0 && now != first && !test::process_gone(now) &&
           test::machine_item(m.h, m.machine_id).value("status", "") == "connected";
  }, 120s)) << m.h.host->err();
  // Within 15 s of that the session is idle, with the note, and not live.
  const bool settled = test::poll_until([&] { return idle_with_the_quit_note(); }, 15s);
  ASSERT_TRUE(settled) << m.h.row(id)->status << m.h.host->err();
  // The screen that stayed open saw both.
  expect_the_screen_saw_the_note_and_idle();
  // The next message reaches the model.
  auto sent = m.h.call("POST", "/api/vq/sessions/" + id + "/messages",
                       dump_compact(Json{{"text", "After the crash"}, {"device", "laptop-1"}}));
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_TRUE(test::poll_until([&] { return m.h.api_got("After the crash"); }, 180s)) << m.h.host->err();
}

// A message the host there answered 200 and queued behind the held turn,
// and that host stopped (SIGTERM) rather than killed: its session's record
// belongs to this computer, yet that host keeps the message through its
// stop, and the next message, which finds it started again, hands it to
// claude in front of itself, once; the history shows it once. Before, that
// host's stop gave it back to the screens its stop never reached, and the
// model never saw it.
TEST_F(HeldTurnOnAMachine, AMessageQueuedThereWhenItsHostStopsGoesToClaudeWithTheNextTurnOnce) {
  const std::string queued = "Queued behind the turn";
  auto sent = m.h.call("POST", "/api/vq/sessions/" + id + "/messages",
                       dump_compact(Json{{"text", queued}, {"device", "laptop-1"}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  const pid_t first = far_host_pid(m.sshd);
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  ASSERT_TRUE(test::poll_until([&] { return test::process_gone(first); }, 120s));

  auto next = m.h.call("POST", "/api/vq/sessions/" + id + "/messages",
                       dump_compact(Json{{"text", "Go on"}, {"device", "laptop-1"}}));
  ASSERT_EQ(next.status, 200) << next.body << m.h.host->err();
  ASSERT_TRUE(test::poll_until([&] { return m.h.api_got("Go on"); }, 180s)) << m.h.host->err();
  const Json asked = m.h.api_request_with("Go on");
  EXPECT_EQ(test::times_asked(asked, queued), 1u) << test::shown(asked);
  EXPECT_LT(test::place_asked(asked, queued), test::place_asked(asked, "Go on")) << test::shown(asked);
  auto shown_once = [&] {
    std::size_t n = 0;
    for (const Json& e : load_last_session_entries(*m.h.store(), id, 50))
      if (e.value("kind", "") == "user" && e["content"].dump().find(queued) != std::string::npos) ++n;
    return n == 1 && m.h.row(id)->status == "idle";
  };
  EXPECT_TRUE(test::poll_until(shown_once, 60s)) << m.h.row(id)->status;
}

// Uninstalling the machine ends its host and the claude there under the
// turn: the session is settled idle before the removal is answered, with
// the note that its machine was removed, in the words a message to it is
// then refused with, and its screen is told.
TEST_F(HeldTurnOnAMachine, ATurnCutByUninstallingItsMachineEndsIdleWithTheNote) {
  ASSERT_EQ(m.h.row(id)->status, "running");
  const pid_t far = far_host_pid(m.sshd);
  ASSERT_GT(far, 0);
  const std::string note = kRemovedNote;
  auto removed = m.h.call("DELETE", "/api/vq/machines/" + m.machine_id + "?uninstall=1");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(test::poll_until([&] { return test::process_gone(far); }, 60s));
  EXPECT_TRUE(idle_with_the_quit_note(note)) << m.h.row(id)->status << m.h.host->err();
  expect_the_screen_saw_the_note_and_idle(note);
  // The list the screens read says so too, and a message is told why it
  // cannot go.
  auto list = m.h.call("GET", "/api/vq/sessions");
  const Json* item = nullptr;
  for (const Json& s : list.body["sessions"])
    if (s.value("id", "") == id) item = &s;
  ASSERT_NE(item, nullptr) << list.body;
  EXPECT_EQ((*item)["status"], "idle");
  auto sent = m.h.call("POST", "/api/vq/sessions/" + id + "/messages",
                       dump_compact(Json{{"text", "Still there?"}, {"device", "laptop-1"}}));
  EXPECT_EQ(sent.status, 410) << sent.body;
  EXPECT_EQ(sent.body["error"], "machine_removed");
  EXPECT_EQ(sent.body["message"], note);
  EXPECT_EQ(m.h.row(id)->status, "idle");
}

// The stop's write comes before the end of the turn it cuts: the claude
// there is held (SIGSTOP) while the stop is asked and answered, and let go
// then. The session stays stopped and its screen never sees it failed.
TEST_F(HeldTurnOnAMachine, AStopWrittenBeforeTheCutTurnEndsStaysStopped) {
  const std::vector<pid_t> claude = test::processes_below(far_host_pid(m.sshd), "claude");
  ASSERT_FALSE(claude.empty());
  for (pid_t pid : claude) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto stopped = m.h.call("POST", "/api/vq/sessions/" + id + "/stop", R"({"device":"laptop-1"})");
  for (pid_t pid : claude) ::kill(pid, SIGCONT);
  EXPECT_EQ(stopped.status, 200) << stopped.body << m.h.host->err();
  EXPECT_EQ(m.h.row(id)->status, "stopped");
  const std::vector<Json> seen = test::until_idle_after_the_end(*screen);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["t"], "state") << Json(seen).dump();
  const std::vector<std::string> statuses = test::shown_statuses(seen);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "failed"), 0) << Json(seen).dump();
  EXPECT_EQ(m.h.row(id)->status, "stopped");
}


// The removal's note among the session's stored entries, and the place of
// the person's message `text` there (npos: not there).
struct AroundTheNote {
  std::size_t message = std::string::npos;
  std::size_t note = std::string::npos;
};
AroundTheNote around_the_note(test::ClaudeMachine& m, const std::string& id, const std::string& text) {
  AroundTheNote out;
  const std::vector<Json> entries = load_last_session_entries(*m.h.store(), id, 50);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& e = entries[i];
    const std::string kind = e.value("kind", "");
    if (kind == "user" && out.message == std::string::npos && e["content"].dump().find(text) != std::string::npos)
      out.message = i;
    if (kind == "note" && e["content"].is_object() && e["content"].value("text", "") == kRemovedNote) out.note = i;
  }
  return out;
}

// A message sent less than half a second before its machine is removed
// with the uninstall flag, or answered just before (queued by the host
// there behind a held turn, so claude there never takes it): answered 200,
// it is in the session's history above the removal's note; else it is
// refused with the removal's sentence. Each gap with a machine and a
// session of its own.
TEST(MachineRemovalOnTheHost, AMessageSentJustBeforeTheRemovalIsInTheHistoryAboveItsNoteOrRefusedWithIt) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  // -1: the removal once the message is answered.
  const std::vector<int> gaps_ms = {-1, 0, 100, 250, 450};
  Json turns = Json::array();
  for (std::size_t i = 0; i < gaps_ms.size(); ++i) {
    turns.push_back(Json{{"text", {"Hi."}}});
    turns.push_back(Json{{"text", {"Work"}}, {"hold", true}});
  }
  test::ClaudeMachine m(turns);
  if (!m.sshd.skip_reason().empty()) GTEST_SKIP() << m.sshd.skip_reason();
  ASSERT_EQ(m.sshd.claude_problem(), "");
  ASSERT_TRUE(m.start());
  for (int gap : gaps_ms) {
    SCOPED_TRACE(gap);
    if (m.machine_id.empty()) m.machine_id = test::add_connected_machine(m.h, m.sshd.target());
    ASSERT_FALSE(m.machine_id.empty());
    const std::string n = std::to_string(gap);
    const std::string id = m.start_session("Hello there " + n);
    ASSERT_FALSE(id.empty());
    auto held = m.h.call("POST", "/api/vq/sessions/" + id + "/messages",
                         dump_compact(Json{{"text", "Keep going " + n}, {"device", "laptop-1"}}));
    ASSERT_EQ(held.status, 200) << held.body;
    ASSERT_TRUE(test::poll_until([&] { return m.h.api_got("Keep going " + n); }, 120s));

    const std::string text = "Sent just before the removal " + n;
    auto sending = std::async(std::launch::async, [&] {
      return m.h.call("POST", "/api/vq/sessions/" + id + "/messages",
                      dump_compact(Json{{"text", text}, {"device", "laptop-1"}}));
    });
    if (gap < 0) sending.wait();
    else std::this_thread::sleep_for(std::chrono::milliseconds(gap));
    auto removed = m.h.call("DELETE", "/api/vq/machines/" + m.machine_id + "?uninstall=1");
    ASSERT_EQ(removed.status, 200) << removed.body;
    m.machine_id.clear();
    const test::VqAnswer sent = sending.get();
    const AroundTheNote at = around_the_note(m, id, text);
    ASSERT_NE(at.note, std::string::npos);
    if (gap < 0) {
      EXPECT_EQ(sent.status, 200) << sent.body;
    }
    if (sent.status == 200) {
      EXPECT_NE(at.message, std::string::npos) << "the message answered 200 is not in the history";
      EXPECT_LT(at.message, at.note);
    } else {
      EXPECT_EQ(sent.status, 410) << sent.body;
      EXPECT_EQ(sent.body["error"], "machine_removed") << sent.body;
      EXPECT_EQ(sent.body["message"], kRemovedNote) << sent.body;
      EXPECT_EQ(at.message, std::string::npos) << "a refused message is not in the history";
    }
  }
}

}  // namespace
}  // namespace ax
