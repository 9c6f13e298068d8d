/*
 * Converts secret records to and from JSON and holds the rules other modules apply to them.
 * Reading and writing both go through the member table in the header, so a field is described
 * once. Domain input is the involved part: it is split into items, each is reduced to a bare
 * lowercase host and checked, and the first bad one fails the whole list.
 */
#include "secrets/secret_record.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/text.hpp"

namespace ax {

namespace {

bool is_ipv4(std::string_view s) {
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool is_ipv6(std::string_view s) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

std::string curly_quoted(std::string_view item) { return "\u201c" + std::string(item) + "\u201d"; }

}  // namespace

Result<SecretRow> read_secret_record_json(const Json& value) {
  return read_secret_family_record<SecretRow>(value, "bad_record", "a secret is an object");
}

Json secret_record_json(const SecretRow& r) { return write_json_record(r); }

bool is_valid_secret_name(std::string_view name) {
  static const RE2 re(R"(^[A-Za-z_][A-Za-z0-9_]{0,63}$)");
  return RE2::FullMatch(name, re);
}

Result<std::vector<std::string>> normalize_secret_domains(const Json* value) {
  std::vector<std::string> items;
  if (value == nullptr || value->is_null()) return items;
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    std::size_t start = 0;
    // Running one step past the end lets the last piece be stored without a separator after it;
    // blank pieces, as between a comma and a space, are dropped.
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == ',' || s[i] == '\n' || s[i] == ' ') {
        std::string piece = s.substr(start, i - start);
        if (!trim_unicode(piece).empty()) items.push_back(piece);
        start = i + 1;
      }
    }
  } else if (value->is_array()) {
    // Array elements that are not texts, or are blank, are skipped without an error.
    for (const auto& e : *value)
      if (e.is_string() && !trim_unicode(e.get_ref<const std::string&>()).empty()) items.push_back(e.get<std::string>());
  } else {
    return fail("bad_domains", "Domains are a list.");
  }
  static const RE2 domain_re(
      R"(^(\*\.)?([a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)(\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*$)");
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string d = to_lower_unicode(trim_unicode(item));
    if (auto p = d.find("://"); p != std::string::npos) d = d.substr(p + 3);
    if (auto p = d.find_first_of("/?#"); p != std::string::npos) d = d.substr(0, p);
    if (auto p = d.rfind('@'); p != std::string::npos) d = d.substr(p + 1);
    // IPv6 needs its brackets, because the other branch takes the last colon as the start of a
    // port.
    if (!d.empty() && d[0] == '[') {
      auto close = d.find(']');
      std::string inside = close == std::string::npos ? d.substr(1) : d.substr(1, close - 1);
      if (close == std::string::npos || !is_ipv6(inside))
        return fail("bad_domains", curly_quoted(item) + " is not a domain.");
      d = "[" + inside + "]";
    } else {
      if (auto p = d.rfind(':'); p != std::string::npos) d = d.substr(0, p);
      while (!d.empty() && d.back() == '.') d.pop_back();
      if (!is_ipv4(d)) {
        if (!RE2::FullMatch(d, domain_re))
          return fail("bad_domains", curly_quoted(item) + " is not a domain (like api.example.com or *.example.com).");
        // The search starts after the "*." prefix, so *.com has no further dot and is refused,
        // while *.example.com passes.
        if (d.starts_with("*.") && d.find('.', 2) == std::string::npos)
          return fail("bad_domains",
                      curly_quoted(item) + " is too wide: a wildcard needs a domain of its own (*.example.com).");
      }
    }
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  }
  // Counted after duplicates are removed, so repeated entries do not use up the limit.
  if (out.size() > 20) return fail("bad_domains", "At most 20 domains.");
  return out;
}

std::vector<std::string> secret_row_spaces(const SecretRow& row) {
  // Only an absent list falls back to personal; a list that is present but empty stays empty.
  std::vector<std::string> spaces = row.spaces ? *row.spaces : std::vector<std::string>{"personal"};
  if (row.room && row.team && std::find(spaces.begin(), spaces.end(), row.team->id) == spaces.end())
    spaces.push_back(row.team->id);
  return spaces;
}

bool is_secret_shared(const SecretRow& row) {
  if (!row.mine || !row.room || !row.shared.is_object()) return false;
  const Json* everyone = json_member(row.shared, "everyone");
  const Json* members = json_member(row.shared, "members");
  return (everyone && everyone->is_object()) || (members && members->is_array() && !members->empty());
}

}  // namespace ax
