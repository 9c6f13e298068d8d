/*
 * Tests the life of a permission prompt: a control request becomes a record in ApprovalTables, and
 * an answer, a cancel or the end of the session takes it out again with an approval-done event.
 * The earlier tests call the functions directly on local tables, with Written in place of the pipe
 * to the program. The later ones wait in coroutines on a FakeRun while another thread answers or
 * ends the session, so there both sides share the tables under the run's mutex. Asks wait in the
 * same tables, but get a JSON reply instead of a decision.
 */
#include "claude_stream/approvals.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

// The text must parse, because the result is dereferenced without a check.
Json line(std::string_view text) { return *parse_lenient(text); }

// Collects the lines meant for the program, or refuses them. The writer points back to this object
// and reads refuse at each call, so a test can switch it between two answers, and the object must
// outlive its writers.
struct Written {
  std::vector<Json> lines;
  bool refuse = false;
  ClaudeLineWriter writer() {
    return [this](const Json& l) -> Status {
      // Comes before the push, so lines holds just what was accepted.
      if (refuse) return fail("not_running", "This session is not running here.");
      lines.push_back(l);
      return {};
    };
  }
};

// A complete prompt with input and suggestions; tests about missing members build a shorter one.
const char* kPrompt = R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash",
  "display_name":"Bash","input":{"command":"echo hi > made.txt"},"description":"Write a file",
  "permission_suggestions":[{"type":"addRules","destination":"localSettings"}],"tool_use_id":"tu1"}})";

// Missing members are filled in so that a record can still be shown, except for input, whose key
// is left out. The whole text is compared, so the order of the keys is fixed as well.
TEST(Approvals, RecordFromPrompt) {
  EXPECT_EQ(dump_compact(claude_approval_record(line(kPrompt), 5)),
            R"({"id":"r1","tool":"Bash","input":{"command":"echo hi > made.txt"},"description":"Write a file",)"
            R"("suggestions":[{"type":"addRules","destination":"localSettings"}],"at":5,"toolName":"Bash"})");
  // A null display_name falls back to tool_name, and the number 7 becomes the text "7".
  EXPECT_EQ(dump_compact(claude_approval_record(
                line(R"({"request_id":7,"request":{"subtype":"can_use_tool","display_name":null,"tool_name":"Bash"}})"), 1)),
            R"({"id":"7","tool":"Bash","description":null,"suggestions":[],"at":1,"toolName":"Bash"})");
  // With neither an id nor a name in the request, the record gets "undefined" and "a tool"
  // instead.
  EXPECT_EQ(dump_compact(claude_approval_record(line(R"({"request":{"subtype":"can_use_tool"}})"), 1)),
            R"({"id":"undefined","tool":"a tool","description":null,"suggestions":[],"at":1,"toolName":""})");
  // Unlike a record, this answer gives request_id back with its JSON type unchanged, here an
  // object; without one it is null.
  EXPECT_EQ(dump_compact(unsupported_control_answer(line(R"({"type":"control_request","request_id":{"a":1},"request":{"subtype":"hook"}})"))),
            R"({"type":"control_response","response":{"subtype":"error","request_id":{"a":1},"error":"Not supported by Pelorcast"}})");
  EXPECT_EQ(unsupported_control_answer(line(R"({"type":"control_request"})"))["response"]["request_id"], Json(nullptr));
}

