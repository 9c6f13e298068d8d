/*
 * Fixes how a short title is got from a single `claude` run: the prompt and arguments that go in,
 * the JSON answer that comes out, and the cleaning of its text. The first three tests call those
 * steps by themselves. The last two run title_chat_session as a whole with a shell script as the
 * program, and the first of these also reads the files the script wrote. A title that can't be had
 * is an empty optional, not an error.
 */
#include "claude/title.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(ChatTitle, Cleaning) {
  // The rows show the rules of cleaning: the first line with text is taken, a title label and the
  // marks around it go, closing punctuation goes even when doubled, and a run of spaces, no-break
  // and wide ones included, becomes one space.
  struct Case {
    const char* answer;
    const char* title;  // nullptr: none
  } cases[] = {
      {"**Title: Fix the login page.**", "Fix the login page"},
      {"\"Refactor the parser.\"", "Refactor the parser"},
      {"标题：修复登录页面。", "修复登录页面"},
      {"\n  \nFirst line here\nSecond line", "First line here"},
      {"** * **", nullptr},
      {"", nullptr},
      {"# Heading title", "Heading title"},
      {"TITLE : 「Plan the trip」！", "Plan the trip"},
      {"Many   spaces\u00a0\u3000here", "Many spaces here"},
      {"`code name`", "code name"},
      {"Why not?!", "Why not"},
  };
  for (const auto& c : cases) {
    auto title = clean_chat_title(Json(c.answer));
    if (c.title == nullptr) {
      EXPECT_FALSE(title) << c.answer << " -> " << title.value_or("");
    } else {
      // The placeholder makes a missing title show up as readable text in the failure message.
      EXPECT_EQ(title.value_or("<none>"), c.title) << c.answer;
    }
  }
  EXPECT_FALSE(clean_chat_title(Json(5)));
  // 80 units fit. At 81 the text is cut to 79 and the ellipsis takes the last place, so the result
  // is 80 long again.
  EXPECT_EQ(clean_chat_title(Json(std::string(80, 'a'))), std::string(80, 'a'));
  EXPECT_EQ(clean_chat_title(Json(std::string(81, 'a'))), std::string(79, 'a') + "…");
  // A character outside the BMP counts two units and is never split.
  EXPECT_EQ(clean_chat_title(Json(std::string(77, 'a') + "😀😀")), std::string(77, 'a') + "😀…");
  // 78 letters and the b make 79 units. The emoji would need units 80 and 81, so it goes and the
  // ellipsis follows the b.
  EXPECT_EQ(clean_chat_title(Json(std::string(78, 'a') + "b😀c")), std::string(78, 'a') + "b…");
}

// The last argument chooses whether the result is cleaned as a title: with true "Hi." loses its
// full stop, with false the text is trimmed but keeps its line break and punctuation.
TEST(ChatTitle, AnswerReading) {
  EXPECT_EQ(read_title_answer(R"({"type":"result","subtype":"success","is_error":false,"result":"Hi."})", true), "Hi");
  // is_error outweighs a subtype of success; in the next line another subtype is enough by itself
  // to give nothing.
  EXPECT_FALSE(read_title_answer(R"({"subtype":"success","is_error":true,"result":"Hi"})", true));
  EXPECT_FALSE(read_title_answer(R"({"subtype":"error_max_turns","result":"Hi"})", true));
  EXPECT_FALSE(read_title_answer("not json", true));
  EXPECT_FALSE(read_title_answer(R"(["success"])", true));
  EXPECT_EQ(read_title_answer(R"({"subtype":"success","result":"  line one.\nline two.  "})", false),
            "line one.\nline two.");
  // An object as result comes back as compact JSON text, while null gives nothing.
  EXPECT_EQ(read_title_answer(R"({"subtype":"success","result":{"a":1}})", false), R"({"a":1})");
  EXPECT_FALSE(read_title_answer(R"({"subtype":"success","result":null})", false));
  EXPECT_FALSE(read_title_answer(R"({"subtype":"success","result":"   "})", false));
}

