/*
 * Finds the TCP ports being listened on, with their owners where known, and gives them as JSON. On
 * macOS the output of lsof is parsed; elsewhere ss is asked first, and the kernel's tables under
 * /proc are read if it times out or prints nothing. Each source yields `ListeningPort` entries,
 * whose command and pid may be missing, and `listening_ports_json` filters, thins and sorts them
 * by the same rules. The /proc way has two steps joined by socket inode: the tables give ports,
 * then the processes' descriptor links give owners.
 */
#include "procs/listening_ports.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <unordered_set>

#include <re2/re2.h>

#include "common/command.hpp"
#include "common/encoding.hpp"
#include "common/platform.hpp"
#include "common/files.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// The whole text must be one number that fits `T`: "80x" fails because parsing stops before the
// end, and 70000 fails for a 16-bit port as out of range.
template <class T>
std::optional<T> decimal(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "1F90" runs through 1, 31 and 505 to 8080. Testing the range after each digit also keeps a long
// text from overflowing the 32-bit value.
std::optional<std::uint16_t> hex_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    const int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Decimal digits with an optional leading "+".
template <class T>
std::optional<T> plus_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return decimal<T>(text);
}

std::string proc_address_name(std::string_view address) {
  if (!address.empty() && address.find_first_not_of('0') == std::string_view::npos) return "*";
  if (address == "0100007F" || address == "00000000000000000000000001000000") return "127.0.0.1";
  return std::string(address);
}

void read_proc_table(const char* file, std::vector<ListeningPort>& out, std::map<std::string, std::size_t>& inodes) {
  auto text = read_file(file);
  if (!text) return;
  bool header = true;
  for (std::size_t start = 0; start < text->size();) {
    auto nl = text->find('\n', start);
    std::string_view line = std::string_view(*text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text->size() : nl + 1;
    if (header) {
      header = false;
      continue;
    }
    auto fields = split_unicode_white_space(line);
    if (fields.size() < 10 || fields[3] != "0A") continue;
    auto colon = fields[1].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view rest = fields[1].substr(colon + 1);
    auto port = hex_port(rest.substr(0, rest.find(':')));
    if (!port) continue;
    out.push_back(ListeningPort{proc_address_name(fields[1].substr(0, colon)), *port, std::nullopt, std::nullopt});
    // An index rather than a pointer, since `out` keeps growing, also through the second table,
    // and may move its elements.
    inodes[std::string(fields[9])] = out.size() - 1;
  }
}

void claim_sockets(std::vector<ListeningPort>& out, const std::map<std::string, std::size_t>& inodes) {
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string name = proc->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A separate error code, so that a process whose descriptors may not be read ends only the
    // inner loop and the walk goes on to the next process.
    std::error_code fd_ec;
    for (fs::directory_iterator fd(proc->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = decode_utf8_lossy(fs::read_symlink(fd->path(), link_ec).native());
      if (link_ec || !target.starts_with("socket:[")) continue;
      // 8 is the length of "socket:[", so "socket:[48213]" gives the key "48213".
      auto close = target.find(']', 8);
      if (close == std::string::npos) continue;
      auto it = inodes.find(target.substr(8, close - 8));
      // A socket can be open in several processes, for example after a fork; the first one found
      // keeps it.
      if (it == inodes.end() || out[it->second].pid) continue;
      auto pid = decimal<std::uint32_t>(name);
      if (!pid) continue;
      out[it->second].pid = pid;
      // If the process has ended by now, the entry keeps its pid without a command.
      if (auto comm = read_file(proc->path() / "comm")) out[it->second].command = std::string(trim_unicode(*comm));
    }
  }
}

}  // namespace

