// The stand-alone session routes of the built ax-host, over HTTP.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "support/fake_messages_api.hpp"
#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

// Runs the built host as a child process with its own data, home and Claude directories. `dir` is
// declared before `host`, so on destruction the host goes first and its directories are still
// there while it stops.
struct LiveHost {
  test::TempDir dir;
  // Optional because the process may start only after the constructor has written the home
  // directory and models.json.
  std::optional<test::HostProcess> host;
  std::string token;
  LiveHost() {
    fs::create_directories(dir / "home");
    // The fast model's runs only: no traffic beyond the stand-in API.
    test::put_text(dir / "data" / "models.json",
                   R"({"profiles":[{"id":"nokey","label":"No key","baseUrl":"https://models.invalid"}],)"
                   R"("claudeEnv":{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1","CLAUDE_CODE_MAX_RETRIES":"0"}})");
    // Port 0 leaves the choice of a free port to the system; tests ask host->port() for the real
    // one. The npm programs come first in PATH, ahead of whatever the machine has installed.
    host.emplace(std::map<std::string, std::string>{{"PORT", "0"},
                                                    {"PATH", test::npm_bin().string() + ":" + read_env("PATH").value_or("/usr/bin:/bin")},
                                                    {"PELORCAST_NO_BROWSER", "1"},
                                                    {"PELORCAST_DATA_DIR", (dir / "data").string()},
                                                    {"HOME", (dir / "home").string()},
                                                    {"CLAUDE_CONFIG_DIR", (dir / "claude").string()}});
    auto url = host->wait_ready();
    // The ready URL carries the access token as its `t` parameter, and `call` needs it for the
    // Authorization header. Without a URL or a token nothing else can work, so the constructor
    // throws with the host's error output.
    if (!url || !RE2::PartialMatch(*url, R"(\?t=([A-Za-z0-9_-]+))", &token))
      throw std::runtime_error("no ready line: " + host->err());
  }
  // Sends one authorised request and returns the status with the parsed answer. A null body sends
  // no content and no Content-Type, while an empty object would still be sent as "{}".
  std::pair<int, Json> call(std::string_view method, const std::string& target, const Json& body = nullptr) {
    std::string headers = "Authorization: Bearer " + token + "\r\n";
    std::string text;
    if (!body.is_null()) {
      headers += "Content-Type: application/json\r\n";
      text = dump_compact(body);
    }
    auto r = test::http_request(host->port(), method, target, text, headers);
    // Status 0 means that no HTTP answer came at all, which no real status can be mistaken for.
    if (!r) return {0, nullptr};
    // An answer that is not JSON comes back as a JSON string, so a failed expectation can still
    // print it.
    return {r->status, parse_lenient(r->body).value_or(Json(r->body))};
  }
};

// Builds an upload body from name and content pairs; the content travels as base64, so raw bytes
// such as \x89 survive the JSON.
Json files(std::initializer_list<std::pair<std::string, std::string>> named) {
  Json list = Json::array();
  for (const auto& [name, bytes] : named) list.push_back(Json{{"name", name}, {"data", base64_encode(as_bytes(bytes))}});
  return Json{{"attachments", list}};
}

TEST(ExtrasOverHttp, AttachmentsStoreAndFetch) {
  LiveHost h;
  const std::string shot = "\x89PNG a screenshot";
  auto [status, saved] = h.call("POST", "/api/attachments/chat-1", files({{"Screen shot.png", shot}, {"again.png", shot}}));
  ASSERT_EQ(status, 200) << saved;
  // Both files hold the same bytes, so one is stored, under the first name.
  EXPECT_EQ(saved["saved"], 1);
  const fs::path folder = h.dir / "data" / "attachments" / "chat-1";
  EXPECT_EQ(saved["dir"], folder.string());
  const std::string sha = sha256_hex(shot);
  // The stored name is the first 16 hex digits of the content's SHA-256, a hyphen, and the given
  // name with its space turned into an underscore.
  EXPECT_TRUE(fs::exists(folder / (sha.substr(0, 16) + "-Screen_shot.png")));

  auto [got, fetched] = h.call("GET", "/api/attachments/chat-1/" + sha);
  EXPECT_EQ(got, 200);
  EXPECT_EQ(fetched["name"], "Screen_shot.png");
  EXPECT_EQ(fetched["mime"], "image/png");
  EXPECT_EQ(fetched["data"], base64_encode(as_bytes(shot)));

  // The file changed behind the store: its full digest no longer fetches it.
  test::write_text(folder / (sha.substr(0, 16) + "-Screen_shot.png"), "tampered");
  EXPECT_EQ(h.call("GET", "/api/attachments/chat-1/" + sha).first, 404);

  // 80 Han characters: 84 UTF-16 units, but 244 bytes before the digest
  // prefix. The stored name is cut by bytes and the file is kept.
  std::string han;
  for (int i = 0; i < 80; ++i) han += "文";
  const std::string chart = "\x89PNG a chart";
  auto [long_status, long_saved] = h.call("POST", "/api/attachments/chat-1", files({{han + ".png", chart}}));
  ASSERT_EQ(long_status, 200) << long_saved;
  const std::string chart_sha = sha256_hex(chart);
  // Each character takes 3 bytes, so 65 of them make 195, or 199 with ".png"; a 66th would give
  // 202. The cut falls between characters, never inside one, and the extension survives, which the
  // mime type below depends on.
  const fs::path stored = folder / (chart_sha.substr(0, 16) + "-" + han.substr(0, 65 * 3) + ".png");
  EXPECT_TRUE(fs::exists(stored));
  auto [long_got, long_fetched] = h.call("GET", "/api/attachments/chat-1/" + chart_sha);
  EXPECT_EQ(long_got, 200);
  EXPECT_EQ(long_fetched["mime"], "image/png");
  EXPECT_EQ(long_fetched["data"], base64_encode(as_bytes(chart)));

  // One byte over 20 MB. As base64 this is about 28 million characters, so the host must accept a
  // request that large before it can answer about the single file.
  const std::string big(20 * 1024 * 1024 + 1, 'b');
  auto [over, refused] = h.call("POST", "/api/attachments/chat-1", files({{"big.bin", big}}));
  EXPECT_EQ(over, 413);
  EXPECT_EQ(refused["error"], "file_too_large");
}

