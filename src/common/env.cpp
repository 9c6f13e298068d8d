/*
 * Reads environment variables, checks numeric settings against their range and finds the home
 * folder. The text readers build on read_env, which treats invalid UTF-8 as unset, while number
 * settings start from the raw bytes so that a bad value is reported. home_dir_or_root tries its
 * sources in order, and expand_home_path builds on it.
 */
#include "common/env.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "common/numbers.hpp"
#include "common/text.hpp"

extern char** environ;

namespace ax {

std::optional<std::string> read_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> read_env_nonempty(const char* name) {
  auto v = read_env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> read_env_bytes(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool env_flag(const char* name) {
  auto v = read_env(name);
  return v && *v == "1";
}

NumberSettingValue number_setting_value(const NumberSetting& setting, const std::optional<std::string>& text) {
  // Empty text has to leave here, because all_of is true for an empty range and would call it
  // digits.
  if (!text || text->empty()) return std::nullopt;
  // Digits only: parse_decimal would take a leading "+" too.
  const bool digits = std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; });
  auto n = digits ? parse_decimal<std::uint64_t>(*text) : std::nullopt;
  if (n && *n >= setting.least && *n <= setting.most) return n;
  return std::unexpected(number_setting_sentence(setting));
}

std::string number_setting_sentence(const NumberSetting& setting) {
  return std::string(setting.name) + ": a number" + setting.unit + " from " + std::to_string(setting.least) + " to " +
         std::to_string(setting.most);
}

NumberSettingValue read_number_setting(const NumberSetting& setting) {
  return number_setting_value(setting, read_env_bytes(setting.name));
}

std::string home_dir_or_root() {
  if (auto h = read_env_nonempty("HOME")) return *h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, and the fixed size is used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A missing account is not an error: getpwuid_r returns 0 and leaves found null, so both are
  // tested. pw_dir points into buf, and the returned string copies it before buf is gone.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0' && is_valid_utf8(found->pw_dir)) {
    return found->pw_dir;
  }
  return "/";
}

std::string expand_home_path(std::string_view path) {
  if (path == "~") return home_dir_or_root();
  // The separator stays with the rest, so "~/x" under "/home/u" becomes "/home/u/x". "~bob" does
  // not match and stays as it is.
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\'))
    return home_dir_or_root() + std::string(path.substr(1));
  return std::string(path);
}

std::map<std::string, std::string> process_env_map() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || !is_valid_utf8(entry)) continue;
    // Splitting at the first "=" lets values contain more: "A=b=c" gives "A" and "b=c". emplace
    // keeps the first entry when a name is repeated.
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

}  // namespace ax
