/*
 * Builds the nested JSON object of a hook verdict, copying both texts into it so that it outlives
 * the views passed in.
 */
#include "helper/hook_answer.hpp"

#include <string>

namespace ax {

Json hook_answer(std::string_view decision, std::string_view reason) {
  Json output = Json::object();
  output["hookEventName"] = "PreToolUse";
  output["permissionDecision"] = std::string(decision);
  output["permissionDecisionReason"] = std::string(reason);
  Json out = Json::object();
  out["hookSpecificOutput"] = std::move(output);
  return out;
}

}  // namespace ax