TEST(ChatTitle, PromptAndArguments) {
  auto args = title_arguments(kTitleSystemPrompt);
  // The indexes below are positions in this list: 7 is the value after --tools, 10 the one after
  // --setting-sources and 12 the one after --system-prompt. An option added in front shifts them.
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(args[7], "");
  EXPECT_EQ(args[10], "");
  EXPECT_EQ(args[12], kTitleSystemPrompt);
  EXPECT_EQ(naming_prompt("  hello \n"),
            "Name the chat session that starts with this message:\n\n<message>\nhello\n</message>");
  // 2000 of the 5000 characters go into the prompt; the closing tag right behind them shows that
  // the rest was cut.
  std::string long_message(5000, 'x');
  std::string prompt = naming_prompt(long_message);
  EXPECT_NE(prompt.find("<message>\n" + std::string(2000, 'x') + "\n</message>"), std::string::npos);
}

// A stand-in `claude` that records its arguments and standard input and
// prints a fixed answer (or sleeps).
std::filesystem::path fake_claude(const test::TempDir& dir, std::string_view body) {
  auto path = dir / "claude";
  test::write_text(path, "#!/bin/sh\n" + std::string(body));
  // The script is started as a program, so it needs the execute permission.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(ChatTitle, RunsClaudeOnce) {
  test::TempDir dir;
  // Arguments are put in brackets so that an empty one still shows as a line. The args file is
  // appended to, while the stdin file is overwritten, which is why args is read before the second
  // run below.
  auto program = fake_claude(dir,
                             "for a in \"$@\"; do printf '%s\\n' \"[$a]\" >> \"$REC/args\"; done\n"
                             "cat > \"$REC/stdin\"\npwd > \"$REC/pwd\"\n"
                             "printf '%s' '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,"
                             "\"result\":\"**Title: Tidy the docs.**\"}'\n");
  TitleRequest request;
  request.program = program.string();
  // REC tells the script where to write, and PATH lets it find cat.
  request.environment = {{"REC", dir.path().string()}, {"PATH", "/usr/bin:/bin"}, {"TMPDIR", dir.path().string()}};
  request.message = "please tidy the docs";
  auto title = test::run_task(title_chat_session(request));
  EXPECT_EQ(title, "Tidy the docs");
  EXPECT_EQ(test::read_text(dir / "stdin"), naming_prompt("please tidy the docs"));
  std::string args = test::read_text(dir / "args");
  EXPECT_TRUE(args.starts_with("[-p]\n[--output-format]\n[json]\n[--model]\n[haiku]\n[--no-session-persistence]\n"
                               "[--tools]\n[]\n[--strict-mcp-config]\n[--setting-sources]\n[]\n[--system-prompt]\n"))
      << args;

  // With these two set, the prompt goes to standard input as it stands, in place of the naming
  // prompt, and the answer keeps its label and asterisks.
  request.system_prompt = "Summarise.";
  request.prompt = "the whole prompt";
  auto summary = test::run_task(title_chat_session(request));
  EXPECT_EQ(summary, "**Title: Tidy the docs.**");
  EXPECT_EQ(test::read_text(dir / "stdin"), "the whole prompt");
}

TEST(ChatTitle, MissingOrHangingClaudeGivesNothing) {
  test::TempDir dir;
  TitleRequest missing;
  missing.program = (dir / "no-such-claude").string();
  EXPECT_FALSE(test::run_task(title_chat_session(missing)));

  TitleRequest hanging;
  // exec replaces the shell, so the process to be stopped is the sleep itself and not a child of
  // the shell.
  hanging.program = fake_claude(dir, "exec sleep 30\n").string();
  hanging.environment = {{"PATH", "/usr/bin:/bin"}};
  hanging.time_limit = std::chrono::milliseconds(300);
  EXPECT_FALSE(test::run_task(title_chat_session(hanging)));
}

}  // namespace
}  // namespace ax
