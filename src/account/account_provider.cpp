#include "account/account_provider.hpp"

#include "account/account_file.hpp"
#include "common/files.hpp"

namespace ax {

bool AccountSnapshot::in_team(std::string_view team_id) const {
  if (!teams || !teams->is_array()) return false;
  for (const Json& team : *teams) {
    const Json* id = team.is_object() ? json_member(team, "id") : nullptr;
    if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == team_id) return true;
  }
  return false;
}

namespace {

std::optional<Json> read_teams_file(const std::filesystem::path& data_dir, const std::string& user_id) {
  auto text = read_file(data_dir / "teams.json");
  if (!text) return std::nullopt;
  auto root = parse_lenient(*text);
  if (!root) return std::nullopt;
  if (root->is_array()) return std::move(*root);
  if (!root->is_object()) return std::nullopt;
  const Json* sub = json_member(*root, "sub");
  const Json* teams = json_member(*root, "teams");
  if (sub == nullptr || !sub->is_string() || sub->get_ref<const std::string&>() != user_id) return std::nullopt;
  if (teams == nullptr || !teams->is_array()) return std::nullopt;
  return *teams;
}

class AccountFileProvider final : public AccountProvider {
 public:
  explicit AccountFileProvider(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  AccountSnapshot snapshot() const override {
    AccountSnapshot out;
    out.user_id = signed_in_account_id(data_dir_);
    if (out.signed_in()) out.teams = read_teams_file(data_dir_, out.user_id);
    return out;
  }

 private:
  std::filesystem::path data_dir_;
};

}  // namespace

std::shared_ptr<AccountProvider> make_account_file_provider(std::filesystem::path data_dir) {
  return std::make_shared<AccountFileProvider>(std::move(data_dir));
}

AccountSnapshot account_snapshot_of(const std::shared_ptr<AccountProvider>& provider) {
  return provider ? provider->snapshot() : AccountSnapshot{};
}

}  // namespace ax
