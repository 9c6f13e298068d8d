// The secret_http tool: one HTTP request of a session with the values of
// the secrets it named put where it wrote {{secret:NAME}}, sent only where
// every one of them may go (https, or http to this computer; their allowed
// domains), redirects followed here and checked again, the answer read up
// to 2 MiB within the call's time and handed back with every form of the
// values masked.
//
// Thread safety: each call is independent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "secret_tools/secret_asks.hpp"

namespace ax {

inline constexpr int kMaxSecretRedirects = 5;
inline constexpr std::size_t kSecretAnswerRead = 2097152;  // 2 MiB

struct SecretHttpRequest {
  std::string method;
  std::string url;  // placeholders still in it
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  int timeout_s = 30;
  std::vector<SecretGrant> grants;
  std::map<std::string, std::string> values;  // name -> value, for filling
  SecretMasker masker;
};

struct SecretHttpOutcome {
  std::string text;   // the answer, or why nothing (more) was sent; not masked yet
  bool failed = false;
  bool log = false;   // a use the destination rules refused
};

Task<SecretHttpOutcome> perform_secret_http_request(SecretHttpRequest request);

// The tool: checks, `secret_use`, the request, the masked answer.
Task<Json> run_secret_http_tool(const SecretToolContext& context, Json args);

}  // namespace ax