TEST(Approvals, Behaviours) {
  Json record = claude_approval_record(line(kPrompt), 1);
  // Has neither input nor suggestions, so even "always" gives a plain allow, without updatedInput
  // or updatedPermissions.
  Json bare = claude_approval_record(line(R"({"request_id":"x","request":{"subtype":"can_use_tool","tool_name":"Bash"}})"), 1);
  struct Case {
    const Json* record;
    const char* decision;
    std::optional<std::string> message;
    const char* behaviour;
  };
  // "always" differs from "allow" by updatedPermissions, which repeats the record's suggestions. A
  // denial without a message gets a fixed text.
  const Case cases[] = {
      {&record, "allow", {}, R"({"behavior":"allow","updatedInput":{"command":"echo hi > made.txt"}})"},
      {&record, "always", {}, R"({"behavior":"allow","updatedInput":{"command":"echo hi > made.txt"},"updatedPermissions":[{"type":"addRules","destination":"localSettings"}]})"},
      {&bare, "always", {}, R"({"behavior":"allow"})"},
      {&record, "deny", std::string(""), R"({"behavior":"deny","message":"Denied from Pelorcast."})"},
      {&record, "deny", std::string("Not now"), R"({"behavior":"deny","message":"Not now"})"},
      // Anything but "allow" or "always" denies.
      {&record, "yes", {}, R"({"behavior":"deny","message":"Denied from Pelorcast."})"},
      {&record, "", {}, R"({"behavior":"deny","message":"Denied from Pelorcast."})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dump_compact(permission_behaviour(*c.record, c.decision, c.message)), c.behaviour) << c.decision;
}

// A question's answers go back inside the allowed input; other prompts,
// denials and empty answers leave the input as it came.
TEST(Approvals, AnswersOfAQuestion) {
  Json ask = claude_approval_record(line(R"({"request_id":"q","request":{"subtype":"can_use_tool",
    "tool_name":"AskUserQuestion","input":{"questions":[{"question":"Which?","header":"Pick"}]}}})"), 1);
  // The tool name matches in spite of its case, but an array has no place for an answers member,
  // so this input goes back unchanged.
  Json odd = claude_approval_record(line(R"({"request_id":"q","request":{"subtype":"can_use_tool",
    "tool_name":"askUSERquestion","input":[1]}})"), 1);
  Json bash = claude_approval_record(line(kPrompt), 1);
  // One pair in nested braces makes an object with one member, not an array of two.
  const Json blue = Json{{"Which?", "Blue"}};
  struct Case {
    const Json* record;
    const char* decision;
    Json answers;
    const char* behaviour;
  };
  // ask has no suggestions, so its "always" row expects the same text as its "allow" row.
  const Case cases[] = {
      {&ask, "allow", blue,
       R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Which?","header":"Pick"}],"answers":{"Which?":"Blue"}}})"},
      {&ask, "always", blue,
       R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Which?","header":"Pick"}],"answers":{"Which?":"Blue"}}})"},
      {&ask, "allow", Json(), R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Which?","header":"Pick"}]}})"},
      {&ask, "allow", Json::object(), R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Which?","header":"Pick"}]}})"},
      {&ask, "deny", blue, R"({"behavior":"deny","message":"Denied from Pelorcast."})"},
      {&odd, "allow", blue, R"({"behavior":"allow","updatedInput":[1]})"},
      {&bash, "allow", blue, R"({"behavior":"allow","updatedInput":{"command":"echo hi > made.txt"}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dump_compact(permission_behaviour(*c.record, c.decision, std::nullopt, c.answers)), c.behaviour)
        << c.decision << " " << c.answers;

  // No answers at all is valid, and so is an object whose values are strings. The check doesn't
  // know the prompt, so it can't tell whether a question was asked; unknown_question does that.
  for (const char* text : {"null", R"({})", R"({"Which?":"Blue","Why?":""})"}) {
    Json answers = line(text);
    EXPECT_TRUE(valid_question_answers(&answers)) << text;
  }
  // A bare string, an array, or an object holding a value that is not a string is wrong. Null is
  // refused as a value although it is accepted in place of the whole object.
  for (const char* text : {R"("Blue")", R"(["Blue"])", R"({"Which?":3})", R"({"Which?":["Blue"]})", R"({"Which?":null})"}) {
    Json answers = line(text);
    EXPECT_FALSE(valid_question_answers(&answers)) << text;
  }
  EXPECT_TRUE(valid_question_answers(nullptr));
  EXPECT_TRUE(is_question_tool("AskUserQuestion"));
  EXPECT_TRUE(is_question_tool("askuserquestion"));
  // The whole name has to match, so one more letter makes it another tool.
  EXPECT_FALSE(is_question_tool("AskUserQuestions"));
  EXPECT_FALSE(is_question_tool("Bash"));

  // Answers to a question the prompt did not ask: named; other prompts
  // take any answers (they ignore them).
  struct Unknown {
    const Json* record;
    const char* answers;
    std::optional<std::string> question;
  };
  // Keys are compared with the question text exactly: "Which" without its question mark is
  // unknown. odd counts as a question but lists none, so an answer to it is unknown, while bash is
  // no question and is let through.
  const Unknown unknown[] = {
      {&ask, R"({"Which?":"Blue"})", std::nullopt},
      {&ask, "null", std::nullopt},
      {&ask, R"({})", std::nullopt},
      {&ask, R"({"Which":"Blue"})", "Which"},
      {&ask, R"({"Which?":"Blue","Why?":"Because"})", "Why?"},
      {&odd, R"({"Which?":"Blue"})", "Which?"},
      {&bash, R"({"Which?":"Blue"})", std::nullopt},
  };
  for (const auto& u : unknown) EXPECT_EQ(unknown_question(*u.record, line(u.answers)), u.question) << u.answers;

  ApprovalTables tables;
  std::vector<Json> events;
  record_claude_prompt_locked(tables, line(R"({"request_id":"q","request":{"subtype":"can_use_tool",
    "tool_name":"AskUserQuestion","input":{"questions":[{"question":"Which?","header":"Pick"}]}}})"), 1, events);
  Written w;
  // The answers are checked before anything is written or removed. The prompt stays pending and no
  // line goes out, so a corrected answer can still follow.
  auto refused = answer_claude_permission_prompt_locked(tables, "q", "allow", std::nullopt, w.writer(), events,
                                                        line(R"({"Which one?":"Blue"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "bad_answers");
  EXPECT_EQ(refused.error().message,
            "\"Which one?\" is not one of the questions asked: give each answer under the text of its question.");
  EXPECT_TRUE(tables.pending.contains("q"));
  EXPECT_TRUE(w.lines.empty());
  // A denial carries no answers: nothing to refuse.
  EXPECT_TRUE(answer_claude_permission_prompt_locked(tables, "q", "deny", std::nullopt, w.writer(), events,
                                                     line(R"({"Which one?":"Blue"})")));
  EXPECT_EQ(w.lines.size(), 1u);
}

TEST(Approvals, AnsweringAPromptOnce) {
  ApprovalTables tables;
  std::vector<Json> events;
  // Recording stores the prompt under its id and also adds the event that announces it.
  record_claude_prompt_locked(tables, line(kPrompt), 9, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["t"], "approval");
  Written w;
  w.refuse = true;
  // The writer fails here, and the prompt must stay pending. If it were dropped before the write,
  // the second try below would find nothing to answer.
  auto refused = answer_claude_permission_prompt_locked(tables, "r1", "allow", std::nullopt, w.writer(), events);
  EXPECT_EQ(refused.error().message, "This session is not running here.");
  EXPECT_TRUE(tables.pending.contains("r1"));
  w.refuse = false;
  ASSERT_TRUE(answer_claude_permission_prompt_locked(tables, "r1", "always", std::nullopt, w.writer(), events));
  ASSERT_EQ(w.lines.size(), 1u);
  // There are two levels named response: the outer one carries the request id, the inner one the
  // decision.
  EXPECT_EQ(w.lines[0]["response"]["request_id"], "r1");
  EXPECT_TRUE(w.lines[0]["response"]["response"].contains("updatedPermissions"));
  EXPECT_EQ(dump_compact(events.back()), R"({"t":"approval-done","id":"r1","decision":"always"})");
  // The first answer took the entry out, so a second one fails and writes no further line.
  auto again = answer_claude_permission_prompt_locked(tables, "r1", "allow", std::nullopt, w.writer(), events);
  EXPECT_EQ(again.error().message, "That request was already answered.");
  EXPECT_EQ(w.lines.size(), 1u);
}

TEST(Approvals, CancelInterruptAndEnd) {
  ApprovalTables tables;
  std::vector<Json> events;
  record_claude_prompt_locked(tables, line(kPrompt), 1, events);
  // The request is withdrawn from the other side, so the prompt goes without a line being written,
  // and its event says "gone" instead of a decision.
  cancel_claude_prompt_locked(tables, line(R"({"type":"control_cancel_request","request_id":"r1"})"), events);
  EXPECT_TRUE(tables.pending.empty());
  EXPECT_EQ(dump_compact(events.back()), R"({"t":"approval-done","id":"r1","decision":"gone"})");
  Written w;
  EXPECT_FALSE(answer_claude_permission_prompt_locked(tables, "r1", "allow", std::nullopt, w.writer(), events));

  record_claude_prompt_locked(tables, line(kPrompt), 1, events);
  // Cleared so that the check below sees just what the next call adds.
  events.clear();
  // Here a denial is written for the pending prompt as well as told in an event, unlike the two
  // ways of going that end in "gone".
  deny_pending_approvals_locked(tables, w.writer(), events);
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_EQ(w.lines[0]["response"]["response"]["behavior"], "deny");
  EXPECT_EQ(events.back()["decision"], "deny");

  record_claude_prompt_locked(tables, line(kPrompt), 1, events);
  events.clear();
  // This call takes no writer: the prompt is dropped and reported as gone, with no answer sent.
  approvals_gone_locked(tables, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["decision"], "gone");
  EXPECT_TRUE(tables.pending.empty());
}

// A session as the waiting functions see it. The host holds pointers into this object, so it must
// outlive the waits. Events have a mutex of their own, so the callback can lock it whether or not
// its caller holds the one for the tables.
struct FakeRun {
  std::mutex mutex;
  ApprovalTables tables;
  bool ended = false;
  std::mutex events_mutex;
  std::vector<Json> events;
  ApprovalHost host() {
    return {nullptr, &mutex, &tables, [this] { return ended; }, [this](const std::vector<Json>& e) {
              std::lock_guard lock(events_mutex);
              events.insert(events.end(), e.begin(), e.end());
            }};
  }
  // Gives the id of a waiting approval, or none while nobody waits. It locks mutex itself, and
  // std::mutex is not recursive, so it must not be called with that lock held.
  std::optional<std::string> pending_id() {
    std::lock_guard lock(mutex);
    if (tables.waiters.empty()) return std::nullopt;
    return tables.waiters.begin()->first;
  }
};

TEST(Approvals, HostApprovalDecisionsAreNormalised) {
  FakeRun run;
  // Plays the person who answers. The id is not known before the wait begins, so the thread polls
  // for it up to 500 times with 2 ms between, about a second, well within the 10000 ms the waiting
  // side allows.
  std::thread screen([&] {
    std::optional<std::string> id;
    for (int i = 0; i < 500 && !(id = run.pending_id()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(id);
    std::lock_guard lock(run.mutex);
    // Local to the thread; the approval event checked at the end of the test came through the host
    // into run.events.
    std::vector<Json> events;
    Written w;
    // "sure" is neither "allow" nor "always", so it becomes "deny", both in the event and in what
    // the waiter gets.
    ASSERT_TRUE(answer_claude_permission_prompt_locked(run.tables, *id, "sure", std::string("m"), w.writer(), events));
    // The answer to such an approval goes to the waiting coroutine, so no line may reach the
    // writer.
    EXPECT_TRUE(w.lines.empty());
    EXPECT_EQ(events[0]["decision"], "deny");
  });
  Json record = Json::object();
  record["tool"] = "Run with secrets";
  auto got = test::run_task(wait_for_session_approval(run.host(), record, 10000));
  // Joined before the assertion that may leave the test, because destroying a std::thread that is
  // still joinable ends the process.
  screen.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "deny");
  EXPECT_EQ(run.events[0]["approval"]["own"], true);
}

TEST(Approvals, HostApprovalExpiresAndEnds) {
  FakeRun run;
  // Nobody answers within the 20 ms: the wait ends with an error, announces "expired" and takes
  // its own entry out of the tables.
  auto got = test::run_task(wait_for_session_approval(run.host(), Json::object(), 20));
  EXPECT_EQ(got.error().message, "Nobody answered in time.");
  EXPECT_EQ(run.events.back()["decision"], "expired");
  EXPECT_TRUE(run.tables.pending.empty());

  // Ends the session during the second wait. It polls first because the wait has to be registered;
  // called too early, approvals_gone_locked would find nothing and the wait would run to its
  // limit.
  std::thread ender([&] {
    for (int i = 0; i < 500 && !run.pending_id(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(run.mutex);
    std::vector<Json> events;
    approvals_gone_locked(run.tables, events);
  });
  auto gone = test::run_task(wait_for_session_approval(run.host(), Json::object(), 10000));
  ender.join();
  EXPECT_EQ(gone.error().message, "The session ended before anyone answered.");
  // Set after the join, when no other thread is running, since the flag has no lock of its own
  // here.
  run.ended = true;
  auto refused = test::run_task(wait_for_session_approval(run.host(), Json::object(), 10000));
  EXPECT_EQ(refused.error().message, "This session has ended.");
}

TEST(Approvals, AsksAndTheirAnswers) {
  FakeRun run;
  auto ask_id = [&] {
    for (int i = 0; i < 500; ++i) {
      {
        // The inner block gives the lock back before the sleep, so the asking side can get in to
        // register its ask.
        std::lock_guard lock(run.mutex);
        if (!run.tables.asks.empty()) return run.tables.asks.begin()->first;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Written as std::string() because both returns of the lambda must deduce the same type.
    return std::string();
  };
  struct Case {
    std::string answer;  // with ID for the ask's id
    AskReply expected;
  };
  // A result that is not an object becomes an empty object, an object comes through as it is, and
  // an error text becomes the error of the reply.
  const Case cases[] = {
      {R"({"t":"answer","id":"ID","result":"text"})", Json::object()},
      {R"({"t":"answer","id":"ID","result":{"a":1},"error":""})", line(R"({"a":1})")},
      {R"({"t":"answer","id":"ID","error":"No pages here."})", std::unexpected(std::string("No pages here."))},
  };
  for (const auto& c : cases) {
    std::thread screen([&] {
      std::string id = ask_id();
      std::string text = c.answer;
      // Finds the first ID in capitals, which is the value; the lower-case key before it does not
      // match.
      text.replace(text.find("ID"), 2, id);
      std::lock_guard lock(run.mutex);
      // An answer with an unknown id is ignored and leaves the waiting ask as it was, so the next
      // line can still answer it.
      deliver_ask_answer_locked(run.tables, line(R"({"t":"answer","id":"unknown"})"));
      deliver_ask_answer_locked(run.tables, line(text));
    });
    auto got = test::run_task(ask_person_and_wait(run.host(), "page_list", Json::object(), 10000));
    screen.join();
    EXPECT_EQ(got, c.expected) << c.answer;
  }
  // No thread answers this one, so it ends after 20 ms with a message for the asker, and its entry
  // is removed.
  auto silent = test::run_task(ask_person_and_wait(run.host(), "notify", Json::object(), 20));
  EXPECT_EQ(silent.error(),
            "The person's Pelorcast did not answer: it may be closed, or not following this session right now.");
  EXPECT_TRUE(run.tables.asks.empty());
  EXPECT_EQ(run.events.back()["op"], "notify");
}

}  // namespace
}  // namespace ax
