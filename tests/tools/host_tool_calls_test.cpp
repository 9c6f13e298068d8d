// The host's own tools against a run whose screen answers (or stays
// silent), with real listeners for preview_port and real files for
// show_file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "runner/live_mcp.hpp"
#include "support/port_server.hpp"
#include "tools/tool_world.hpp"

namespace ax {
namespace {

using test::ToolWorld;

// A listener on loopback (IPv4 or IPv6 only) at a port the system picks.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // Binds with port 0, so the system picks a free one, and reads it back with getsockname. Nothing
  // ever accepts: after listen the kernel completes connections into the queue by itself, which is
  // enough for a probe to find the port open.
  explicit Listener(bool v6) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6) {
      // Keeps the socket to IPv6, so a probe that tries IPv4 alone would not find this port.
      int only = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // getsockname reads len as the size of the buffer and writes the real size back, so it must
      // be set before the call.
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    ::listen(fd, 8);
  }
  // Closing ends the listening, so a Listener must outlive every probe of its port.
  ~Listener() { ::close(fd); }
};

TEST(HostToolCalls, NotifyIsCutToItsLimitsAndNeedsATitle) {
  ToolWorld w;
  w.answer("notify", Json::object());
  std::string title(130, 't');
  // The title is trimmed before it is cut. Of 134 characters the 4 spaces go first and then 120 of
  // the 130 letters stay; cutting first would have left 2 spaces and 118 letters. The body goes
  // from 600 characters to 500.
  Json done = w.call("notify", Json{{"title", "  " + title + "  "}, {"body", std::string(600, 'b')}});
  EXPECT_EQ(ToolWorld::text_of(done), "Sent to the person's devices.");
  EXPECT_FALSE(ToolWorld::failed(done));
  auto asks = w.asks_of("notify");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0]["args"]["title"], std::string(120, 't'));
  EXPECT_EQ(asks[0]["args"]["body"].get<std::string>().size(), 500u);

  Json refused = w.call("notify", Json{{"title", "   "}});
  EXPECT_EQ(ToolWorld::text_of(refused), "A notification needs a title.");
  EXPECT_TRUE(refused["isError"]);
  // The count is still 1, so the blank title was refused without asking the screen.
  EXPECT_EQ(w.asks_of("notify").size(), 1u);
}

TEST(HostToolCalls, ASilentScreenGivesTheNoAnswerText) {
  ToolWorld w;
  // No answer was set for notify, so the ask goes unanswered. The tool must still come back, with
  // a failed result.
  Json silent = w.call("notify", Json{{"title", "Done"}});
  EXPECT_TRUE(ToolWorld::failed(silent));
  EXPECT_EQ(ToolWorld::text_of(silent),
            "The person's Pelorcast did not answer: it may be closed, or not following this session right now.");
}

TEST(HostToolCalls, PreviewPortProbesRealListeners) {
  ToolWorld w;
  w.answer("preview", Json::object());
  // One port is open on IPv4 alone and the other on IPv6 alone, so the tool has to try both
  // loopback addresses to find both.
  Listener v4(false), v6(true);
  for (std::uint16_t port : {v4.port, v6.port}) {
    // The screen's answer holds no screens count, which is worded as ready for later and not as
    // opened.
    Json ready = w.call("preview_port", Json{{"port", port}});
    EXPECT_EQ(ToolWorld::text_of(ready), "Port " + std::to_string(port) +
                                             " is ready for them: Pelorcast shows it the next time they look at this "
                                             "session.")
        << port;
  }
  w.answer("preview", Json{{"screens", 3}});
  // A path without a leading slash gets one, both in the text and in what the screen is asked:
  // "docs" becomes "/docs". A label that wasn't given is sent as null.
  EXPECT_EQ(ToolWorld::text_of(w.call("preview_port", Json{{"port", v4.port}, {"path", "docs"}})),
            "Opened port " + std::to_string(v4.port) + "/docs on the person's screen (3 screens).");
  EXPECT_EQ(w.asks_of("preview").back()["args"], Json::parse(R"({"port":)" + std::to_string(v4.port) +
                                                              R"(,"path":"/docs","label":null})"));
  w.answer("preview", Json{{"screens", 1}});
  // A single screen is not counted in the text, and the bare path "/" is left out after the port.
  EXPECT_EQ(ToolWorld::text_of(w.call("preview_port", Json{{"port", v4.port}, {"path", "/"}})),
            "Opened port " + std::to_string(v4.port) + " on the person's screen.");

  const test::ReservedPort closed;
  const std::uint16_t nothing = closed.port();
  EXPECT_EQ(ToolWorld::text_of(w.call("preview_port", Json{{"port", nothing}})),
            "Nothing is listening on port " + std::to_string(nothing) +
                " on this machine yet: start the server first, then call preview_port again.");
}