TEST(ExtrasOverHttp, TranscriptImportExportAndRemoval) {
  LiveHost h;
  fs::create_directories(h.dir / "work");
  // The lines come from another folder and session. The two assistant lines share a message id:
  // the first holds just thinking, the second the visible text.
  Json lines = {{"cwd", (h.dir / "work").string()},
                {"jsonl", "{\"type\":\"user\",\"cwd\":\"/elsewhere\",\"sessionId\":\"old\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n"
                          "{\"type\":\"assistant\",\"requestId\":\"req\",\"message\":{\"id\":\"msg\",\"content\":[{\"type\":\"thinking\",\"thinking\":\"...\"}]}}\n"
                          "{\"type\":\"assistant\",\"requestId\":\"req\",\"message\":{\"id\":\"msg\",\"content\":[{\"type\":\"text\",\"text\":\"hello\"}]}}\n"}};
  auto [created, imported] = h.call("POST", "/api/sessions/import", lines);
  ASSERT_EQ(created, 201) << imported;
  const std::string id = imported["session"];
  // The host answers with the resolved path, so the expected one is resolved too, in case the
  // temporary directory lies behind a symbolic link.
  const std::string folder = fs::canonical(h.dir / "work").string();
  EXPECT_EQ(imported["cwd"], folder);
  std::string dashed;
  // The project folder is the path with every character other than a letter or digit made a
  // hyphen: "/tmp/a_b" becomes "-tmp-a-b". The cast matters because isalnum is undefined for
  // negative char values.
  for (char c : folder) dashed += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  const fs::path file = h.dir / "claude" / "projects" / dashed / (id + ".jsonl");
  ASSERT_TRUE(fs::exists(file));
  // The import gives the session a new id and writes it into the lines in place of "old".
  EXPECT_NE(test::read_text(file).find("\"sessionId\":\"" + id + "\""), std::string::npos);

  auto [ok, exported] = h.call("GET", "/api/sessions/" + id + "/jsonl");
  EXPECT_EQ(ok, 200);
  const std::string text = exported["jsonl"];
  EXPECT_EQ(text.find("thinking"), std::string::npos);
  EXPECT_EQ(text.find("requestId"), std::string::npos);
  EXPECT_EQ(text.find("\"id\":\"msg\""), std::string::npos);
  EXPECT_NE(text.find("hello"), std::string::npos);
  // Three lines went in and two come out: the line with nothing but thinking is dropped whole,
  // while the others just lose their request and message ids.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  EXPECT_EQ(h.call("POST", "/api/sessions/import", Json{{"cwd", (h.dir / "w2").string()}, {"jsonl", ""}}).second,
            (Json{{"error", "import_failed"}, {"message", "The transcript is empty."}}));

  ASSERT_EQ(h.call("POST", "/api/attachments/" + id, files({{"a.txt", "x"}})).first, 200);
  ASSERT_EQ(h.call("POST", "/api/attachments/loose", files({{"b.txt", "y"}})).first, 200);
  auto [gone, removed] = h.call("DELETE", "/api/sessions/" + id + "/transcript", Json{{"attachTo", id}});
  EXPECT_EQ(gone, 200);
  EXPECT_EQ(removed, (Json{{"deleted", true}}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(h.dir / "data" / "attachments" / id));
  // The transcript is already gone, so nothing is deleted, and the attachments named in this
  // request must stay as well.
  EXPECT_EQ(h.call("DELETE", "/api/sessions/" + id + "/transcript", Json{{"attachTo", "loose"}}).second,
            (Json{{"deleted", false}}));
  EXPECT_TRUE(fs::exists(h.dir / "data" / "attachments" / "loose"));
  EXPECT_EQ(h.call("GET", "/api/sessions/" + id + "/jsonl").first, 404);
}

