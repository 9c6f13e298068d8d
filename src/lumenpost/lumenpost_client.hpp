// The wire side of the event service LumenPost, one space at a time (the
// personal space "personal" or a team id): every HTTP request goes through
// `call_lumenpost`, authenticated with the space's LumenPost connector
// token; the addresses of a space's requests and of its event stream; the
// sentences for refused requests and for a space without a connection.
//
// Thread safety: any number of calls at once; the only state touched is the
// connection's cached token, under the connection's own lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

class ConnectorState;
class ConnectorClient;

// Each of call_lumenpost's requests is limited to this (the token's fetch
// is not counted).
inline constexpr std::chrono::milliseconds kLumenpostRequestLimit{30000};

inline constexpr std::string_view kLumenpostUnreachable = "LumenPost can't be reached right now.";

struct LumenpostAnswer {
  int status = 0;
  Json body;  // the body as JSON; an empty object when it is not JSON
};

// Base + "/v1/personal", or base + "/v1/t/" + the percent-encoded team id.
std::string lumenpost_space_prefix(std::string_view space);
// The base with a leading "https://" made "wss://", else its first
// "http://" made "ws://", then "/v1/stream/personal" or "/v1/stream/t/" +
// the percent-encoded team id.
std::string event_stream_url(std::string_view space);

// One request of the space: `path` (with any query) goes after the space
// prefix as given. "Bearer <token>", Accept: application/json, a body as
// compact JSON. A 401 is retried once with a freshly fetched token; a
// second 401 comes back as an answer. Fails (code "lumenpost", the message
// for the person) when the space has no LumenPost connection, its token
// cannot be fetched, or no answer came.
Task<Result<LumenpostAnswer>> call_lumenpost(ConnectorState& connectors, std::string space, std::string method,
                                             std::string path, std::optional<Json> body = std::nullopt);

// The sentence for an answer the caller does not treat as success: the
// answer's `message` when it is a text, else by status and `error` code.
std::string lumenpost_error_text(int status, const Json& answer);

// "LumenPost isn't connected in Personal|this session's team[ (error)]: the
// person connects it in Settings → Connectors."
Task<std::string> lumenpost_not_connected_text(ConnectorState& connectors, std::string space);
// The same sentence from a connector status already read.
std::string lumenpost_not_connected_text(std::string_view space, const Json& status);

// Whether the space's LumenPost connector status says connected: true.
Task<bool> lumenpost_connected(ConnectorState& connectors, std::string space);

// Empties the connection's cached access token, so that the next ask
// fetches a new one.
void forget_cached_token(ConnectorClient& connection);
// The same for the space's LumenPost connection, when it has one.
Task<void> forget_space_token(ConnectorState& connectors, std::string space);

}  // namespace ax
