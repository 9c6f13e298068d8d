#include "common/answer.hpp"

namespace ax {

Answer json_answer(std::uint16_t status, Json body) { return Answer{status, std::move(body)}; }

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

Answer answer_from_result(ApiResult result) {
  if (result) return std::move(*result);
  const ApiError& e = result.error();
  return json_error_message_answer(e.status, e.code, e.message);
}

Answer not_saved_answer(std::string_view what, std::string_view reason) {
  std::string text(what);
  text += " could not be saved";
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  if (!text.ends_with('.')) text += '.';
  return json_error_message_answer(500, "not_saved", text);
}

bool is_write_failure(const Error& e) { return e.code == "write_failed" || e.code == "not_saved"; }

std::uint16_t sendable_status(std::uint16_t status) { return (status < 100 || status > 999) ? 500 : status; }

}  // namespace ax
