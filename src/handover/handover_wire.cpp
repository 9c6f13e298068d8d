/*
 * Carries the hand-over operations' JSON calls to the team service, words its failures as answers,
 * and checks a package before it is sealed. A call either fails with no usable reply or yields the
 * service's status and body, whatever that status is, so callers must look at the status
 * themselves. Sending runs the package check after gathering and before encryption, while the
 * members are still readable.
 */
#include "handover/handover.hpp"

#include <array>

#include "common/text.hpp"

namespace ax {

namespace {

constexpr std::chrono::seconds kHandoverCallLimit{120};
constexpr std::string_view kSignInToHandOver = "Sign in to hand sessions over.";

// Visible ASCII (tab allowed) that mentions json.
bool is_json_type(std::string_view type) {
  // Bytes of non-ASCII text are refused whether `char` is signed or not: they come out either
  // below 0x20 or above 0x7e.
  for (char c : type) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  // The match is case-sensitive: "application/problem+json" passes, "application/JSON" does not.
  return type.find("json") != std::string_view::npos;
}

}  // namespace

Task<TeamCall> post_team_service_json(const HandoverDeps& deps, std::string method, std::string path,
                                      std::optional<Json> body) {
  TeamServiceBody sent;
  if (body) sent = std::move(*body);
  auto answer = co_await team_service_request(deps.access, std::move(method), std::move(path), {}, std::move(sent),
                                              kHandoverCallLimit);
  if (!answer) {
    // Status 401 is how callers tell a signed-out person from other failures, which carry 0;
    // `decline` branches on it.
    if (answer.error().code == "signed_out") co_return std::unexpected(TeamCallFailure{401, "", std::string(kSignInToHandOver)});
    co_return std::unexpected(TeamCallFailure{0, answer.error().code, answer.error().message});
  }
  TeamCallAnswer out;
  out.status = answer->status;
  if (is_json_type(answer->content_type)) {
    // A body that does not parse is no failure: the status still goes back, without the parsed
    // body.
    if (auto parsed = parse_lenient(answer->body)) out.body = std::move(*parsed);
  }
  co_return out;
}

Answer answer_team_service_failure(const ShareError& failure) {
  if (failure.status == 401) return json_error_message_answer(401, "signed_out", kSignInToHandOver);
  if (failure.error == "no_relay")
    return json_error_message_answer(409, "no_relay", "Turn the relay on to hand sessions over.");
  if (failure.error == "not_read") return json_error_message_answer(failure.status, "not_read", failure.message);
  return json_error_message_answer(failure.status, "relay", failure.message);
}

Answer answer_bad_request(std::string_view message) { return json_error_message_answer(400, "bad_request", message); }

// Nullopt lets the package through; otherwise the answer is the refusal to send back.
std::optional<Answer> guard_handover_package(const Json& package) {
  if (!package.is_object()) return answer_bad_request("bad package");
  static constexpr std::array<std::string_view, 4> kTokenWords{"accessToken", "refreshToken", "mcpSecrets", "connectors"};
  for (const char* key : {"sender", "git", "branch"}) {
    const Json* value = json_member(package, key);
    if (!value) continue;
    // Searching the dumped text finds a word at any depth, as a key or inside a value, so a patch
    // that merely mentions "connectors" is refused too.
    const std::string text = dump_compact(*value);
    for (std::string_view word : kTokenWords) {
      if (text.find(word) != std::string::npos) return answer_bad_request("A hand-over package can't carry a token.");
    }
  }
  // A new package member must be added here, or each hand-over that carries it is refused.
  static constexpr std::array<std::string_view, 13> kAllowed{"v",       "title",  "summary",    "note",
                                                             "sender",  "at",     "folderName", "branch",
                                                             "entries", "jsonl",  "git",        "attachments",
                                                             "kept"};
  for (const auto& [key, value] : package.items()) {
    if (std::find(kAllowed.begin(), kAllowed.end(), key) == kAllowed.end())
      return answer_bad_request("A hand-over package can't carry \"" + key + "\".");
  }
  return std::nullopt;
}

}  // namespace ax
