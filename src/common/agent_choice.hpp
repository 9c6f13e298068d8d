// The agent a session runs with: the model profile, the model, the effort
// and the permission mode, each a text ("claude", "default", "default",
// "bypassPermissions" when not chosen). Session records, the model
// settings' defaults and the runner share this one record.
#pragma once

#include <string>

#include "common/json.hpp"
#include "common/json_record.hpp"

namespace ax {

struct AgentChoice {
  std::string profile = "claude";
  std::string model = "default";
  std::string effort = "default";
  std::string permission_mode = "bypassPermissions";
  friend bool operator==(const AgentChoice&, const AgentChoice&) = default;
};

// Its members in their written order; each read only when it is a text
// (common/json_record.hpp).
constexpr auto json_members(std::type_identity<AgentChoice>) {
  using A = AgentChoice;
  return std::tuple{json_field("profile", &A::profile).read_with(text_if_text<std::string>),
                    json_field("model", &A::model).read_with(text_if_text<std::string>),
                    json_field("effort", &A::effort).read_with(text_if_text<std::string>),
                    json_field("permissionMode", &A::permission_mode).read_with(text_if_text<std::string>)};
}

// Each of profile, model, effort, permissionMode from `agent` where it is
// a text there (the empty text included), else from `base`; a value that
// is not an object gives `base`.
AgentChoice agent_choice_over(const Json& agent, const AgentChoice& base);

}  // namespace ax