std::optional<ListeningPort> parse_ss_line(std::string_view line) {
  static const RE2 re(R"re(\s(\S+):(\d+)\s+\S+\s*(?:users:\(\("([^"]+)",pid=(\d+))?)re");
  auto groups = regex_find(re, line);
  if (!groups) return std::nullopt;
  auto port = decimal<std::uint16_t>((*groups)[2]);
  if (!port) return std::nullopt;
  ListeningPort out{std::string((*groups)[1]), *port, std::nullopt, std::nullopt};
  // Null data marks a group that took no part in the match, so the field stays unset instead of
  // becoming an empty text.
  if ((*groups)[3].data() != nullptr) out.command = std::string((*groups)[3]);
  if ((*groups)[4].data() != nullptr) out.pid = decimal<std::uint32_t>((*groups)[4]);
  return out;
}

std::optional<ListeningPort> parse_lsof_line(std::string_view line) {
  static const RE2 name_re(R"(^(.*):(\d+)$)");
  auto columns = split_unicode_white_space(line);
  if (columns.size() < 9) return std::nullopt;
  auto groups = regex_find(name_re, columns[8]);
  if (!groups) return std::nullopt;
  auto port = plus_decimal<std::uint16_t>((*groups)[2]);
  if (!port) return std::nullopt;
  // lsof writes a space inside a command name as \x20, which keeps the columns countable; it is
  // turned back only after the split.
  return ListeningPort{std::string((*groups)[1]), *port, replace_all(std::string(columns[0]), "\\x20", " "),
                       plus_decimal<std::uint32_t>(columns[1])};
}

std::vector<ListeningPort> parse_lsof_output(std::string_view text) {
  std::vector<ListeningPort> entries;
  auto lines = split_keeping_empty(text, '\n');
  // Starts at 1 because the first line holds lsof's column headings.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (auto e = parse_lsof_line(lines[i])) entries.push_back(std::move(*e));
  }
  return entries;
}

Task<std::vector<ListeningPort>> gather_lsof_listeners(std::string program) {
  CommandOptions options;
  options.time_limit = std::chrono::seconds(5);
  CommandOutput out =
      co_await run_command(std::move(program), arg_list("-nP", "-iTCP", "-sTCP:LISTEN"), std::move(options));
  // Output cut off by the time limit may be incomplete, so none of it is used.
  if (out.timed_out) co_return std::vector<ListeningPort>{};
  co_return parse_lsof_output(out.stdout);
}

std::vector<ListeningPort> read_proc_listeners() {
  std::vector<ListeningPort> out;
  std::map<std::string, std::size_t> inodes;
  read_proc_table("/proc/net/tcp", out, inodes);
  read_proc_table("/proc/net/tcp6", out, inodes);
  // Finding owners visits the descriptors of every process it can read, which is wasted work
  // without a port to claim.
  if (!out.empty()) claim_sockets(out, inodes);
  return out;
}

Json listening_ports_json(const std::vector<ListeningPort>& entries, const std::vector<std::uint16_t>& excluded) {
  std::vector<const ListeningPort*> kept;
  std::unordered_set<std::uint16_t> seen;
  for (const auto& e : entries) {
    if (e.port < 1024 || std::find(excluded.begin(), excluded.end(), e.port) != excluded.end()) continue;
    // The first entry for a port wins, so one listening on both IPv4 and IPv6 appears once; from
    // /proc that is the IPv4 row, as that table is read first.
    if (!seen.insert(e.port).second) continue;
    // These pointers lead into `entries`, which must stay unchanged until the JSON is built.
    kept.push_back(&e);
  }
  std::stable_sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->port < b->port; });
  Json out = Json::array();
  for (const auto* e : kept) {
    Json item = Json::object();
    item["port"] = e->port;
    item["address"] = e->address;
    item["command"] = json_or_null(e->command);
    item["pid"] = json_or_null(e->pid);
    out.push_back(std::move(item));
  }
  return out;
}

Task<Json> collect_listening_ports(std::vector<std::uint16_t> excluded) {
  if constexpr (kHostPlatform == HostPlatform::macos) {
    co_return listening_ports_json(co_await gather_lsof_listeners(), excluded);
  }
  CommandOptions options;
  options.time_limit = std::chrono::seconds(5);
  CommandOutput ss = co_await run_command("ss", arg_list("-ltnpH"), std::move(options));
  std::vector<ListeningPort> entries;
  // Blank output can mean that nothing listens or that ss gave no answer; /proc is read in both
  // cases.
  if (!ss.timed_out && !trim_unicode(ss.stdout).empty()) {
    std::string_view text = ss.stdout;
    for (std::size_t start = 0; start < text.size();) {
      auto nl = text.find('\n', start);
      if (auto e = parse_ss_line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)))
        entries.push_back(std::move(*e));
      start = nl == std::string_view::npos ? text.size() : nl + 1;
    }
  } else {
    try {
      entries = co_await run_blocking([] { return read_proc_listeners(); });
    } catch (...) {
      // A failure while reading /proc gives an empty list instead of reaching the caller.
      entries.clear();
    }
  }
  co_return listening_ports_json(entries, excluded);
}

}  // namespace ax
