// Why an ssh command of the machine test failed: one sentence for the
// person and a short code the test's steps decide the later steps by.
//
// The rules read ssh's meaningful standard-error lines (its chatter left
// out, machines/ssh_command.hpp `ssh_lines_without_noise`) joined by line
// feeds, in a fixed order; the first that applies decides. Sentences that
// begin with the machine begin with its display name capitalised.
//
// Codes: hostkey_changed, hostkey_revoked, hostkey_unknown, dns, refused,
// timeout, no_route, too_many_keys, identity, config, key_rejected,
// password_only, closed, other.
//
// Thread safety: free functions; the patterns are compiled once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ax {

struct SshFailure {
  std::string code;
  std::string message;
};

SshFailure classify_ssh_failure(std::string_view stderr_text, std::string_view display_name);

// The meaningful lines; the last of them.
std::vector<std::string> ssh_error_lines(std::string_view text);
std::optional<std::string> last_ssh_error_line(std::string_view text);
// The methods of the first "Permission denied (<methods>)" in the
// meaningful text, each trimmed; none without such a line.
std::optional<std::vector<std::string>> offered_auth_methods(std::string_view text);
bool offers_publickey(const std::vector<std::string>& methods);

// The text with its first character in upper case (all of its upper-case
// form when that is several characters).
std::string capitalised(std::string_view text);

}  // namespace ax
