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
#include "common/json_budget.hpp"

namespace ax {

inline constexpr std::size_t kNormalBodyLimit = 1u << 20;   // 1 MiB
inline constexpr std::size_t kLargeBodyLimit = 48u << 20;   // 48 MiB
// An upload's files may come to 48 MiB (attachments.hpp): their base64
// and 1 MiB for the JSON around them, as a relayed message may carry.
inline constexpr std::size_t kUploadBodyLimit = (48u << 20) / 3 * 4 + (1u << 20);

// kUploadBodyLimit for the attachments' upload route, kLargeBodyLimit for
// the paths that carry messages with attachments, imported sessions, page
// frames and recorded speech (each also behind the forwarding prefixes),
// else kNormalBodyLimit.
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

// The bytes as the text of a body, taken as they were sent or not at all:
// bytes that are not UTF-8 fail with "bad_json" "The body is not UTF-8 at
// byte <n>." (<n> the offset of the first byte that begins no character,
// counted from 0).
Result<std::string> body_text(std::string bytes);
// Empty text: an empty object. Otherwise exactly one JSON value (white space
// around it allowed; a lone surrogate escape reads as U+FFFD, as in a
// relayed message), else "bad_json" with its sentence ("The body is not
// valid JSON at byte <n>.", "The body is nested too deeply."); read within
// the host's budget for trees (json_budget.hpp): "too_large" as soon as its
// tree would pass its share, before the rest is read, and "busy" when no
// room came in time.
Task<Result<BudgetedJson>> read_json_body(std::string_view text, TreeBudget& budget = TreeBudget::host());
// The same value read at once, within the same share and outside the
// budget: for replays of captured requests and the fuzz targets.
// `tree_bytes`, when given, gets what the tree took (parse_lenient_within).
Result<Json> parse_json_body(std::string_view text, std::size_t* tree_bytes = nullptr);

}  // namespace ax
