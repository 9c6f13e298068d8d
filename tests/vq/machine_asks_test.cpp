// A machine session's asks: the scripted machine host sends them on the
// session's stream through the tunnel, this host answers on the same link,
// and the fake host keeps what it got.
#include "vq/machine_asks.hpp"

#include <gtest/gtest.h>

#include "store/session_entries.hpp"
#include "vq/host_script.hpp"
#include "vq/session_connections.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::ask_step;
using test::poll_until;
using Step = test::SocketStep;

// The base rig plus one running session, a sink that records what would go to screens, and helpers
// to script that session's link. The order of use is: construct, call follow once with the whole
// script, then call answer for each ask id. Tests may change records or services in between, as
// long as that happens before the ask that depends on them is sent.
struct AskRig : test::MachineRig {
  std::string id;
  // What the screens sink got; shared with the sink, which the threads of
  // the base may still call after this part of the rig is gone.
  struct Sunk {
    // Guards events: the sink pushes from other threads, so a test holds this lock while it reads
    // them.
    std::mutex mu;
    std::vector<Json> events;
  };
  std::shared_ptr<Sunk> sunk = std::make_shared<Sunk>();

  AskRig() {
    // The lambda holds its own copy of the shared pointer, so a late call still has a live Sunk to
    // write to. The 2 it returns is the number of screens reached, which comes back to the asker
    // as {"screens": 2}.
    state->screens_sink.set(std::make_shared<ScreensSink>([sunk = sunk](const Json& e) -> std::size_t {
      std::lock_guard lock(sunk->mu);
      sunk->events.push_back(e);
      return 2;
    }));
    // No space and owner u-1: these two values decide which other sessions an ask from here may
    // see.
    id = session({{"title", "Asker"}, {"status", "running"}, {"owner", "u-1"}});
  }
  // Opens the session's link; the host sends `steps` on it.
  void follow(std::vector<Step> steps) {
    // The space that ends the searched text makes the id match whole, so a request for h-10 gets
    // no steps. The steps are captured by value and handed out anew for each matching connection.
    host.set_socket_script([steps](const std::string& line) -> std::vector<Step> {
      if (line.find("/ws/sessions/h-1 ") == std::string::npos) return {};
      return steps;
    });
    // The script has to be in place before the link starts, since the connection may come at once.
    hubs->start_machine_link(hubs->get_or_make_session_hub(id));
  }
  // The answer to the ask of that id, once it came.
  std::optional<Json> answer(const std::string& ask_id, std::chrono::seconds limit = 60s) {
    // Each poll goes through all the answers the host has kept and removes none, so ids can be
    // asked for in any order and more than once. With two answers of the same id the later one
    // wins. An ask that stays unanswered costs the whole limit, hence the 1s passed where silence
    // is expected.
    std::optional<Json> found;
    poll_until(
        [&] {
          for (auto& a : host.socket_answers())
            if (a["id"] == ask_id) found = a;
          return found.has_value();
        },
        limit);
    return found;
  }
};

