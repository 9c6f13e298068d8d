#include "transcripts/kept_messages.hpp"

#include <gtest/gtest.h>

#include "common/random.hpp"
#include "transcripts/transcript_follow.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ids_of(const std::vector<KeptMessage>& kept) {
  std::vector<std::string> out;
  for (const KeptMessage& m : kept) out.push_back(m.id);
  return out;
}

// What a stop keeps outlives the host: the next start's open finds it in
// the order it came, and a session's messages are taken once; what does
// not read in the file is passed over.
TEST(KeptMessages, WhatAStopKeptIsTakenOnceAfterTheNextOpen) {
  test::TempDir dir;
  const fs::path file = kept_messages_path(dir.path());
  {
    KeptMessages kept;
    kept.open(file);
    kept.keep("s-1", {KeptMessage{"m-1", Json("first"), 10}});
    kept.keep("s-1", {KeptMessage{"m-2", Json::array({Json{{"type", "text"}, {"text", "second"}}}), 20}});
    kept.keep("s-2", {KeptMessage{"m-3", Json("other"), 30}});
    kept.note_prompt("p-1", {PromptPart{"m-0", 1, true}, PromptPart{"p-1", 2, false}});
    ASSERT_TRUE(kept.save());
  }
  EXPECT_EQ(test::file_mode(file), 0600u);
  Json stored = Json::parse(test::read_text(file));
  stored["sessions"]["s-3"] = Json::array({Json{{"id", ""}, {"content", "no id"}, {"at", 1}}, Json("nothing")});
  stored["prompts"]["p-2"] = Json::array({Json{{"id", "x"}}});
  test::write_text(file, dump_compact(stored));

  KeptMessages again;
  again.open(file);
  const std::vector<KeptMessage> taken = again.take("s-1");
  EXPECT_EQ(ids_of(taken), (std::vector<std::string>{"m-1", "m-2"}));
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].content, Json("first"));
  EXPECT_EQ(taken[1].at, 20);
  EXPECT_TRUE(again.take("s-1").empty());
  EXPECT_TRUE(again.take("s-3").empty());
  EXPECT_FALSE(again.prompt_parts("p-2"));
  auto parts = again.prompt_parts("p-1");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[1].blocks, 2u);
  ASSERT_TRUE(again.save());

  KeptMessages third;
  third.open(file);
  EXPECT_TRUE(third.take("s-1").empty());
  EXPECT_EQ(ids_of(third.take("s-2")), (std::vector<std::string>{"m-3"}));
}

// A damaged file is set aside before the first save writes over it.
TEST(KeptMessages, ADamagedFileIsSetAsideBeforeTheFirstSave) {
  test::TempDir dir;
  const fs::path file = kept_messages_path(dir.path());
  test::write_text(file, R"({"sessions":{"s-1":[)");
  KeptMessages kept;
  kept.open(file);
  EXPECT_TRUE(kept.take("s-1").empty());
  kept.keep("s-2", {KeptMessage{"m-1", Json("hello"), 1}});
  ASSERT_TRUE(kept.save());
  bool aside = false;
  for (const auto& e : fs::directory_iterator(dir.path()))
    aside = aside || (e.path().filename().string().starts_with("kept-messages.unreadable-") &&
                      test::read_text(e.path()) == R"({"sessions":{"s-1":[)");
  EXPECT_TRUE(aside);
  EXPECT_EQ(Json::parse(test::read_text(file))["sessions"]["s-2"][0]["id"], "m-1");
}

