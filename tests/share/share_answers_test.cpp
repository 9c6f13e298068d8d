#include "share/share_answers.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(ShareAnswers, BodiesFieldsAndErrorAnswers) {
  struct BodyCase {
    std::string body;
    Json want;
  } bodies[] = {
      {R"([1,2])", Json::object()},
      {R"("text")", Json::object()},
      {"", Json::object()},
      {"not json {", Json::object()},
      {R"({"id":"s1","n":2})", Json{{"id", "s1"}, {"n", 2}}},
  };
  for (const auto& c : bodies) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(body_object(c.body), c.want);
  }

  struct FieldCase {
    Json value;
    std::string key, want;
  } fields[] = {
      {Json{{"id", 5}}, "id", ""},
      {Json{{"pk", "abc"}}, "pk", "abc"},
      {Json::array({"pk"}), "pk", ""},
      {Json{{"pk", nullptr}}, "pk", ""},
  };
  for (const auto& c : fields) {
    SCOPED_TRACE(dump_compact(c.value));
    EXPECT_EQ(json_str_field(c.value, c.key), c.want);
  }

  struct ErrorCase {
    std::optional<Json> extra;
    std::string want;
  } errors[] = {
      {Json{{"id", "s1"}}, R"({"error":"no_relay","message":"Turn it on.","id":"s1"})"},
      {Json::array({1}), R"({"error":"no_relay","message":"Turn it on."})"},
      {Json("s1"), R"({"error":"no_relay","message":"Turn it on."})"},
      {std::nullopt, R"({"error":"no_relay","message":"Turn it on."})"},
      // An extra member named like one there replaces it where it stands.
      {Json{{"x", 1}, {"error", "other"}}, R"({"error":"other","message":"Turn it on.","x":1})"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.want);
    Answer a = share_error_answer(ShareError{409, "no_relay", "Turn it on.", c.extra});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(dump_compact(a.body), c.want);
  }
}

}  // namespace
}  // namespace ax