TEST(MachineAsks, AnsweredHereAsATable) {
  AskRig rig;
  // This session differs from the asker only in its space, the next only in its owner, and Mate in
  // neither, so each refusal below has a single cause.
  const std::string other_space =
      rig.session({{"space", {{"id", "t-1"}, {"name", "Crew"}, {"slug", "crew"}}}, {"owner", "u-1"}});
  const std::string other_owner = rig.session({{"owner", "u-2"}});
  const std::string mate = rig.session({{"title", "Mate"}, {"owner", "u-1"}, {"preview", "fixing"}, {"lastActivityAt", 0}});
  std::vector<Json> entries;
  for (int i = 0; i < 30; ++i)
    entries.push_back(Json{{"uuid", "m" + std::to_string(i)}, {"kind", "user"}, {"content", "line " + std::to_string(i)}});
  append_session_entry(*rig.store, mate, entries, false);
  // Ask 15, a plain notify, comes last on the stream: its answer shows that the link has got past
  // the asks before it, including the two that stay silent.
  rig.follow({ask_step("1", "connections"),
              ask_step("2", "event"),
              ask_step("3", "read_session", Json{{"id", other_space}}),
              ask_step("4", "read_session", Json{{"id", other_owner}}),
              ask_step("5", "read_session", Json{{"id", mate}, {"last", 0}}),
              ask_step("6", "notify", Json{{"title", std::string(300, 't')}, {"body", "b"}}),
              ask_step("7", "preview", Json{{"port", "8080"}}),
              ask_step("8", "machine_info"),
              ask_step("9", "list_sessions", Json{{"query", "   "}}),
              ask_step("10", "connections_list"),
              ask_step("11", "page_"),
              ask_step("12", "read_session", Json{{"id", mate}, {"last", 0.5}}),
              ask_step("13", "connector_token", Json{{"server", "github"}}),
              ask_step("14", "aws_credentials", Json{{"role", "read"}}),
              ask_step("15", "notify")});

  struct Row {
    std::string id;
    Json result;
    std::optional<std::string> error;
  };
  // The same words for another space and another owner, so the answer doesn't tell which of them
  // differed.
  const std::string none_here = "There is no session with that id in this space.";
  // An ask that fails still carries an empty object as its result. A row without an error requires
  // the key to be absent from the answer.
  for (const auto& row : std::vector<Row>{
           {"1", Json::object(), "Pelorcast does not know \"connections\"."},
           {"2", Json::object(), "Pelorcast does not know \"event\"."},
           {"3", Json::object(), none_here},
           {"4", Json::object(), none_here},
           {"6", Json{{"screens", 2}}, std::nullopt},
           {"7", Json{{"screens", 2}}, std::nullopt},
           {"8", Json{{"machineName", "Box"}, {"forwards", Json::array()}}, std::nullopt},
           {"10", Json{{"connections", Json::array()}, {"picker", "Connections… in this session's menu"}}, std::nullopt},
           {"11", Json::object(), "Pages are starting: try again in a moment."},
       }) {
    auto a = rig.answer(row.id);
    ASSERT_TRUE(a) << row.id;
    EXPECT_EQ((*a)["result"], row.result) << row.id;
    EXPECT_EQ(a->contains("error") ? std::optional((*a)["error"].get<std::string>()) : std::nullopt, row.error) << row.id;
  }
  // No token or AWS service yet: nothing is sent (another host may answer).
  ASSERT_TRUE(rig.answer("15"));
  // The answer to ask 15 is already in, so a short wait is enough to show that this one stays
  // silent.
  EXPECT_FALSE(rig.answer("13", 1s));
  EXPECT_FALSE(rig.answer("14", 1s));
  auto read = rig.answer("5");
  ASSERT_TRUE(read);
  const Json& s = (*read)["result"]["session"];
  EXPECT_EQ(s["title"], "Mate");
  EXPECT_EQ(s["machine"], "Box");
  // Zero counts as a time, the epoch, and not as a missing value.
  EXPECT_EQ(s["lastActivity"], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(s["summary"], "fixing");
  // The last 20 entries only.
  EXPECT_EQ(s["recent"].get<std::string>().find("line 9"), std::string::npos);
  EXPECT_NE(s["recent"].get<std::string>().find("line 10"), std::string::npos);
  auto one = rig.answer("12");
  // A last of 0.5 gives one entry, the newest.
  EXPECT_EQ((*one)["result"]["session"]["recent"], "User: line 29");
  auto listed = rig.answer("9");
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& item : (*listed)["result"]["sessions"]) ids.push_back(item["id"]);
  // A query of blanks filters nothing out: the asker and Mate are listed, while the sessions of
  // the other space and the other owner are left out.
  EXPECT_EQ(ids, (std::vector<std::string>{rig.id, mate}));
  EXPECT_EQ((*listed)["result"]["sessions"][0]["thisSession"], true);
  EXPECT_FALSE((*listed)["result"]["sessions"][1].contains("thisSession"));

  std::lock_guard lock(rig.sunk->mu);
  const std::vector<Json>& events = rig.sunk->events;
  // One event each from asks 6, 7 and 15, in that order. Their answers were all awaited above, so
  // no further event is due.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["kind"], "notify");
  // The title of 300 letters is cut to 120.
  EXPECT_EQ(events[0]["title"], std::string(120, 't'));
  EXPECT_EQ(events[0]["sessionTitle"], "Asker");
  EXPECT_EQ(events[0]["space"], (Json{{"id", "personal"}, {"name", "Personal"}}));
  // The ask gave the port as the string "8080"; the event has it as a number, with the path and
  // the label filled in.
  EXPECT_EQ(events[1]["port"], 8080);
  EXPECT_EQ(events[1]["path"], "/");
  EXPECT_EQ(events[1]["label"], nullptr);
}

