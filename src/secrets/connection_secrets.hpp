// The values of the secrets a connection or an MCP server names, for one
// session: given only when the recipient is reached safely and each secret
// may go there. The address must be https (plain http only to this
// computer itself), no secret may be a TOTP seed, and the recipient's host
// must be among each secret's allowed domains. Every answer is written to
// the usage log: a use per secret given, or a refused use for every name
// asked.
//
// Thread safety: blocks (the vault is read and saved, who is signed in is
// read): call it from the blocking pool.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/connection_secrets.hpp"
#include "secrets/secret_use.hpp"

namespace ax {

inline constexpr std::string_view kSecretsStartingText = "Secrets are starting: try again in a moment.";

// Where a session's secrets would go: what the usage rows name it by and
// the address they would be sent to.
struct SecretRecipient {
  std::string_view tool;  // the usage rows' tool: "connection", "mcp"
  std::string subject;    // "connection crm", "MCP server docs"
  std::string url;
  // A domain refusal tells the person to add the host to the secret's
  // allowed domains.
  bool domain_hint = false;
};

// The one rule for a recipient, shared by connections and MCP servers: the
// transport first (nothing is looked up when it fails), then each name in
// order looked up for the session (`visible`: list_visible_secrets) and
// checked (no TOTP seed, the host among its domains); the first refusal
// ends it. Refused: one refused row for every name (record_refused_uses)
// and the sentence. Given: one use row per secret, and the secrets in the
// order named. The rows' detail is "<subject> (<host>)".
std::expected<std::vector<SecretRow>, std::string> release_session_secrets(SecretsService& service,
                                                                           const std::vector<SecretRow>& visible,
                                                                           const SecretSession& session,
                                                                           const SecretRecipient& to,
                                                                           const std::vector<std::string>& names);

// `service` null: the vault is not ready yet (nothing is recorded).
ConnectionSecretValues resolve_connection_secrets(SecretsService* service, const SecretSession& session,
                                                  std::string_view connection, std::string_view url,
                                                  const std::vector<std::string>& names);

// The session an ask names, as the usage rows and the space rules see it.
SecretSession connection_ask_session(const ConnectionSecretsAsk& ask);

}  // namespace ax
