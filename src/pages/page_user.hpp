// The person at this host, as every page operation sees "me": the user
// identifier of the signed-in account (empty when nobody is signed in) and
// their name and e-mail address when the account gives them.
// Thread safety: plain values and a pure function.
#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"

namespace ax {

struct PageUser {
  std::string id;  // "" when nobody is signed in
  std::optional<std::string> name;
  std::optional<std::string> email;
};

// From the "user" object of the signed-in account (nullopt: nobody signed
// in): "id" when it is a string; "name" and "email" when they are non-empty
// strings.
PageUser page_user_from_account_user(const std::optional<Json>& user);

}  // namespace ax
