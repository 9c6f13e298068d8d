/*
 * Decides whether a set of named secrets may go to one recipient and records the outcome.
 * release_session_secrets holds the rule and works all or nothing: a single refusal means no value
 * is returned, even for names that had already passed. resolve_connection_secrets wraps it for
 * connections, reading the visible secrets first and turning the kept rows into a map from name to
 * value.
 */
#include "secrets/connection_secrets.hpp"

#include <fmt/format.h>

#include "secrets/mcp_server_secrets.hpp"
#include "secrets/secret_placeholders.hpp"

namespace ax {

namespace {

std::string joined_domains(const std::vector<std::string>& domains) {
  if (domains.empty()) return "no domain yet";
  std::string out;
  for (const std::string& d : domains) out += (out.empty() ? "" : ", ") + d;
  return out;
}

// Why this secret may not go to `host`, or none.
std::optional<std::string> refusal_for(const SecretRow& secret, const std::string& host, bool domain_hint) {
  // Tested before the domains, so no allowed domain can let a seed out.
  if (secret.kind == "totp")
    return secret.name + " is a TOTP seed: Pelorcast's browser types its current two-step code where you write "
                         "{{totp:" +
           secret.name + "}} (pcst_browser's browser_type); the seed itself is never typed, sent or put in a command.";
  if (!host_in_allowed_domains(secret.domains, host)) {
    std::string out = fmt::format("{} may only be sent to {}, not {}", secret.name, joined_domains(secret.domains), host);
    if (domain_hint) out += fmt::format(": add {} to its allowed domains (Settings → You → Your secrets)", host);
    return out + ".";
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<SecretRow>, std::string> release_session_secrets(SecretsService& service,
                                                                           const std::vector<SecretRow>& visible,
                                                                           const SecretSession& session,
                                                                           const SecretRecipient& to,
                                                                           const std::vector<std::string>& names) {
  // Empty when the address has no readable host; the label then ends in "()".
  const std::string host = url_host_text(to.url).value_or("");
  const std::string label = fmt::format("{} ({})", to.subject, host);
  std::optional<std::string> failure;
  std::vector<SecretRow> kept;
  if (!secret_transport_allowed(to.url)) {
    failure = fmt::format("Secrets go over https only: the {} isn't (http is for this machine only).", to.subject);
  } else {
    for (const std::string& name : names) {
      auto found = find_usable_secret(visible, session, name);
      if (!found) {
        failure = found.error();
        break;
      }
      // The assignment is the test: a reason fills `failure` and ends the loop, none leaves it
      // empty and the secret is kept.
      if ((failure = refusal_for(*found, host, to.domain_hint))) break;
      kept.push_back(std::move(*found));
    }
  }
  if (failure) {
    record_refused_uses(service, visible, session, names, to.tool, label, *failure);
    return std::unexpected(*failure);
  }
  // Uses are recorded only after every name has passed. If A passes and B is refused, A gets no
  // row as given; the refusal covers both names.
  for (const SecretRow& secret : kept) record_secret_use(service, secret, session, to.tool, label, true, std::nullopt);
  return kept;
}

ConnectionSecretValues resolve_connection_secrets(SecretsService* service, const SecretSession& session,
                                                  std::string_view connection, std::string_view url,
                                                  const std::vector<std::string>& names) {
  // Must come before the service is dereferenced to list the secrets.
  if (service == nullptr) return std::unexpected(std::string(kSecretsStartingText));
  const SecretRecipient to{"connection", fmt::format("connection {}", connection), std::string(url), true};
  auto kept = release_session_secrets(*service, list_visible_secrets(*service), session, to, names);
  if (!kept) return std::unexpected(std::move(kept.error()));
  std::map<std::string, std::string> values;
  // A name asked for twice has two rows in `kept` and two in the usage log, but one entry here.
  for (SecretRow& secret : *kept) values[secret.name] = std::move(secret.value);
  return values;
}

SecretSession connection_ask_session(const ConnectionSecretsAsk& ask) {
  return secret_session_of(ask.session);
}

}  // namespace ax
