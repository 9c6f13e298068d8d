// What the session routes read from a request body, by one rule each: the
// screen identity (the screen that becomes or must be the editor), the
// steering guard, the agent choice of a message, the start options of a
// run and the numbers of the query.
//
// Thread safety: free functions without state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/answer.hpp"
#include "browser/browser_choice.hpp"
#include "common/json.hpp"
#include "runner/session_run.hpp"
#include "session_mcp/session_mcp_servers.hpp"

namespace ax {

// device: the body's `device` when it matches ^[A-Za-z0-9_-]{6,64}$, else
// "unknown"; name: `deviceName` cut to 60 characters, else "A screen";
// since: now.
Editor read_screen_identity(const Json& body);

// 403 {"error":"not_editor","message":<text with the editor's name for
// "{}">,"editor":{device,name,since}} when the request's device is not the
// run's editor's; nothing when it is. `with_editor` false leaves `editor`
// out of the answer.
std::optional<Answer> steering_guard(SessionRun& run, const Json& body, std::string_view message,
                                     bool with_editor = true);

// A body member as an object, else the body itself (the agent choice of a
// request that has no `agent`).
const Json& agent_of(const Json& body);

// The run's choice with the body's `agent` object written over it; the
// run's own when the result does not read back as four strings; none when
// the body has no `agent` object.
std::optional<AgentChoice> merge_agent_choice(const Json& body, const AgentChoice& current);

// An unsigned decimal with one optional leading "+"; anything else (and
// overflow) gives `fallback`.
std::uint64_t read_unsigned_text(std::string_view text, std::uint64_t fallback);

BrowserChoice read_browser_choice(const Json& body);

struct McpSecret {
  Json value;
  Json domains;
};
// Empty when `mcpSecrets` is absent or one entry lacks `value` or `domains`.
std::map<std::string, McpSecret> read_mcp_secrets(const Json& body);

// {name: {"value", "domains"}}: the map as the run keeps it.
Json mcp_secrets_json(const std::map<std::string, McpSecret>& secrets);

// The body's `connectors`, each element read as a connector entry: those
// that do not read are skipped, of those with the same name only the first
// is kept; the entries in the form the run keeps (`server` first).
Json read_connector_entries(const Json& body);
// The builder's view of connector entries (a run's current ones, or those
// just read); entries that do not read are skipped.
std::vector<SessionConnector> session_connectors_of(const Json& entries);
std::vector<SessionConnector> read_session_connectors(const Json& body);

// The start options every run is created with beside its model.
struct StartOptions {
  std::map<std::string, McpSecret> mcp_secrets;
  BrowserChoice browser;
  Json connectors = Json::array();      // read_connector_entries
  Json connector_notes = Json::array();
  // The AWS connections among `connectors` (kind "aws"), in the form
  // connectors/run_aws.hpp reads.
  Json aws_connections = Json::array();
  bool events = false;
  // The body's `secretSession`: {"id", "title", "space": null or
  // {"id","name","slug"}, "handedOverBy"}; none when missing or when its
  // space does not read.
  std::optional<RunSessionInfo> session;
};
StartOptions read_start_options(const Json& body);

}  // namespace ax
