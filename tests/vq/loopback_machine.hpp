// A machine of the built host on the loopback sshd (support/loopback_sshd.hpp):
// the program the host copied there, the machine added, and its item in the
// host's list followed until it settles; and the built host with such a
// machine whose sessions run the real claude there.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "support/helper_binary.hpp"
#include "support/loopback_sshd.hpp"
#include "support/test_support.hpp"
#include "vq/claude_host.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax::test {

// The programs the host put on the machine, ax-host and its helper program
// beside it, are the built ones, byte for byte, without debug sections
// (kept in the <program>.debug beside each built one): for the host a
// fraction of the program with them.
inline void expect_machine_program_is_the_built_one(const LoopbackSshd& sshd) {
  for (const std::filesystem::path& built : {host_binary(), helper_binary()}) {
    const std::filesystem::path there = sshd.home() / ".ambrodyn/pelorcast/host/0.8.4" / built.filename();
    auto sums = run_program({"sha256sum", built.string(), there.string()});
    ASSERT_EQ(sums.code, 0) << sums.err;
    auto lines = split_keeping_empty(sums.out, '\n');
    ASSERT_GE(lines.size(), 2u) << sums.out;
    EXPECT_EQ(lines[0].substr(0, 64), lines[1].substr(0, 64)) << "the program there is the built one: " << there;
    auto sections = run_program({"readelf", "-S", "-W", there.string()});
    ASSERT_EQ(sections.code, 0) << sections.err;
    EXPECT_EQ(sections.out.find(".debug_"), std::string::npos) << there << sections.out;
    // A build without debug information (its compile flags say) has none
    // to keep apart: then the sizes say nothing.
    auto kept = run_program({"readelf", "-S", "-W", built.string() + ".debug"});
    if (kept.code != 0 || kept.out.find(".debug_info") == std::string::npos) continue;
    const auto size = std::filesystem::file_size(there);
    const auto with_debug = size + std::filesystem::file_size(built.string() + ".debug");
    // The helper program is small either way; the host's sections are most of it.
    if (built == host_binary()) EXPECT_LT(size * 4, with_debug) << size << " bytes of " << with_debug;
    else EXPECT_LT(size, with_debug) << there << ": " << size << " bytes of " << with_debug;
  }
}

inline Json machine_item(VqHost& h, const std::string& id) {
  auto list = h.call("GET", "/api/vq/machines");
  for (const auto& item : list.body.value("machines", Json::array()))
    if (item.value("id", "") == id) return item;
  return nullptr;
}

// Polls the machine's item until its status is one of `ends`; gives the
// statuses and details seen on the way.
inline std::vector<std::string> follow_machine(VqHost& h, const std::string& id, const std::vector<std::string>& ends,
                                               std::chrono::seconds limit) {
  std::vector<std::string> seen;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    Json item = machine_item(h, id);
    std::string word = item.is_object() ? item.value("status", "") : "";
    std::string detail = item.is_object() && item["detail"].is_string() ? item["detail"].get<std::string>() : "";
    std::string line = word + " " + detail;
    if (seen.empty() || seen.back() != line) seen.push_back(line);
    for (const auto& e : ends)
      if (word == e) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return seen;
}

// The machine "Loopback" added at `target`: its id (empty when the add
// failed, the test's failure then saying why) and the statuses and details
// seen while its tunnel settled, connected or needing Claude Code there.
struct AddedMachine {
  std::string id;
  std::vector<std::string> seen;
  // Whether it settled at all (else the last thing seen is something else).
  bool settled() const {
    return !seen.empty() && (seen.back().starts_with("connected") || seen.back().starts_with("needs_claude"));
  }
};
inline AddedMachine add_loopback_machine(VqHost& h, const std::string& target) {
  auto added = h.call("POST", "/api/vq/machines", dump_compact(Json{{"target", target}, {"name", "Loopback"}}));
  EXPECT_EQ(added.status, 201) << added.body.dump();
  AddedMachine out;
  out.id = added.body.is_object() ? added.body["machine"].value("id", "") : "";
  if (!out.id.empty()) out.seen = follow_machine(h, out.id, {"connected", "needs_claude"}, std::chrono::seconds(240));
  return out;
}

