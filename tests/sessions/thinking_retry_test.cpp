// The repair of a resumed session whose model refuses its thinking blocks:
// the watcher's test of a result, and the whole repair against the real
// `claude` and a stand-in Messages API that refuses the first turn as
// another provider refuses signed thinking blocks.
#include "sessions/thinking_retry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "common/random.hpp"
#include "transcripts/claude_transcripts.hpp"
#include "sessions_fixture.hpp"

namespace ax {
namespace {

using namespace ax::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The text holds several marks at once: the 400, the error type, the word thinking and the invalid
// signature. It is the positive case of the table below and is also broadcast by hand at the end
// of the repair test.
const std::string kRefusal =
    "API Error: 400 {\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"messages.1.content.0: "
    "Invalid `signature` in `thinking` block\"}}";

// Feeds hand-made events straight to `is_thinking_refusal`, with no world and no run, so a wrong
// match shows here without the long tests.
TEST(ThinkingRetry, RefusalTest) {
  struct Case {
    Json event;
    bool refusal;
  };
  auto result = [](bool ok, Json text) { return Json{{"t", "result"}, {"ok", ok}, {"text", std::move(text)}}; };
  // The first four cases show which words are enough: an invalid signature without the word
  // thinking, either letter case, or a 400 together with thinking. The others take one condition
  // away: thinking alone, 400 alone, `ok` true or absent, another `t`, a text that is a number,
  // and an event that is a bare string. The last two must give false rather than throw.
  std::vector<Case> cases = {
      {result(false, kRefusal), true},
      {result(false, "Invalid signature on the message"), true},
      {result(false, "THINKING blocks: INVALID_REQUEST"), true},
      {result(false, "HTTP 400 about thinking"), true},
      {result(true, kRefusal), false},  // an ordinary answer that talks about it
      {result(false, "I was thinking about it"), false},
      {result(false, "400 Bad Request"), false},
      {result(false, Json(42)), false},
      {Json{{"t", "result"}, {"text", kRefusal}}, false},
      {Json{{"t", "error"}, {"ok", false}, {"text", kRefusal}}, false},
      {Json(kRefusal), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_thinking_refusal(c.event), c.refusal) << dump_compact(c.event);
}

// A finished conversation whose answer came with a signed thinking block
// of its own line (the line the repair drops), in Claude Code's form.
fs::path write_thinking_transcript(const fs::path& config, const std::string& id, const std::string& cwd) {
  // The file name is the session id, which is how the takeover's session and this transcript
  // belong together. `config` must lie under the HOME that the world has set, so the world is made
  // first.
  fs::path path = config / "projects" / "-fixture" / (id + ".jsonl");
  fs::create_directories(path.parent_path());
  // Builds one JSONL record. The last character of `uuid` must be a digit, because it becomes the
  // seconds of the timestamp: "a2" gives 00:00:02, so the records stay in time order.
  auto line = [&](const std::string& type, const std::string& uuid, const std::string& parent, const Json& message) {
    Json record = Json::object();
    // An empty parent becomes JSON null, which marks the root of the conversation; any other value
    // links to the record before it.
    record["parentUuid"] = parent.empty() ? Json() : Json(parent);
    record["isSidechain"] = false;
    record["userType"] = "external";
    record["cwd"] = cwd;
    record["sessionId"] = id;
    record["version"] = "2.0.0";
    record["type"] = type;
    record["message"] = message;
    record["uuid"] = uuid;
    record["timestamp"] = "2026-01-01T00:00:0" + std::to_string(uuid.back() - '0') + ".000Z";
    return dump_compact(record) + "\n";
  };
  Json question = Json{{"role", "user"}, {"content", "earlier question"}};
  // Both answer records share one message id and differ only in their block: one message spread
  // over two lines.
  auto answer = [](const Json& block) {
    return Json{{"id", "msg_earlier"}, {"type", "message"}, {"role", "assistant"}, {"model", "glm-5"},
                {"content", Json::array({block})}, {"stop_reason", nullptr},
                {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
  };
  Json thinking = Json{{"type", "thinking"}, {"thinking", "Let me think."}, {"signature", "c2lnbmVkIGVsc2V3aGVyZQ=="}};
  Json text = Json{{"type", "text"}, {"text", "earlier answer"}};
  // The chain is u1, a2, a3. When a2 is dropped, a3 would point at a missing record unless it is
  // hung on u1, and the repair test checks that link.
  write_text(path, line("user", "u1", "", question) + line("assistant", "a2", "u1", answer(thinking)) +
                       line("assistant", "a3", "a2", answer(text)));
  return path;
}

// Takes only lines that end in a newline, so an unfinished last line is left out. A finished line
// that is not JSON, an empty one included, throws and fails the test.
std::vector<Json> lines_of(const std::string& text) {
  std::vector<Json> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start)) {
    out.push_back(Json::parse(text.substr(start, nl - start)));
  }
  return out;
}

// Messages with plain string content are skipped, since only an array can hold blocks. Redacted
// thinking counts as well as readable thinking.
bool carries_thinking(const Json& messages) {
  for (const Json& m : messages) {
    if (!m.contains("content") || !m["content"].is_array()) continue;
    for (const Json& b : m["content"]) {
      if (b.value("type", "") == "thinking" || b.value("type", "") == "redacted_thinking") return true;
    }
  }
  return false;
}

// Walks back to the newest user message and stops there. In a content array the last text block
// that is not a system reminder wins; if there is none the result is empty, and older messages are
// not searched.
std::string last_user_text(const Json& messages) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if ((*m)["role"] != "user") continue;
    if ((*m)["content"].is_string()) return (*m)["content"];
    std::string text;
    for (const Json& b : (*m)["content"]) {
      if (b.value("type", "") == "text" && !b.value("text", "").starts_with("<system-reminder>")) text = b["text"];
    }
    return text;
  }
  return "";
}

TEST(ThinkingRetry, RefusedResumeIsRepairedAndTheMessageGoesAgain) {
  // claude itself tries a refused turn again, twice; every try is refused.
  const Json refused = Json{{"status", 400},
                            {"error_type", "invalid_request_error"},
                            {"message", "messages.1.content.0: Invalid `signature` in `thinking` block"}};
  // Each try uses up one scripted turn: the first and its two repeats take the three refusals, so
  // the fourth entry is left for the new run. Its two pieces join to "answered without it", the
  // text the wait below looks for.
  SessionsWorld w(Json::array({refused, refused, refused, Json{{"text", Json::array({"answered ", "without it"})}}}));
  fs::path config = w.dir / "home" / ".claude";
  std::string id = uuid_v4();
  fs::path transcript = write_thinking_transcript(config, id, (w.dir / "work").string());
  // Read before the takeover, while no run can have added to the file; the backup is compared with
  // it later.
  std::string original = read_text(transcript);

  const Json screen = Json{{"device", "screen-1"}, {"deviceName", "Laptop"}};
  Answer taken = w.call("POST", "/api/sessions/" + id + "/takeover", screen);
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(taken.body["carried"]["stripped"], 0);  // the profile names no model: the blocks stay
  // Kept because the id stays the same through the repair: only comparing pointers shows that
  // another run has taken its place.
  auto first = w.context->runs->find_live_run(id);
  ASSERT_TRUE(first);
  struct Seen {
    std::mutex mu;
    std::vector<Json> events;
  };
  // The subscriber shares ownership, so the list lives as long as the callback does. Events can
  // arrive on the world's threads while the test reads, hence the mutex.
  auto seen = std::make_shared<Seen>();
  subscribe_run(*first, [seen](const Json& e) {
    std::lock_guard lock(seen->mu);
    seen->events.push_back(e);
  });
  // Returns copies made under the lock, so the caller can go through them while new events come
  // in.
  auto events_of = [seen](const std::string& kind) {
    std::lock_guard lock(seen->mu);
    std::vector<Json> out;
    for (const Json& e : seen->events) {
      if (e.value("t", "") == kind) out.push_back(e);
    }
    return out;
  };

  Json message = screen;
  message["text"] = "please go on";
  Answer sent = w.call("POST", "/api/sessions/" + id + "/messages", message);
  ASSERT_EQ(sent.status, 200) << sent.body;

  // The new run answers the message on the repaired transcript.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  // The loop ends on the text or on the deadline; the assertion after it tells the two apart and
  // prints the transcript.
  while (std::chrono::steady_clock::now() < deadline && read_text(transcript).find("answered without it") == std::string::npos) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_NE(read_text(transcript).find("answered without it"), std::string::npos) << read_text(transcript);
  EXPECT_TRUE(first->exited.get());
  auto next = w.context->runs->find_live_run(id);
  ASSERT_TRUE(next);
  EXPECT_NE(next, first);
  EXPECT_EQ(next->config().resume_id, id);

  auto notes = events_of("note");
  // Three refusals reached claude, yet the screen is told once.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["text"],
            "Local model refused this conversation's thinking blocks: it continues without them (the transcript as it "
            "was is kept beside it), and your message goes again.");
  for (const Json& e : events_of("error")) {
    EXPECT_FALSE(e.value("message", "").starts_with("The thinking blocks could not be taken out")) << e;
  }

