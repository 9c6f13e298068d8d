/*
 * Turns the signed-in account's user object into a PageUser, left at its defaults when nobody is
 * signed in.
 */
#include "pages/page_user.hpp"

#include "common/json_fields.hpp"

namespace ax {

PageUser page_user_from_account_user(const std::optional<Json>& user) {
  PageUser me;
  if (!user) return me;
  me.id = json_string_field(*user, "id");
  me.name = json_text_member(*user, "name");
  me.email = json_text_member(*user, "email");
  return me;
}

}  // namespace ax
