// The process environment and the home folder.
// Thread safety: reads of the environment only; nothing here sets variables.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ax {

// The value when the variable is set and valid UTF-8, else nullopt.
std::optional<std::string> read_env(const char* name);
// As read_env, and nullopt for the empty value too.
std::optional<std::string> read_env_nonempty(const char* name);
// The value's bytes when the variable is set, UTF-8 or not.
std::optional<std::string> read_env_bytes(const char* name);
// True when the variable is exactly "1".
bool env_flag(const char* name);

// A whole-number setting and the range the README gives it.
struct NumberSetting {
  const char* name;
  std::uint64_t least;
  std::uint64_t most;
  const char* unit = "";  // what the number counts, " of MiB": said in the sentence
};
// Unset or empty: nullopt. Digits (nothing but digits) from `least` to
// `most`: the number. Anything else: the sentence
// "<name>: a number<unit> from <least> to <most>", with which the host's
// start stops.
using NumberSettingValue = std::expected<std::optional<std::uint64_t>, std::string>;
// That sentence.
std::string number_setting_sentence(const NumberSetting& setting);
NumberSettingValue number_setting_value(const NumberSetting& setting, const std::optional<std::string>& text);
// number_setting_value of the variable's value; a value that is not
// UTF-8 does not read and gives the sentence, never counts as unset.
NumberSettingValue read_number_setting(const NumberSetting& setting);

// HOME when set, valid and not empty; else the account's home folder from
// the user database; else "/".
std::string home_dir_or_root();

// "~" and a leading "~/" or "~\" become the home folder (plain
// concatenation); anything else comes back unchanged.
std::string expand_home_path(std::string_view path);

// The whole environment of this process as a map (entries that are not
// valid UTF-8 are left out).
std::map<std::string, std::string> process_env_map();

}  // namespace ax
