// `{{secret:NAME}}` placeholders, which sessions write where a secret's
// value must go, and the checks of where secrets may be sent. Every caller
// (secret tools, MCP headers, the browser, connections) uses these rules.
// Thread safety: free functions; the patterns are compiled once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/url_host.hpp"

namespace ax {

// The distinct names asked for, in order of first appearance. Error
// "bad_placeholder" naming the first placeholder whose name breaks the rule.
Result<std::vector<std::string>> find_secret_placeholders(std::string_view text);

// Every placeholder replaced by its value (values are not scanned again).
// Error "no_value": "<name> has no value here." for the first name missing.
Result<std::string> fill_secret_placeholders(std::string_view text, const std::map<std::string, std::string>& values);

bool host_in_allowed_domains(const std::vector<std::string>& patterns, std::string_view host);

// Whether secrets may travel to the URL at all: https to any host, plain
// http only to this computer (is_loopback_host); false for a URL without a
// host or that cannot be read.
bool secret_transport_allowed(std::string_view url);

struct SecretDestination {
  std::string name;
  std::vector<std::string> domains;
};
// https anywhere, http only to this computer; and each secret must allow
// the host. Error "bad_destination" with the sentence for the session.
Status check_secret_destination(std::string_view url, const std::vector<SecretDestination>& secrets);

}  // namespace ax
