/*
 * Turns text from remote scripts and ssh, and error codes from the system, into small values the
 * test's steps can judge or show. read_probe_header gathers its fields through marker_value and
 * marker_values, and highest_text orders by version_less; the other functions stand alone. Input
 * that does not match gives no value, an empty text or 0, not an error.
 */
#include "machine_test/probe_readers.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <re2/re2.h>

#include "common/env.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace ax {

// The marker must open the line: "__VQ_UNAME__Linux x86_64" gives "Linux x86_64", while the same
// text after a prompt is passed over. A marker with nothing behind it gives an empty text, which
// differs from none.
std::optional<std::string> marker_value(std::string_view output, std::string_view word) {
  std::string w(word);
  const std::string marker = "__VQ_" + w + "__";
  std::size_t at = 0;
  while (at <= output.size()) {
    std::size_t end = output.find('\n', at);
    std::string_view line = output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with(marker)) return std::string(trim_unicode(line.substr(marker.size())));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> marker_values(std::string_view output, std::string_view word) {
  std::vector<std::string> out;
  for (auto& raw : marker_line_values(word, output)) {
    std::string_view v = raw;
    if (auto cr = v.find('\r'); cr != std::string_view::npos) v = v.substr(0, cr);
    v = trim_unicode(v);
    if (!v.empty()) out.emplace_back(v);
  }
  return out;
}

std::optional<ProbeHeader> read_probe_header(std::string_view output) {
  if (output.find("__VQ_OK__") == std::string_view::npos) return std::nullopt;
  static const RE2 version(R"re("version":\s*"([^"]+)")re");
  ProbeHeader h;
  // Folds "printed but empty" into none, so callers have one case to test for a missing value.
  auto nonempty = [](std::optional<std::string> v) -> std::optional<std::string> {
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  h.uname = nonempty(marker_value(output, "UNAME"));
  h.home = nonempty(marker_value(output, "HOME"));
  h.hosts = marker_values(output, "HOST");
  h.node_hosts = marker_values(output, "NODEHOST");
  // The version is picked out by pattern and the JSON is not parsed, so text around it does not
  // matter: {"version": "1.4.2"} gives 1.4.2. Without a match running_version stays unset.
  if (auto rt = marker_value(output, "RT"); rt && !rt->empty()) {
    std::string v;
    if (RE2::PartialMatch(*rt, version, &v)) h.running_version = v;
  }
  return h;
}

std::optional<std::string> accepted_key_file(std::string_view verbose_output) {
  // The lazy group grows until a key type followed by SHA256: fits, so paths with spaces come out
  // whole: "my key ED25519 SHA256:..." gives "my key".
  static const RE2 accepts(
      R"(Server accepts key: (.+?) (?:ED25519|RSA|ECDSA|DSA|ED25519-SK|ECDSA-SK)(?:-CERT)? SHA256:)");
  auto m = regex_find(accepts, verbose_output);
  if (!m) return std::nullopt;
  return std::string(trim_unicode((*m)[1]));
}

namespace {

// from_chars takes no leading plus, so one is removed first. The whole piece must be a number:
// "3-beta", an empty piece and one too large for long long all give 0.
long long version_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return 0;
  return v;
}

}  // namespace

// Since a piece like "0-rc1" reads as 0, 1.2.0-rc1 and 1.2.0 are equal. Equal versions give false
// both ways, as std::stable_sort requires.
bool version_less(std::string_view a, std::string_view b) {
  auto pieces_a = split_keeping_empty(a, '.');
  auto pieces_b = split_keeping_empty(b, '.');
  for (std::size_t i = 0; i < 3; ++i) {
    long long x = i < pieces_a.size() ? version_piece(pieces_a[i]) : 0;
    long long y = i < pieces_b.size() ? version_piece(pieces_b[i]) : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::optional<std::string> highest_text(std::vector<std::string> versions) {
  if (versions.empty()) return std::nullopt;
  // Among equal versions the one listed last is returned: "1.2.0" followed by "1.2" gives "1.2".
  std::stable_sort(versions.begin(), versions.end(),
                   [](const std::string& a, const std::string& b) { return version_less(a, b); });
  return versions.back();
}

std::string tilde_path(std::string_view path, std::string_view home) {
  if (home.empty()) return std::string(path);
  if (path == home) return "~";
  // The slash check keeps the match to whole folder names, and the size check before it keeps the
  // index inside the path. With home "/home/ann", "/home/ann/.ssh" becomes "~/.ssh".
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/')
    return "~" + std::string(path.substr(home.size()));
  return std::string(path);
}

std::string home_folder_text() { return home_dir_or_root(); }

std::string key_type_label(std::string_view name) {
  std::string lower = to_lower_unicode(name);
  if (lower.find("ed25519") != std::string::npos) return "ED25519";
  if (lower.find("ecdsa") != std::string::npos) return "ECDSA";
  if (lower.find("rsa") != std::string::npos) return "RSA";
  // ssh's own name for DSA keys is "ssh-dss", so the search is for "dss".
  if (lower.find("dss") != std::string::npos) return "DSA";
  return to_upper_unicode(name);
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

std::string io_error_name(const std::error_code& error) {
  if (!error) return "";
  // The portable condition lets one comparison serve codes from different categories.
  const auto cond = error.default_error_condition();
  using std::errc;
  if (cond == errc::no_such_file_or_directory) return "ENOENT";
  if (cond == errc::permission_denied || cond == errc::operation_not_permitted) return "EACCES";
  if (cond == errc::connection_refused) return "ECONNREFUSED";
  if (cond == errc::connection_reset) return "ECONNRESET";
  if (cond == errc::host_unreachable) return "EHOSTUNREACH";
  if (cond == errc::network_unreachable) return "ENETUNREACH";
  if (cond == errc::address_not_available) return "EADDRNOTAVAIL";
  if (cond == errc::timed_out) return "ETIMEDOUT";
  // Raw numbers are compared only within these two categories, because the same number means
  // something else in another.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    if (error.value() == 101) return "ENETUNREACH";
    if (error.value() == 113) return "EHOSTUNREACH";
  }
  return "";
}

void keep_output_tail(std::string& kept) {
  if (kept.size() <= kKeptOutputBytes) return;
  // Moves past UTF-8 continuation bytes so the kept text does not begin inside a character. With
  // 64010 bytes the cut starts at 10; if bytes 10 and 11 are continuations it moves to 12 and
  // 63998 bytes remain.
  std::size_t cut = kept.size() - kKeptOutputBytes;
  while (cut < kept.size() && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) ++cut;
  kept.erase(0, cut);
}

}  // namespace ax
