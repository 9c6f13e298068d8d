// Small readers of what the machine test's remote scripts and ssh print,
// and the text helpers its steps share.
//
// Marker lines are "__VQ_<WORD>__<value>": the remote scripts print their
// findings that way, so a login shell that prints banners or other text
// around them disturbs nothing.
//
// Thread safety: free functions; the patterns are compiled once and shared.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ax {

// The value of the first "__VQ_<word>__" line, trimmed; none without one.
std::optional<std::string> marker_value(std::string_view output, std::string_view word);
// The values of every such line in order, each cut at its first carriage
// return and trimmed; empty values dropped.
std::vector<std::string> marker_values(std::string_view output, std::string_view word);

// What the sign-in script's output tells.
struct ProbeHeader {
  std::vector<std::string> hosts;       // installed host versions
  std::vector<std::string> node_hosts;  // installed older, Node-based hosts
  std::optional<std::string> uname;     // `uname -sm`; none when empty
  std::optional<std::string> home;      // none when empty
  std::optional<std::string> running_version;  // "version" of the machine's runtime.json
};
// None when the output holds no "__VQ_OK__" (the script did not run).
std::optional<ProbeHeader> read_probe_header(std::string_view output);

// The key file (or agent key) the server accepted, from ssh -v's
// "Server accepts key: <file> <TYPE> SHA256:..." line.
std::optional<std::string> accepted_key_file(std::string_view verbose_output);

// Versions as dotted numbers: the first three pieces compared (a missing or
// unreadable piece is 0), so 1.2 and 1.2.0 are equal and 1.10.0 > 1.9.9.
bool version_less(std::string_view a, std::string_view b);
// The highest of the list (the last of a stable ascending sort); none for
// an empty list.
std::optional<std::string> highest_text(std::vector<std::string> versions);

// The path with a leading home folder written as "~" ("~" for the home
// itself; "/home/ann2" is not under "/home/ann").
std::string tilde_path(std::string_view path, std::string_view home);
// The home folder as text (HOME, else the user database, else "/").
std::string home_folder_text();

// "ED25519", "ECDSA", "RSA", "DSA" for ssh's key type names; anything else
// upper-cased.
std::string key_type_label(std::string_view name);

// The texts with `separator` between them.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);

// The errno-style name of a connection or file error ("ENOENT",
// "ECONNREFUSED", ...); "" for other kinds.
std::string io_error_name(const std::error_code& error);

// What is kept of a child's output: at most this many bytes, the newest.
inline constexpr std::size_t kKeptOutputBytes = 64000;
// Drops the front so at most the last kKeptOutputBytes remain, the cut
// moved forward to the next character boundary.
void keep_output_tail(std::string& kept);

}  // namespace ax
