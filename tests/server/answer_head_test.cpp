#include "server/answer_head.hpp"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace ax {
namespace {

namespace http = boost::beast::http;

// The head HTTP's serializer writes for the response Beast builds from the
// answer, as the connection built it before: the answer's headers
// inserted, keep-alive set, a body of `length` bytes prepared.
std::string serializers_head(const HttpAnswer& answer, unsigned version, bool keep_alive, std::size_t length) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(answer.status);
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
  res.body() = std::string(length, 'x');
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  const std::string bytes = out.str();
  return bytes.substr(0, bytes.size() - length);
}

HttpAnswer answer(std::uint16_t status, HeaderList headers) {
  HttpAnswer a;
  a.status = status;
  a.headers = std::move(headers);
  return a;
}

// Every answer's head is the serializer's, byte for byte: the plain ones
// written straight, and those whose fields Beast rewrites (a name given
// twice is gathered at its first place, a Connection of the answer's own is
// merged, a value's blanks are trimmed, a 204 gets a zero length).
TEST(AnswerHead, IsTheSerializersHead) {
  const HeaderList json = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  struct Case {
    const char* name;
    HttpAnswer answer;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"json", answer(200, json), 114},
      {"an error", answer(404, json), 40},
      {"no headers", answer(200, {}), 0},
      {"an empty value", answer(200, {{"X-Empty", ""}}), 3},
      {"an unknown status", answer(599, json), 7},
      {"an unknown success", answer(299, json), 7},
      {"a redirect", answer(302, {{"Location", "/?window=a"}}), 0},
      {"a name given twice", answer(200, {{"Set-Cookie", "a=1"}, {"X-Other", "o"}, {"set-cookie", "b=2"}}), 2},
      {"its own connection", answer(200, {{"Connection", "upgrade, close"}}), 2},
      {"its own length", answer(200, {{"Content-Length", "99"}}), 2},
      {"its own coding", answer(200, {{"Transfer-Encoding", "gzip"}}), 2},
      {"blanks around a value", answer(200, {{"X-Padded", " v\t"}}), 2},
      {"no content", answer(204, json), 0},
      {"not modified", answer(304, {{"ETag", "\"1\""}}), 0},
  };
  for (const Case& c : cases) {
    for (unsigned version : {10u, 11u}) {
      for (bool keep_alive : {true, false}) {
        std::string head = "left from the last answer";
        write_answer_head(head, c.answer, version, keep_alive, c.length);
        EXPECT_EQ(head, serializers_head(c.answer, version, keep_alive, c.length))
            << c.name << ", HTTP/" << version / 10 << '.' << version % 10 << (keep_alive ? ", kept alive" : ", closing");
      }
    }
  }
}

// What Beast's response refuses is refused alike: a body on a status that
// has none, a value longer than a field holds.
TEST(AnswerHead, RefusesWhatTheResponseRefuses) {
  std::string head;
  EXPECT_THROW(write_answer_head(head, answer(204, {}), 11, true, 5), std::invalid_argument);
  EXPECT_THROW(write_answer_head(head, answer(101, {}), 11, true, 5), std::invalid_argument);
  EXPECT_THROW(write_answer_head(head, answer(200, {{"X-Long", std::string(70000, 'v')}}), 11, true, 1),
               std::length_error);
}

}  // namespace
}  // namespace ax
