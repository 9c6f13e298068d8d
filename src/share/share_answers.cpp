/*
 * Gives share failures one JSON answer shape and turns a raw request body into an object, so
 * routes can look up members without checking its kind first.
 */
#include "share/share_answers.hpp"

namespace ax {

Answer share_error_answer(const ShareError& failure) {
  Json body = Json::object();
  body["error"] = failure.error;
  body["message"] = failure.message;
  if (failure.extra && failure.extra->is_object()) {
    for (const auto& [key, value] : failure.extra->items()) body[key] = value;
  }
  return Answer{failure.status, std::move(body)};
}

Json body_object(std::string_view body) {
  Json value = json_from_body(body);
  return value.is_object() ? value : Json::object();
}

}  // namespace ax
