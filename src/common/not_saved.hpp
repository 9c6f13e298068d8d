// Answering a change the disk refused. Every route that stores a person's
// change answers a failed write with 500 "not_saved" and a sentence that
// says what was not kept, never with a 4xx (the disk's refusal is not the
// person's input), and keeps in memory only what is on the disk.
//
// Thread safety: plain functions.
#pragma once

#include <string>
#include <string_view>

#include "common/answer.hpp"
#include "common/error.hpp"

namespace ax {

// "<what> could not be saved: <reason>." (`what` names the change for the
// person: "The profile").
inline std::string not_saved_sentence(std::string_view what, std::string_view reason) {
  std::string text(what);
  text += " could not be saved";
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  if (!text.ends_with('.')) text += '.';
  return text;
}

// 500 "not_saved" with not_saved_sentence.
inline Answer not_saved_answer(std::string_view what, std::string_view reason) {
  return json_error_message_answer(500, "not_saved", not_saved_sentence(what, reason));
}
inline Answer not_saved_answer(std::string_view what, const Error& why) { return not_saved_answer(what, why.message); }

// A choice made from a state file whose read did not finish ("not_read",
// common/state_file.hpp): nothing is done on defaults in its place. 500
// "not_read" with "<what>: <why's sentence>" (`what`: "The session could
// not be started").
inline std::string not_read_sentence(std::string_view what, const Error& why) {
  return std::string(what) + ": " + why.message;
}
inline Answer not_read_answer(std::string_view what, const Error& why) {
  return json_error_message_answer(500, "not_read", not_read_sentence(what, why));
}

// Whether an operation failed because its write did not take
// ("write_failed" from the file writers and key stores, "not_saved" from
// the stores) or the state file it changes could not be read first
// ("not_read", common/state_file.hpp), not because of what the person
// asked.
inline bool is_write_failure(const Error& e) {
  return e.code == "write_failed" || e.code == "not_saved" || e.code == "not_read";
}

}  // namespace ax
