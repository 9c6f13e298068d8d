// Two built hosts signed in as one person on the stand-in relay: A has
// remote access on, B pairs with it as a screen through the agent-host
// routes, is introduced, and is removed again from A.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "agent/two_hosts.hpp"
#include "support/screen_socket.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

// Both hosts on the stand-in disk that fails each open for reading of a
// file named in `failing` (none at first) with EIO.
struct OnFailingReads {
  test::TempDir disk;
  const std::filesystem::path failing = disk / "failing-reads";
  test::TwoHosts t{{{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {"DISK_FAIL_READS", failing.string()}}};

  void fail_reads(const std::string& names) { test::write_text(failing, names); }
};

TEST(AgentPairingHost, PairsIsIntroducedAndIsRemovedAgain) {
  test::TwoHosts t;
  std::string request = t.start_to_code();
  ASSERT_FALSE(request.empty());
  ASSERT_EQ(t.a.call("POST", "/api/pairing/" + request + "/allow", "{}").status, 200);
  auto confirmed = t.b.call("POST", t.pair_path() + "/confirm", "{}");
  ASSERT_EQ(confirmed.status, 200);
  ASSERT_TRUE(t.pairing_reaches("done")) << dump_compact(t.pairing()) << t.b.host->err();
  EXPECT_EQ(t.pairing()["error"], nullptr);

  Json trusted = t.trusted_a();
  ASSERT_TRUE(trusted.is_object());
  EXPECT_EQ(trusted["pub"], t.device(t.a)["pub"]);
  // Introduced: A's name and platform here, B's name there.
  ASSERT_TRUE(test::poll_until([&] { return t.trusted_a().value("registered", false); })) << t.b.host->err();
  EXPECT_EQ(t.trusted_a()["name"], t.a.call("GET", "/api/relay").body["hostName"]);
  EXPECT_EQ(t.trusted_a()["platform"], "linux");
  const std::string b_id = t.device(t.b)["id"].get<std::string>();
  const Json b_name = t.b.call("GET", "/api/relay").body["hostName"];
  Json listed;
  ASSERT_TRUE(test::poll_until([&] {
    Json devices = t.a.call("GET", "/api/relay").body["devices"];
    for (const Json& d : devices)
      if (d["id"] == b_id) listed = d;
    return listed.is_object() && listed["name"] == b_name;
  })) << dump_compact(listed);

  // A removes B: B notes who did, and forgets A.
  ASSERT_EQ(t.a.call("DELETE", "/api/devices/" + b_id).status, 200);
  ASSERT_TRUE(test::poll_until([&] { return t.trusted_a().is_null(); })) << t.b.host->err();
  Json notes = Json::parse(test::read_text(t.b.data / "client" / "removed-hosts.json"));
  ASSERT_TRUE(notes.contains(t.a_id)) << dump_compact(notes);
  EXPECT_EQ(notes[t.a_id]["source"], "host");
  EXPECT_EQ(notes[t.a_id]["by"], "computer");
  EXPECT_EQ(notes[t.a_id]["pub"], t.device(t.a)["pub"]);
  // Without trust there is nothing to remove but the answer is still ok.
  auto removed = t.b.call("DELETE", "/api/agent/hosts/" + t.a_id);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, (Json{{"ok", true}}));
}