TEST(ExtrasOverHttp, PortsListAListenerButNeverTheHost) {
  LiveHost h;
  std::uint16_t port = 0;
  int fd = test::listen_on_loopback(port);
  ASSERT_GE(fd, 0);
  // The listener has to be open while the host looks, so the socket is closed after the answer has
  // arrived.
  auto [status, answer] = h.call("GET", "/api/ports");
  ::close(fd);
  ASSERT_EQ(status, 200);
  bool mine = false;
  for (const auto& p : answer["ports"]) {
    EXPECT_NE(p["port"], h.host->port());
    mine = mine || p["port"] == port;
  }
  // The list leaves out ports below 1024, so a listener that landed there may rightly be absent.
  EXPECT_TRUE(mine || port < 1024) << answer;
}

TEST(ExtrasOverHttp, TitleAndSummaryThroughTheRealClaude) {
  LiveHost h;
  test::FakeApi api(h.dir.path(), Json::array());
  Json agent = {{"agentProfile", Json{{"baseUrl", api.url()}, {"label", "Stand-in"}}}, {"agentSecret", "sk-test"}};

  Json title_body = agent;
  title_body["text"] = "  Please make the login page remember the last user  ";
  auto [status, title] = h.call("POST", "/api/title", title_body);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(title, (Json{{"title", "Fake title"}})) << h.host->err();

  Json summary_body = agent;
  summary_body["text"] = std::string(15000, 'x') + "THE END";
  auto [s2, summary] = h.call("POST", "/api/summary", summary_body);
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(summary, (Json{{"summary", "Fake title"}}));

  // What reached the model: the naming prompt, then the summary's prompt
  // with only the end of the session, each with its system prompt.
  std::vector<std::string> prompts, systems;
  for (const Json& r : api.requests()) {
    // The client may call other paths too; they are skipped so that the first and last entries are
    // the title and the summary.
    if (r["path"] != "/v1/messages") continue;
    const Json& body = r["body"];
    EXPECT_EQ(r["key"], "Bearer sk-test");
    // A request without a system prompt still adds an entry, which keeps both lists in step.
    systems.push_back(body.contains("system") ? dump_compact(body["system"]) : "");
    prompts.push_back(dump_compact(body["messages"]));
  }
  ASSERT_GE(prompts.size(), 2u);
  EXPECT_NE(prompts.front().find("Name the chat session that starts with this message:"), std::string::npos);
  // The messages were dumped as JSON, so a newline shows as a backslash and an n. The spaces
  // around the user's text are gone.
  EXPECT_NE(prompts.front().find("<message>\\nPlease make the login page remember the last user\\n</message>"),
            std::string::npos);
  EXPECT_NE(systems.front().find("You write short titles for chat sessions."), std::string::npos);
  EXPECT_NE(prompts.back().find("Summarise this coding session"), std::string::npos);
  // The text has 15007 characters and its last 12000 are kept: 11993 times "x" plus the 7 of "THE
  // END". The next check, with one "x" more, pins the cut from the other side.
  EXPECT_NE(prompts.back().find(std::string(11993, 'x') + "THE END"), std::string::npos);
  EXPECT_EQ(prompts.back().find(std::string(11994, 'x')), std::string::npos);
  EXPECT_NE(systems.back().find("You write the brief of a coding session"), std::string::npos);


  // A profile without its key cannot be run, nor one this computer does
  // not have (never the default in its place): the reason, no title, and
  // the host goes on serving (the first request once ended it).
  const std::pair<const char*, const char*> refusals[] = {
      {"nokey", R"({"title":null,"error":"\"No key\" has no API key on this computer — add it in Settings → Models."})"},
      {"nope", R"({"title":null,"error":"That model is not set up on this computer."})"},
  };
  // Three rounds, so that refusals are also followed by further requests to the same process.
  for (int i = 0; i < 3; ++i) {
    for (const auto& [profile, said] : refusals) {
      auto [s3, refused] = h.call("POST", "/api/title", Json{{"agent", Json{{"profile", profile}}}, {"text", "x"}});
      ASSERT_EQ(s3, 200) << h.host->err();
      EXPECT_EQ(dump_compact(refused), said) << profile;
    }
  }
}

}  // namespace
}  // namespace ax