  // The transcript as it was lies beside it.
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(transcript.parent_path())) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(id + ".jsonl.vq-thinking-") || !name.ends_with(".bak")) continue;
    // Cuts out what stands between the prefix and ".bak". With a 36-character id, `head` is 36 +
    // 19 = 55, and the last 4 characters are dropped too.
    const std::size_t head = id.size() + std::string_view(".jsonl.vq-thinking-").size();
    std::string ms = name.substr(head, name.size() - head - std::string_view(".bak").size());
    // Needed beside the digit check, which an empty string would pass.
    EXPECT_FALSE(ms.empty());
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << name;
    // A prefix, not equality: the refused turn may have added lines to the transcript before it
    // was copied.
    EXPECT_TRUE(read_text(entry.path()).starts_with(original));
    ++backups;
  }
  EXPECT_EQ(backups, 1);

  // Without thinking blocks; the answer's text line hangs on the question;
  // the refused message is there once, from the new run.
  std::string repaired = read_text(transcript);
  int asked = 0;
  for (const Json& record : lines_of(repaired)) {
    // `carries_thinking` takes a list of messages, so the single message is wrapped in an array.
    if (record.value("type", "") == "assistant" && carries_thinking(Json::array({record["message"]}))) {
      ADD_FAILURE() << "a thinking block stayed: " << record;
    }
    if (record.value("uuid", "") == "a3") {
      EXPECT_EQ(record["parentUuid"], "u1");
    }
    if (record.value("uuid", "") == "a2") ADD_FAILURE() << "the thinking-only line stayed";
    if (record.value("type", "") == "user" && record["message"]["content"] == "please go on") ++asked;
  }
  // Two would mean that the refused copy stayed beside the one sent again; none, that the message
  // was lost.
  EXPECT_EQ(asked, 1) << repaired;
  EXPECT_EQ(w.context->transcript_rewrites(id), 1);

  // The stand-in got the message twice: refused, then answered on the
  // transcript without thinking blocks.
  std::vector<Json> turns;
  // Only requests that offer tools count as turns of the conversation; others to the same path are
  // left out, so `front` and `back` are real turns.
  for (const Json& r : w.api->requests()) {
    if (r["path"] == "/v1/messages" && r["body"].contains("tools") && !r["body"]["tools"].empty()) turns.push_back(r["body"]);
  }
  // A lower bound, because claude's own repeats are recorded too. It also guards `front` and
  // `back` below.
  ASSERT_GE(turns.size(), 2u);
  EXPECT_FALSE(carries_thinking(turns.back()["messages"]));
  EXPECT_EQ(last_user_text(turns.front()["messages"]), "please go on");
  EXPECT_EQ(last_user_text(turns.back()["messages"]), "please go on");

  // Another refusal on the same run starts nothing.
  broadcast_run_event(*first, Json{{"t", "result"}, {"ok", false}, {"text", kRefusal}});
  // Nothing can be waited for when nothing should happen, so the test gives a wrong second repair
  // half a second to show itself.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events_of("note").size(), 1u);
  EXPECT_EQ(w.context->runs->find_live_run(id), next);
}

