// Drives the aws-creds, conn-hook and mcp-headers of both built programs
// (ax-host and the helper program a run's configuration names) against a
// stand-in host on loopback, found through runtime.json and host.json of a
// temporary data folder, and against the real host.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "common/command.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "helper/helper_commands.hpp"
#include "support/helper_binary.hpp"
#include "support/host_process.hpp"
#include "support/port_server.hpp"
#include "support/test_support.hpp"
#include "support/tiny_http_server.hpp"

namespace ax {
namespace {

using test::host_binary;
using test::TempDir;
using test::write_text;

// SetUp writes this into host.json and the tests look for it after "Authorization: Bearer ", which
// shows that the commands read the token from that file.
constexpr std::string_view kToken = "tok-7Hq_x";
// The exact text conn-hook must print when it has no usable verdict, compared byte for byte with
// no newline at the end. The adjacent raw strings join into one, and the doubled parenthesis in
// the last piece is the raw string's own opening followed by one that belongs to the sentence.
constexpr std::string_view kDeny =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
    R"("permissionDecisionReason":"Pelorcast couldn't check this call against the connection's policy )"
    R"((ax-host didn't answer), so it wasn't made."}})";

// What one run of a program left behind: exit code, stdout and stderr, the two streams kept apart
// because the tests check that failures leave stdout empty.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Tests fill this by position, as in {{"conn-hook", dir()}, std::nullopt, input}, so the order of
// the fields is part of how it is used. A new field belongs at the end, or the existing braces
// would fill the wrong members.
struct Invocation {
  std::vector<std::string> args;  // after the program name
  std::optional<std::string> data_dir_env;  // PELORCAST_DATA_DIR, else unset
  std::optional<std::string> input;
  std::optional<std::filesystem::path> folder;
  std::filesystem::path program = host_binary();
};

// Runs the program to its end as a child process and collects what it printed. The child gets a
// copy of this process's environment, in which the data folder variable is set just as the call
// says.
Outcome run_host_word(const Invocation& call) {
  auto env = process_env_map();
  // Erased first so that a value set in the shell running the tests can't lead a command to some
  // other data folder; nullopt then really means unset.
  env.erase("PELORCAST_DATA_DIR");
  if (call.data_dir_env) env["PELORCAST_DATA_DIR"] = *call.data_dir_env;
  CommandOptions opts;
  opts.environment = env;
  opts.input = call.input;
  opts.folder = call.folder;
  // Bounds a command that hangs, for instance on a named pipe without a writer, so that it can't
  // hold up the test run for good.
  opts.time_limit = std::chrono::seconds(120);
  CommandOutput out = test::run_task(run_command(call.program.string(), call.args, opts));
  return Outcome{out.code, out.stdout, out.stderr};
}


