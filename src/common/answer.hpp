// What every API operation hands back to the front door: a status and a
// JSON body. Errors use one body shape everywhere:
//   {"error":"<code>"}  or  {"error":"<code>","message":"<sentence>"}
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

struct Answer {
  std::uint16_t status = 200;
  Json body;
};

struct ApiError {
  std::string code;
  std::string message;
  std::uint16_t status = 500;
};

using ApiResult = std::expected<Answer, ApiError>;

Answer json_answer(std::uint16_t status, Json body);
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

// A change the disk refused, and so not kept: 500 "not_saved" with "<what>
// could not be saved: <reason>." (`what` names the change for the person:
// "The profile"). Every route that stores a person's change answers a failed
// write so, and keeps in memory only what is on the disk.
Answer not_saved_answer(std::string_view what, std::string_view reason);
inline Answer not_saved_answer(std::string_view what, const Error& why) { return not_saved_answer(what, why.message); }
// Whether an operation failed because its write did not take ("write_failed"
// from the file writers and key stores, "not_saved" from the stores), not
// because of what the person asked: such a failure is a 500, never a 4xx.
bool is_write_failure(const Error& e);

// The status actually sent: one outside 100..999 is sent as 500.
std::uint16_t sendable_status(std::uint16_t status);

}  // namespace ax