// The prompt that handed kept messages to claude is one transcript line:
// it reads as one entry per message, each under its own id, a text as a
// text; a line whose blocks do not add up to the parts, and any other line,
// read as they are.
TEST(KeptMessages, APromptThatCarriedKeptMessagesReadsAsOneEntryEach) {
  const std::string prompt = uuid_v4(), other = uuid_v4();
  const JoinedPrompt joined = join_prompt(
      {{"k-1", Json("kept one")},
       {"k-2", Json::array({Json{{"type", "text"}, {"text", "kept two"}}, Json{{"type", "text"}, {"text", "more"}}})},
       {prompt, Json("the new one")}});
  ASSERT_EQ(joined.content.size(), 4u);
  kept_messages().note_prompt(prompt, joined.parts);
  kept_messages().note_prompt(other, joined.parts);
  auto line = [](const std::string& uuid, const Json& content) {
    return Json{{"type", "user"},
                {"uuid", uuid},
                {"timestamp", "2027-01-01T00:00:00.000Z"},
                {"message", {{"role", "user"}, {"content", content}}}};
  };
  const std::vector<Json> entries = transcript_lines_to_entries(
      {line(prompt, joined.content), line(other, Json::array({Json{{"type", "text"}, {"text", "short"}}})),
       line(uuid_v4(), Json("plain"))});
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0]["uuid"], "k-1");
  EXPECT_EQ(entries[0]["content"], "kept one");
  EXPECT_EQ(entries[1]["uuid"], "k-2");
  EXPECT_EQ(entries[1]["content"].size(), 2u);
  EXPECT_EQ(entries[1]["content"][1]["text"], "more");
  EXPECT_EQ(entries[2]["uuid"], prompt);
  EXPECT_EQ(entries[2]["content"], "the new one");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(entries[i]["at"], "2027-01-01T00:00:00.000Z");
  EXPECT_EQ(entries[3]["uuid"], other);
  EXPECT_EQ(entries[3]["content"][0]["text"], "short");
  EXPECT_EQ(entries[4]["content"], "plain");
}

// What a message route noted as sent stays in the file until its run
// settles it; what the stop keeps is sent no more; taken messages are sent
// until claude's transcript holds them, and kept again in front. A session
// removed for good keeps nothing and takes no note afterwards, also of a
// message put back for it or sent to it later.
TEST(KeptMessages, ASentMessageStaysOnTheDiskUntilItsRunSettlesIt) {
  test::TempDir dir;
  const fs::path file = kept_messages_path(dir.path());
  auto listed = [&](const char* which, const std::string& session) {
    std::vector<std::string> out;
    for (const Json& m : Json::parse(test::read_text(file))[which].value(session, Json::array()))
      out.push_back(m["id"].get<std::string>());
    return out;
  };
  KeptMessages kept;
  kept.open(file);
  kept.keep("s-1", {KeptMessage{"k-1", Json("kept"), 1}});
  std::vector<KeptMessage> taken = kept.take("s-1");
  kept.note_sent("s-1", KeptMessage{"m-1", Json("sent"), 2});
  kept.note_sent("s-2", KeptMessage{"m-2", Json("other"), 3});
  ASSERT_TRUE(kept.save());
  EXPECT_EQ(listed("sent", "s-1"), (std::vector<std::string>{"k-1", "m-1"}));
  EXPECT_TRUE(listed("sessions", "s-1").empty());

  kept.keep_again("s-1", taken);
  kept.settle({"m-1"});
  ASSERT_TRUE(kept.save());
  EXPECT_EQ(listed("sessions", "s-1"), (std::vector<std::string>{"k-1"}));
  EXPECT_TRUE(listed("sent", "s-1").empty());
  EXPECT_EQ(listed("sent", "s-2"), (std::vector<std::string>{"m-2"}));

  kept.forget("s-1");
  kept.keep_again("s-1", taken);
  kept.keep("s-1", {KeptMessage{"k-2", Json("late"), 4}});
  kept.note_sent("s-1", KeptMessage{"m-3", Json("late"), 5});
  ASSERT_TRUE(kept.save());
  const Json stored = Json::parse(test::read_text(file));
  EXPECT_FALSE(stored["sessions"].contains("s-1")) << stored;
  EXPECT_FALSE(stored["sent"].contains("s-1")) << stored;
  EXPECT_EQ(listed("sent", "s-2"), (std::vector<std::string>{"m-2"}));
}

