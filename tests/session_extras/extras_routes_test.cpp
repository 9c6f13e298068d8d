/*
 * Calls the session routes directly, with no server between: Fixture builds a request, runs the
 * returned task to its end, and turns the answer into one string of status and JSON for comparing
 * whole. Its hooks stand in for the host, finding transcripts in a temporary directory and
 * recording released turns; tests add the config directory, agent or host port they need. The
 * string "none" means that the router did not take the request, unlike a 404 it gave itself. Title
 * and summary cases run a shell script as the agent and read back what it was given.
 */
#include "session_extras/extras_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "attachments/attachments.hpp"
#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "support/answer_text.hpp"
#include "support/test_support.hpp"
#include "transcript_io/transcript_routes.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

std::string b64(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

// The hooks capture `this`, so a Fixture must stay where it was built: in a copy they would still
// use the first object's directory and list.
struct Fixture {
  test::TempDir dir;
  ExtrasHooks hooks;
  std::vector<std::string> released;
  Fixture() {
    hooks.data_dir = dir / "data";
    // Having no file is reported as nullopt, which the export route turns into its 404.
    hooks.find_transcript = [this](const std::string& id) -> std::optional<fs::path> {
      fs::path p = dir / "projects" / (id + ".jsonl");
      if (fs::exists(p)) return p;
      return std::nullopt;
    };
    // The co_return makes this lambda a coroutine, as the Task return type needs. It reads `this`
    // from the stored closure, so the hooks must outlive the task; run_task ends it before `call`
    // returns.
    hooks.release_running_turn = [this](const std::string& id) -> Task<void> {
      released.push_back(id);
      co_return;
    };
  }
  // Returns nullopt when the path and method belong to no route here. The request's third field is
  // left empty.
  std::optional<Answer> call(std::string method, std::string path, Json body = Json::object()) {
    ExtrasRequest r{std::move(method), std::move(path), {}, std::move(body)};
    return test::run_task(route_session_extras(r, hooks));
  }
  std::string brief(std::string method, std::string path, Json body = Json::object()) {
    auto a = call(std::move(method), std::move(path), std::move(body));
    if (!a) return "none";
    return std::to_string(a->status) + " " + dump_compact(test::answer_json(*a));
  }
};

// Makes n files with equal names and contents. The size is separate so that a test can break one
// limit without touching the other.
Json files_body(std::size_t n, std::size_t bytes = 3) {
  Json list = Json::array();
  for (std::size_t i = 0; i < n; ++i) list.push_back(Json{{"name", "f.txt"}, {"data", b64(std::string(bytes, 'a'))}});
  return Json{{"attachments", list}};
}

TEST(ExtrasRoutes, UploadAndFetch) {
  Fixture f;
  const std::string bytes = "hello bytes";
  Json body = {{"attachments", Json::array({Json{{"name", "Screen shot.png"}, {"data", b64(bytes)}},
                                            Json{{"name", "again.png"}, {"data", b64(bytes)}}})}};
  const std::string dir = (f.hooks.data_dir / "attachments" / "own_1").string();
  // Two names with the same bytes count as one saved file.
  EXPECT_EQ(f.brief("POST", "/api/attachments/own_1", body), R"(200 {"dir":")" + dir + R"(","saved":1})");
  const std::string sha = sha256_hex(bytes);
  EXPECT_TRUE(fs::exists(f.hooks.data_dir / "attachments" / "own_1" / (sha.substr(0, 16) + "-Screen_shot.png")));

  EXPECT_EQ(f.brief("GET", "/api/attachments/own_1/" + sha),
            R"(200 {"name":"Screen_shot.png","mime":"image/png","size":11,"data":")" + b64(bytes) + "\"}");
  const std::string not_here = R"(404 {"error":"not_found","message":"That attachment is not on this machine."})";
  // An unknown digest and an unknown owner get the same answer.
  EXPECT_EQ(f.brief("GET", "/api/attachments/own_1/" + sha256_hex("other")), not_here);
  EXPECT_EQ(f.brief("GET", "/api/attachments/nobody/" + sha), not_here);
  // Not these routes: another method, an upper-case digest.
  EXPECT_EQ(f.brief("GET", "/api/attachments/own_1"), "none");
  EXPECT_EQ(f.brief("POST", "/api/attachments/own_1/" + sha), "none");
  EXPECT_EQ(f.brief("GET", "/api/attachments/own_1/ABCDEF0123456789"), "none");
}

