// Helpers of the secret tools module that other areas call.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "remote_kit/state.hpp"

namespace ax {

// The first of `keys` that the object holds with a non-null value: its text
// when a string, else its compact JSON; `fallback` otherwise (also for a
// value that is not an object).
std::string first_text_member(const Json* object, const std::vector<std::string>& keys, std::string_view fallback);

// The object's string members (others left out); empty for no object.
std::map<std::string, std::string> string_members(const Json* object);

// SSH options that switch off every way of logging in.
std::vector<std::string> ssh_no_login_options();

// A trusted client as trust.json keeps it (all members text; `lastSeen`
// optional).
struct TrustedClient {
  std::string name;
  std::string platform;
  std::string pub;
  std::string pairedAt;
  std::optional<std::string> lastSeen;
};

// The clients whose id is not empty and whose key is an uncompressed P-256
// point, as screen entries: a blank name becomes the platform's default
// device name, times become Unix milliseconds (0 when unreadable).
std::vector<remote_kit::Screen> trusted_client_entries(const std::vector<std::pair<std::string, TrustedClient>>& stored);

}  // namespace ax
