// The speech vocabulary on the maker's team service: the calls under
// /api/dictation/<space> made with the signed-in person's account token, the
// view a screen gets from the site's answer, and the answers the host gives
// for the site's refusals and failures.
//
//   GET    /api/dictation/<space>                    the view (15 s)
//   DELETE /api/dictation/<space>/pairs[/<id>]       forget pairs (15 s)
//   POST   /api/dictation/<space>/team-words/promote {pairId} or {word}
//   PUT    /api/dictation/<space>/my-words           {words}
//   PUT    /api/dictation/<space>/team-words         {words, version}
//   POST   /api/dictation/<space>/pairs              {pairs}, at most 10
//   GET    /api/dictation/<space>/prompt             a dictation's words (4 s)
//
// The token is never logged or kept beyond the request.
//
// Thread safety: free functions; the shared HTTP client may be used from
// any task.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"

namespace ax {

inline constexpr std::chrono::milliseconds kTeamCallLimit{15'000};
inline constexpr std::chrono::milliseconds kDictationPromptLimit{4'000};

// What one request needs to reach the team service: its base address
// (without a trailing "/") and the signed-in person's account token, absent
// when nobody is signed in.
struct TeamServiceAccess {
  std::string base_url;
  std::optional<std::string> token;
};

// The outcome of one call.
struct TeamCallResult {
  enum class Kind { Ok, SignedOut, StatusError, Offline };
  Kind kind = Kind::Offline;
  std::uint16_t status = 0;
  // Ok and StatusError: the answer's body as JSON, null when it does not
  // read; `readable` says whether it did.
  Json body;
  bool readable = false;
};

// "/api/dictation/" and the space as one percent-encoded segment.
std::string dictation_path(std::string_view space);

// Sends one request with the bearer token and, when given, the body as
// JSON. 200-299 is Ok, 401 SignedOut, any other status StatusError; no
// answer within `limit` (or no connection) is Offline. Without a token it is
// SignedOut and nothing is sent.
Task<TeamCallResult> call_team_service(TeamServiceAccess access, std::string method, std::string path,
                                       std::optional<Json> body, std::chrono::milliseconds limit = kTeamCallLimit);

// The view a screen gets from the site's view answer: team (its words with
// addedBy and addedAt when given), teamVersion, canEdit, mine, pairs,
// where "site", and teamMaxWords, myMaxWords and maxChars when the site
// gives whole numbers above 0.
Json site_vocabulary_view(const Json& answer);

// The answer for a call that was not Ok: 401 "signed_out", 502 "offline",
// or the site's status with its error and message (else a sentence by
// status).
Answer team_service_error_answer(const TeamCallResult& result);

}  // namespace ax
