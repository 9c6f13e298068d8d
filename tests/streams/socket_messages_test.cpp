/*
 * Gives raw socket texts to the readers of window and answer messages and checks their three
 * outcomes: nothing for a text that is not such a message, the message itself, or an error for one
 * that holds too many values.
 */
#include "streams/socket_messages.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(SocketMessages, WindowMessages) {
  struct Case {
    const char* text;
    const char* read;  // space|name|spaces, or "" for none
  };
  // A "space" that is missing or not a text voids the message, while a name or spaces of the wrong
  // type is replaced: 7 gives an empty name and {} gives null.
  const Case cases[] = {
      {R"({"t":"window","space":"abc","name":"Main","spaces":[{"id":"abc"}]})", R"(abc|"Main"|[{"id":"abc"}])"},
      {R"({"t":"window","space":"abc"})", R"(abc|""|null)"},
      {R"({"t":"window","space":"abc","name":7,"spaces":{}})", R"(abc|""|null)"},
      {R"({"t":"window","space":7})", ""},
      {R"({"t":"window"})", ""},
      {R"({"t":"answer","space":"abc"})", ""},
      {R"(["window"])", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    auto m = test::run_task(read_window_message(c.text));
    // No message is a valid outcome here, but an error is not.
    ASSERT_TRUE(!m || *m) << c.text;
    std::string got = m ? (*m)->space + "|" + dump_compact((*m)->name) + "|" + dump_compact((*m)->spaces) : "";
    EXPECT_EQ(got, c.read) << c.text;
  }
}

TEST(SocketMessages, AnswerMessages) {
  auto answer = test::run_task(read_answer_message(R"({"t":"answer","id":"q1","answer":1})"));
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(dump_compact((*answer)->value), R"({"t":"answer","id":"q1","answer":1})");
  for (const char* text : {R"({"t":"answer","id":1})", R"({"t":"answer"})", R"({"t":"window","id":"q"})", "[]", ""})
    EXPECT_FALSE(test::run_task(read_answer_message(text))) << text;
}

// A message whose tree would pass its share is refused as it is read.
TEST(SocketMessages, AMessageOfTooManyValuesIsRefused) {
  // The text grows to 4 MiB in steps of three bytes, about 1.4 million empty objects, so a modest
  // text makes a very large tree.
  std::string text = R"({"t":"window","space":"abc","x":[)";
  while (text.size() < (4u << 20)) text += "{},";
  // Turns the last comma into the closing bracket, so the text is valid JSON and is refused for
  // its size alone.
  text.back() = ']';
  text += '}';
  auto m = test::run_task(read_window_message(text));
  ASSERT_TRUE(m && !*m);
  EXPECT_EQ(m->error().code, "too_large");
}

}  // namespace
}  // namespace ax