// At a start or a stop each session's sent messages are checked against
// its transcript: those it lacks are kept, all of them when there is no
// transcript; one that is there and does not read (here a folder in its
// place) leaves them sent, to be checked again at the next start or stop.
TEST(KeptMessages, ATranscriptThatDoesNotReadLeavesItsMessagesSent) {
  test::TempDir dir;
  const fs::path project = dir.path() / "projects" / "-work";
  const std::string unread = uuid_v4(), missing = uuid_v4(), written = uuid_v4();
  fs::create_directories(project / (unread + ".jsonl"));
  const Json prompt{{"type", "user"},
                    {"uuid", "m-held"},
                    {"timestamp", "2027-01-01T00:00:10.000Z"},
                    {"message", {{"role", "user"}, {"content", "Held"}}}};
  test::put_text(project / (written + ".jsonl"), prompt.dump() + "\n");
  KeptMessages kept;
  kept.open(kept_messages_path(dir.path()));
  kept.note_sent(unread, KeptMessage{"m-unread", Json("Alpha"), 1});
  kept.note_sent(missing, KeptMessage{"m-missing", Json("Bravo"), 2});
  kept.note_sent(written, KeptMessage{"m-held", Json("Held"), 3});
  kept.note_sent(written, KeptMessage{"m-lacked", Json("Charlie"), 4});

  EXPECT_EQ(kept.keep_unheld_sent({dir.path().string()}), 2u);
  EXPECT_EQ(ids_of(kept.sent(unread)), std::vector<std::string>{"m-unread"});
  EXPECT_TRUE(kept.kept(unread).empty());
  EXPECT_EQ(ids_of(kept.kept(missing)), std::vector<std::string>{"m-missing"});
  EXPECT_EQ(ids_of(kept.kept(written)), std::vector<std::string>{"m-lacked"});
  EXPECT_TRUE(kept.sent(missing).empty());
  EXPECT_TRUE(kept.sent(written).empty());
}

// Which messages claude's transcript holds, read from its lines: by the
// message's id (a prompt line's own, one it merged into a prompt, one taken
// into a turn, one a prompt of kept messages carried), and for a message
// handed without its id by a prompt of the same content written since it
// was sent, or one that joined it with the next ones.
TEST(KeptMessages, WhatTheTranscriptHoldsIsReadFromItsLines) {
  const std::string at = "2027-01-01T00:00:10.000Z";  // 1798761610000 ms
  const std::int64_t before = 1798761600000, after = 1798761620000;
  auto prompt = [&](const std::string& uuid, const Json& content, Json more = Json::object()) {
    Json line{{"type", "user"}, {"uuid", uuid}, {"timestamp", at}, {"message", {{"role", "user"}, {"content", content}}}};
    for (auto& [key, value] : more.items()) line[key] = value;
    return line;
  };
  const Json taken_in{{"type", "attachment"},
                      {"uuid", "claude-own"},
                      {"timestamp", at},
                      {"attachment", {{"type", "queued_command"}, {"prompt", "Taken"}, {"source_uuid", "m-taken"}}}};
  const Json queued{{"type", "queue-operation"}, {"operation", "enqueue"}, {"timestamp", at}, {"content", "Queued"}};
  const std::string kept_prompt = uuid_v4();
  const JoinedPrompt joined = join_prompt({{"k-1", Json("Kept")}, {kept_prompt, Json("New")}});
  kept_messages().note_prompt(kept_prompt, joined.parts);
  struct Case {
    const char* name;
    std::vector<Json> lines;
    std::vector<KeptMessage> sent;
    std::vector<bool> held;
  };
  const std::vector<Case> cases = {
      {"its own prompt line", {prompt("m-1", "Alpha")}, {{"m-1", Json("Alpha"), after}}, {true}},
      {"one prompt of two, merged",
       {prompt("m-2", "Alpha\nBravo", Json{{"mergedSendUuids", {"m-1"}}})},
       {{"m-1", Json("Alpha"), before}, {"m-2", Json("Bravo"), before}, {"m-3", Json("Charlie"), before}},
       {true, true, false}},
      {"taken into a turn, and only queued", {taken_in, queued},
       {{"m-taken", Json("Taken"), before}, {"m-queued", Json("Queued"), before}}, {true, false}},
      {"carried as kept", {prompt(kept_prompt, joined.content)},
       {{"k-1", Json("Kept"), before}, {kept_prompt, Json("New"), before}}, {true, true}},
      {"without its id, written since it was sent",
       {prompt("claude-1", "Same"), prompt("claude-2", "Alpha\nBravo")},
       {{"m-1", Json("Same"), before}, {"m-2", Json("Same"), before}, {"m-3", Json("Alpha"), before},
        {"m-4", Json("Bravo"), before}},
       {true, false, true, true}},
      {"without its id, written before it was sent", {prompt("claude-1", "Same")}, {{"m-1", Json("Same"), after}},
       {false}},
      {"no transcript", {}, {{"m-1", Json("Alpha"), before}}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(held_in_transcript(c.sent, c.lines), c.held);
  }
}

}  // namespace
}  // namespace ax
