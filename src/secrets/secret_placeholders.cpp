#include "secrets/secret_placeholders.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "secrets/secret_record.hpp"

namespace ax {

namespace {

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
    if (!missing) missing = std::string(m[1]);
    return std::string();
  });
  if (missing) return fail("no_value", *missing + " has no value here.");
  return out;
}

bool host_in_allowed_domains(const std::vector<std::string>& patterns, std::string_view raw_host) {
  std::string host = strip_dots_lower(raw_host);
  for (const std::string& p : patterns) {
    if (p.starts_with("*.")) {
      std::string_view rest = std::string_view(p).substr(1);  // ".example.com"
      if (host.size() > rest.size() && host.ends_with(rest)) return true;
    } else if (host == p) {
      return true;
    }
  }
  return false;
}

bool is_loopback_host(std::string_view h) {
  return h == "[::1]" || h == "localhost" || h == "127.0.0.1" || (h.size() >= 10 && h.ends_with(".localhost"));
}

std::optional<std::string> url_host_text(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  boost::urls::url_view url = *parsed;
  // Boost's reader ends an IPv4 or bracketed host early and takes the rest
  // as a path without its "/": in "http://127.0.0.1.example.test/" it
  // would see 127.0.0.1 where a client connects to a remote name. Such a
  // URL has no host we can vouch for.
  if (!url.encoded_path().empty() && !url.encoded_path().starts_with('/')) return std::nullopt;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_string();
    case boost::urls::host_type::ipv6:
      return "[" + url.host_ipv6_address().to_string() + "]";
    case boost::urls::host_type::name: {
      std::string host = url.host();
      if (host.empty()) return std::nullopt;
      return strip_dots_lower(host);
    }
    default:
      return std::nullopt;
  }
}

std::string url_scheme_text(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed ? to_lower_ascii(parsed->scheme()) : std::string();
}

bool secret_transport_allowed(std::string_view url) {
  const std::optional<std::string> host = url_host_text(url);
  const std::string scheme = url_scheme_text(url);
  return host && (scheme == "https" || (scheme == "http" && is_loopback_host(*host)));
}

Status check_secret_destination(std::string_view url, const std::vector<SecretDestination>& secrets) {
  std::string host = url_host_text(url).value_or("");
  const std::string scheme = url_scheme_text(url);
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
