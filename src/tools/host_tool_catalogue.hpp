// The tools of the host's own MCP server `pcst` as `tools/list` answers
// them: the fifteen fixed tools (the secret tools' three entries among
// them), and the seven event tools after them while the session's event
// tools are on. Descriptions are written for the model; their texts are
// sent byte for byte, and tests/tools/host_tools.golden.json pins them
// (AX_UPDATE_GOLDEN=1 writes it anew from the code).
//
// Thread safety: pure functions; every call builds a fresh copy.
#pragma once

#include "common/json.hpp"

namespace ax {

class SessionRun;

// The fifteen tools, in order: preview_port, notify, show_file,
// list_sessions, read_session, page_publish, page_get, page_list,
// page_guide, secret_list, secret_http, secret_run, aws_run,
// connections_list, machine_info.
Json build_host_tool_catalogue();

// The catalogue, with the event tools appended when `session` is given and
// its event tools are on (`session_events_on`).
Json host_tools_for_session(SessionRun* session);

// The secret tools' three entries: secret_list, secret_http, secret_run.
Json describe_secret_tools();

// The seven event tools, in order: event_sources, event_types,
// event_events, event_wait, event_subscribe, event_list, event_cancel.
Json event_tool_definitions();
// The properties event_wait and event_subscribe share (source, kinds,
// types, conditions, mode, why, text); a fresh copy each call.
Json event_match_properties();

}  // namespace ax
