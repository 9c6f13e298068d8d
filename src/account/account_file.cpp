#include "account/account_file.hpp"

#include "common/files.hpp"

namespace ax {

std::optional<Json> read_account_file(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / "account.json");
  if (!text) return std::nullopt;
  auto root = parse_lenient(*text);
  if (!root || !root->is_object()) return std::nullopt;
  const Json* token = json_member(*root, "token");
  const Json* user = json_member(*root, "user");
  if (token == nullptr || !token->is_string() || token->get_ref<const std::string&>().empty()) return std::nullopt;
  if (user == nullptr || !user->is_object()) return std::nullopt;
  const Json* email = json_member(*user, "email");
  if (email == nullptr || !email->is_string() || email->get_ref<const std::string&>().empty()) return std::nullopt;
  return root;
}

std::string signed_in_account_id(const std::filesystem::path& data_dir) {
  auto account = read_account_file(data_dir);
  if (!account) return {};
  const Json* id = json_member((*account)["user"], "id");
  return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace ax
