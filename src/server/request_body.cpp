/*
 * Picks a body's size limit from its path, then turns the received bytes into checked UTF-8 text
 * and that text into JSON. Reading under a budget may wait for room; parse_json_body reads at
 * once. Both give an empty object for empty text.
 */
#include "server/request_body.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "server/answers.hpp"

namespace ax {

namespace {

constexpr std::string_view kUploadBodyPattern = "/api/attachments/[A-Za-z0-9_-]+$";
constexpr std::string_view kLargeBodyPattern =
    "/api/(?:vq/sessions|sessions)(?:/[0-9a-f-]{36}/messages)?$|/api/sessions/import$"
    "|/api/page-frames$|/api/speech/transcribe$";

// A body that is not JSON says what is wrong with it, and where.
template <class T>
Result<T> body_sentence(Result<T> read) {
  // Other codes pass through unchanged; a message "not valid JSON at byte 5" becomes "The body is
  // not valid JSON at byte 5."
  if (read || read.error().code != "bad_json") return read;
  return fail("bad_json", "The body is " + read.error().message + ".");
}

}  // namespace

std::size_t body_limit_for_path(std::string_view path) {
  // The upload limit works out at 48 / 3 * 4 + 1 = 65 MiB.
  if (route_pattern_matches(kUploadBodyPattern, path)) return kUploadBodyLimit;
  return route_pattern_matches(kLargeBodyPattern, path) ? kLargeBodyLimit : kNormalBodyLimit;
}

Task<Result<std::string>> FixedRequestBody::read(std::size_t limit) {
  // A body of exactly `limit` bytes still passes.
  if (bytes_.size() > limit) co_return fail("too_large", "That is too much to send at once.");
  co_return std::move(bytes_);
}

Result<std::string> body_text(std::string bytes) {
  if (auto bad = first_invalid_utf8(bytes)) return fail("bad_json", fmt::format("The body is not UTF-8 at byte {}.", *bad));
  return bytes;
}

Task<Result<BudgetedJson>> read_json_body(std::string_view text, TreeBudget& budget) {
  if (text.empty()) co_return BudgetedJson(Json::object(), {});
  co_return body_sentence(co_await read_json_in_budget(text, kTreeRoomWait, budget));
}

Result<Json> parse_json_body(std::string_view text, std::size_t* tree_bytes) {
  // Cleared first, so an empty body reports 0 rather than the caller's old value.
  if (tree_bytes != nullptr) *tree_bytes = 0;
  if (text.empty()) return Json::object();
  return body_sentence(parse_lenient_within(text, TreeBudget::host().share_for(text.size()), tree_bytes));
}

}  // namespace ax
