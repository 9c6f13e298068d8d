/*
 * Judges text by shape and by the name it stands under, and replaces what may be a secret before
 * it is shown. mask_args, mask_url and mask_secrets_in_text cut their input into pieces and put
 * them through the same two tests, names_secret and looks_like_secret. Arguments and free text
 * hand their URLs to mask_url, which takes a URL apart and rebuilds it in the same order. The
 * header and env lists turn JSON members into rows, with names left readable. The only shared
 * state is the patterns, built on first use and constant afterwards.
 */
#include "mcp_manage/server_masking.hpp"

#include <cctype>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "secrets/secret_servers.hpp"

namespace ax {

namespace {

// Unanchored but for "^sig$", so a word anywhere in the name is enough: "GITHUB_TOKEN",
// "X-Api-Key" and "--client-secret" all match, while "sig" must be the whole name.
const RE2& key_name_re() {
  static const RE2 re(
      R"((?i)(key|token|secret|passw|pwd|auth|credential|cookie|session|signature|^sig$|bearer|private|apikey))");
  return re;
}

const RE2& flag_re() {
  static const RE2 re(R"(^-{1,2}[A-Za-z0-9][\w-]*$)");
  return re;
}

// The name cannot contain "=", so group 1 ends at the first one and a value such as "a=b" stays
// whole in group 2. (?s) lets the value run over line breaks.
const RE2& flag_value_re() {
  static const RE2 re(R"((?s)^(-{1,2}[A-Za-z0-9][\w-]*)=(.*)$)");
  return re;
}

const RE2& assignment_re() {
  static const RE2 re(R"((?s)^([A-Za-z_][A-Za-z0-9_]*)=(.*)$)");
  return re;
}

const RE2& url_start_re() {
  static const RE2 re(R"((?i)^[a-z][a-z0-9+.-]*://)");
  return re;
}

// Well-known prefixes of API keys and tokens: code hosts, chat services,
// cloud and AI services, payments, package registries, and the header of a
// JSON Web Token.
const RE2& token_prefix_re() {
  static const RE2 re(
      R"(^(?:sk-|sk_live_|sk_test_|rk_live_|rk_test_|pk_live_|whsec_|ghp_|gho_|ghu_|ghs_|ghr_|github_pat_|glpat-|)"
      R"(xox[abposr]-|xapp-|AKIA|ASIA|AIza|ya29\.|npm_|pypi-|hf_|dop_v1_|shpat_|SG\.|eyJ[A-Za-z0-9_-]*\.))");
  return re;
}

const RE2& safe_chars_re() {
  static const RE2 re(R"(^[A-Za-z0-9._~+=:-]+$)");
  return re;
}

const RE2& file_ending_re() {
  static const RE2 re(R"((?i)\.(m?js|ts|py|json|ya?ml|toml|sh|exe|cmd)$)");
  return re;
}

bool names_secret(std::string_view name) { return regex_search(key_name_re(), name); }

// One "name=value" piece of a query or fragment.
std::string mask_form_piece(std::string_view piece) {
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) return looks_like_secret(piece) ? std::string(kUrlMaskWord) : std::string(piece);
  std::string_view name = piece.substr(0, eq);
  std::string_view value = piece.substr(eq + 1);
  // An empty value has nothing to hide, so "token=" stays as it is and the reader can see that it
  // was blank.
  if (!value.empty() && (names_secret(name) || looks_like_secret(value)))
    return std::string(name) + "=" + std::string(kUrlMaskWord);
  return std::string(piece);
}

// Empty pieces are kept so that the separators survive: "a=1&&b=2" comes back with both
// ampersands.
std::string mask_form_text(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view piece : split_keeping_empty(text, '&')) {
    if (!first) out += '&';
    first = false;
    out += mask_form_piece(piece);
  }
  return out;
}

}  // namespace

bool looks_like_secret(std::string_view text) {
  if (text.empty()) return false;
  std::size_t units = utf16_length(text);
  // The prefix test comes before the path and file-ending tests, so a known prefix decides even
  // when the text holds a "/". "ghp_" with 8 more characters is 12 units and is hidden; with 7 it
  // is 11, falls through and fails the 24-unit minimum.
  if (units > 11 && regex_search(token_prefix_re(), text)) return true;
  if (units < 24) return false;
  if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos) return false;
  // Long file names with a version digit would otherwise pass as keys, such as
  // "my-company-tool-server-v2.json".
  if (regex_search(file_ending_re(), text)) return false;
  if (!regex_search(safe_chars_re(), text)) return false;
  bool digit = false, letter = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') digit = true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
  }
  // Requiring both keeps long plain words and long numbers readable:
  // "a-very-long-server-name-here" has no digit and is shown.
  return digit && letter;
}

std::string mask_auth_value(std::string_view value) { return mask_header_value(value); }