// Stand-in services: pages answer after the delay their args ask for;
// tokens only for the server "has".
void fill_services(test::MachineRig& rig, std::shared_ptr<std::vector<std::string>> seen) {
  // Sets pages and the two token services but none for events or AWS, so asks for those take the
  // path of a service that isn't there. Each token call is noted in seen, which lets a test check
  // which service was asked, with what, and in which order.
  rig.vq->change_ask_services([seen](AskServices& s) {
    s.pages = [](Session, std::string op, Json args) -> Task<std::expected<Json, std::string>> {
      co_await sleep_for(std::chrono::milliseconds(args.value("wait", 0)));
      if (op == "page_fail") co_return std::unexpected(std::string("That page is gone."));
      co_return Json{{"op", op}};
    };
    s.connection_token = [seen](Session session, std::string, Json args) -> Task<std::optional<Json>> {
      seen->push_back("connection " + session.id + " " + args.value("server", ""));
      if (args.value("server", "") != "has") co_return std::nullopt;
      co_return Json{{"token", "tok"}};
    };
    s.product_token = [seen](Session, std::string, Json args) -> Task<std::optional<Json>> {
      seen->push_back("product " + args.value("space", "") + " " + args.value("server", ""));
      co_return Json::object();
    };
  });
}

TEST(MachineAsks, ServicesAnswerInTheirOwnTimeAndTokensMayStaySilent) {
  AskRig rig;
  auto seen = std::make_shared<std::vector<std::string>>();
  fill_services(rig, seen);
  // The slow ask goes first and waits 1500 ms, so quick can only be answered before it if the link
  // doesn't hold later asks back for an earlier one.
  rig.follow({ask_step("slow", "page_get", Json{{"wait", 1500}}),
              ask_step("quick", "page_list"),
              ask_step("bad", "page_fail"),
              ask_step("t-none", "connector_token", Json{{"server", "other"}}),
              ask_step("t-vlch", "connector_token", Json{{"server", "vlch"}}),
              ask_step("t-has", "connector_token", Json{{"server", "has"}}),
              ask_step("aws", "aws_credentials"),
              ask_step("ev", "event_wait"),
              ask_step("after", "notify")});
  ASSERT_TRUE(rig.answer("slow"));
  std::vector<std::string> order;
  for (auto& a : rig.host.socket_answers()) order.push_back(a["id"]);
  // An id without an answer gives the position past the end, so a missing quick fails the
  // comparison too.
  auto at = [&](const std::string& id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  // The quick one first, each with its own id and result.
  EXPECT_LT(at("quick"), at("slow"));
  EXPECT_EQ(rig.answer("slow").value()["result"], (Json{{"op", "page_get"}}));
  EXPECT_EQ(rig.answer("quick").value()["result"], (Json{{"op", "page_list"}}));
  EXPECT_EQ(rig.answer("bad").value(), (Json{{"t", "answer"}, {"id", "bad"}, {"result", Json::object()}, {"error", "That page is gone."}}));
  EXPECT_EQ(rig.answer("t-has").value()["result"], (Json{{"token", "tok"}}));
  EXPECT_EQ(rig.answer("ev").value()["error"], "Events are starting: try again in a moment.");
  // No token, an empty product token and no AWS service: nothing sent.
  EXPECT_FALSE(rig.answer("t-none", 1s));
  EXPECT_FALSE(rig.answer("t-vlch", 1s));
  EXPECT_FALSE(rig.answer("aws", 1s));
  // The server vlch goes to the product service alone, with the space personal in its args
  // although the scripted ask names only the server. The other two go to the connection service.
  EXPECT_EQ(*seen, (std::vector<std::string>{"connection " + rig.id + " other", "product personal vlch",
                                             "connection " + rig.id + " has"}));
}

TEST(MachineAsks, AMachineAnotherDeviceKeepsIsNotAnsweredHere) {
  AskRig rig;
  // The two receive steps hold the stream until the session's record has been changed, so the last
  // three asks are sure to meet the new machine.
  rig.follow({ask_step("first", "page_get"),
              {Step::Kind::receive},  // the first answer
              {Step::Kind::receive},  // the test's go-ahead
              ask_step("kept", "page_get"), ask_step("list", "connections_list"), ask_step("free", "notify")});
  ASSERT_TRUE(rig.answer("first"));
  // The session now names a machine another device keeps.
  patch_session_record(*rig.store, rig.id, Json{{"machineId", test::kOff}});
  // Sent only after the patch: this message is the second receive and releases the remaining asks.
  send_to_machine_link(*rig.hubs->get_or_make_session_hub(rig.id), Json{{"t", "go"}});
  // The notify is the last ask and is still answered, so the link is alive and the silence on the
  // two before it is particular to them.
  ASSERT_TRUE(rig.answer("free"));
  EXPECT_FALSE(rig.answer("kept", 1s));
  EXPECT_FALSE(rig.answer("list", 1s));
}

TEST(SessionSummaries, TheCallersScope) {
  auto s = [](std::string id, std::optional<std::string> space, std::optional<std::string> owner) {
    Session out;
    out.id = std::move(id);
    if (space) out.space = SpaceRef{*space, "N", *space};
    out.owner = std::move(owner);
    return out;
  };
  const Session caller = s("me", std::nullopt, std::nullopt);
  // An empty owner counts as none, so a matches the caller as d does; b falls out by its space and
  // c by its owner.
  auto kept = sessions_like_caller({s("a", std::nullopt, ""), s("b", "t-1", std::nullopt), s("c", std::nullopt, "u-1"),
                                    s("d", std::nullopt, std::nullopt)},
                                   caller, std::nullopt);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "a");
  EXPECT_EQ(kept[1].id, "d");
  // Both sessions are in the caller's scope here, so it is the set of ids that brings the two down
  // to one.
  EXPECT_EQ(sessions_like_caller({s("a", std::nullopt, ""), s("d", std::nullopt, "")}, caller,
                                 std::set<std::string>{"d"}).size(), 1u);
  EXPECT_FALSE(same_space_and_owner(s("x", "t-1", "u"), s("y", std::nullopt, "u")));
  EXPECT_TRUE(same_space_and_owner(s("x", "t-1", "u"), s("y", "t-1", "u")));

  std::vector<Json> entries = {Json{{"meta", true}}, Json{{"meta", 1}},  Json{{"meta", "yes"}}, Json{{"meta", false}},
                               Json{{"meta", 0}},    Json{{"meta", ""}}, Json{{"meta", nullptr}}, Json("text")};
  // The values true, 1 and "yes" mark an entry as bookkeeping. The values false, 0, "" and null
  // don't, and an entry that is no object is kept: 8 less 3 leaves 5.
  EXPECT_EQ(drop_meta_entries(entries).size(), 5u);
}

}  // namespace
}  // namespace ax