TEST(ExtrasRoutes, UploadLimits) {
  Fixture f;
  EXPECT_EQ(f.brief("POST", "/api/attachments/o", Json{{"attachments", Json::array()}}), R"(200 {"dir":")" +
                                                                                          (f.hooks.data_dir / "attachments" / "o").string() +
                                                                                          R"(","saved":0})");
  // An empty upload succeeds without leaving an empty folder behind.
  EXPECT_FALSE(fs::exists(f.hooks.data_dir / "attachments" / "o"));
  // The files are empty, so the count of 1001 alone causes the refusal.
  EXPECT_EQ(f.brief("POST", "/api/attachments/o", files_body(1001, 0)),
            R"(413 {"error":"too_many_files","message":"At most 1000 files a message."})");
  EXPECT_EQ(f.brief("POST", "/api/attachments/o", files_body(1, kFileMaxBytes + 1)),
            R"(413 {"error":"file_too_large","message":"f.txt is larger than 20 MB."})");
  // A value that is not a list is a bad request, unlike the empty list above.
  EXPECT_EQ(f.brief("POST", "/api/attachments/o", Json{{"attachments", "x"}}),
            R"(400 {"error":"bad_attachments","message":"The attachments could not be read."})");
}

TEST(ExtrasRoutes, TranscriptExportImportRemoval) {
  Fixture f;
  const std::string id = "0f0e0d0c-0b0a-4999-8888-777766665555";
  // The first line holds nothing but thinking and vanishes from the export; the second stays but
  // loses its message id.
  test::put_text(f.dir / "projects" / (id + ".jsonl"),
                   "{\"type\":\"assistant\",\"requestId\":\"r\",\"message\":{\"id\":\"m\",\"content\":[{\"type\":\"thinking\"}]}}\n"
                   "{\"type\":\"user\",\"message\":{\"id\":\"m\",\"content\":\"hi\"}}\n");
  EXPECT_EQ(f.brief("GET", "/api/sessions/" + id + "/jsonl"),
            R"(200 {"jsonl":"{\"type\":\"user\",\"message\":{\"content\":\"hi\"}}\n"})");
  EXPECT_EQ(f.brief("GET", "/api/sessions/00000000-0000-4000-8000-000000000000/jsonl"), R"(404 {"error":"not_found"})");

  fs::path config = f.dir / "config";
  // The path is captured by value, so the hook does not depend on the local variable. Import is
  // the one request in this test that needs it.
  f.hooks.import_config_dir = [config](const Json&, const ExtrasQuery&) -> Task<Result<fs::path>> { co_return config; };
  auto imported = f.call("POST", "/api/sessions/import",
                         Json{{"cwd", (f.dir / "w").string()}, {"jsonl", "{\"type\":\"user\"}\n"}});
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->status, 201);
  const std::string new_id = imported->body["session"];
  // The working directory "w" was not created by the test. fs::canonical throws for a path that
  // does not exist, so reaching the check shows that the import made it.
  EXPECT_TRUE(fs::exists(config / "projects" / project_folder_name(fs::canonical(f.dir / "w").string()) / (new_id + ".jsonl")));

  test::put_text(f.hooks.data_dir / "attachments" / "chat-1" / "x", "x");
  EXPECT_EQ(f.brief("DELETE", "/api/sessions/" + id + "/transcript", Json{{"attachTo", "chat-1"}}),
            R"(200 {"deleted":true})");
  // The removal must let go of a running turn for this session, exactly once and by session id,
  // not by the attachment owner's name.
  EXPECT_EQ(f.released, std::vector<std::string>{id});
  EXPECT_FALSE(fs::exists(f.dir / "projects" / (id + ".jsonl")));
  EXPECT_FALSE(fs::exists(f.hooks.data_dir / "attachments" / "chat-1"));
  EXPECT_EQ(f.brief("GET", "/api/sessions/" + id + "/transcript"), "none");
}

