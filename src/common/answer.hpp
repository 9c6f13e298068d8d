// What every API operation hands back to the front door: a status and a
// JSON body. Errors use one body shape everywhere:
//   {"error":"<code>"}  or  {"error":"<code>","message":"<sentence>"}
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

class AnswerPieces;  // common/answer_pieces.hpp
class TreeRoom;      // common/json_bounded.hpp

struct Answer {
  std::uint16_t status = 200;
  Json body;
  // The body already written as compact JSON text (a large answer made
  // without a tree): when set, it is what is sent, and `body` stays null.
  std::optional<std::string> text;
  // The JSON text handed out piece by piece (an answer around a file's
  // bytes, read as it goes): when set, it is what is sent, and `body` stays
  // null.
  std::shared_ptr<AnswerPieces> pieces;
  // Given the text once it is written out (a buffer its maker keeps
  // between answers); none: the text is freed.
  std::function<void(std::string&&)> after_written;
  // The room `body`'s tree holds in the host's budget for trees (a tree
  // read within it and handed on whole, another computer's answer): given
  // back once the body is written out as text and its tree let go.
  std::shared_ptr<TreeRoom> room;
};

struct ApiError {
  std::string code;
  std::string message;
  std::uint16_t status = 500;
};

using ApiResult = std::expected<Answer, ApiError>;

Answer json_answer(std::uint16_t status, Json body);
Answer json_text_answer(std::uint16_t status, std::string text);
Answer json_error_answer(std::uint16_t status, std::string_view code);
Answer json_error_message_answer(std::uint16_t status, std::string_view code, std::string_view message);
Answer answer_from_result(ApiResult result);

inline std::unexpected<ApiError> api_error(std::uint16_t status, std::string code, std::string message = {}) {
  return std::unexpected<ApiError>(ApiError{std::move(code), std::move(message), status});
}
// An operation's Error with the HTTP status the route gives it.
inline ApiError to_api_error(Error e, std::uint16_t status) {
  return ApiError{std::move(e.code), std::move(e.message), status};
}

// The status actually sent: one outside 100..999 is sent as 500.
std::uint16_t sendable_status(std::uint16_t status);

}  // namespace ax
