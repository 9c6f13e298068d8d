/*
 * Answers a session's secret calls by name. `answer_secret_call` picks the handler and builds one
 * `Call`, which reads the visible secrets once, so the checks within a call see the same rows. The
 * handlers that check or hand out secrets resolve names through `Call::find_all`, then apply the
 * rules for TOTP seeds and, for `secret_use`, for hosts. Refusals over particular secrets go to
 * the usage log on the way out, and values leave only after each check has passed.
 */
#include "secrets/secret_calls.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "secrets/secret_helpers.hpp"
#include "secrets/secret_placeholders.hpp"

namespace ax {

namespace {

// A missing member and one that is not text both give an empty text, so callers cannot tell them
// apart.
std::string text_member(const Json& arguments, std::string_view name, std::size_t max_chars) {
  const Json* value = arguments.is_object() ? json_member(arguments, name) : nullptr;
  if (!value || !value->is_string()) return {};
  return std::string(cut_chars(value->get_ref<const std::string&>(), max_chars));
}

std::vector<std::string> text_items(const Json& arguments, std::string_view name) {
  std::vector<std::string> out;
  const Json* value = arguments.is_object() ? json_member(arguments, name) : nullptr;
  if (value && value->is_array())
    for (const Json& item : *value)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

std::string totp_seed_refusal(const std::string& name) {
  return name + " is a TOTP seed: Pelorcast's browser types its current two-step code where you write {{totp:" + name +
         "}} (pcst_browser's browser_type); the seed itself is never typed, sent or put in a command.";
}

bool is_totp(const SecretRow& row) { return row.kind == "totp"; }

// The members after the three references are filled from them in order of declaration, so the
// references must stay first. Building a `Call` already reads the secrets, and it must not outlive
// what it refers to.
struct Call {
  SecretsService& service;
  const SecretSession& session;
  const Json& arguments;
  std::string tool = text_member(arguments, "tool", 40);
  std::string detail = text_member(arguments, "detail", 300);
  std::vector<SecretRow> visible = list_visible_secrets(service);

  // For refusals that start from the names asked for; `refuse_found` is for when the rows are at
  // hand. Both log `why` before moving it into the answer.
  std::unexpected<std::string> refuse_names(const std::vector<std::string>& names, std::string why) {
    record_refused_uses(service, visible, session, names, tool, detail, why);
    return std::unexpected(std::move(why));
  }
  std::unexpected<std::string> refuse_found(const std::vector<SecretRow>& found, std::string why) {
    // Each secret of the call gets a refused entry, not just the one that caused the refusal,
    // since none of them is handed out.
    for (const SecretRow& row : found) record_secret_use(service, row, session, tool, detail, false, why);
    return std::unexpected(std::move(why));
  }
  // Every name's usable secret, or the first refusal (logged for all names).
  std::expected<std::vector<SecretRow>, std::string> find_all(const std::vector<std::string>& names) {
    std::vector<SecretRow> found;
    for (const std::string& name : names) {
      auto row = find_usable_secret(visible, session, name);
      if (!row) return refuse_names(names, row.error());
      found.push_back(std::move(*row));
    }
    return found;
  }
};

// Looks at names and kinds only: hosts are checked in `secret_use`, and a passed check leaves no
// entry in the usage log.
std::expected<Json, std::string> secret_check(Call& call) {
  auto names = read_secret_names(&call.arguments);
  if (!names) return std::unexpected(names.error());
  auto found = call.find_all(*names);
  // `find_all` has logged this refusal already; going through `refuse_names` here would log it
  // twice.
  if (!found) return std::unexpected(found.error());
  for (const SecretRow& row : *found)
    if (is_totp(row)) return call.refuse_names(*names, totp_seed_refusal(row.name));
  return Json{{"ask", false}, {"always", true}};
}

// All or nothing: one secret that fails a check refuses the whole call, so no values are returned
// for the others.
std::expected<Json, std::string> secret_use(Call& call) {
  auto names = read_secret_names(&call.arguments);
  if (!names) return std::unexpected(names.error());
  const std::vector<std::string> totp = text_items(call.arguments, "totp");
  // "redact" lifts the refusal of a seed not listed in `totp`, the browser's need for a host and
  // the domain check. The use is still logged.
  const bool redact = text_member(call.arguments, "purpose", 40) == "redact";
  auto found = call.find_all(*names);
  if (!found) return std::unexpected(found.error());
  for (const SecretRow& row : *found) {
    // With A a seed and B a plain value, `totp` [A] passes, [] is refused for A, and [A, B] is
    // refused for B.
    const bool wanted_as_totp = std::find(totp.begin(), totp.end(), row.name) != totp.end();
    if (is_totp(row) && !wanted_as_totp && !redact) return call.refuse_found(*found, totp_seed_refusal(row.name));
    if (wanted_as_totp && !is_totp(row))
      return call.refuse_found(*found,
                               row.name + " isn't a TOTP seed: write {{secret:" + row.name + "}} for its value.");
  }
  std::vector<std::string> hosts = text_items(call.arguments, "hosts");
  // A single `host` is added to the `hosts` list, so a call that gives both has both checked.
  if (const Json* host = call.arguments.is_object() ? json_member(call.arguments, "host") : nullptr;
      host && host->is_string())
    hosts.push_back(host->get<std::string>());
  const bool browser = call.tool == "browser";
  // With no host the loops below would check nothing, so a browser call has to name one.
  if (browser && !redact && hosts.empty()) return std::unexpected(std::string("The browser names the page a secret goes to."));
  if (!redact) {
    // Every host must be allowed for every secret. With hosts h1 and h2, A allowing both and B
    // only h1, the call is refused at h2 for B, and A and B are both logged as refused.
    for (const std::string& host : hosts) {
      for (const SecretRow& row : *found) {
        if (host_in_allowed_domains(row.domains, host)) continue;
        std::string why;
        if (row.domains.empty())
          why = row.name + " has no allowed domains: add the ones it may be sent to in Settings → Secrets.";
        else if (browser)
          why = row.name + " may only be typed on " + joined(row.domains) + ", not on a page of " + host + ".";
        else
          why = row.name + " may only be sent to " + joined(row.domains) + ", not " + host + ".";
        return call.refuse_found(*found, std::move(why));
      }
    }
  }
  // Logged as used only once nothing can refuse the call any more, so no use is both granted and
  // refused.
  for (const SecretRow& row : *found)
    record_secret_use(call.service, row, call.session, call.tool, call.detail, true, std::nullopt);
  return Json{{"secrets", secrets_with_values_json(*found)}};
}

std::expected<Json, std::string> secret_log(Call& call) {
  auto names = read_secret_names(&call.arguments);
  if (!names) return std::unexpected(names.error());
  std::string why = text_member(call.arguments, "why", 300);
  if (why.empty()) why = "refused";
  // The names skip `find_all`, whose own refusal would take the place of the caller's `why`.
  record_refused_uses(call.service, call.visible, call.session, *names, call.tool, call.detail, why);
  return Json::object();
}

// Tells a session what it may use and how to write it, without any values. A teammate's secret
// that is visible but not usable here is listed under `hidden` with the reason.
std::expected<Json, std::string> secret_list(Call& call) {
  const std::vector<SecretRow> usable = list_usable_secrets(call.visible, call.session);
  Json secrets = Json::array();
  for (const SecretRow& row : usable) {
    const std::string team = row.team ? row.team->name : "a team";
    std::string scope;
    if (row.mine) scope = is_secret_shared(row) ? "yours, shared in " + team : "yours";
    else scope = "shared with you by " + row.ownerName.value_or("a teammate") + " in " + team;
    Json entry = Json::object();
    entry["name"] = row.name;
    entry["description"] = row.description;
    entry["allowedDomains"] = row.domains;
    entry["scope"] = scope;
    entry["kind"] = is_totp(row) ? "totp" : "value";
    entry["use"] = (is_totp(row) ? "{{totp:" : "{{secret:") + row.name + "}}";
    secrets.push_back(std::move(entry));
  }
  Json hidden = Json::array();
  for (const SecretRow& row : call.visible) {
    if (row.mine) continue;
    // Matched by name, not by id: when the person's own "DB" is usable, a teammate's "DB" from
    // another team is not listed as hidden.
    if (std::any_of(usable.begin(), usable.end(), [&](const SecretRow& u) { return u.name == row.name; })) continue;
    hidden.push_back(Json{{"name", row.name},
                          {"why", "shared with you in " + (row.team ? row.team->name : std::string("a team")) +
                                      ": only in that team's sessions"}});
  }
  Json out = Json::object();
  out["secrets"] = std::move(secrets);
  out["hidden"] = std::move(hidden);
  auto by = handed_over_by_name(call.session.handed_over_by);
  out["handedOverFrom"] = by ? Json(*by) : Json();
  return out;
}

}  // namespace

Json secrets_with_values_json(const std::vector<SecretRow>& rows) {
  Json out = Json::array();
  for (const SecretRow& row : rows) {
    Json entry = Json::object();
    entry["name"] = row.name;
    // For a TOTP row this is the stored seed, not a current code; `kind` tells the receiver which
    // it got.
    entry["value"] = row.value;
    entry["domains"] = row.domains;
    entry["kind"] = is_totp(row) ? "totp" : "value";
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<Json, std::string> answer_secret_call(SecretsService* service, std::string_view name,
                                                    const Json& arguments, const SecretSession& session) {
  // Must come before `*service` is used below.
  if (service == nullptr) return std::unexpected(std::string("Pelorcast is stopping."));
  using Handler = std::expected<Json, std::string> (*)(Call&);
  Handler handler = name == "secret_check" ? &secret_check
                    : name == "secret_use" ? &secret_use
                    : name == "secret_log" ? &secret_log
                    : name == "secret_list" ? &secret_list
                                            : nullptr;
  // An unknown name is turned away before a `Call` is built, so it costs no reading of the
  // secrets.
  if (handler == nullptr) return std::unexpected("Pelorcast does not know \"" + std::string(name) + "\".");
  Call call{*service, session, arguments};
  return handler(call);
}

}  // namespace ax