// The stand-in host: answers every request with `reply` and keeps what
// came in.
class StandInHost {
 public:
  // The handler and the test's own calls share lines_ and reply_, so each side takes mu_. A reply
  // stays in place until the next call to reply, and answers any number of requests until then.
  StandInHost()
      : server_([this](const std::string& line) {
          std::lock_guard l(mu_);
          lines_.push_back(line);
          return reply_;
        }) {}
  void reply(std::string text) {
    std::lock_guard l(mu_);
    reply_ = std::move(text);
  }
  void reply_json(int status, std::string_view body) {
    reply(test::http_reply(status, body, "Content-Type: application/json\r\n"));
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  int port() const { return server_.port(); }
  std::string last_request() { return server_.last_request(); }
  // The part of the last request after its first blank line; the 4 skips the "\r\n\r\n" itself. A
  // request without a blank line gives an empty string.
  std::string last_body() {
    std::string r = last_request();
    auto at = r.find("\r\n\r\n");
    return at == std::string::npos ? "" : r.substr(at + 4);
  }

 private:
  // Guards reply_ and lines_. The last request is kept by server_ and is read without this lock.
  std::mutex mu_;
  std::string reply_ = test::http_reply(200, "{}");
  std::vector<std::string> lines_;
  // Declared last so that it is built after the mutex, reply and list its handler uses, and
  // destroyed before them. Moved further up, it could call the handler on members that don't exist
  // yet or any more.
  test::TinyServer server_;
};

// Which program runs the commands.
enum class Program { host, helper };
std::filesystem::path program_path(Program p) { return p == Program::host ? host_binary() : test::helper_binary(); }
// Gives the suffix of each test's name. GoogleTest takes letters, digits and underscores there, so
// a file name with a hyphen such as ax-host wouldn't do.
std::string program_name(const ::testing::TestParamInfo<Program>& info) {
  return info.param == Program::host ? "AxHost" : "Helper";
}
// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the same namespace as Program.
void PrintTo(Program p, std::ostream* out) { *out << program_path(p).filename().string(); }

class HelperCommands : public ::testing::TestWithParam<Program> {
 protected:
  // Replaces whatever program the call names with the one under test, so the tests here leave that
  // field alone.
  Outcome run(Invocation call) {
    call.program = program_path(GetParam());
    return run_host_word(call);
  }
  void SetUp() override {
    write_runtime(std::to_string(host_.port()));
    write_text(data_ / "host.json", "{\n  \"token\": \"" + std::string(kToken) + "\"\n}\n");
  }
  // The port goes into the JSON as raw text, without quotes, so a caller passes digits such as
  // "4630" to get a number.
  void write_runtime(const std::string& port_json) {
    write_text(data_ / "runtime.json", R"({"pid":1,"port":)" + port_json + R"(,"url":"x","version":"0.8.4"})");
  }
  std::string dir() const { return data_.path().string(); }

