/*
 * Turns the standard error of a failed ssh command into a code and a sentence. The text first
 * loses its chatter, then goes through one shared set of compiled patterns, and the first match
 * returns, so the order of the tests is part of the result. The smaller helpers read the same
 * filtered lines, which keeps the line shown as details and the list of sign-in methods in step
 * with the classification.
 */
#include "machine_test/ssh_failure.hpp"

#include <re2/re2.h>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "machine_test/probe_readers.hpp"
#include "machines/ssh_command.hpp"

namespace ax {

namespace {

// In RE2 a dot does not match a line feed, so a pattern such as "Host key for .* has changed" has
// to match within one line of the joined text. `denied` is the one pattern that respects case and
// the one whose group is read: group 1 holds the methods between the parentheses.
struct Patterns {
  RE2 changed{R"((?i)REMOTE HOST IDENTIFICATION HAS CHANGED|Host key for .* has changed|POSSIBLE DNS SPOOFING)"};
  RE2 revoked{R"((?i)REVOKED HOST KEY)"};
  RE2 unknown{R"((?i)No \S+ host key is known for|Host key verification failed)"};
  RE2 dns{R"((?i)Could not resolve hostname|Name or service not known|nodename nor servname|Temporary failure in name resolution|No such host is known)"};
  RE2 refused{R"((?i)Connection refused)"};
  RE2 timeout{R"((?i)timed out|Operation timed out|Connection timeout)"};
  RE2 no_route{R"((?i)No route to host|Network is unreachable|Host is unreachable)"};
  RE2 too_many{R"((?i)Too many authentication failures)"};
  RE2 unprotected{R"((?i)UNPROTECTED PRIVATE KEY FILE|bad permissions)"};
  RE2 key_word{R"((?i)key)"};
  RE2 identity{R"((?i)no such identity|Load key .*: (invalid format|No such file|error in libcrypto)|identity file .* not accessible)"};
  RE2 config{R"((?i)Bad owner or permissions on|Bad configuration option|bad configuration|Unsupported option|line \d+: )"};
  RE2 denied{R"(Permission denied \(([^)]*)\))"};
  RE2 closed{R"((?i)Connection (closed|reset) by|kex_exchange_identification|Connection reset|Broken pipe)"};
};

// Built on the first call; C++ makes that initialisation thread-safe, and matching against a const
// RE2 may run on several threads at once.
const Patterns& pat() {
  static const Patterns p;
  return p;
}

// Expects text that is already filtered. "Permission denied (publickey,password)." gives
// {"publickey", "password"}.
std::optional<std::vector<std::string>> methods_in(std::string_view meaningful) {
  auto m = regex_find(pat().denied, meaningful);
  if (!m) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view piece : split_keeping_empty((*m)[1], ',')) out.emplace_back(trim_unicode(piece));
  return out;
}

}  // namespace

// next_scalar moves `pos` past one whole character, so a first letter of several bytes is not cut
// in the middle. "the machine" becomes "The machine".
std::string capitalised(std::string_view text) {
  if (text.empty()) return "";
  std::size_t pos = 0;
  next_scalar(text, pos);
  return to_upper_unicode(text.substr(0, pos)) + std::string(text.substr(pos));
}

std::vector<std::string> ssh_error_lines(std::string_view text) { return ssh_lines_without_noise(text); }

std::optional<std::string> last_ssh_error_line(std::string_view text) {
  auto lines = ssh_error_lines(text);
  if (lines.empty()) return std::nullopt;
  return lines.back();
}

std::optional<std::vector<std::string>> offered_auth_methods(std::string_view text) {
  return methods_in(join_texts(ssh_error_lines(text), "\n"));
}

bool offers_publickey(const std::vector<std::string>& methods) {
  for (const auto& m : methods)
    if (m == "publickey") return true;
  return false;
}

SshFailure classify_ssh_failure(std::string_view stderr_text, std::string_view display_name) {
  const auto lines = ssh_error_lines(stderr_text);
  const std::string text = join_texts(lines, "\n");
  const std::string name(display_name);
  const std::string Name = capitalised(display_name);
  const auto& p = pat();
  auto has = [&](const RE2& re) { return RE2::PartialMatch(text, re); };
  // Must come before `unknown`: ssh ends its changed-key warning with "Host key verification
  // failed", which `unknown` matches too. The other way round, a changed key would be reported as
  // a new one and the runner would go on to capture it.
  if (has(p.changed))
    return {"hostkey_changed",
            Name + "'s host key has CHANGED since you last connected. It may have been reinstalled \u2014 or someone may "
                   "be intercepting the connection. Pelorcast won't connect, and won't replace the key for you."};
  // Before `unknown` for the same reason as the changed key.
  if (has(p.revoked))
    return {"hostkey_revoked",
            Name + " showed a host key that is marked revoked in your known_hosts. Pelorcast won't connect."};
  if (has(p.unknown)) return {"hostkey_unknown", Name + "'s host key isn't in your known_hosts yet."};
  if (has(p.dns)) return {"dns", "Can't find " + name + ": no such name. Check the spelling, or connect your VPN."};
  if (has(p.refused))
    return {"refused", Name + " answered, but nothing listens on that port. Is sshd running there, and is the port right?"};
  if (has(p.timeout))
    return {"timeout",
            "No answer from " + name + " in time: a firewall, a VPN that isn't connected, or the machine is off."};
  if (has(p.no_route)) return {"no_route", "No route to " + name + ": check the network or your VPN."};
  if (has(p.too_many))
    return {"too_many_keys",
            "Too many keys were offered before the right one. Set the identity file: Pelorcast then offers only that key."};
  // "bad permissions" alone doesn't say what it is about, so the text must also mention a key.
  // This stands before the "Permission denied" rule because ssh goes on without the ignored key
  // and usually ends with that line as well.
  if (has(p.unprotected) && has(p.key_word))
    return {"identity", "The identity file can be read by others, so ssh ignores it: chmod 600 it."};
  if (has(p.identity))
    return {"identity", "ssh can't use the identity file: check its path (and that it's a private key)."};
  if (has(p.config))
    return {"config", "Your ssh config has a problem: " + (lines.empty() ? std::string("see Details") : lines.back())};
  // "(publickey)" means a key was possible but none was accepted;
  // "(password,keyboard-interactive)" has no publickey, so it becomes password_only with the list
  // shown as "password, keyboard-interactive".
  if (auto methods = methods_in(text)) {
    if (offers_publickey(*methods))
      return {"key_rejected", Name + " didn't accept your key: add your public key to ~/.ssh/authorized_keys there, or "
                                     "check the identity file / ssh-agent."};
    return {"password_only", Name + " only allows password sign-in (" + join_texts(*methods, ", ") +
                                 "). Passwords are not supported: set up a key there (ssh-copy-id), or use ssh-agent."};
  }
  if (has(p.closed))
    return {"closed", Name + " closed the connection before sign-in (sshd's limits, a blocklist like fail2ban, or not an "
                             "ssh server on that port)."};
  // No rule matched, so ssh's own last line is the message, passed on without the machine's name.
  return {"other", lines.empty() ? std::string("ssh failed without saying why.") : lines.back()};
}

}  // namespace ax
