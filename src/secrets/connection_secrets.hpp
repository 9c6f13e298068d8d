// The values of the secrets a connection names, for one session: given only
// when the connection is reached safely and each secret may go there. The
// address must be https (plain http only to this computer itself), no
// secret may be a TOTP seed, and the connection's host must be among each
// secret's allowed domains. Every answer is written to the usage log: a
// use per secret given, or a refused use for every name asked.
//
// Thread safety: blocks (the vault is read and saved, who is signed in is
// read): call it from the blocking pool.
#pragma once

#include <string_view>
#include <vector>

#include "common/connection_secrets.hpp"
#include "secrets/secret_use.hpp"

namespace ax {

inline constexpr std::string_view kSecretsStartingText = "Secrets are starting: try again in a moment.";

// `service` null: the vault is not ready yet (nothing is recorded).
ConnectionSecretValues resolve_connection_secrets(SecretsService* service, const SecretSession& session,
                                                  std::string_view connection, std::string_view url,
                                                  const std::vector<std::string>& names);

// The session an ask names, as the usage rows and the space rules see it.
SecretSession connection_ask_session(const ConnectionSecretsAsk& ask);

}  // namespace ax
