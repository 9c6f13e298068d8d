#include "common/agent_choice.hpp"

namespace ax {

AgentChoice agent_choice_over(const Json& agent, const AgentChoice& base) {
  AgentChoice out = base;
  (void)read_json_record_into(agent, out);  // a value that is not an object leaves the base
  return out;
}

}  // namespace ax
