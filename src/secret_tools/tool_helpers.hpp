// Helpers of the secret tools module that other areas call.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ax {

// The first of `keys` that the object holds with a non-null value: its text
// when a string, else its compact JSON; `fallback` otherwise (also for a
// value that is not an object).
std::string first_text_member(const Json* object, const std::vector<std::string>& keys, std::string_view fallback);

// The object's string members (others left out); empty for no object.
std::map<std::string, std::string> string_members(const Json* object);

// SSH options that switch off every way of logging in.
std::vector<std::string> ssh_no_login_options();

}  // namespace ax
