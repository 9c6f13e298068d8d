// The session routes of the built ax-host over HTTP, with the real
// `claude` and the stand-in Messages API.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/time_text.hpp"
#include "procs/process_table.hpp"
#include "sessions_fixture.hpp"
#include "support/host_process.hpp"
#include "support/tiny_http_server.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace ax::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SessionsHost {
 public:
  // `more_env` joins the host's environment; `program` plays claude.
  explicit SessionsHost(const Json& turns, std::map<std::string, std::string> more_env = {},
                        const fs::path& program = real_claude_program()) {
    for (const char* sub : {"home", "data", "work"}) fs::create_directories(dir / sub);
    api.emplace(dir.path(), turns);
    write_test_models(dir / "data", api->url(), program);
    std::map<std::string, std::string> env{{"PORT", "0"},
                                           {"PELORCAST_DATA_DIR", (dir / "data").string()},
                                           {"HOME", (dir / "home").string()},
                                           {"PELORCAST_ACCOUNTS_FILE", (dir / "home" / "accounts.json").string()}};
    env.merge(more_env);
    host.emplace(env, std::vector<std::string>{},
                 std::vector<std::string>{"PORT", "PELORCAST_SHELL", "PELORCAST_EXIT_WITH_STDIN",
                                          "PELORCAST_INSECURE_LAN", "PELORCAST_LAN", "CLAUDE_CONFIG_DIR"});
    auto url = host->wait_ready();
    if (!url) throw std::runtime_error("the host did not start: " + host->err());
    token = url->substr(url->find("?t=") + 3);
  }
  ~SessionsHost() {
    host->signal(SIGTERM);
    host->wait_exit(20s);
  }

  // {status, body as JSON}
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body = Json()) {
    return call_host_api(host->port(), token, method, path, body);
  }
  bool wait_state(const std::string& id, const std::string& state) {
    return wait_host_run_state(host->port(), token, id, state);
  }

  TempDir dir;
  std::optional<FakeApi> api;
  std::optional<HostProcess> host;
  std::string token;
};

Json screen(Json body) {
  body["device"] = "screen-1";
  body["deviceName"] = "Laptop";
  return body;
}

