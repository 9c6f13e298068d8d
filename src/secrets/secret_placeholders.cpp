/*
 * Finds and fills {{secret:NAME}} markers in text and decides which URLs secrets may be sent to.
 * One pattern drives both the search and the filling, so they agree on what counts as a
 * placeholder, but only the search applies the name rule. The destination check settles the
 * transport first, then requires each given secret to list the host.
 */
#include "secrets/secret_placeholders.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "secrets/secret_record.hpp"

namespace ax {

namespace {

// The captured name ends at whitespace or a closing brace and may be empty: {{secret:}} matches
// and then fails the name rule, while {{secret:A B}} does not match and stays ordinary text.
const RE2& placeholder_pattern() {
  static const RE2* re = new RE2(R"(\{\{\s*secret:\s*([^}\s]*)\s*\}\})");
  return *re;
}

std::string strip_dots_lower(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return to_lower_unicode(host);
}

}  // namespace

Result<std::vector<std::string>> find_secret_placeholders(std::string_view text) {
  std::vector<std::string> names;
  for (const RegexGroups& m : regex_find_all(placeholder_pattern(), text)) {
    std::string name(m[1]);
    if (!is_valid_secret_name(name))
      return fail("bad_placeholder", fmt::format("\u201c{}\u201d is not a secret name (letters, digits and _, as an "
                                                 "environment variable).",
                                                 m[0]));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

Result<std::string> fill_secret_placeholders(std::string_view text, const std::map<std::string, std::string>& values) {
  std::optional<std::string> missing;
  std::string out = regex_replace_each(placeholder_pattern(), text, [&](const RegexGroups& m) -> std::optional<std::string> {
    auto it = values.find(std::string(m[1]));
    if (it != values.end()) return it->second;
    // Only the first missing name is kept; the partly filled text is dropped for the error once
    // the pass ends.
    if (!missing) missing = std::string(m[1]);
    return std::string();
  });
  if (missing) return fail("no_value", *missing + " has no value here.");
  return out;
}

// Only the host is lowercased here, so patterns must already have the lowercase form that
// normalize_secret_domains produces. An empty list allows no host.
bool host_in_allowed_domains(const std::vector<std::string>& patterns, std::string_view raw_host) {
  std::string host = strip_dots_lower(raw_host);
  for (const std::string& p : patterns) {
    if (p.starts_with("*.")) {
      // Keeping the dot lets *.example.com accept api.example.com but neither example.com nor
      // badexample.com.
      std::string_view rest = std::string_view(p).substr(1);  // ".example.com"
      if (host.size() > rest.size() && host.ends_with(rest)) return true;
    } else if (host == p) {
      return true;
    }
  }
  return false;
}

bool secret_transport_allowed(std::string_view url) {
  const std::optional<std::string> host = url_host_text(url);
  const std::string scheme = url_scheme_text(url);
  return host && (scheme == "https" || (scheme == "http" && is_loopback_host(*host)));
}

Status check_secret_destination(std::string_view url, const std::vector<SecretDestination>& secrets) {
  std::string host = url_host_text(url).value_or("");
  const std::string scheme = url_scheme_text(url);
  // Past this test a host is present, so the empty fallback above can only reach this error text.
  if (!secret_transport_allowed(url))
    return fail("bad_destination",
                fmt::format("Secrets go over https only ({}://{} is not); http is for this machine only.", scheme, host));
  for (const auto& s : secrets) {
    if (host_in_allowed_domains(s.domains, host)) continue;
    if (s.domains.empty())
      return fail("bad_destination",
                  s.name + " has no allowed domains: the person adds the ones it may be sent to in Settings → Secrets.");
    std::string list;
    for (std::size_t i = 0; i < s.domains.size(); ++i) list += (i ? ", " : "") + s.domains[i];
    return fail("bad_destination", fmt::format("{} may only be sent to {}, not {}.", s.name, list, host));
  }
  return {};
}

}  // namespace ax
