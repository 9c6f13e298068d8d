// Request bodies: the limit a path gets, reading a body as it arrives up to
// that limit, and turning the bytes into the text and the JSON value the
// forwarders and the dispatcher receive.
//
// Thread safety: free functions without state; a RequestBody belongs to one
// request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

inline constexpr std::size_t kNormalBodyLimit = 1u << 20;   // 1 MiB
inline constexpr std::size_t kLargeBodyLimit = 48u << 20;   // 48 MiB

// kLargeBodyLimit for the paths that carry messages with attachments,
// imported sessions, page frames and recorded speech (also behind the
// forwarding prefixes), else kNormalBodyLimit.
std::size_t body_limit_for_path(std::string_view path);

// The body of one request, read only when the front door asks for it.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The whole body, failing with "too_large" as soon as it would pass
  // `limit` bytes, and with "bad_request" when it cannot be read (malformed
  // chunks, the connection ending or stalling first). Called at most once.
  virtual Task<Result<std::string>> read(std::size_t limit) = 0;
};

// A body already in memory (tests, replays).
class FixedRequestBody final : public RequestBody {
 public:
  explicit FixedRequestBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Task<Result<std::string>> read(std::size_t limit) override;

 private:
  std::string bytes_;
};

// What a body's JSON tree may take in memory: kBodyTreeFactor times its
// text, and at least kBodyTreeFloor, which no body within kNormalBodyLimit
// passes, whatever its values (a tree takes at most about 48 times its
// text: a value of two bytes, an empty name of five).
inline constexpr std::size_t kBodyTreeFactor = 2;
inline constexpr std::size_t kBodyTreeFloor = 48u << 20;  // 48 MiB

// The bytes as the text of a body, taken as they were sent or not at all:
// bytes that are not UTF-8 fail with "bad_json" "The body is not UTF-8 at
// byte <n>." (<n> the offset of the first byte that begins no character,
// counted from 0).
Result<std::string> body_text(std::string bytes);
// Empty text: an empty object. Otherwise exactly one JSON value (white space
// around it allowed), else "bad_json"; "too_large" as soon as its tree
// would pass what a body's may take (above), before the rest is read.
// `tree_bytes`, when given, gets what the tree took (parse_lenient_within).
Result<Json> parse_json_body(std::string_view text, std::size_t* tree_bytes = nullptr);

}  // namespace ax
