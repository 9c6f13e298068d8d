// Connecting an MCP server that signs in with OAuth, for a catalogue
// service or any server given by its address: the start (the new record
// checked, the server's authorization server discovered, a pre-registered
// app or a client registered for this connect, PKCE S256, the scope, the
// authorization address, the way back — a loopback listener made for the
// flow, or one the asking screen gives — and the flow kept until the
// service answers), the finish (the answer matched to its flow by
// `state`, the code traded for tokens, the account learnt, the connection
// stored and published, an earlier one of the same name and service
// replaced with its grant revoked) and the page the browser sees on this
// computer's loopback listener.
//
// No code, verifier, token or client secret is logged. Thread safety: any
// number of calls at once; no lock is held across a request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "common/callback_server.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"
#include "connections/connect_flows.hpp"
#include "connections/connection_vault.hpp"

namespace ax {

// The way back of the product's apps on other screens.
inline constexpr std::string_view kAppRedirectUri = "com.ambrodyn.pelorcast:/oauth/callback";
// Sent as `client_uri` when the host registers itself.
inline constexpr std::string_view kProductHomePage = "https://pelorcast.ambrodyn.com";

// A way back a screen may give: http://127.0.0.1:<2-5 digits>/oauth/callback
// or the apps' own.
bool is_usable_redirect_uri(std::string_view uri);

// {"flow": id, "url": authorization address}, or code "connection" with
// the sentence ("not_read" when apps.json, which may hold the service's
// app, did not read). Nothing of a refused start survives (no flow, listener or
// record). Without `redirect_uri` a loopback listener answers the browser
// and the address is opened in this computer's browser. The body and its
// room in the host's budget (`body_room`) go once the connection is read
// from it, before anything is waited on.
Task<Result<Json>> start_oauth_connect(std::shared_ptr<ConnectionVault> vault, std::string space,
                                       std::string space_name, std::string person, Json body,
                                       std::optional<std::string> redirect_uri, TreeBudget::Lease body_room = {});

// The new connection's view (with `spaceName`), or code "not_connected"
// with the sentence ("This answer doesn't belong to a connection Pelorcast
// started (or it ended). Start again.", "That took too long: start
// again.", "You did not allow it.", "<label> said: ...", the token
// endpoint's transport sentences, "<label> didn't give a token (...).").
// Every failure but the first is recorded on the flow.
Task<Result<Json>> finish_connection(std::shared_ptr<ConnectionVault> vault, QueryMap params);
// The same, and the space-changed hook told after a success.
Task<Result<Json>> finish_connection_and_announce(std::shared_ptr<ConnectionVault> vault, QueryMap params);

// The page for the browser's return to a flow's loopback listener: 404 for
// another path (the listener goes on), else the finish's outcome, which
// ends the listener. An answer without `state` is refused like any answer
// that belongs to no flow.
Task<CallbackAnswer> answer_connection_callback(std::weak_ptr<ConnectionVault> weak, CallbackRequest request);

}  // namespace ax