// Here the resumed run comes from a switch of agent, not from a takeover, and must be repaired in
// the same way.
TEST(ThinkingRetry, TheAgentSwitchWatchesTheResumedRun) {
  const Json refused = Json{{"status", 400},
                            {"error_type", "invalid_request_error"},
                            {"message", "messages.1.content.0: Invalid `signature` in `thinking` block"}};
  // The first entry answers the prompt that creates the session; the three refusals and the last
  // answer are for the message after the switch.
  SessionsWorld w(Json::array({Json{{"text", Json::array({"first"})}}, refused, refused, refused,
                               Json{{"text", Json::array({"answered without it"})}}}));
  const Json screen = Json{{"device", "screen-1"}, {"deviceName", "Laptop"}};
  Json create = screen;
  create["cwd"] = (w.dir / "work").string();
  create["prompt"] = "start";
  Answer created = w.call("POST", "/api/sessions", create);
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = created.body["session"];
  // The first turn must be over before the transcript is edited below, or claude's own lines could
  // collide with the rewrite.
  ASSERT_TRUE(w.wait_run_state(id, "idle"));
  auto transcript = find_transcript(id);
  ASSERT_TRUE(transcript);
  // An answer with a signed thinking block of its own, hung on the last record.
  std::string last_uuid;
  // Not every record has a uuid. The last one found is the tip of the conversation, and the added
  // answer must hang there to be part of what is resumed.
  for (const Json& record : lines_of(read_text(*transcript))) {
    if (record.contains("uuid") && record["uuid"].is_string()) last_uuid = record["uuid"];
  }
  Json thinking = Json{{"type", "assistant"}, {"uuid", "think-1"}, {"parentUuid", last_uuid}, {"sessionId", id},
                       {"message", {{"role", "assistant"}, {"model", "glm-5"},
                                    {"content", Json::array({Json{{"type", "thinking"}, {"thinking", "hm"},
                                                                  {"signature", "c2ln"}}})}}}};
  // Done before the switch, so that the resumed run loads the block and sends it to the model.
  write_text(*transcript, read_text(*transcript) + dump_compact(thinking) + "\n");

  Json agent = screen;
  agent["agent"] = Json{{"profile", "local"}, {"model", "default"}, {"effort", "high"},
                        {"permissionMode", "bypassPermissions"}};
  Answer switched = w.call("POST", "/api/sessions/" + id + "/agent", agent);
  ASSERT_EQ(switched.status, 200) << switched.body;
  // Fetched after the switch and before the message, so it is the run that gets refused, not the
  // one that replaces it.
  auto resumed = w.context->runs->find_live_run(id);
  ASSERT_TRUE(resumed);
  Json message = screen;
  message["text"] = "and now?";
  ASSERT_EQ(w.call("POST", "/api/sessions/" + id + "/messages", message).status, 200);

  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline &&
         read_text(*transcript).find("answered without it") == std::string::npos) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_NE(read_text(*transcript).find("answered without it"), std::string::npos);
  EXPECT_TRUE(resumed->exited.get());
  EXPECT_NE(w.context->runs->find_live_run(id), resumed);
  // The quoted id would match as a `uuid` and as a `parentUuid`, so this covers both the dropped
  // record and any link left to it.
  EXPECT_EQ(read_text(*transcript).find("\"think-1\""), std::string::npos);
}

}  // namespace
}  // namespace ax
