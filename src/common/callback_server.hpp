// The host's one-off loopback listener for browser returns: a sign-in or
// connect flow gives the browser "http://127.0.0.1:<port>/..." as the place
// to come back to, and this small server answers the requests that arrive
// there with the pages its handler makes, one connection after the other,
// until an answer says the flow is done.
//
// Each connection has 10 seconds from its accept to send its request head;
// a connection that has not sent the blank line by then is dropped without
// an answer. A head is read up to the blank line, the end of the stream or
// just past 16383 bytes, and taken as read. Only the request target counts
// (method, version and header lines are not looked at): its path goes to
// the handler exactly as sent, its query as `parse_query_string` gives it
// (the first value of a repeated name). Every answer is an HTML page with
// "Cache-Control: no-store" and "Connection: close".
//
// Thread safety: `start_callback_server` may be called from any thread; the
// server runs as one task on a strand of its own, the handler and the stop
// hook on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/query_string.hpp"
#include "common/spawned_task.hpp"

namespace ax {

inline constexpr std::size_t kCallbackHeadLimit = 16383;
inline constexpr std::chrono::seconds kCallbackHeadTime{10};

struct CallbackRequest {
  std::string path;  // not percent-decoded
  QueryMap query;
};

struct CallbackAnswer {
  std::string page;  // HTML
  std::uint16_t status = 200;
  bool done = false;  // the server ends after sending this answer
};

using CallbackHandler = std::function<Task<CallbackAnswer>(CallbackRequest request)>;

struct CallbackServer {
  std::uint16_t port = 0;
  // Aborting it closes the listener (the stop hook does not run).
  std::shared_ptr<SpawnedTask> task;
};

// Binds 127.0.0.1 on a port the system picks and starts serving. The stop
// hook runs once, after a done answer has been sent. Error "bind_failed"
// with the system's sentence.
Result<CallbackServer> start_callback_server(boost::asio::any_io_executor ex, CallbackHandler handler,
                                             std::function<void()> on_stop);

// What a request head names: its second word split at the first "?" ("/"
// when the head has no second word).
CallbackRequest read_callback_request(std::string_view head);

// The answer as it goes on the wire: status line ("OK", "Bad Request",
// "Not Found", else "Error"), headers and the page.
std::string callback_answer_bytes(const CallbackAnswer& answer);

}  // namespace ax