TEST(SessionsHttp, CreateListSteerAndRelease) {
  SessionsHost h(Json::parse(R"([{"text":["Hel","lo"]}])"));
  std::string work = (h.dir / "work").string();
  EXPECT_EQ(h.call("POST", "/api/sessions", Json{{"cwd", "relative"}, {"prompt", "x"}}).second["error"], "bad_cwd");
  EXPECT_EQ(h.call("POST", "/api/sessions", Json{{"cwd", work}, {"prompt", " "}}).second,
            Json::parse(R"({"error":"no_prompt","message":"Say what the session should do."})"));

  auto [status, created] = h.call("POST", "/api/sessions", screen(Json{{"cwd", work}, {"prompt", "greet me"}}));
  ASSERT_EQ(status, 201) << created << h.host->err();
  std::string id = created["session"];
  ASSERT_TRUE(h.wait_state(id, "idle"));
  auto [list_status, list] = h.call("GET", "/api/sessions");
  ASSERT_EQ(list_status, 200);
  ASSERT_FALSE(list["sessions"].empty()) << list;
  EXPECT_EQ(list["sessions"][0]["id"], id);
  EXPECT_EQ(list["sessions"][0]["title"], "greet me");
  EXPECT_EQ(list["sessions"][0]["managed"]["state"], "idle");

  auto [other_status, other] =
      h.call("POST", "/api/sessions/" + id + "/messages", Json{{"text", "hi"}, {"device", "phone-22"}});
  EXPECT_EQ(other_status, 403);
  EXPECT_EQ(other["message"], "Laptop is steering this session. Take over to type here.");
  EXPECT_EQ(h.call("POST", "/api/sessions/" + id + "/release", screen(Json::object())).first, 200);
  for (int i = 0; i < 100 && h.call("GET", "/api/sessions/" + id).second["run"].is_object(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  auto [late_status, late] = h.call("POST", "/api/sessions/" + id + "/messages", screen(Json{{"text", "more"}}));
  EXPECT_EQ(late_status, 409);
  EXPECT_EQ(late["message"], "Take over the session first.");
}

// The host's stop ends the processes of the runs still going before it
// exits, so nothing it started outlives it.
TEST(SessionsHttp, StopEndsTheLiveRunsProcesses) {
  SessionsHost h(Json::parse(R"([{"text":["Hi"]}])"));
  auto [status, created] =
      h.call("POST", "/api/sessions", screen(Json{{"cwd", (h.dir / "work").string()}, {"prompt", "greet me"}}));
  ASSERT_EQ(status, 201) << created << h.host->err();
  ASSERT_TRUE(h.wait_state(created["session"], "idle"));
  // The runs record is written behind the start: wait for it.
  auto runs_path = h.dir / "data" / "runs" / (std::to_string(h.host->pid()) + ".json");
  auto runs = parse_lenient(read_text(runs_path));
  for (int i = 0; i < 200 && !(runs && (*runs)["runs"].size() == 1); ++i) {
    std::this_thread::sleep_for(50ms);
    runs = parse_lenient(read_text(runs_path));
  }
  ASSERT_TRUE(runs && (*runs)["runs"].size() == 1) << (runs ? runs->dump() : "no runs file");
  pid_t claude = (*runs)["runs"][0]["pid"].get<pid_t>();
  ASSERT_FALSE(process_gone(claude));

  h.host->signal(SIGTERM);
  ASSERT_EQ(h.host->wait_exit(20s), 0) << h.host->err();
  EXPECT_TRUE(process_gone(claude));
}

// The environment that has the scripted claude run `steps`.
std::map<std::string, std::string> scripted_claude(const TempDir& dir, const Json& steps) {
  write_text(dir / "script.json", dump_compact(steps));
  return {{"FAKE_CLAUDE_SCRIPT", (dir / "script.json").string()}};
}

fs::path fake_claude() { return fakes_dir() / "fake_claude.js"; }

Json init_line() {
  return Json{{"out", R"({"type":"system","subtype":"init","session_id":"6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b","mcp_servers":[]})"}};
}

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// A claude the session routes start holds its standard three descriptors
// and nothing else of the host's: not the listener, not a connection, not
// a store.
TEST(SessionsHttp, ClaudeInheritsOnlyTheStandardDescriptors) {
  TempDir scratch;
  auto fds = scratch / "fds.json";
  SessionsHost h(Json::array(), scripted_claude(scratch, Json::array({init_line(), Json{{"fds", fds.string()}},
                                                                      Json{{"until_eof", true}}})),
                 fake_claude());
  auto [status, created] =
      h.call("POST", "/api/sessions", screen(Json{{"cwd", (h.dir / "work").string()}, {"prompt", "hi"}}));
  ASSERT_EQ(status, 201) << created << h.host->err();
  // The stand-in writes the list in place: wait for all of it.
  ASSERT_TRUE(wait_for([&] { return fs::exists(fds) && read_text(fds).ends_with("]"); })) << h.host->err();
  EXPECT_EQ(read_text(fds), R"(["0","1","2"])");
  // And whatever the host holds open beyond those is close-on-exec itself:
  // the listener, the connection of this request, the stores, the pipes.
  std::string host_fds = "/proc/" + std::to_string(h.host->pid()) + "/fdinfo";
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(host_fds)) {
    int fd = std::stoi(entry.path().filename().string());
    std::string info = read_text(entry.path());
    auto at = info.find("flags:");
    if (fd <= 2 || at == std::string::npos) continue;  // closed meanwhile
    ++seen;
    unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    std::error_code ec;
    auto target = fs::read_symlink(fs::path(host_fds).parent_path() / "fd" / entry.path().filename(), ec);
    EXPECT_NE(flags & O_CLOEXEC, 0u) << fd << " " << target;
  }
  EXPECT_GT(seen, 0);
}

// A process the test started that is ended when the test ends, whatever
// it did: only while it is still that process (same id and start), never
// one that took its id since.
struct EndsWithTheTest {
  std::optional<ProcessEntry> entry;
  explicit EndsWithTheTest(pid_t pid) : entry(read_process_entry(pid)) {}
  ~EndsWithTheTest() {
    if (entry) signal_processes({*entry}, SIGKILL);
  }
};

// A tool's process in a session of its own, left behind by a claude that
// ends by itself, ends with the run; and one left behind while the host
// stops ends with the host.
TEST(SessionsHttp, ToolsLeftBehindEndWithTheRunAndWithTheHost) {
  for (bool claude_exits : {true, false}) {
    SCOPED_TRACE(claude_exits ? "claude exits" : "the host stops");
    TempDir scratch;
    auto pid_file = scratch / "tool.pid";
    std::string tool = "setsid sh -c 'echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() + ".tmp " +
                       pid_file.string() + "; exec sleep 600' & while [ ! -s " + pid_file.string() +
                       " ]; do sleep 0.05; done";
    Json last = claude_exits ? Json{{"exit", 1}} : Json{{"until_eof", true}};
    SessionsHost h(Json::array(), scripted_claude(scratch, Json::array({init_line(), Json{{"sh", tool}}, last})),
                   fake_claude());
    auto [status, created] =
        h.call("POST", "/api/sessions", screen(Json{{"cwd", (h.dir / "work").string()}, {"prompt", "hi"}}));
    ASSERT_TRUE(wait_for([&] { return fs::exists(pid_file); })) << created << h.host->err();
    pid_t sleeper = std::stoi(read_text(pid_file));
    const EndsWithTheTest ender(sleeper);
    if (claude_exits) {
      EXPECT_TRUE(wait_for([&] { return process_gone(sleeper); })) << h.host->err();
      // The host still runs and has reaped it.
      EXPECT_TRUE(wait_for([&] { return !fs::exists("/proc/" + std::to_string(sleeper)); }));
    } else {
      ASSERT_FALSE(process_gone(sleeper));
      h.host->signal(SIGTERM);
      ASSERT_EQ(h.host->wait_exit(20s), 0) << h.host->err();
      EXPECT_TRUE(wait_for([&] { return process_gone(sleeper); }, 5s));
    }
  }
}

// The real claude's Bash tool leaves a server in a session of its own and
// its shell ends: the server is the host's now, carries the run's mark, and
// ends when the session is released.
TEST(SessionsHttp, AServerTheRealClaudesToolLeftEndsWithTheRun) {
  SessionsHost h(Json::parse(
      R"([{"tool":"Bash","input":{"command":"setsid sh -c 'echo $$ > server.tmp; mv server.tmp server.pid; exec sleep 600' > /dev/null 2>&1 < /dev/null & while [ ! -s server.pid ]; do sleep 0.05; done","description":"Start a server"},"then":"Started."}])"));
  auto [status, created] =
      h.call("POST", "/api/sessions", screen(Json{{"cwd", (h.dir / "work").string()}, {"prompt", "serve"}}));
  ASSERT_EQ(status, 201) << created << h.host->err();
  std::string id = created["session"];
  auto pid_file = h.dir / "work" / "server.pid";
  ASSERT_TRUE(wait_for([&] { return fs::exists(pid_file); })) << h.host->err();
  pid_t server = std::stoi(read_text(pid_file));
  const EndsWithTheTest ender(server);
  ASSERT_TRUE(h.wait_state(id, "idle"));
  EXPECT_NE(read_text("/proc/" + std::to_string(server) + "/environ").find("PELORCAST_RUN_MARK="), std::string::npos);
  EXPECT_FALSE(process_gone(server));
  EXPECT_EQ(h.call("POST", "/api/sessions/" + id + "/release", screen(Json::object())).first, 200);
  EXPECT_TRUE(wait_for([&] { return process_gone(server); })) << h.host->err();
}

// Every entry of the host's own servers in a run's MCP file leads to an
// endpoint the host answers: none that would meet 404 and show the session
// a failing server.
TEST(SessionsHttp, TheRunsMcpFileNamesOnlyEndpointsTheHostAnswers) {
  SessionsHost h(Json::parse(R"([{"text":["Hi"]}])"));
  auto [status, created] =
      h.call("POST", "/api/sessions",
             screen(Json{{"cwd", (h.dir / "work").string()}, {"prompt", "hi"}, {"browser", Json{{"enabled", true}}}}));
  ASSERT_EQ(status, 201) << created << h.host->err();
  const std::string host_url = "http://127.0.0.1:" + std::to_string(h.host->port());
  int files = 0;
  for (const auto& entry : fs::directory_iterator(h.dir / "data" / "mcp")) {
    ++files;
    auto config = parse_lenient(read_text(entry.path()));
    ASSERT_TRUE(config && (*config)["mcpServers"].is_object()) << read_text(entry.path());
    for (const auto& [name, server] : (*config)["mcpServers"].items()) {
      std::string url = server.value("url", "");
      if (!url.starts_with(host_url + "/")) continue;
      std::string headers = "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
      if (server.contains("headers") && server["headers"].contains("Authorization"))
        headers += "Authorization: " + server["headers"]["Authorization"].get<std::string>() + "\r\n";
      auto answer = http_request(h.host->port(), "POST", url.substr(host_url.size()),
                                 R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", headers);
      ASSERT_TRUE(answer) << name;
      EXPECT_NE(answer->status, 404) << name << " " << url << " " << answer->body;
    }
  }
  EXPECT_GT(files, 0);
}

// A session started in a subfolder gets what Claude Code loads there: the
// parent's `.mcp.json` servers, the approved one left on and the one that
// awaits approval switched off for the run.
TEST(SessionsHttp, ASubfolderRunSeesTheParentsProjectServers) {
  TempDir scratch;
  auto record = scratch / "record.json";
  auto env = scripted_claude(scratch, Json::array({init_line(), Json{{"until_eof", true}}}));
  env["FAKE_CLAUDE_RECORD"] = record.string();
  SessionsHost h(Json::array(), env, fake_claude());
  fs::create_directories(h.dir / "work" / ".claude");
  fs::create_directories(h.dir / "work" / "sub");
  write_text(h.dir / "work" / ".mcp.json", R"({"mcpServers":{"waiting":{"command":"w"},"approved":{"command":"a"}}})");
  write_text(h.dir / "work" / ".claude" / "settings.json", R"({"enabledMcpjsonServers":["approved"]})");
  auto [status, created] =
      h.call("POST", "/api/sessions", screen(Json{{"cwd", (h.dir / "work" / "sub").string()}, {"prompt", "hi"}}));
  ASSERT_EQ(status, 201) << created << h.host->err();
  ASSERT_TRUE(wait_for([&] { return fs::exists(record); })) << h.host->err();
  Json args = Json::parse(read_text(record))["args"];
  auto at = std::find(args.begin(), args.end(), "--settings");
  ASSERT_NE(at, args.end()) << args;
  auto settings = parse_lenient(read_text(fs::path((at + 1)->get<std::string>())));
  ASSERT_TRUE(settings) << args;
  EXPECT_EQ(dump_compact((*settings)["disabledMcpjsonServers"]), R"(["waiting"])");
}

// A new session on a team's first Claude account while the accounts file
// does not keep the team's entry (its read fails, or its write is
// refused): refused with what was not kept, and no claude starts in a
// folder no record holds; once the file works the same start runs in the
// folder the file now records.
TEST(SessionsHttp, ASessionOnATeamsFirstAccountWhoseEntryIsNotKeptIsRefused) {
  TempDir scratch;
  const fs::path starts = scratch / "starts.jsonl", failing = scratch / "failing-reads", refused = scratch / "refused";
  write_text(failing, "");
  write_text(refused, "");
  auto env = scripted_claude(scratch, Json::array({init_line(), Json{{"until_eof", true}}}));
  env["FAKE_CLAUDE_RECORD_LOG"] = starts.string();
  env["LD_PRELOAD"] = AX_SLOW_DISK_LIB;
  env["SLOW_DISK_MS"] = "0";
  env["DISK_FAIL_READS"] = failing.string();
  env["DISK_REFUSE"] = refused.string();
  SessionsHost h(Json::array(), env, fake_claude());
  const fs::path accounts = h.dir / "home" / "accounts.json", folder = h.dir / "home" / ".claude-acme";
  // What the file holds before: another team's entry.
  write_text(accounts, dump_compact(Json{{"version", 1},
                                         {"teams", {{"t0", {{"name", "Other"},
                                                            {"slug", "other"},
                                                            {"configDir", (h.dir / "home" / ".claude-other").string()}}}}}}));
  const std::string before = read_text(accounts);
  const Json start = screen(Json{{"cwd", (h.dir / "work").string()},
                                 {"prompt", "hi"},
                                 {"agentSpace", {{"id", "t1"}, {"name", "Acme"}, {"slug", "acme"}}}});
  // The runs of sessions, not the host's probes of the program.
  auto runs = [&] {
    std::vector<Json> out;
    std::error_code ec;
    if (!fs::exists(starts, ec)) return out;
    std::istringstream lines(read_text(starts));
    for (std::string line; std::getline(lines, line);)
      if (auto record = parse_lenient(line); record && (*record)["cwd"] == (h.dir / "work").string())
        out.push_back(*record);
    return out;
  };
  struct Case {
    std::string name;
    const fs::path* list;
    std::string line, error, sentence;
  };
  const std::vector<Case> cases{
      {"the file does not read", &failing, "home/accounts.json", "not_read",
       "The session could not be started: Could not read " + accounts.string()},
      {"the file is not taken", &refused, "accounts.json", "not_saved",
       "The team's account entry could not be saved: Could not write " + accounts.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(*c.list, c.line + "\n");
    auto [status, answer] = h.call("POST", "/api/sessions", start);
    write_text(*c.list, "");
    EXPECT_EQ(status, 500) << answer;
    EXPECT_EQ(answer["error"], c.error) << answer;
    EXPECT_TRUE(answer.value("message", "").starts_with(c.sentence)) << answer;
    EXPECT_FALSE(answer.contains("session")) << answer;
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(read_text(accounts), before);
  }
  auto [status, created] = h.call("POST", "/api/sessions", start);
  ASSERT_EQ(status, 201) << created << h.host->err();
  ASSERT_TRUE(wait_for([&] { return runs().size() == 1; })) << h.host->err();
  EXPECT_EQ(runs()[0]["env"]["CLAUDE_CONFIG_DIR"], folder.string());
  const Json kept = Json::parse(read_text(accounts));
  EXPECT_EQ(kept["teams"]["t1"]["configDir"], folder.string());
  EXPECT_EQ(kept["teams"]["t0"], Json::parse(before)["teams"]["t0"]);
}

TEST(SessionsHttp, ApprovalOfABashCommand) {
  SessionsHost h(Json::parse(
      R"([{"tool":"Bash","input":{"command":"echo yes > allowed.txt","description":"Write"},"then":"Done."}])"));
  auto [status, created] =
      h.call("POST", "/api/sessions",
             screen(Json{{"cwd", (h.dir / "work").string()}, {"prompt", "write"}, {"agent", {{"permissionMode", "default"}}}}));
  ASSERT_EQ(status, 201) << created << h.host->err();
  std::string id = created["session"];
  std::string approval;
  for (int i = 0; i < 600 && approval.empty(); ++i) {
    Json run = h.call("GET", "/api/sessions/" + id).second["run"];
    if (run.is_object() && !run["approvals"].empty()) approval = run["approvals"][0]["id"];
    if (approval.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(approval.empty());
  // The turn waits on the prompt: the app's update status counts it.
  EXPECT_EQ(h.call("GET", "/api/app/update").second["working"], 1);
  std::string path = "/api/sessions/" + id + "/approvals/" + approval;
  EXPECT_EQ(h.call("POST", path, screen(Json{{"decision", "yes"}})).second, Json::parse(R"({"error":"bad_decision"})"));
  EXPECT_EQ(h.call("POST", path, screen(Json{{"decision", "allow"}})).first, 200);
  EXPECT_EQ(h.call("POST", path, screen(Json{{"decision", "allow"}})).second["error"], "answered");
  ASSERT_TRUE(h.wait_state(id, "idle"));
  EXPECT_EQ(read_text(h.dir / "work" / "allowed.txt"), "yes\n");
  EXPECT_EQ(h.call("GET", "/api/app/update").second["working"], 0);

  // The run's file tracker noted the file the command made.
  bool recorded = false;
  for (int i = 0; i < 100 && !recorded; ++i) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(h.dir / "data" / "files", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file() && read_text(it->path()).find("allowed.txt") != std::string::npos) recorded = true;
    }
    if (!recorded) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(recorded);
}

// A file whose name is not UTF-8 that a command of the run makes, in a
// plain folder and in a git repository: the run's file tracker notes it,
// the status names it with its escapedPath, and its diff says it is new.
TEST(SessionsHttp, TheFileTrackerSeesNamesThatAreNotUtf8) {
  for (const bool repo : {false, true}) {
    SCOPED_TRACE(repo ? "a repository" : "a plain folder");
    SessionsHost h(Json::parse(R"([{"tool":"Bash","input":{"command":"printf made > \"$(printf 'caf\\351.txt')\"",
                                    "description":"Write"},"then":"Done."}])"));
    const fs::path work = h.dir / "work";
    if (repo) {
      write_text(work / "plain.txt", "plain");
      for (const std::vector<std::string>& args : {std::vector<std::string>{"init", "-q"}, {"add", "-A"},
                                                   {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "c"}}) {
        std::vector<std::string> all{"git", "-C", work.string()};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_EQ(run_program(all).code, 0);
      }
    }
    auto [status, created] = h.call("POST", "/api/sessions", screen(Json{{"cwd", work.string()}, {"prompt", "write"}}));
    ASSERT_EQ(status, 201) << created << h.host->err();
    ASSERT_TRUE(h.wait_state(created["session"], "idle")) << h.host->err();
    ASSERT_EQ(read_text(work / "caf\xe9.txt"), "made");
    const Json tools = Json::array({Json{{"id", "toolu_fake_1"}, {"name", "Bash"}}});
    const std::string shown = "caf\xEF\xBF\xBD.txt";
    Json touched;
    ASSERT_TRUE(wait_for([&] {
      touched = h.call("POST", "/api/files/status", Json{{"root", work.string()}, {"tools", tools}}).second;
      return !touched["touched"].empty();
    })) << touched;
    EXPECT_EQ(touched["touched"], Json::array({shown})) << touched;
    EXPECT_EQ(touched["escapedPaths"][shown], "caf%E9.txt") << touched;
    auto [diffed, diff] = h.call("POST", "/api/files/diff",
                                 Json{{"root", work.string()}, {"escapedPath", "caf%E9.txt"}, {"tools", tools}});
    EXPECT_EQ(diffed, 200) << diff;
    EXPECT_EQ(diff["newFile"], true) << diff;
    EXPECT_EQ(diff["after"], "made") << diff;
  }
}

// Every content block of the user messages the stand-in Messages API got.
std::vector<Json> user_blocks(const FakeApi& api) {
  std::vector<Json> out;
  for (const Json& request : api.requests()) {
    if (request["path"] != "/v1/messages" || !request["body"]["messages"].is_array()) continue;
    for (const Json& message : request["body"]["messages"]) {
      if (message["role"] != "user") continue;
      if (message["content"].is_string()) out.push_back(Json{{"type", "text"}, {"text", message["content"]}});
      if (message["content"].is_array())
        for (const Json& block : message["content"]) out.push_back(block);
    }
  }
  return out;
}

// claude ends the text of a message with images with a line feed of its own.
bool has_text_block(const std::vector<Json>& blocks, const std::string& text) {
  return std::ranges::any_of(blocks, [&](const Json& b) {
    return b["type"] == "text" && (b["text"] == text || b["text"] == text + "\n");
  });
}

Json file_of(const std::string& name, const std::string& bytes) {
  return Json{{"name", name}, {"data", base64_encode(as_bytes(bytes))}};
}

TEST(SessionsHttp, AttachmentsReachClaudeAsImageBlocksAndFileLines) {
  SessionsHost h(Json::parse(R"([{"text":["One"]},{"text":["Two"]}])"));
  const std::string png_base64 =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const std::string png = std::string(as_text(*decode_base64_lenient(png_base64)));
  fs::path folder = h.dir / "data" / "attachments" / "owner-1";
  auto saved_as = [&](const std::string& bytes, const std::string& safe_name) {
    return (folder / (sha256_hex(bytes).substr(0, 16) + "-" + safe_name)).string();
  };

  // A prompt of white space with one file starts the session; the text
  // claude gets is the file's line alone.
  Json first = screen(Json{{"cwd", (h.dir / "work").string()},
                           {"prompt", "  "},
                           {"attachTo", "owner-1"},
                           {"attachments", Json::array({file_of("notes.txt", "first notes\n")})}});
  auto [status, created] = h.call("POST", "/api/sessions", first);
  ASSERT_EQ(status, 201) << created << h.host->err();
  std::string id = created["session"];
  ASSERT_TRUE(h.wait_state(id, "idle"));
  std::string notes = saved_as("first notes\n", "notes.txt");
  EXPECT_EQ(read_text(notes), "first notes\n");
  EXPECT_TRUE(has_text_block(user_blocks(*h.api), "- attached file: " + notes)) << dump_compact(Json(user_blocks(*h.api)));

  // Eleven files are refused and nothing is sent.
  Json many = Json::array();
  for (int i = 0; i < 11; ++i) many.push_back(file_of("f" + std::to_string(i) + ".txt", "x"));
  auto [many_status, refused] =
      h.call("POST", "/api/sessions/" + id + "/messages", screen(Json{{"text", "many"}, {"attachments", many}}));
  EXPECT_EQ(many_status, 413);
  EXPECT_EQ(refused, Json::parse(R"({"error":"too_many_files","message":"At most 10 files a message."})"));

  // An image and a file: one image block, then the text with its lines.
  Json message = screen(Json{{"text", "look at these"},
                             {"attachTo", "owner-1"},
                             {"attachments", Json::array({Json{{"name", "dot.png"}, {"data", png_base64}},
                                                          file_of("my data?.csv", "a,b\n1,2\n")})}});
  auto [sent_status, sent] = h.call("POST", "/api/sessions/" + id + "/messages", message);
  ASSERT_EQ(sent_status, 200) << sent;
  ASSERT_TRUE(h.wait_state(id, "idle"));
  std::string image = saved_as(png, "dot.png"), csv = saved_as("a,b\n1,2\n", "my_data_.csv");
  EXPECT_TRUE(fs::exists(image));
  EXPECT_EQ(read_text(csv), "a,b\n1,2\n");
  std::vector<Json> blocks = user_blocks(*h.api);
  EXPECT_TRUE(std::ranges::any_of(blocks, [&](const Json& b) {
    return b["type"] == "image" && b["source"]["type"] == "base64" && b["source"]["media_type"] == "image/png" &&
           b["source"]["data"] == png_base64;
  })) << dump_compact(Json(blocks));
  EXPECT_TRUE(has_text_block(blocks, "look at these\n\n- attached image: " + image + "\n- attached file: " + csv))
      << dump_compact(Json(blocks));
}

// The whole way of a secret into an MCP server's headers: the run's claude
// runs the host program's headers helper, which asks the running host, which
// fills them from the secrets the session was started with; the server
// sees them, claude's configuration never holds them.
TEST(SessionsHttp, SecretHeadersReachTheMcpServerThroughTheHost) {
  SessionsHost h(Json::parse(R"([{"text":["ready"]}])"));
  TinyServer server([](const std::string&) { return http_reply(500, "{}", "Content-Type: application/json\r\n"); });
  Json records = Json::object();
  records["servers"] = Json::array({Json{{"name", "svc"},
                                         {"account", "local"},
                                         {"scope", "user"},
                                         {"transport", "http"},
                                         {"url", server.url("/mcp")},
                                         {"secretHeaders", Json{{"Authorization", "Bearer {{secret:API_KEY}}"}}}}});
  write_text(h.dir / "data" / "mcp-secret-servers.json", dump_compact(records));
  Json secrets = Json{{"API_KEY", Json{{"value", "s3cr3t-value"}, {"domains", Json::array({"127.0.0.1"})}}}};
  auto [status, created] = h.call("POST", "/api/sessions",
                                  screen(Json{{"cwd", (h.dir / "work").string()}, {"prompt", "hi"}, {"mcpSecrets", secrets}}));
  ASSERT_EQ(status, 201) << created << h.host->err();
  std::string request;
  for (int i = 0; i < 300; ++i) {
    request = server.last_request();
    if (request.find("s3cr3t-value") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(request.find("uthorization: Bearer s3cr3t-value"), std::string::npos) << request << h.host->err();
  for (const auto& entry : fs::directory_iterator(h.dir / "data" / "mcp")) {
    EXPECT_EQ(read_text(entry.path()).find("s3cr3t-value"), std::string::npos);
  }
}

// The whole way of a connection's token into its MCP server's headers:
// the run's claude runs the host program's headers helper with the run
// token, the running host answers from the run's connector grant.
TEST(SessionsHttp, ConnectorTokenReachesTheMcpServerThroughTheHost) {
  SessionsHost h(Json::parse(R"([{"text":["ready"]}])"));
  TinyServer server([](const std::string&) { return http_reply(500, "{}", "Content-Type: application/json\r\n"); });
  const std::string access = "conn-token-0123456789abcdefghij";
  Json connector = Json{{"server", "crm"},
                        {"kind", "connection"},
                        {"resource", server.url("/mcp")},
                        {"headers", Json{{"X-Team", "acme"}}},
                        {"accessToken", access},
                        {"expiresAt", now_ms() + 3600000},
                        {"connection", "cn_0123456789abcdef"}};
  auto [status, created] = h.call("POST", "/api/sessions",
                                  screen(Json{{"cwd", (h.dir / "work").string()},
                                              {"prompt", "hi"},
                                              {"connectors", Json::array({connector})}}));
  ASSERT_EQ(status, 201) << created << h.host->err();
  std::string request;
  for (int i = 0; i < 300; ++i) {
    request = server.last_request();
    if (request.find(access) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(request.find("uthorization: Bearer " + access), std::string::npos) << request << h.host->err();
  EXPECT_NE(request.find("acme"), std::string::npos) << request;
  for (const auto& entry : fs::directory_iterator(h.dir / "data" / "mcp")) {
    EXPECT_EQ(read_text(entry.path()).find(access), std::string::npos);
  }
}

// A connection's header that names a secret gets its value from the vault
// for the run's session, only for the connection's own host; a secret whose
// domains do not name that host stays out, and both uses are logged.
TEST(SessionsHttp, ConnectionSecretsReachTheMcpServerThroughTheHost) {
  SessionsHost h(Json::parse(R"([{"text":["ready"]}])"));
  auto failing = [](const std::string&) { return http_reply(500, "{}", "Content-Type: application/json\r\n"); };
  TinyServer crm(failing), far(failing);
  auto add = [&](std::string_view name, std::string_view value, std::string_view domain) {
    auto [status, body] = h.call("POST", "/api/secrets", Json{{"name", name}, {"value", value}, {"domains", domain}});
    EXPECT_EQ(status, 201) << body;
    return body["secret"]["id"].get<std::string>();
  };
  const std::string crm_key = add("CRM_KEY", "crm-secret-0123456789", "127.0.0.1");
  const std::string elsewhere = add("ELSEWHERE", "far-secret-0123456789", "api.example.com");
  auto connection = [&](std::string server_name, const TinyServer& server, Json headers) -> Json {
    return Json{{"server", std::move(server_name)},
                {"kind", "connection"},
                {"resource", server.url("/mcp")},
                {"headers", std::move(headers)},
                {"expiresAt", now_ms() + 3600000},
                {"connection", "cn_0123456789abcdef"}};
  };
  auto [status, created] = h.call(
      "POST", "/api/sessions",
      screen(Json{{"cwd", (h.dir / "work").string()},
                  {"prompt", "hi"},
                  {"secretSession", Json{{"id", "s-crm"}, {"title", "CRM work"}, {"space", nullptr}}},
                  {"connectors", Json::array({connection("crm", crm, Json{{"X-Key", "key {{secret:CRM_KEY}}"}}),
                                              connection("far", far, Json{{"X-Far", "{{secret:ELSEWHERE}}"},
                                                                     {"X-Plain", "plain"}})})}}));
  ASSERT_EQ(status, 201) << created << h.host->err();
  ASSERT_TRUE(wait_for([&] {
    return crm.last_request().find("key crm-secret-0123456789") != std::string::npos &&
           far.last_request().find("plain") != std::string::npos;
  }, 60s)) << crm.last_request() << h.host->err();
  EXPECT_EQ(far.last_request().find("far-secret"), std::string::npos) << "a secret goes only to its own domains";
  for (const auto& entry : fs::directory_iterator(h.dir / "data" / "mcp"))
    EXPECT_EQ(read_text(entry.path()).find("crm-secret"), std::string::npos);

  auto log_of = [&](const std::string& id) { return h.call("GET", "/api/secrets/" + id + "/log").second["uses"]; };
  ASSERT_TRUE(wait_for([&] { return !log_of(elsewhere).empty(); }));
  const Json used = log_of(crm_key);
  ASSERT_FALSE(used.empty());
  EXPECT_EQ(used[0]["tool"], "connection");
  EXPECT_EQ(used[0]["detail"], "connection crm (127.0.0.1)");
  EXPECT_EQ(used[0]["ok"], true);
  EXPECT_EQ(used[0]["session"], "s-crm");
  const Json refused = log_of(elsewhere)[0];
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["why"], "ELSEWHERE may only be sent to api.example.com, not 127.0.0.1: add 127.0.0.1 to its "
                            "allowed domains (Settings → You → Your secrets).");
}

// Adds a Claude account profile with its own configuration folder to the
// data folder's models.json; gives that folder.
fs::path add_account_profile(const fs::path& data, const fs::path& config) {
  Json models = Json::parse(read_text(data / "models.json"));
  models["profiles"].push_back(Json{{"id", "work"}, {"label", "Work account"}, {"configDir", config.string()},
                                    {"spaces", Json::array({"personal"})}});
  write_text(data / "models.json", dump_compact(models));
  fs::create_directories(config);
  return config;
}

// A damaged key file is named, not taken for a key that was never added.
TEST(SessionsHttp, DamagedKeyFileIsNamed) {
  SessionsHost h(Json::parse(R"([{"text":["Hi"]}])"));
  write_text(h.dir / "data" / "model-keys.json", "{\"local\": ");
  auto [status, body] = h.call("POST", "/api/sessions", screen(Json{{"cwd", (h.dir / "work").string()}, {"prompt", "hi"}}));
  EXPECT_EQ(status, 409) << body;
  EXPECT_EQ(body["error"], "key_file_unreadable");
  EXPECT_NE(body.value("message", "").find((h.dir / "data" / "model-keys.json").string()), std::string::npos) << body;
}

// A run is not started on a model this computer does not have: the
// default never stands in for the one the person chose.
TEST(SessionsHttp, AModelThisComputerDoesNotHaveIsRefused) {
  SessionsHost h(Json::parse(R"([{"text":["Hi"]}])"));
  struct Case {
    Json agent;
    int status;
    Json body;
  };
  const Case cases[] = {
      {Json{{"profile", "nope"}}, 400,
       Json{{"error", "unknown_profile"}, {"message", "That model is not set up on this computer."}}},
  };
  for (const Case& c : cases) {
    auto [status, body] = h.call(
        "POST", "/api/sessions", screen(Json{{"cwd", (h.dir / "work").string()}, {"prompt", "hi"}, {"agent", c.agent}}));
    EXPECT_EQ(status, c.status) << c.agent;
    EXPECT_EQ(body, c.body) << c.agent;
  }
  EXPECT_EQ(h.call("GET", "/api/sessions").second["sessions"], Json::array());
  EXPECT_TRUE(h.api->requests().empty());
}

// A conversation in a model profile's own configuration folder is found by
// every route that looks for a transcript.
TEST(SessionsHttp, TranscriptsInAProfilesOwnFolderAreFound) {
  SessionsHost h(Json::parse(R"([{"text":["Hi"]}])"));
  fs::path config = add_account_profile(h.dir / "data", h.dir / "work-claude");
  std::string id = "3c1e2a10-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
  fs::path transcript = write_fixture_transcript(config, id, (h.dir / "work").string());

  auto [status, one] = h.call("GET", "/api/sessions/" + id);
  ASSERT_EQ(status, 200) << one;
  EXPECT_EQ(one["session"]["id"], id);
  EXPECT_EQ(one["session"]["title"], "earlier question");
  auto [export_status, exported] = h.call("GET", "/api/sessions/" + id + "/jsonl");
  EXPECT_EQ(export_status, 200);
  EXPECT_NE(exported.value("jsonl", "").find("earlier answer"), std::string::npos) << exported;
  EXPECT_EQ(h.call("GET", "/api/sessions/" + id + "/tasks/a1b2c3?kind=agent").first, 200);
  EXPECT_EQ(h.call("DELETE", "/api/sessions/" + id + "/transcript").second, Json::parse(R"({"deleted":true})"));
  EXPECT_FALSE(fs::exists(transcript));
}

// Removing a transcript ends the session's run first: no later turn writes
// the file again.
TEST(SessionsHttp, RemovingATranscriptReleasesItsRun) {
  SessionsHost h(Json::parse(R"([{"text":["again"]}])"));
  std::string id = "5d6e7f80-1a2b-4c3d-8e9f-a0b1c2d3e4f5";
  fs::path transcript = write_fixture_transcript(h.dir / "home" / ".claude", id, (h.dir / "work").string());
  auto [status, taken] = h.call("POST", "/api/sessions/" + id + "/takeover", screen(Json::object()));
  ASSERT_EQ(status, 200) << taken << h.host->err();
  ASSERT_TRUE(h.wait_state(id, "idle"));

  EXPECT_EQ(h.call("DELETE", "/api/sessions/" + id + "/transcript").second, Json::parse(R"({"deleted":true})"));
  auto [late_status, late] = h.call("POST", "/api/sessions/" + id + "/messages", screen(Json{{"text", "more"}}));
  EXPECT_EQ(late_status, 409) << late;
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(transcript));
}

// Two screens taking over one idle session at once end up on one run.
TEST(SessionsHttp, TwoTakeOversAtOnceShareOneRun) {
  SessionsHost h(Json::parse(R"([{"text":["again"]}])"));
  std::string id = "7e8f9012-3a4b-4c5d-9e6f-708192a3b4c5";
  write_fixture_transcript(h.dir / "home" / ".claude", id, (h.dir / "work").string());
  std::pair<int, Json> first, second;
  std::thread a([&] { first = h.call("POST", "/api/sessions/" + id + "/takeover", screen(Json::object())); });
  std::thread b([&] {
    second = h.call("POST", "/api/sessions/" + id + "/takeover", Json{{"device", "phone-22"}, {"deviceName", "Phone"}});
  });
  a.join();
  b.join();
  ASSERT_EQ(first.first, 200) << first.second;
  ASSERT_EQ(second.first, 200) << second.second;
  EXPECT_EQ(first.second["run"]["key"], second.second["run"]["key"]);
  EXPECT_EQ(first.second.value("moved", false) + second.second.value("moved", false), 1);
}

// Starting sessions writes and flushes the runs record, the run's files
// and the stores, all off the threads that answer requests: on a disk
// that holds every flush, the host keeps answering while five sessions
// start (two answering threads, so a flush on either would show).
TEST(SessionsHttp, SlowFlushesNeverHoldAnAnswer) {
  TempDir marks;
  auto flushes = marks / "flushes";
  auto hold = marks / "hold";
  SessionsHost h(Json::parse(R"([{"text":["Hi"]}])"), {{"LD_PRELOAD", AX_SLOW_DISK_LIB},
                                                       {"SLOW_DISK_MS", "0"},
                                                       {"SLOW_DISK_HOLD", hold.string()},
                                                       {"SLOW_DISK_LOG", flushes.string()},
                                                       {"PELORCAST_IO_THREADS", "2"}});
  // Five sessions start while the disk holds every flush.
  write_text(hold, "");
  std::vector<std::thread> starts;
  std::vector<std::string> ids(5);
  for (int i = 0; i < 5; ++i) {
    starts.emplace_back([&, i] {
      auto [status, created] =
          h.call("POST", "/api/sessions", screen(Json{{"cwd", (h.dir / "work").string()}, {"prompt", "greet me"}}));
      if (status == 201) ids[i] = created["session"].get<std::string>();
    });
  }
  EXPECT_TRUE(poll_until([&] { return read_text(flushes).find("held") != std::string::npos; }));
  // Meanwhile every other request is answered, on both connection threads.
  for (int i = 0; i < 20; ++i) {
    auto answer = http_request(h.host->port(), "GET", "/api/host", "", "Authorization: Bearer " + h.token + "\r\n");
    const bool answered = answer && answer->status == 200;
    EXPECT_TRUE(answered) << "request " << i << " while a flush is held";
    if (!answered) break;
  }
  std::filesystem::remove(hold);
  for (auto& t : starts) t.join();
  for (const auto& id : ids) {
    ASSERT_FALSE(id.empty()) << h.host->err();
    EXPECT_TRUE(h.wait_state(id, "idle")) << id;
  }
}

// claude retries a refused key; when the retry gets through, the turn is a
// success and leaves no key error behind.
TEST(SessionsHttp, ARetryThatGetsThroughLeavesNoKeyError) {
  SessionsHost h(Json::parse(
      R"([{"status":401,"error_type":"authentication_error","message":"invalid x-api-key"},{"text":["Fine now."]}])"));
  Json models = Json::parse(read_text(h.dir / "data" / "models.json"));
  models["claudeEnv"]["CLAUDE_CODE_MAX_RETRIES"] = "1";
  write_text(h.dir / "data" / "models.json", dump_compact(models));
  auto [status, created] = h.call("POST", "/api/sessions", screen(Json{{"cwd", (h.dir / "work").string()}, {"prompt", "hi"}}));
  ASSERT_EQ(status, 201) << created << h.host->err();
  std::string id = created["session"];
  ASSERT_TRUE(h.wait_state(id, "idle"));
  Json run = h.call("GET", "/api/sessions/" + id).second["run"];
  EXPECT_TRUE(run["lastError"].is_null()) << run;
  std::size_t asked = 0;
  for (const Json& request : h.api->requests()) asked += request["path"] == "/v1/messages" && request["body"].contains("tools");
  EXPECT_EQ(asked, 2u);  // the refused request and its retry
}

// The texts of a request's user messages, in order (claude's own reminders
// left out).
std::vector<std::string> user_texts(const Json& request) {
  std::vector<std::string> out;
  if (request["path"] != "/v1/messages" || !request["body"]["messages"].is_array()) return out;
  for (const Json& message : request["body"]["messages"]) {
    if (message["role"] != "user") continue;
    if (message["content"].is_string()) out.push_back(message["content"]);
    if (!message["content"].is_array()) continue;
    for (const Json& block : message["content"]) {
      if (block["type"] != "text") continue;
      std::string text = block["text"];
      if (!text.starts_with("<system-reminder>")) out.push_back(text);
    }
  }
  return out;
}

// The first request to the model whose user messages hold `text`, waiting
// for it; null when none comes.
Json wait_request_with(const FakeApi& api, const std::string& text) {
  for (int i = 0; i < 600; ++i) {
    for (const Json& request : api.requests()) {
      auto texts = user_texts(request);
      if (std::ranges::find(texts, text) != texts.end()) return request;
    }
    std::this_thread::sleep_for(100ms);
  }
  return Json();
}

// A take-over right after a release does not land on the released run,
// which is still ending: it waits for that end and resumes the
// conversation, so the next message reaches the model after the earlier
// turns.
TEST(SessionsHttp, ATakeOverRightAfterAReleaseResumesTheConversation) {
  SessionsHost h(Json::parse(R"([{"text":["again"]}])"));
  std::string id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  write_fixture_transcript(h.dir / "home" / ".claude", id, (h.dir / "work").string());
  auto [status, taken] = h.call("POST", "/api/sessions/" + id + "/takeover", screen(Json::object()));
  ASSERT_EQ(status, 200) << taken << h.host->err();
  ASSERT_TRUE(h.wait_state(id, "idle"));

  ASSERT_EQ(h.call("POST", "/api/sessions/" + id + "/release", screen(Json::object())).first, 200);
  auto [again_status, again] = h.call("POST", "/api/sessions/" + id + "/takeover", screen(Json::object()));
  ASSERT_EQ(again_status, 200) << again << h.host->err();
  EXPECT_FALSE(again.contains("moved")) << again;
  EXPECT_EQ(again["session"], id);
  EXPECT_NE(again["run"]["state"], "exited") << again;

  auto [sent_status, sent] = h.call("POST", "/api/sessions/" + id + "/messages", screen(Json{{"text", "after the release"}}));
  ASSERT_EQ(sent_status, 200) << sent;
  Json request = wait_request_with(*h.api, "after the release");
  ASSERT_TRUE(request.is_object()) << h.host->err();
  auto texts = user_texts(request);
  EXPECT_EQ(texts.front(), "earlier question") << request["body"]["messages"];
  EXPECT_EQ(texts.back(), "after the release") << request["body"]["messages"];
}

// A message sent right after an interrupt is not handed to the turn being
// stopped: it waits in the host and is the next turn.
TEST(SessionsHttp, AMessageRightAfterAnInterruptWaitsForTheNextTurn) {
  SessionsHost h(Json::parse(R"([{"text":["Hi"]},{"text":["Once upon"],"hold":true},{"text":["Next"]}])"));
  auto [status, created] =
      h.call("POST", "/api/sessions", screen(Json{{"cwd", (h.dir / "work").string()}, {"prompt", "greet me"}}));
  ASSERT_EQ(status, 201) << created << h.host->err();
  std::string id = created["session"];
  ASSERT_TRUE(h.wait_state(id, "idle"));
  ASSERT_EQ(h.call("POST", "/api/sessions/" + id + "/messages", screen(Json{{"text", "tell a long story"}})).first, 200);
  bool streaming = false;
  for (int i = 0; i < 600 && !streaming; ++i) {
    streaming = h.call("GET", "/api/sessions/" + id).second["run"]["partial"] == "Once upon";
    if (!streaming) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(streaming) << h.host->err();

  auto [stopped_status, stopped] = h.call("POST", "/api/sessions/" + id + "/interrupt", screen(Json::object()));
  ASSERT_EQ(stopped_status, 200) << stopped;
  // It cut the turn under way, whose end says so.
  EXPECT_EQ(stopped["cut"], true) << stopped;
  auto [sent_status, sent] = h.call("POST", "/api/sessions/" + id + "/messages", screen(Json{{"text", "after the stop"}}));
  ASSERT_EQ(sent_status, 200) << sent;
  // Mostly the stopped turn is still ending when the message comes, and it
  // waits in the host. On a busy machine claude may have ended that turn
  // first: then the message is the next turn at once. Either way it must
  // not go to the turn being stopped.
  if (sent.contains("queued")) {
    EXPECT_EQ(sent["queued"], true) << sent;
    EXPECT_EQ(sent["item"]["how"], "waits") << sent;
  }

  Json request = wait_request_with(*h.api, "after the stop");
  ASSERT_TRUE(request.is_object()) << h.host->err();
  EXPECT_EQ(user_texts(request).back(), "after the stop") << request["body"]["messages"];
  ASSERT_TRUE(h.wait_state(id, "idle"));
  EXPECT_EQ(h.call("GET", "/api/sessions/" + id).second["run"]["queued"], 0);
  // With no turn under way there is none to cut.
  auto [idle_status, idle] = h.call("POST", "/api/sessions/" + id + "/interrupt", screen(Json::object()));
  ASSERT_EQ(idle_status, 200) << idle;
  EXPECT_EQ(idle["cut"], false) << idle;
}

}  // namespace
}  // namespace ax
