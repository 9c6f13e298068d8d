#include "streams/socket_messages.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(SocketMessages, WindowMessages) {
  struct Case {
    const char* text;
    const char* read;  // space|name|spaces, or "" for none
  };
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
    auto m = read_window_message(c.text);
    std::string got = m ? m->space + "|" + dump_compact(m->name) + "|" + dump_compact(m->spaces) : "";
    EXPECT_EQ(got, c.read) << c.text;
  }
}

TEST(SocketMessages, AnswerMessages) {
  EXPECT_EQ(dump_compact(read_answer_message(R"({"t":"answer","id":"q1","answer":1})").value()),
            R"({"t":"answer","id":"q1","answer":1})");
  for (const char* text : {R"({"t":"answer","id":1})", R"({"t":"answer"})", R"({"t":"window","id":"q"})", "[]", ""})
    EXPECT_FALSE(read_answer_message(text)) << text;
}

}  // namespace
}  // namespace ax
