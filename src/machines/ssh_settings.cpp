/*
 * Turns the output of `ssh -G` into typed settings in two passes: the first gathers every usable
 * line into a map from key to its values in printed order, the second picks from that map field by
 * field, so keys it does not ask for fall away. Paths come out with their tilde; expand_tilde_all
 * is a separate step for them.
 */
#include "machines/ssh_settings.hpp"

#include <map>

#include "common/env.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// The pointer leads into `values`, so it holds only while that map lives unchanged.
const std::string* first_value(const Values& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? nullptr : &it->second.front();
}

std::optional<std::string> unless_none(const std::string* value, bool empty_is_none) {
  if (value == nullptr || to_lower_ascii(*value) == "none") return std::nullopt;
  if (empty_is_none && value->empty()) return std::nullopt;
  return *value;
}

}  // namespace

SshEffectiveSettings read_ssh_config_dump(std::string_view output) {
  Values values;
  for (std::string_view raw : split_keeping_empty(output, '\n')) {
    std::string_view line = trim_unicode(raw);
    if (line.empty()) continue;
    std::size_t blank = line.find(' ');
    // A key with nothing after it ("hostkeyalias ") has already lost its blank to the trim, so it
    // ends here and counts as missing.
    if (blank == std::string_view::npos) continue;
    values[to_lower_ascii(line.substr(0, blank))].emplace_back(trim_unicode(line.substr(blank + 1)));
  }
  SshEffectiveSettings out;
  if (auto* v = first_value(values, "hostname")) out.hostname = *v;
  if (auto* v = first_value(values, "user")) out.user = *v;
  if (auto* v = first_value(values, "port")) {
    auto port = parse_decimal<std::uint16_t>(*v);
    if (port && *port != 0) out.port = *port;
  }
  // Takes the whole list, unlike the single-valued keys: lines for ~/.ssh/a and ~/.ssh/b give
  // both.
  if (auto it = values.find("identityfile"); it != values.end()) out.identity_files = it->second;
  if (auto* v = first_value(values, "identitiesonly")) out.identities_only = to_lower_ascii(*v) == "yes";
  out.proxy_jump = unless_none(first_value(values, "proxyjump"), false);
  out.proxy_command = unless_none(first_value(values, "proxycommand"), false);
  if (auto* v = first_value(values, "userknownhostsfile")) {
    for (std::string_view file : split_unicode_white_space(*v)) out.user_known_hosts_files.emplace_back(file);
  }
  out.host_key_alias = unless_none(first_value(values, "hostkeyalias"), true);
  return out;
}

std::vector<std::string> expand_tilde_all(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(expand_home_path(p));
  return out;
}

}  // namespace ax