TEST(HostToolCalls, PreviewPortRefusesBadPortsAndTheHostsOwnWithoutProbing) {
  ToolWorld w;
  w.answer("preview", Json::object());
  // Each value is parsed as JSON, so its type counts: a fraction, both ends out of range, a number
  // in quotes and null all get the same refusal.
  for (const char* bad : {"8080.5", "0", "70000", "\"3000\"", "null"}) {
    Json r = w.call("preview_port", Json{{"port", Json::parse(bad)}});
    EXPECT_EQ(ToolWorld::text_of(r), "Give the port as a whole number from 1 to 65535.") << bad;
  }
  // The host's own port is refused though nothing listens there.
  const test::ReservedPort closed;
  const std::uint16_t own = closed.port();
  // The check for the host's own port has to come before the probe. Nothing listens here, so
  // probing first would give the text about starting the server.
  w.services.host_port = [own] { return own; };
  EXPECT_EQ(ToolWorld::text_of(w.call("preview_port", Json{{"port", own}})), "That port is Pelorcast's own.");
  // Covers all the refusals above: none of them reached the screen, though an answer was ready.
  EXPECT_EQ(w.ask_count(), 0u);
  // 5000.0 is a whole number.
  Listener l(false);
  // The port is passed as a floating-point number on purpose. What counts is that the value is
  // whole, not how it is stored.
  EXPECT_FALSE(ToolWorld::failed(w.call("preview_port", Json{{"port", static_cast<double>(l.port)}})));
}

TEST(HostToolCalls, ShowFileChecksTheFileAndItsLimit) {
  ToolWorld w;
  // The stream is a temporary, so the file is flushed and closed by the end of the statement,
  // before a tool looks at its size.
  auto write = [&](const std::string& name, std::size_t bytes) {
    std::ofstream(w.work / name, std::ios::binary) << std::string(bytes, 'x');
  };
  // 8388608 is 8 × 1024 × 1024, the largest size still shown. The next file is one byte over and
  // must be refused.
  write("limit.bin", 8388608);
  write("over.bin", 8388609);
  write("shot.png", 2048);
  // A bare name is looked up in the session's work folder, and the answer gives the full path.
  EXPECT_EQ(ToolWorld::text_of(w.call("show_file", Json{{"path", "limit.bin"}})),
            "Shown to the person in the conversation: limit.bin (8.0 MB, a download). Path: " +
                (w.work / "limit.bin").string());
  Json over = w.call("show_file", Json{{"path", "over.bin"}});
  EXPECT_TRUE(over["isError"]);
  // One byte over the limit still rounds to 8.0 MB, so the file's size and the limit read the same
  // here.
  EXPECT_EQ(ToolWorld::text_of(over), "over.bin is 8.0 MB: files up to 8.0 MB can be shown.");
  EXPECT_EQ(ToolWorld::text_of(w.call("show_file", Json{{"path", (w.work / "shot.png").string()}})),
            "Shown to the person in the conversation: shot.png (2 KB, an image, inline). Path: " +
                (w.work / "shot.png").string());
  // The path is tidied before it is worded: "." is named as the work folder itself, without a
  // trailing dot.
  EXPECT_EQ(ToolWorld::text_of(w.call("show_file", Json{{"path", "."}})), w.work.string() + " is not a file.");
  EXPECT_EQ(ToolWorld::text_of(w.call("show_file", Json{{"path", "gone.txt"}})),
            "There is no file at " + (w.work / "gone.txt").string() + ".");
  EXPECT_EQ(ToolWorld::text_of(w.call("show_file", Json::object())), "Give the file path.");
  // A name holding a NUL names no file, never the one before it.
  const std::string cut = "shot.png" + std::string(1, '\0') + ".txt";
  // shot.png does exist in this folder, so a lookup that stopped at the NUL would have shown it.
  EXPECT_EQ(ToolWorld::text_of(w.call("show_file", Json{{"path", cut}})),
            "There is no file at " + (w.work / cut).string() + ".");
  // A look that fails for another reason says why, never that nothing is there.
  const std::string long_name(300, 'a');
  // 300 characters are more than the 255 that Linux file systems usually allow for one name, so
  // the look itself fails, with the system's own text.
  EXPECT_EQ(ToolWorld::text_of(w.call("show_file", Json{{"path", long_name}})),
            "Could not read " + (w.work / long_name).string() + ": File name too long.");
  // Holds for the files that were shown as well: show_file answered all these calls without asking
  // the screen.
  EXPECT_EQ(w.ask_count(), 0u);
}