// A stand-in `claude` that keeps its arguments and input and prints an
// answer with the given result.
void use_fake_claude(Fixture& f, const std::string& result_json) {
  fs::path program = f.dir / "claude";
  // The result is pasted into a single-quoted shell string, so it must be a JSON literal with its
  // own quotes and contain no single quote. Both record files are overwritten on each run, so a
  // test sees the latest run alone.
  test::put_text(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$REC/args\"\ncat > \"$REC/stdin\"\n"
                            "printf '%s' '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":" +
                                result_json + "}'\n");
  // Without the execute permission the script could not be started.
  fs::permissions(program, fs::perms::owner_all);
  std::string rec = f.dir.path().string();
  // Program and folder are copied into the hook, and REC tells the script where to write its
  // records. PATH is set because the script calls `cat`.
  f.hooks.prepare_agent = [program, rec](const Json& body, const ExtrasQuery&) -> Task<Result<AgentSetup>> {
    // Naming a profile at all makes the preparation fail before a program starts, which is how the
    // refusals below arise.
    if (const Json* agent = json_member(body, "agent"); agent && json_member(*agent, "profile"))
      co_return fail("no_such_profile", "That model profile is not on this computer.");
    co_return AgentSetup{program.string(), {{"REC", rec}, {"PATH", "/usr/bin:/bin"}}};
  };
}

TEST(ExtrasRoutes, TitleAndSummary) {
  Fixture f;
  use_fake_claude(f, R"("**Title: Plan the move.**")");
  // A title is tidied: the asterisks, the "Title:" label and the final full stop go. The summary
  // below returns the same result untouched.
  EXPECT_EQ(f.brief("POST", "/api/title", Json{{"text", "we are moving"}}), R"(200 {"title":"Plan the move"})");
  EXPECT_NE(test::read_text(f.dir / "stdin").find("<message>\nwe are moving\n</message>"), std::string::npos);
  // A request without text still runs, with an empty message.
  EXPECT_EQ(f.brief("POST", "/api/title"), R"(200 {"title":"Plan the move"})");
  EXPECT_NE(test::read_text(f.dir / "stdin").find("<message>\n\n</message>"), std::string::npos);

  // A number given as text is used in its written form, here "5".
  EXPECT_EQ(f.brief("POST", "/api/summary", Json{{"text", 5}}), R"(200 {"summary":"**Title: Plan the move.**"})");
  EXPECT_EQ(test::read_text(f.dir / "stdin"),
            "Summarise this coding session for a teammate who will continue it:\n\n<message>\n5\n</message>");
  EXPECT_NE(test::read_text(f.dir / "args").find(std::string(kSummarySystemPrompt)), std::string::npos);

  // The last 12000 of 20000 characters are kept, so the opening tag must be followed directly by
  // "b" and all 8000 "a" are cut.
  std::string long_text = std::string(8000, 'a') + std::string(12000, 'b');
  f.brief("POST", "/api/summary", Json{{"text", long_text}});
  EXPECT_NE(test::read_text(f.dir / "stdin").find("<message>\n" + std::string(12000, 'b') + "\n</message>"),
            std::string::npos);

  const std::string refused = R"({"agent":{"profile":"gone"}})";
  // A refusal is still status 200: the null title and the reason tell the caller what happened.
  EXPECT_EQ(f.brief("POST", "/api/title", Json::parse(refused)),
            R"(200 {"title":null,"error":"That model profile is not on this computer."})");
  EXPECT_EQ(f.brief("POST", "/api/summary", Json::parse(refused)),
            R"(200 {"summary":null,"error":"That model profile is not on this computer."})");
  EXPECT_EQ(f.brief("GET", "/api/title"), "none");

  // Calling this again replaces the script and the hook. A blank result gives null without an
  // error, since the run itself succeeded.
  use_fake_claude(f, R"("  ")");
  EXPECT_EQ(f.brief("POST", "/api/title", Json{{"text", "x"}}), R"(200 {"title":null})");
  EXPECT_EQ(f.brief("POST", "/api/summary", Json{{"text", "x"}}), R"(200 {"summary":null})");
}

TEST(ExtrasRoutes, PortsLeaveOutTheHostsOwn) {
  Fixture f;
  f.hooks.host_port = 2024;
  auto a = f.call("GET", "/api/ports");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // The list depends on what the machine is running and may be empty, so the checks cover what
  // must not appear.
  for (const auto& p : a->body["ports"]) {
    EXPECT_NE(p["port"], 2024);
    EXPECT_GE(p["port"].get<int>(), 1024);
  }
  EXPECT_EQ(f.brief("POST", "/api/ports"), "none");
}

}  // namespace
}  // namespace ax
