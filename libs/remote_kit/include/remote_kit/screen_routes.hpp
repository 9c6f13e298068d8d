// A paired screen's relayed requests: the checks of a "req", the task that
// answers it (the screens' own routes under "/_remote", every other path
// through the remote host's `RequestHandler`) and the "res" it sends back.
//
// The "/_remote" routes: GET /_remote/info (who this computer is), GET
// /_remote/screens and /_remote/log, PUT /_remote/screen (the sender's
// name, platform, signing key and push registration) and DELETE
// /_remote/screens/<id> (itself, or another screen with a decision the
// person signed on the sending screen).
//
// Thread safety: requests run in parallel tasks; each route takes the host
// state's or the log's lock for its own short step only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/blocking.hpp"
#include "remote_kit/channel.hpp"
#include "remote_kit/loopback.hpp"

namespace ax::remote_kit {

// One checked "req": a copy of the sender's record as it was when the
// request came, the request itself, its id and whether the screen takes a
// base64 answer body.
struct RelayedCall {
  Screen screen;
  RelayedRequest request;
  HeaderList headers;
  Json id;
  bool rb64 = false;
};

struct RouteAnswer {
  RelayedAnswer answer;
  bool remove_sender = false;  // the screen removed itself: after the answer
};

// Reads and checks a "req" in order (body, headers, sender); the refusal
// answer when one fails.
std::variant<RelayedCall, RelayedAnswer> read_relayed_request(RemoteHost& host, const ScreenChannel& channel,
                                                               const Json& message);
// The task of one checked request; its answer goes back on `channel`,
// passed on as it comes when the handler streams it (answer_stream.hpp).
Task<void> run_relayed_request(std::shared_ptr<RemoteHost> host, std::shared_ptr<ScreenChannel> channel,
                               RelayedCall call);
// The "/_remote" routes; their saves are written behind (host.hpp).
RouteAnswer serve_remote_screens_route(RemoteHost& host, const Screen& sender, std::string_view method,
                                       std::string_view path, const std::optional<std::string>& body);
// The "res" message of an answer.
Json relayed_answer_message(const Json& id, const RelayedAnswer& answer, bool rb64);
// Sends it on the channel; dropped when the channel or relay has gone.
void send_relayed_answer(RemoteHost& host, ScreenChannel& channel, const Json& id, const RelayedAnswer& answer,
                         bool rb64);
// Whether a path (with its query) is one of the screens' own routes.
bool is_remote_route_path(std::string_view path);

}  // namespace ax::remote_kit