TEST(AgentPairingHost, APairingThisComputerCannotKeepFailsWithItsReason) {
  test::TempDir disk;
  const auto refuse = disk / "refused-names";
  test::TwoHosts t({{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {"DISK_REFUSE", refuse.string()}});
  // B's disk takes no new trust.json from here on.
  test::write_text(refuse, "trust.json\n");
  std::string request = t.start_to_code();
  ASSERT_FALSE(request.empty());
  ASSERT_EQ(t.a.call("POST", "/api/pairing/" + request + "/allow", "{}").status, 200);
  ASSERT_EQ(t.b.call("POST", t.pair_path() + "/confirm", "{}").status, 200);
  ASSERT_TRUE(t.pairing_reaches("failed")) << dump_compact(t.pairing()) << t.b.host->err();
  const std::string error = t.pairing().value("error", "");
  EXPECT_TRUE(error.starts_with("This computer could not keep the pairing: Could not write ")) << error;
  EXPECT_NE(error.find("trust.json"), std::string::npos) << error;
  EXPECT_TRUE(t.trusted_a().is_null());
}

// A trust.json that does not read at the start: the list of the person's
// computers and a link to the one paired are refused with the read's
// sentence, where the list showed it unpaired and the link answered
// "Pair this screen with that computer first."; once the file reads, both
// find the pairing as it was.
TEST(AgentPairingHost, ATrustFileThatDoesNotReadIsNamedAndThePairingKept) {
  OnFailingReads f;
  test::TwoHosts& t = f.t;
  ASSERT_NO_FATAL_FAILURE(t.pair());
  const std::string trust_text = test::read_text(t.b.data / "trust.json");
  t.b.host->signal(SIGTERM);
  ASSERT_TRUE(t.b.host->wait_exit(std::chrono::seconds(60)).has_value()) << t.b.host->err();
  f.fail_reads("trust.json\n");
  t.b.start(t.env);
  const std::string sentence = test::not_read_sentence(t.b.data / "trust.json", EIO);
  const Json refused{{"error", "not_read"}, {"message", sentence}};
  auto listed = t.b.ready_call("GET", "/api/agent/hosts");
  EXPECT_EQ(listed.status, 500) << dump_compact(listed.body);
  EXPECT_EQ(listed.body, refused);
  auto reached = t.b.ready_call("GET", "/r/" + t.a_id + "/api/host");
  EXPECT_EQ(reached.status, 500) << dump_compact(reached.body);
  EXPECT_EQ(reached.body.value("message", ""), sentence) << dump_compact(reached.body);

  f.fail_reads("");
  EXPECT_EQ(test::read_text(t.b.data / "trust.json"), trust_text);
  auto again = t.b.call("GET", "/api/agent/hosts");
  ASSERT_EQ(again.status, 200) << dump_compact(again.body);
  bool paired = false;
  for (const Json& h : again.body["hosts"])
    if (h["id"] == t.a_id) paired = h.value("paired", false);
  EXPECT_TRUE(paired) << dump_compact(again.body);
}

// B's files of paired computers not read while they are needed: the list
// of the person's computers is refused with the read's sentence while the
// removal notes do not read, where it showed the removed computer without
// its note; a removal by A while trust.json or the removal notes do not
// read is logged as not noted with the read's sentence, the pairing kept
// and the link dropped (where it went unsaid and the link stayed, or,
// for the notes, was announced, the pairing dropped and the note never
// kept), and once the file reads the next request to A notes the removal.
TEST(AgentPairingHost, RemovalsWhileTheirFilesDoNotReadAreNamed) {
  for (const std::string unread : {"trust.json", "client/removed-hosts.json"}) {
    SCOPED_TRACE(unread);
    OnFailingReads f;
    test::TwoHosts& t = f.t;
    ASSERT_NO_FATAL_FAILURE(t.pair());
    const std::string b_id = t.device(t.b)["id"].get<std::string>();
    const auto notes = t.b.data / "client" / "removed-hosts.json";
    test::put_text(notes, "{}\n");

    f.fail_reads("removed-hosts.json\n");
    auto listed = t.b.call("GET", "/api/agent/hosts");
    EXPECT_EQ(listed.status, 500) << dump_compact(listed.body);
    EXPECT_EQ(listed.body, (Json{{"error", "not_read"}, {"message", test::not_read_sentence(notes, EIO)}}));

    f.fail_reads(unread + "\n");
    ASSERT_EQ(t.a.call("DELETE", "/api/devices/" + b_id).status, 200);
    EXPECT_TRUE(test::poll_until([&] {
      return t.b.host->err().find("removed this screen; that is not noted: " +
                                  test::not_read_sentence(t.b.data / unread, EIO)) != std::string::npos;
    })) << t.b.host->err();
    f.fail_reads("");
    EXPECT_FALSE(t.trusted_a().is_null());
    EXPECT_EQ(test::read_text(notes), "{}\n");
    auto reached = t.b.call("GET", "/r/" + t.a_id + "/api/host");
    EXPECT_NE(reached.status, 200) << dump_compact(reached.body);
    ASSERT_TRUE(test::poll_until([&] { return t.trusted_a().is_null(); })) << t.b.host->err();
    Json noted = Json::parse(test::read_text(notes));
    EXPECT_TRUE(noted.contains(t.a_id)) << dump_compact(noted);
  }
}

// A removal by A whose note B keeps but whose pairing trust.json does not
// let go (its write refused): logged as not noted with the write's
// sentence, the note taken back and nothing announced, the pairing kept as
// trust.json holds it, where the removal was noted and announced to the
// screens while the pairing stayed; once the disk takes trust.json the next
// request to A notes the removal, drops the pairing and announces it then.
TEST(AgentPairingHost, ARemovalWhosePairingStaysIsNeitherNotedNorAnnounced) {
  test::TempDir disk;
  const auto refuse = disk / "refused-names";
  test::write_text(refuse, "");
  test::TwoHosts t({{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {"DISK_REFUSE", refuse.string()}});
  ASSERT_NO_FATAL_FAILURE(t.pair());
  const std::string b_id = t.device(t.b)["id"].get<std::string>();
  const auto notes = t.b.data / "client" / "removed-hosts.json";
  const auto trust = t.b.data / "trust.json";
  test::put_text(notes, "{}\n");
  const std::string trust_text = test::read_text(trust);
  test::ScreenSocket events(t.b.host->port(), t.b.token, "/ws/vq/events");

  test::write_text(refuse, "trust.json\n");
  ASSERT_EQ(t.a.call("DELETE", "/api/devices/" + b_id).status, 200);
  const std::string why = "Could not write " + trust.string() + ": " + std::strerror(EIO);
  EXPECT_TRUE(test::poll_until([&] {
    return t.b.host->err().find("removed this screen; that is not noted: " + why) != std::string::npos;
  })) << t.b.host->err();
  EXPECT_EQ(test::read_text(trust), trust_text);
  EXPECT_EQ(test::read_text(notes), "{}\n");

  test::write_text(refuse, "");
  auto reached = t.b.call("GET", "/r/" + t.a_id + "/api/host");
  EXPECT_NE(reached.status, 200) << dump_compact(reached.body);
  // The first removal the screens hear of is the one stored.
  Json heard = nullptr;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       heard.is_null() && std::chrono::steady_clock::now() < until;) {
    Json m = events.next();
    if (!m.is_object()) break;
    if (m.value("t", "") == "notice" && m["notice"].value("kind", "") == "removed-here") heard = m["notice"];
  }
  ASSERT_TRUE(heard.is_object()) << t.b.host->err();
  EXPECT_EQ(heard["host"], t.a_id);
  EXPECT_TRUE(t.trusted_a().is_null()) << test::read_text(trust);
  Json noted = Json::parse(test::read_text(notes));
  EXPECT_TRUE(noted.contains(t.a_id)) << dump_compact(noted);
}

TEST(AgentPairingHost, FailedPairingsSayWhy) {
  test::TwoHosts t;
  {
    std::string request = t.start_to_code();
    ASSERT_FALSE(request.empty());
    ASSERT_EQ(t.a.call("POST", "/api/pairing/" + request + "/deny", "{}").status, 200);
    ASSERT_TRUE(t.pairing_reaches("failed"));
    EXPECT_EQ(t.pairing()["error"], "Not allowed on the computer.");
  }
  {
    t.relay.clear_events();
    ASSERT_FALSE(t.start_to_code().empty());
    auto cancelled = t.b.call("POST", t.pair_path() + "/cancel", "{}");
    EXPECT_EQ(cancelled.status, 200);
    auto gone = t.b.call("GET", t.pair_path());
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body["error"], "no_pairing");
    ASSERT_TRUE(test::poll_until([&] { return !t.relay.events_of("client-close").empty(); }));
    EXPECT_EQ(t.relay.events_of("client-close")[0]["reason"], "pairing ended");
    EXPECT_TRUE(test::poll_until([&] { return t.a.call("GET", "/api/relay").body["pairings"].empty(); }));
  }
  {
    auto started = t.b.call("POST", "/api/agent/hosts/host-9999/pair", R"({"name":"attic"})");
    ASSERT_EQ(started.status, 200);
    ASSERT_TRUE(test::poll_until([&] {
      return t.b.call("GET", "/api/agent/hosts/host-9999/pair").body.value("status", "") == "failed";
    }));
    EXPECT_EQ(t.b.call("GET", "/api/agent/hosts/host-9999/pair").body["error"], "unknown host");
  }
  {
    ASSERT_EQ(t.a.call("PUT", "/api/relay", R"({"enabled":false})").status, 200);
    ASSERT_TRUE(test::poll_until([&] {
      for (const Json& h : t.relay.hosts())
        if (h["hostId"] == t.a_id) return !h["online"].get<bool>();
      return false;
    }));
    t.relay.set_host_name(t.a_id, "studio");
    ASSERT_EQ(t.b.call("POST", t.pair_path(), "{}").status, 200);
    ASSERT_TRUE(t.pairing_reaches("failed"));
    EXPECT_EQ(t.pairing()["error"], "studio is offline.");
  }
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/agent/hosts/abcde/pair", 404, "no_route"},
      {"GET", "/api/agent/hosts/host.9999/pair", 404, "no_route"},
      {"PUT", "/api/agent/hosts/host-9999/pair/confirm", 404, "no_route"},
      {"PUT", "/api/agent/hosts/host-8888/pair", 404, "no_pairing"},
      {"PUT", "/api/agent/hosts/host-9999/pair", 200, "unknown host"},
      {"POST", "/api/agent/hosts/host-8888/pair/confirm", 404, "no_pairing"},
      {"GET", "/api/agent/hosts/host-8888/pair", 404, "no_pairing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = t.b.call(c.method, c.path, c.method == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["error"], c.error);
  }
}

}  // namespace
}  // namespace ax
