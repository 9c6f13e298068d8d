#include "common/agent_choice.hpp"

namespace ax {

AgentChoice agent_choice_over(const Json& agent, const AgentChoice& base) {
  AgentChoice out = base;
  if (!agent.is_object()) return out;
  auto take = [&](std::string_view key, std::string& field) {
    const Json* v = json_member(agent, key);
    if (v != nullptr && v->is_string()) field = v->get<std::string>();
  };
  take("profile", out.profile);
  take("model", out.model);
  take("effort", out.effort);
  take("permissionMode", out.permission_mode);
  return out;
}

}  // namespace ax