TEST(HostToolCalls, ReadSessionClampsWhatItAsksFor) {
  ToolWorld w;
  w.answer("read_session", Json{{"session", Json{{"title", "Other"}}}});
  // Whole numbers are held between 1 and 200, so 0 and -3 become 1 and 500 becomes 200. A value of
  // the wrong kind is not converted: 2.5 and "9" both give the default of 20.
  struct Case {
    Json last;
    int asked;
  } cases[] = {{0, 1}, {500, 200}, {2.5, 20}, {7, 7}, {"9", 20}, {-3, 1}};
  for (const Case& c : cases) {
    Json r = w.call("read_session", Json{{"id", " abc "}, {"last", c.last}});
    EXPECT_FALSE(ToolWorld::failed(r));
    EXPECT_EQ(w.asks_of("read_session").back()["args"], (Json{{"id", "abc"}, {"last", c.asked}})) << c.last;
  }
  // An answer with an error member turns into a failed result that carries its text, where the
  // earlier answer with a session was a success.
  w.answer("read_session", Json{{"error", "That session is in another space."}});
  Json refused = w.call("read_session", Json{{"id", "abc"}});
  EXPECT_EQ(ToolWorld::text_of(refused), "That session is in another space.");
  EXPECT_TRUE(refused["isError"]);
  EXPECT_EQ(ToolWorld::text_of(w.call("read_session", Json::object())), "Give a session id (from list_sessions).");
}

TEST(HostToolCalls, EventToolsNeedTheEventsSwitch) {
  // The switch is left as the run starts, with events off. An answer is ready all the same, so the
  // zero asks below show that the tool stopped before the screen.
  ToolWorld w;
  w.answer("event_list", Json{{"text", "No waits."}});
  Json off = w.call("event_list");
  EXPECT_EQ(ToolWorld::text_of(off),
            "LumenPost isn't connected in this session's space: the person connects it in Settings → Connectors.");
  EXPECT_TRUE(off["isError"]);
  EXPECT_EQ(w.ask_count(), 0u);

  set_session_events(*w.run, true);
  EXPECT_EQ(ToolWorld::text_of(w.call("event_list", (Json{{"x", 1}}))), "No waits.");
  // The arguments of an event tool go to the screen as they came, even a member like x.
  EXPECT_EQ(w.asks_of("event_list")[0]["args"], (Json{{"x", 1}}));
  // An answer without a text still needs some words for the model, and gets "Done."
  w.answer("event_cancel", Json::object());
  EXPECT_EQ(ToolWorld::text_of(w.call("event_cancel", Json{{"id", "w1"}})), "Done.");
  // A plain string in place of an object is a refusal: its words are passed on and the result is
  // marked as failed.
  w.answer("event_wait", "The wait needs a source.");
  Json refused = w.call("event_wait");
  EXPECT_EQ(ToolWorld::text_of(refused), "The wait needs a source.");
  EXPECT_TRUE(refused["isError"]);
}

TEST(HostToolCalls, UnknownToolsAndTheHandedOverToolsFailAsResults) {
  ToolWorld w;
  Json unknown = w.call("page_delete");
  EXPECT_EQ(ToolWorld::text_of(unknown), "There is no tool called page_delete.");
  EXPECT_TRUE(unknown["isError"]);
  // Called with no arguments, each of these must still return a failed result and not throw.
  for (const char* name : {"secret_http", "secret_run", "aws_run"}) EXPECT_TRUE(ToolWorld::failed(w.call(name)));
}

