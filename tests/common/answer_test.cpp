/*
 * Pins the exact JSON bodies of error answers and shows how a result, failed or not, turns into an
 * answer with its status.
 */
#include "common/answer.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(Answer, ErrorBodies) {
  EXPECT_EQ(dump_compact(json_error_answer(404, "not_found").body), R"({"error":"not_found"})");
  EXPECT_EQ(dump_compact(json_error_message_answer(400, "bad", "").body), R"({"error":"bad","message":""})");
  EXPECT_EQ(dump_compact(json_error_message_answer(400, "bad", "a \"q\"\nb").body),
            R"({"error":"bad","message":"a \"q\"\nb"})");
  Answer a = answer_from_result(api_error(409, "busy", "The session is busy."));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(dump_compact(a.body), R"({"error":"busy","message":"The session is busy."})");
  Answer ok = answer_from_result(json_answer(201, {{"id", 1}}));
  EXPECT_EQ(ok.status, 201);
  // 42 comes back as 500, while 999, three digits long though no standard status, passes through
  // unchanged.
  EXPECT_EQ(sendable_status(42), 500);
  EXPECT_EQ(sendable_status(999), 999);
}

}  // namespace
}  // namespace ax
