#include "secrets/connection_secrets.hpp"

#include <fmt/format.h>

#include "secrets/secret_placeholders.hpp"

namespace ax {

namespace {

constexpr std::string_view kTool = "connection";

std::string joined_domains(const std::vector<std::string>& domains) {
  if (domains.empty()) return "no domain yet";
  std::string out;
  for (const std::string& d : domains) out += (out.empty() ? "" : ", ") + d;
  return out;
}

// Why this secret may not go to `host`, or none.
std::optional<std::string> refusal_for(const SecretRow& secret, const std::string& host) {
  if (secret.kind == "totp")
    return secret.name + " is a TOTP seed: Pelorcast's browser types its current two-step code where you write "
                         "{{totp:" +
           secret.name + "}} (pcst_browser's browser_type); the seed itself is never typed, sent or put in a command.";
  if (!host_in_allowed_domains(secret.domains, host))
    return fmt::format("{} may only be sent to {}, not {}: add {} to its allowed domains (Settings → You → Your "
                       "secrets).",
                       secret.name, joined_domains(secret.domains), host, host);
  return std::nullopt;
}

}  // namespace

ConnectionSecretValues resolve_connection_secrets(SecretsService* service, const SecretSession& session,
                                                  std::string_view connection, std::string_view url,
                                                  const std::vector<std::string>& names) {
  if (service == nullptr) return std::unexpected(std::string(kSecretsStartingText));
  const std::string host = url_host_text(url).value_or("");
  const std::string label = fmt::format("connection {} ({})", connection, host);
  const std::string scheme = url_scheme_text(url);
  const std::vector<SecretRow> visible = list_visible_secrets(*service);

  std::optional<std::string> failure;
  std::vector<SecretRow> kept;
  if (!(scheme == "https" || (scheme == "http" && is_loopback_host(host)))) {
    failure = fmt::format("Secrets go over https only: the connection {} isn't (http is for this machine only).",
                          connection);
  } else {
    for (const std::string& name : names) {
      auto found = find_usable_secret(visible, session, name);
      if (!found) {
        failure = found.error();
        break;
      }
      if ((failure = refusal_for(*found, host))) break;
      kept.push_back(std::move(*found));
    }
  }
  if (failure) {
    record_refused_uses(*service, visible, session, names, kTool, label, *failure);
    return std::unexpected(*failure);
  }
  std::map<std::string, std::string> values;
  for (const SecretRow& secret : kept) {
    record_secret_use(*service, secret, session, kTool, label, true, std::nullopt);
    values[secret.name] = secret.value;
  }
  return values;
}

SecretSession connection_ask_session(const ConnectionSecretsAsk& ask) {
  SecretSession session;
  session.id = ask.session_id;
  session.title = ask.session_title;
  if (ask.space) session.space = SecretSession::Space{ask.space->id, ask.space->name};
  session.handed_over_by = ask.handed_over_by;
  return session;
}

}  // namespace ax