  TempDir data_;
  StandInHost host_;
};

// Just the value of "credentials" is printed, without "other" beside it and without a newline at
// the end. The connection's id travels under the name "server" in the request.
TEST_P(HelperCommands, AwsCredsPrintsTheCredentialsAndSendsTheTokenAndBody) {
  host_.reply_json(200, R"({"credentials":{"Version":1,"AccessKeyId":"AK","SecretAccessKey":"s"},"other":1})");
  Outcome r = run({{"aws-creds", dir(), "--run", "r1", "--connection", "c1"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"s"})");
  EXPECT_EQ(r.err, "");
  std::string req = host_.last_request();
  EXPECT_TRUE(req.starts_with("POST /api/connector/aws HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
  EXPECT_EQ(host_.last_body(), R"({"run":"r1","server":"c1"})");
}

TEST_P(HelperCommands, AwsCredsArguments) {
  host_.reply_json(200, R"({"credentials":{}})");
  TempDir elsewhere;
  // The cases fix how arguments are read. A first argument that is a flag or empty names no
  // folder, flags may come in either order, and a stray word is skipped. The first of two --run
  // values counts, and a flag at the end has an empty value. A flag's value is the next word even
  // if that looks like a flag: "--run --connection c" gives run "--connection" and still finds
  // connection "c".
  struct Case {
    std::vector<std::string> args;
    bool env;     // PELORCAST_DATA_DIR names the data folder
    bool in_dir;  // run inside the data folder
    std::string body;
  } cases[] = {
      {{dir(), "--run", "r1", "--connection", "c1"}, false, false, R"({"run":"r1","server":"c1"})"},
      {{dir(), "--connection", "c1", "--run", "r1"}, false, false, R"({"run":"r1","server":"c1"})"},
      {{"--run", "r1", "--connection", "c1"}, true, false, R"({"run":"r1","server":"c1"})"},
      {{"--run", "r1"}, false, true, R"({"run":"r1","server":""})"},
      {{"", "--run", "r1"}, true, false, R"({"run":"r1","server":""})"},
      {{dir(), "--connection", "c1", "--run"}, false, false, R"({"run":"","server":"c1"})"},
      {{dir(), "--run", "a", "--run", "b", "--connection"}, false, false, R"({"run":"a","server":""})"},
      {{dir(), "x", "--run", "--connection", "c"}, false, false, R"({"run":"--connection","server":"c"})"},
      {{dir()}, false, false, R"({"run":"","server":""})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"aws-creds"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The working folder is by default one without runtime.json and host.json, so a command that
    // wrongly fell back to it would fail instead of printing "{}".
    Invocation call{args, std::nullopt, std::nullopt, elsewhere.path()};
    if (c.env) call.data_dir_env = dir();
    if (c.in_dir) call.folder = data_.path();
    // A data folder in the arguments wins over the environment's.
    if (!c.args.empty() && c.args[0] == dir()) call.data_dir_env = elsewhere.path().string();
    Outcome r = run(call);
    EXPECT_EQ(r.code, 0) << c.body << ": " << r.err;
    EXPECT_EQ(r.out, "{}") << c.body;
    EXPECT_EQ(host_.last_body(), c.body);
  }
}

// Each failure exits with 1, prints nothing on stdout and puts one line on stderr, whose wording
// tells an unusable runtime.json, an unusable host.json, a missing answer and an answer without
// credentials apart.
TEST_P(HelperCommands, AwsCredsFailures) {
  const std::string not_running = "Pelorcast: Pelorcast's ax-host isn't running on this machine.\n";
  const std::string not_set_up = "Pelorcast: Pelorcast's ax-host isn't set up on this machine.\n";
  const std::string no_answer = "Pelorcast: Pelorcast's ax-host didn't answer.\n";
  const std::string no_creds = "Pelorcast: Pelorcast gave no AWS credentials.\n";
  const std::string port = std::to_string(host_.port());
  const std::string token = R"({"token":")" + std::string(kToken) + R"("})";
  const test::ReservedPort stopped;
  // The port must be a JSON integer that isn't negative: 4630.0 counts as not running although its
  // value is whole. 70000 passes that check and fails later, at the connection, hence "didn't
  // answer". A "message" string in the host's answer is shown to the user as it is; one of another
  // type is ignored.
  struct Case {
    std::string name;
    std::optional<std::string> runtime;  // nullopt: no file
    std::optional<std::string> host;
    std::string reply;
    std::string err;
  } cases[] = {
      {"no runtime.json", std::nullopt, token, "", not_running},
      {"runtime.json not JSON", "{\"port\":", token, "", not_running},
      {"runtime.json a list", "[" + port + "]", token, "", not_running},
      {"port as a fraction", R"({"port":4630.0})", token, "", not_running},
      {"port as a string", R"({"port":")" + port + R"("})", token, "", not_running},
      {"negative port", R"({"port":-1})", token, "", not_running},
      {"no port", R"({"pid":1})", token, "", not_running},
      {"no host.json", R"({"port":)" + port + "}", std::nullopt, "", not_set_up},
      {"token not a string", R"({"port":)" + port + "}", R"({"token":42})", "", not_set_up},
      {"host.json not JSON", R"({"port":)" + port + "}", "token", "", not_set_up},
      {"stale runtime.json", R"({"pid":1,"port":)" + std::to_string(stopped.port()) + "}", token, "", no_answer},
      {"port beyond 65535", R"({"port":70000})", token, "", no_answer},
      {"answer not JSON", std::nullopt, token, test::http_reply(200, "<html>"), no_answer},
      {"error answer with a message", std::nullopt, token,
       test::http_reply(404, R"({"error":"not_found","message":"This run has ended."})"),
       "Pelorcast: This run has ended.\n"},
      {"message not a string", std::nullopt, token, test::http_reply(200, R"({"message":1})"), no_creds},
      {"credentials not an object", std::nullopt, token, test::http_reply(200, R"({"credentials":"x"})"),
       no_creds},
      {"answer a list", std::nullopt, token, test::http_reply(200, "[]"), no_creds},
  };
  for (const auto& c : cases) {
    // Both files go before each case, so nothing from the case before can supply what this one
    // leaves out.
    std::filesystem::remove(data_ / "runtime.json");
    std::filesystem::remove(data_ / "host.json");
    if (c.runtime) write_text(data_ / "runtime.json", *c.runtime);
    // In this table a case with a reply but no runtime text means a reachable host, so it gets a
    // working runtime.json. With neither, the file stays missing.
    if (!c.runtime && !c.reply.empty()) write_runtime(port);
    if (c.host) write_text(data_ / "host.json", *c.host);
    if (!c.reply.empty()) host_.reply(c.reply);
    Outcome r = run({{"aws-creds", dir(), "--run", "r1", "--connection", "c1"}});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  // A named pipe in either file's place is read as no file, never waited on
  // for a writer that does not come.
  for (const auto& [file, err] : {std::pair{"runtime.json", not_running}, std::pair{"host.json", not_set_up}}) {
    // Both files are written in good order before one is swapped for a pipe, so the error can come
    // from that one file alone.
    write_runtime(port);
    write_text(data_ / "host.json", token);
    std::filesystem::remove(data_ / file);
    ASSERT_EQ(::mkfifo((data_ / file).c_str(), 0600), 0);
    Outcome r = run({{"aws-creds", dir(), "--run", "r1", "--connection", "c1"}});
    EXPECT_EQ(r.code, 1) << file;
    EXPECT_EQ(r.out, "") << file;
    EXPECT_EQ(r.err, err) << file;
    // A pipe left in place would block the next round: write_runtime would open it for writing and
    // wait for a reader.
    std::filesystem::remove(data_ / file);
  }
}

TEST_P(HelperCommands, ConnHookSendsTheToolCallAndPrintsTheAnswer) {
  const std::string verdict =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"ok"}})";
  // tool_name becomes "tool" and tool_input becomes "input"; other members such as session_id are
  // dropped. A name that isn't a string becomes "" and a missing input becomes null. Input that
  // can't be parsed or isn't an object still leads to a request with both left blank, so the
  // decision remains with the host.
  struct Case {
    std::string input;
    std::string body;
  } cases[] = {
      {R"({"session_id":"s","tool_name":"mcp__c__list","tool_input":{"q":"a b"}})",
       R"({"run":"r1","tool":"mcp__c__list","input":{"q":"a b"}})"},
      {R"({"tool_name":"Bash"})", R"({"run":"r1","tool":"Bash","input":null})"},
      {R"({"tool_name":5,"tool_input":[1,"x"]})", R"({"run":"r1","tool":"","input":[1,"x"]})"},
      {"", R"({"run":"r1","tool":"","input":null})"},
      {"not json", R"({"run":"r1","tool":"","input":null})"},
      {"{\"tool_name\":\"Bash\",\"x\":\"\xff\xfe\"}", R"({"run":"r1","tool":"","input":null})"},
      {R"(["Bash",{}])", R"({"run":"r1","tool":"","input":null})"},
      {"\"Bash\"", R"({"run":"r1","tool":"","input":null})"},
      // Nested past any reader's limit: refused as a whole, no crash.
      {R"({"tool_name":"mcp__c__x","tool_input":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       R"({"run":"r1","tool":"","input":null})"},
  };
  // The verdict counts whatever the status: one sent with 403 is printed just like one sent with
  // 200.
  for (int status : {200, 403}) {
    host_.reply_json(status, verdict);
    for (const auto& c : cases) {
      Outcome r = run({{"conn-hook", dir(), "r1", "extra"}, std::nullopt, c.input});
      EXPECT_EQ(r.code, 0) << c.input;
      EXPECT_EQ(r.out, verdict) << c.input;
      EXPECT_TRUE(host_.last_request().starts_with("POST /api/connector/hook HTTP/1.1\r\n"));
      EXPECT_NE(host_.last_request().find("\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n"),
                std::string::npos);
      EXPECT_EQ(host_.last_body(), c.body) << c.input;
    }
  }
  // A large tool input reaches the host whole.
  const std::string big(300000, 'x');
  run({{"conn-hook", dir(), "r1"}, std::nullopt, R"({"tool_name":"Write","tool_input":{"c":")" + big + "\"}}"});
  EXPECT_EQ(host_.last_body(), R"({"run":"r1","tool":"Write","input":{"c":")" + big + "\"}}");
  // A verdict is passed on as it is, members beside it too; the missing run
  // is empty.
  host_.reply_json(200, R"( {"continue":true, "hookSpecificOutput":{"permissionDecision":"ask"}} )");
  Outcome r = run({{"conn-hook"}, dir(), "{}"});
  EXPECT_EQ(r.code, 0);
  // The spaces of the answer are gone while its members and their order remain: it is parsed and
  // written out again, not copied.
  EXPECT_EQ(r.out, R"({"continue":true,"hookSpecificOutput":{"permissionDecision":"ask"}})");
  EXPECT_EQ(host_.last_body(), R"({"run":"","tool":"","input":null})");
  // The host leaves the call to claude's own permission handling.
  host_.reply_json(200, "{}");
  // An empty object passes although it has no hookSpecificOutput, so it isn't turned into the
  // denial.
  EXPECT_EQ(run({{"conn-hook", dir(), "r1"}, std::nullopt, "{}"}).out, "{}");
}

// A denial is an ordinary result of the hook: the exit code stays 0 and the decision is in the
// JSON on stdout.
TEST_P(HelperCommands, ConnHookDeniesWhenTheHostCannotBeAsked) {
  const test::ReservedPort stopped;
  struct Case {
    std::string name;
    std::optional<std::string> runtime;
    bool host_json;
    std::string reply;
  } cases[] = {
      {"no runtime.json", std::nullopt, true, ""},
      {"port as a string", R"({"port":"4630"})", true, ""},
      {"no host.json", std::nullopt, false, ""},
      {"stopped host", R"({"port":)" + std::to_string(stopped.port()) + "}", true, ""},
      {"answer not JSON", std::nullopt, true, test::http_reply(200, "allow")},
      // JSON without a verdict would let Claude Code make the call unchecked.
      {"wrong token", std::nullopt, true, test::http_reply(401, R"({"error":"unauthorized"})")},
      {"no such route", std::nullopt, true, test::http_reply(404, R"({"error":"no_route"})")},
      {"verdict not an object", std::nullopt, true, test::http_reply(200, R"({"hookSpecificOutput":"allow"})")},
      {"a list", std::nullopt, true, test::http_reply(200, R"([{"hookSpecificOutput":{}}])")},
      {"null", std::nullopt, true, test::http_reply(200, "null")},
  };
  for (const auto& c : cases) {
    write_runtime(std::to_string(host_.port()));
    if (c.runtime) write_text(data_ / "runtime.json", *c.runtime);
    // A nullopt runtime keeps the working file just written, unlike in AwsCredsFailures, so the
    // case without a file is picked by its name.
    if (c.name == "no runtime.json") std::filesystem::remove(data_ / "runtime.json");
    if (!c.host_json) std::filesystem::remove(data_ / "host.json");
    // conn-hook would print "{}" if it got this fallback answer, so output equal to kDeny can't
    // have come from it.
    host_.reply(c.reply.empty() ? test::http_reply(200, "{}") : c.reply);
    Outcome r = run({{"conn-hook", dir(), "r1"}, std::nullopt, R"({"tool_name":"Bash","tool_input":{}})"});
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, kDeny) << c.name;
  }
}

TEST_P(HelperCommands, McpHeaders) {
  // The word after the folder picks the route, and it must match exactly: "--connectors" and
  // "--SECRETS" send nothing. The value of "headers" is printed whatever its type, so null gives
  // "null" and [1] gives "[1]"; an answer without that member gives "{}".
  struct Case {
    std::vector<std::string> args;
    std::string reply;  // empty: no request expected
    std::string out;
    std::string line;
    std::string body;
  } cases[] = {
      {{"--connector", "r1", "srv"}, R"({"headers":{"Authorization":"Bearer x"},"more":1})",
       R"({"Authorization":"Bearer x"})", "POST /api/connector/headers HTTP/1.1", R"({"run":"r1","server":"srv"})"},
      {{"--secrets", "r1", "srv", "extra"}, R"({"headers":{"X-Key":"v"}})", R"({"X-Key":"v"})",
       "POST /api/secrets/headers HTTP/1.1", R"({"run":"r1","server":"srv"})"},
      {{"--secrets"}, R"({"headers":{}})", "{}", "POST /api/secrets/headers HTTP/1.1",
       R"({"run":"","server":""})"},
      {{"--connector", "r1", "srv"}, R"({"headers":null})", "null", "POST /api/connector/headers HTTP/1.1",
       R"({"run":"r1","server":"srv"})"},
      {{"--connector", "r1", "srv"}, R"({"headers":[1]})", "[1]", "POST /api/connector/headers HTTP/1.1",
       R"({"run":"r1","server":"srv"})"},
      {{"--connector", "r1", "srv"}, R"({"error":"x"})", "{}", "POST /api/connector/headers HTTP/1.1",
       R"({"run":"r1","server":"srv"})"},
      {{"--connector", "r1", "srv"}, R"([{"headers":{}}])", "{}", "POST /api/connector/headers HTTP/1.1",
       R"({"run":"r1","server":"srv"})"},
      {{}, "", "{}", "", ""},
      {{"--connectors", "r1", "srv"}, "", "{}", "", ""},
      {{"--SECRETS", "r1", "srv"}, "", "{}", "", ""},
  };
  for (const auto& c : cases) {
    const std::size_t before = host_.lines().size();
    if (!c.reply.empty()) host_.reply_json(200, c.reply);
    std::vector<std::string> args{"mcp-headers", dir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = run({args});
    EXPECT_EQ(r.code, 0) << c.out;
    EXPECT_EQ(r.out, c.out) << c.reply;
    auto lines = host_.lines();
    if (c.reply.empty()) {
      EXPECT_EQ(lines.size(), before) << "no request without a route word";
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), c.line);
    EXPECT_NE(host_.last_request().find("\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(host_.last_body(), c.body);
  }
}

TEST_P(HelperCommands, McpHeadersWithoutARouteWordReadsNoFile) {
  // Reading runtime.json would wait for a writer that never comes.
  std::filesystem::remove(data_ / "runtime.json");
  ASSERT_EQ(::mkfifo((data_ / "runtime.json").c_str(), 0600), 0);
  // In the last case "r1" stands where the route word belongs, so it is refused like a missing
  // one. The folder is also named by the environment, so each case has a way to the pipe, and
  // opening it would hang.
  for (std::vector<std::string> args : {std::vector<std::string>{"mcp-headers"},
                                        std::vector<std::string>{"mcp-headers", dir()},
                                        std::vector<std::string>{"mcp-headers", dir(), "r1", "srv"}}) {
    Outcome r = run({args, dir()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{}");
    EXPECT_EQ(r.err, "");
  }
}

// Unlike aws-creds, mcp-headers reports no failure to its caller: it exits with 0 and prints an
// empty object, as if there were no headers to add.
TEST_P(HelperCommands, McpHeadersWhenTheHostCannotBeAsked) {
  const test::ReservedPort stopped;
  const std::string stale = R"({"port":)" + std::to_string(stopped.port()) + "}";
  for (const auto& runtime : {std::string(R"({"port":4630.0})"), stale, std::string("nope")}) {
    write_text(data_ / "runtime.json", runtime);
    for (const char* word : {"--connector", "--secrets"}) {
      Outcome r = run({{"mcp-headers", dir(), word, "r1", "srv"}});
      EXPECT_EQ(r.code, 0) << runtime;
      EXPECT_EQ(r.out, "{}") << runtime;
    }
  }
  write_runtime(std::to_string(host_.port()));
  std::filesystem::remove(data_ / "host.json");
  Outcome r = run({{"mcp-headers", dir(), "--secrets", "r1", "srv"}});
  EXPECT_EQ(r.out, "{}");
  // None of the runtime.json texts in the loop lead to this host, and the last run knew its port
  // but had no token, so no request may have arrived.
  EXPECT_TRUE(host_.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, HelperCommands, ::testing::Values(Program::host, Program::helper), program_name);

// Against the real host: its own runtime.json and host.json lead both
// programs' commands to it, and its token is taken.
TEST(HelperCommandsOnTheHost, FindTheRunningHostThroughItsFiles) {
  TempDir data, home;
  // Port 0 lets the system choose a free port, so runtime.json is the commands' way to learn it.
  // The temporary HOME and data folder keep the run apart from the user's own files.
  test::HostProcess host({{"PORT", "0"},
                          {"PELORCAST_NO_BROWSER", "1"},
                          {"HOME", home.path().string()},
                          {"PELORCAST_DATA_DIR", data.path().string()}});
  ASSERT_TRUE(host.wait_ready(std::chrono::seconds(60))) << host.err();
  const std::string dir = data.path().string();
  for (Program p : {Program::host, Program::helper}) {
    SCOPED_TRACE(program_path(p).string());
    auto call = [&](Invocation i) {
      i.program = program_path(p);
      return run_host_word(i);
    };
    Outcome creds = call({{"aws-creds", dir, "--run", "no-such-run", "--connection", "c"}});
    EXPECT_EQ(creds.code, 1);
    EXPECT_EQ(creds.out, "");
    EXPECT_TRUE(creds.err.starts_with("Pelorcast: ")) << creds.err;
    // The command's own messages for a host it can't find or reach name ax-host, as in "ax-host
    // didn't answer", so a message without that name shows that an answer came back.
    EXPECT_EQ(creds.err.find("ax-host"), std::string::npos) << "the host answered: " << creds.err;
    for (const char* word : {"--secrets", "--connector"}) {
      Outcome headers = call({{"mcp-headers", dir, word, "no-such-run", "srv"}});
      EXPECT_EQ(headers.code, 0);
      EXPECT_EQ(headers.out, "{}") << word;
    }
    Outcome hook = call({{"conn-hook", dir, "no-such-run"}, std::nullopt, R"({"tool_name":"mcp__c__x"})"});
    EXPECT_EQ(hook.code, 0);
    auto verdict = parse_lenient(hook.out);
    // Stops here if the output isn't a JSON object, because the next line dereferences the result
    // and looks up members in it.
    ASSERT_TRUE(verdict && verdict->is_object()) << hook.out;
    EXPECT_EQ((*verdict)["hookSpecificOutput"]["permissionDecision"], "deny") << hook.out;
  }
}

// The helper program has the three commands only.
TEST(HelperProgram, OtherWordsAreRefused) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"version"},
                                        std::vector<std::string>{"help"}, std::vector<std::string>{"service", "status"}}) {
    // This sets program by position, after three nullopts for the environment, input and folder.
    // Outside the fixture nothing else would choose the helper, and the default is the host
    // binary.
    Outcome r = run_host_word({args, std::nullopt, std::nullopt, std::nullopt, test::helper_binary()});
    // With no arguments there is no word to show, and args[0] would read past the end of an empty
    // vector.
    EXPECT_EQ(r.code, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("ax-host-helper aws-creds|conn-hook|mcp-headers")) << r.err;
  }
}

// Calls find_host directly, without a child process. Zero and the empty string are values like any
// other here: the lookup succeeds and hands them on, whereas a port of -1 or a token of 42 counts
// as missing.
TEST(HelperCommandArgs, FindHostTakesPortZeroAndAnEmptyToken) {
  TempDir data;
  write_text(data / "runtime.json", R"({"port":0})");
  write_text(data / "host.json", R"({"token":""})");
  auto from_dir = find_host(data.path().string());
  ASSERT_TRUE(from_dir);
  EXPECT_EQ(from_dir->port, 0u);
  EXPECT_EQ(from_dir->token, "");
}

}  // namespace
}  // namespace ax