// Starts `h` (with the `more` settings too) with the sshd's ssh
// configuration and a cache folder of its own, so that a machine there gets
// this host's own program, as a person's would.
inline void start_beside_loopback_sshd(VqHost& h, const LoopbackSshd& sshd,
                                       std::map<std::string, std::string> more = {}) {
  more["PELORCAST_SSH_CONFIG"] = sshd.client_config().string();
  more["PELORCAST_CACHE_DIR"] = (h.dir / "cache").string();
  h.start(std::move(more));
}

// start_beside_loopback_sshd, then add_loopback_machine of the sshd's target.
inline AddedMachine start_with_loopback_machine(VqHost& h, const LoopbackSshd& sshd) {
  start_beside_loopback_sshd(h, sshd);
  return add_loopback_machine(h, sshd.target());
}

// add_loopback_machine once it is connected: its id, else "" (the test's
// failure then says what was seen).
inline std::string add_connected_machine(VqHost& h, const std::string& target) {
  AddedMachine m = add_loopback_machine(h, target);
  const bool up = !m.seen.empty() && m.seen.back().starts_with("connected");
  EXPECT_TRUE(m.id.empty() || up) << (m.seen.empty() ? std::string("nothing seen") : m.seen.back()) << h.host->err();
  return up ? m.id : std::string();
}

// A new session on that machine, in the folder "work" of the sshd user's
// home, from the device laptop-1; gives its id (empty: the test failed).
inline std::string start_loopback_session(VqHost& h, const LoopbackSshd& sshd, const std::string& machine_id,
                                          const std::string& text) {
  const std::filesystem::path work = sshd.home() / "work";
  sshd.give_to_user(work);
  auto made = h.call("POST", "/api/vq/sessions",
                     dump_compact(Json{{"folder", work.string()}, {"text", text}, {"machineId", machine_id},
                                       {"device", "laptop-1"}}));
  EXPECT_EQ(made.status, 201) << made.body << h.host->err();
  return made.body["session"].value("id", "");
}

// The built host with the loopback sshd's machine, whose sessions run the
// sshd user's own copy of the real claude on the stand-in API's turns.
struct ClaudeMachine {
  LoopbackSshd sshd;
  ClaudeHost h;
  std::string machine_id;

  explicit ClaudeMachine(const Json& turns, LoopbackSshd::Sftp sftp = LoopbackSshd::Sftp::offered)
      : sshd({{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"CLAUDE_CODE_MAX_RETRIES", "0"}},
             LoopbackSshd::Claude::give, sftp),
        h(Json{{"turns", turns}, {"plain", Json::array({Json{{"reply", "Title"}}})}}) {}
  // The host started (with the `more` settings too) and the machine added;
  // true when it is connected.
  bool start(std::map<std::string, std::string> more = {}) {
    start_beside_loopback_sshd(h, sshd, std::move(more));
    machine_id = add_connected_machine(h, sshd.target());
    return !machine_id.empty();
  }
  // A session there whose first turn is over; its id ("" when it failed).
  std::string start_session(const std::string& text) {
    const std::string id = start_loopback_session(h, sshd, machine_id, text);
    const bool idle = poll_until([&] {
      auto row = h.row(id);
      return h.api_got(text) && row && row->status == "idle";
    }, std::chrono::seconds(180));
    EXPECT_TRUE(idle) << h.host->err();
    return idle ? id : std::string();
  }
  // The host started, the machine added and a session there whose second
  // turn, "Keep going", the stand-in API holds: its id ("" when that failed).
  std::string session_in_a_held_turn() {
    const std::string id = start() ? start_session("Hello there") : std::string();
    if (id.empty()) return {};
    auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                       dump_compact(Json{{"text", "Keep going"}, {"device", "laptop-1"}}));
    EXPECT_EQ(sent.status, 200) << sent.body;
    const bool held = sent.status == 200 && poll_until([&] { return h.api_got("Keep going"); }, std::chrono::seconds(120));
    return held ? id : std::string();
  }
  ~ClaudeMachine() {
    h.host.reset();
    sshd.kill_user_processes();
  }
};

}  // namespace ax::test