TEST(HostToolCalls, SecretHttpChecksItsArgumentsBeforeAskingAnyone) {
  ToolWorld w;
  const std::string no_secret =
      "Name a secret where its value goes, as {{secret:NAME}} (secret_list shows them). For a request without "
      "secrets, use your usual tools.";
  // One case for each check and for its near neighbours that pass. A lower-case method is
  // accepted, and so is none at all. The body may be an object, with the secret found inside it.
  // The same placeholder is refused in the path but accepted in the query.
  struct Case {
    const char* args;
    std::string text;  // "" : the checks pass (the request goes on to the secret tools)
  } cases[] = {
      {R"({"method":"FETCH","url":"https://a.example/?k={{secret:K}}"})", "The method is GET, POST, PUT, PATCH, DELETE or HEAD."},
      {R"({"method":"post","url":"https://a.example/","body":"{{secret:K}}"})", ""},
      {R"({"url":"https://a.example/","headers":[1]})", "headers is an object of names and values."},
      {R"({"url":"https://a.example/","headers":{"Authorization":"Bearer {{secret:TOKEN}}"}})", ""},
      {R"({"url":"https://a.example/"})", no_secret},
      {R"({"url":"https://a.example/{{secret:K}}/x"})", "A secret can go in the URL's query, a header or the body — not in its host or path."},
      {R"({"url":"https://a.example/x?key={{secret:K}}"})", ""},
      {R"({"url":"a.example/x?key={{secret:K}}"})", "Give a full URL (https://…)."},
      {R"({"url":"https://a.example/","body":{"token":"{{secret:K}}"}})", ""},
  };
  for (const Case& c : cases) {
    std::string text = ToolWorld::text_of(w.call("secret_http", Json::parse(c.args)));
    // This world has no secret tools, so their absence is the first thing a request meets once its
    // arguments are accepted. Getting that text is what proves the checks passed.
    if (c.text.empty()) {
      EXPECT_EQ(text, "secret_http can't run on this computer yet: this Pelorcast has no secret tools.") << c.args;
    } else {
      EXPECT_EQ(text, c.text) << c.args;
    }
  }
  // The placeholder comes first, so the request does name a secret and fails on its size alone: 12
  // characters and 1048576 more.
  Json big = Json{{"url", "https://a.example/"}, {"body", "{{secret:K}}" + std::string(1048576, 'x')}};
  EXPECT_EQ(ToolWorld::text_of(w.call("secret_http", big)), "The body is at most 1 MB.");
  // Neither the refused requests nor the accepted ones asked the screen anything.
  EXPECT_EQ(w.ask_count(), 0u);
}

TEST(HostToolCalls, MachineInfoNamesThisMachine) {
  ToolWorld w;
  w.answer("machine_info", Json{{"machineName", "Studio"}, {"forwards", Json::array({3000})}});
  // Both services are replaced, so the result doesn't depend on what is installed or listening on
  // the computer that runs the test.
  w.services.claude_code_text = []() -> Task<std::optional<std::string>> { co_return "Claude Code 2.0.0"; };
  w.services.listening_ports = []() -> Task<Json> {
    co_return Json::parse(R"([{"port":3000,"process":"node"},{"port":5432,"process":""}])");
  };
  // The tool's text is itself JSON, so it is parsed again before its members are read.
  Json info = Json::parse(ToolWorld::text_of(w.call("machine_info")));
  EXPECT_EQ(info["name"], "Studio");
  EXPECT_EQ(info["folder"], w.work.string());
  EXPECT_EQ(info["claudeCode"], "Claude Code 2.0.0");
  // Port 5432 came with an empty process name, and the member is left out instead of being shown
  // empty.
  EXPECT_EQ(info["portsListening"], Json::parse(R"([{"port":3000,"process":"node"},{"port":5432}])"));
  EXPECT_EQ(info["forwardedToTheirScreen"], Json::array({3000}));
  // Only the two ends of the text are compared, because what stands between them differs from one
  // machine to the next.
  std::string os = info["os"];
  EXPECT_TRUE(os.starts_with("Linux computer (linux ")) << os;
#if defined(__x86_64__)
  // The processor is named x64 here, not x86_64 as the compiler's macro has it.
  EXPECT_TRUE(os.ends_with(", x64)")) << os;
#elif defined(__aarch64__)
  EXPECT_TRUE(os.ends_with(", arm64)")) << os;
#endif
}

TEST(HostToolCalls, SecretListAndConnectionsListWordTheirAnswers) {
  ToolWorld w;
  // One answer covers three parts of the text: an empty allowedDomains reads as "none (secret_run
  // only)", a hidden secret is named with its reason, and handedOverFrom adds the closing
  // sentence.
  w.answer("secret_list", Json::parse(R"({"secrets":[{"name":"TOKEN","scope":"yours","allowedDomains":[],"use":"{{secret:TOKEN}}"}],
    "hidden":[{"name":"OPS","why":"a team secret"}],"handedOverFrom":"Ana"})"));
  EXPECT_EQ(ToolWorld::text_of(w.call("secret_list")),
            "Secrets this session can use (values are never shown — refer to them):\n\n- TOKEN — yours\n  allowed "
            "domains: none (secret_run only)\n  use: {{secret:TOKEN}} (secret_http), or secret_run with \"TOKEN\"\n\n"
            "Not here: OPS (a team secret).\n\nThis session was handed over by Ana: Ana's own secrets don't come with it.");
  // An empty list is an answer in its own right and points to where services are connected. It
  // must not read like the case below, where the list couldn't be had.
  w.answer("connections_list", Json::parse(R"({"connections":[]})"));
  EXPECT_EQ(ToolWorld::text_of(w.call("connections_list")),
            "No connections in this space. The person connects services (GitHub, Jira, GitLab, …) in Settings → This "
            "team · this space → Connections.");
  // A plain string again means there is no proper answer, but here its words are dropped: "gone"
  // gives a fixed text, while event_wait passes the string on.
  w.answer("connections_list", "gone");
  EXPECT_EQ(ToolWorld::text_of(w.call("connections_list")),
            "The person's Pelorcast isn't connected right now, so the list of connections can't be read. The MCP "
            "servers you have are the connections on in this session.");
}

}  // namespace
}  // namespace ax
