// One request from a helper command to the running host on this computer:
// an HTTP/1.1 POST of a JSON body to 127.0.0.1 with the host's access token
// as bearer, read to the end of its answer. Synchronous, on a plain socket
// polled against the deadline: the helper program has no threads and no
// other work, and no event loop is started for one exchange.
//
// Thread safety: each call is independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ax {

// Answers above this size are no answer: the host's are a few KB.
inline constexpr std::size_t kHostAnswerLimit = 16u << 20;

struct HostReply {
  unsigned status = 0;
  std::string body;
};

// POST `body` (application/json) to http://127.0.0.1:<port><target>. The
// time limit covers the whole exchange, the answer's body included.
// nullopt when nothing answered in time: no listener, a broken or
// malformed answer, one over kHostAnswerLimit, the limit passed.
std::optional<HostReply> post_to_host(std::uint16_t port, std::string_view target, std::string_view bearer,
                                      std::string body, std::chrono::milliseconds limit);

}  // namespace ax