std::vector<std::string> mask_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Looks at the original previous argument, not the masked one. {"--token", "abc"} hides "abc",
    // and so would an empty value be. An argument that starts with "-" is taken as the next flag
    // and goes on to the tests below.
    if (i > 0 && regex_search(flag_re(), args[i - 1]) && names_secret(args[i - 1]) &&
        (arg.empty() || arg[0] != '-')) {
      out.emplace_back(kMaskDots);
      continue;
    }
    if (auto m = regex_find(flag_value_re(), arg); m && names_secret((*m)[1])) {
      out.push_back(std::string((*m)[1]) + "=" + std::string(kMaskDots));
      continue;
    }
    if (auto m = regex_find(assignment_re(), arg); m && names_secret((*m)[1])) {
      out.push_back(std::string((*m)[1]) + "=" + std::string(kMaskDots));
      continue;
    }
    if (regex_search(url_start_re(), arg)) {
      out.push_back(mask_url(arg));
      continue;
    }
    out.push_back(looks_like_secret(arg) ? std::string(kMaskDots) : arg);
  }
  return out;
}

std::string mask_url(std::string_view url) {
  auto start = regex_find(url_start_re(), url);
  if (!start) return looks_like_secret(url) ? std::string(kMaskDots) : std::string(url);
  std::string out((*start)[0]);
  std::string_view rest = url.substr((*start)[0].size());

  std::string_view fragment, query;
  bool has_fragment = false, has_query = false;
  // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to the
  // fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  // Without a "/" the find gives npos, so the authority takes all that is left and the path is
  // empty.
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());

  // The last "@" ends the user part and the first ":" ends the user name, so a password may hold
  // both: "u:p:1@x@host" becomes "u:PCSTMASKED@host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user_info = authority.substr(0, at);
    std::string_view host = authority.substr(at + 1);
    if (auto colon = user_info.find(':'); colon != std::string_view::npos) {
      out += user_info.substr(0, colon);
      out += ':';
      out += kUrlMaskWord;
    } else {
      out += looks_like_secret(user_info) ? kUrlMaskWord : user_info;
    }
    out += '@';
    out += host;
  } else {
    out += authority;
  }

  bool first = true;
  // The path starts with "/", so its first segment is empty; joining the segments puts the leading
  // slash back.
  for (std::string_view segment : split_keeping_empty(path, '/')) {
    if (!first) out += '/';
    first = false;
    out += looks_like_secret(segment) ? kUrlMaskWord : segment;
  }
  if (has_query) out += "?" + mask_form_text(query);
  if (has_fragment) out += "#" + mask_form_text(fragment);
  return out;
}

std::string mask_secrets_in_text(std::string_view text) {
  // A URL, or a run of characters that could make up a key or an
  // assignment of one.
  static const RE2 re(R"((?i)([a-z][a-z0-9+.-]*://[^\s'"<>)]+)|([A-Za-z0-9._~+=:\-]+))");
  // The URL alternative stands first in the pattern: the word class takes ":" but not "/", and
  // would otherwise split a URL at its slashes. Returning nullopt leaves the match as it is.
  return regex_replace_each(re, text, [](const RegexGroups& g) -> std::optional<std::string> {
    // A group that took no part in the match has a null data pointer, which tells the two
    // alternatives apart.
    if (g[1].data() != nullptr) {
      std::string masked = mask_url(g[1]);
      if (masked == g[1]) return std::nullopt;
      return masked;
    }
    std::string_view word = g[2];
    if (auto m = regex_find(assignment_re(), word); m && !(*m)[2].empty() && names_secret((*m)[1]))
      return std::string((*m)[1]) + "=" + std::string(kMaskDots);
    if (looks_like_secret(word)) return std::string(kMaskDots);
    return std::nullopt;
  });
}

// Nested arrays are flattened by the recursion, as JavaScript's String() does: [1,[2,null],"a"]
// gives "1,2,,a". Null is "null" only at the top level.
std::string arg_value_text(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) return "[object Object]";
  if (value.is_array()) {
    std::string out;
    bool first = true;
    for (const Json& e : value) {
      if (!first) out += ',';
      first = false;
      if (!e.is_null()) out += arg_value_text(e);
    }
    return out;
  }
  return value.dump();
}

Json masked_header_list(const Json& headers) {
  Json out = Json::array();
  if (!headers.is_object()) return out;
  for (auto it = headers.begin(); it != headers.end(); ++it)
    out.push_back(Json{{"name", it.key()}, {"value", mask_auth_value(arg_value_text(it.value()))}});
  return out;
}

// The values are never looked at, so even an empty or null one shows as dots.
Json masked_env_list(const Json& env) {
  Json out = Json::array();
  if (!env.is_object()) return out;
  for (auto it = env.begin(); it != env.end(); ++it) out.push_back(Json{{"key", it.key()}, {"value", kMaskDots}});
  return out;
}

}  // namespace ax
