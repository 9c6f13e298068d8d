/*
 * Builds the answers operations return, from a JSON tree or from text already written, and turns a
 * failed result into the shared error shape.
 */
#include "common/answer.hpp"

namespace ax {

Answer json_answer(std::uint16_t status, Json body) { return Answer{status, std::move(body), std::nullopt}; }

Answer json_text_answer(std::uint16_t status, std::string text) { return Answer{status, nullptr, std::move(text)}; }

Answer json_error_answer(std::uint16_t status, std::string_view code) {
  Json body = Json::object();
  body["error"] = std::string(code);
  return Answer{status, std::move(body)};
}

Answer json_error_message_answer(std::uint16_t status, std::string_view code, std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(code);
  body["message"] = std::string(message);
  return Answer{status, std::move(body)};
}

// A failure's message member is written even when the message is empty.
Answer answer_from_result(ApiResult result) {
  if (result) return std::move(*result);
  const ApiError& e = result.error();
  return json_error_message_answer(e.status, e.code, e.message);
}

// So 99 and 1000 become 500, while 100 and 999 pass unchanged.
std::uint16_t sendable_status(std::uint16_t status) { return (status < 100 || status > 999) ? 500 : status; }

}  // namespace ax
