// Connecting a service for another computer of the person from the screen
// in front of them: this host opens a way back on its own loopback
// address, asks the other computer (over the paired link) to start the
// connect with that address as its redirect, opens the service's page in
// this computer's browser and follows the flow in the vault's agent
// connection flow; the service's answer, when the browser brings it back
// here, is handed to the other computer's finish route, and this computer
// keeps nothing.
//
// One such flow runs at a time: a new one replaces the slot's flow and
// aborts the listener of the one it replaces.
// Thread safety: any number of calls at once; the slot's lock is never held
// across a wait.
#pragma once

#include <memory>
#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/callback_server.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"
#include "connections/connection_vault.hpp"

namespace ax {

// POST /api/agent/connections/connect: 200 {url, flow}; 400 bad_request
// (no `host`, a space that is not a space id); 409 connection ("That
// computer can't be reached from here." when no link to it is found, before
// any flow is cancelled or listener opened; the other computer's message,
// or "That computer didn't start connecting."). The flow kept names the
// service the other computer's answer gives. The body, handed on to the
// other computer, goes with its room in the host's budget (`body_room`)
// once it is written out, before that computer is asked.
Task<Answer> connect_for_another_computer(std::shared_ptr<ConnectionVault> vault, Json body,
                                          TreeBudget::Lease body_room = {});

// POST /api/agent/connections/cancel: the flow of that host (any flow for
// an empty or missing one) cancelled; {"flow": the slot's flow or null}.
Answer cancel_agent_connection_flow(ConnectionVault& vault, const Json& body);
// {"flow": the slot's flow or null}.
Json agent_connection_flow_json(const ConnectionVault& vault);

// The page for the browser's return to such a flow's listener: the
// answer's parameters posted to the other computer's finish route; the
// slot's flow of that host marked done or failed.
Task<CallbackAnswer> forward_connection_callback(std::weak_ptr<ConnectionVault> weak, std::string space,
                                                 std::string host, CallbackRequest request);

}  // namespace ax
