// Which of the messages sent a session its host's entries hold, and what a
// removal of its machine is left to write.
#include "vq/sent_messages.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace ax {
namespace {

std::vector<std::string> texts_of(const std::vector<SentMessages::Sent>& sent) {
  std::vector<std::string> out;
  for (const auto& s : sent) out.push_back(s.text);
  return out;
}

TEST(SentMessages, WhatTheEntriesOfThePersonDoNotHoldIsLeftForTheRemoval) {
  struct Row {
    const char* what;
    std::vector<std::string> sent;
    std::vector<std::string> entries;
    std::vector<std::string> left;
  };
  const Row rows[] = {
      {"each one its entry", {"Alpha", "Bravo"}, {"Alpha", "Bravo"}, {}},
      {"a prompt that joined two", {"Alpha", "Bravo", "Charlie"}, {"Alpha\nBravo"}, {"Charlie"}},
      {"the same text twice, one entry", {"yes", "yes"}, {"yes"}, {"yes"}},
      {"a line of a longer message is not that message", {"Alpha"}, {"Alpha and more"}, {"Alpha"}},
      {"a message of two lines, its own entry", {"one\ntwo", "one"}, {"one\ntwo"}, {"one"}},
      {"no entry yet", {"Alpha"}, {}, {"Alpha"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SentMessages sent;
    for (const std::string& text : r.sent) {
      SentMessageGoing going(sent, "s-1", "ssh-1", text, 1);
      going.taken();
    }
    sent.echoed("s-1", r.entries);
    EXPECT_EQ(texts_of(sent.take_answered("s-1")), r.left);
    EXPECT_TRUE(sent.take_answered("s-1").empty());
  }
}

// Whether no message to the machine is going within the limit.
bool none_going_within(SentMessages& sent, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  auto waited = boost::asio::co_spawn(io, sent.wait_none_going("ssh-1", limit), boost::asio::use_future);
  io.run();
  return waited.get();
}

TEST(SentMessages, ASendThatFailedIsForgottenAndOneGoingIsWaitedFor) {
  SentMessages sent;
  { SentMessageGoing refused(sent, "s-1", "ssh-1", "Refused", 1); }
  auto going = std::make_unique<SentMessageGoing>(sent, "s-1", "ssh-1", "Going", 2);
  // Still going: not left for the removal, and waited for.
  EXPECT_TRUE(sent.take_answered("s-1").empty());
  EXPECT_FALSE(none_going_within(sent, std::chrono::milliseconds(50)));
  going->taken();
  going.reset();
  EXPECT_TRUE(none_going_within(sent, std::chrono::milliseconds(50)));
  EXPECT_EQ(texts_of(sent.take_answered("s-1")), std::vector<std::string>{"Going"});
}

TEST(SentMessages, ASessionKeepsItsNewestMessagesOnly) {
  SentMessages sent;
  for (std::size_t i = 0; i < kSentKeptMost + 3; ++i) {
    SentMessageGoing going(sent, "s-1", "ssh-1", "m" + std::to_string(i), 1);
    going.taken();
  }
  const std::vector<std::string> left = texts_of(sent.take_answered("s-1"));
  ASSERT_EQ(left.size(), kSentKeptMost);
  EXPECT_EQ(left.front(), "m3");
}

}  // namespace
}  // namespace ax
