// The body of a POST to the event service's /subscriptions, made from the
// arguments of the event_wait and event_subscribe tools: renamed into the
// service's vocabulary, empty and mistyped arguments dropped, at most five
// conditions, and nothing sent that says nothing to wait for. The bounds
// the tool descriptions state are the service's to enforce.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace ax {

struct Session;

// A text argument as a one-element list (trimmed; none when it trims to
// nothing), an array's non-empty texts trimmed, anything else none.
std::vector<std::string> string_list_arg(const Json& args, std::string_view name);

// The message for the session instead of a body.
struct WaitRefusal {
  std::string message;
};

// `kind` is "wait" or "subscribe".
std::variant<Json, WaitRefusal> build_event_wait(std::string_view kind, const Session& session, const Json& args);

}  // namespace ax
