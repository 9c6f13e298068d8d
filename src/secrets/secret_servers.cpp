#include "secrets/secret_servers.hpp"

#include "common/json_fields.hpp"
#include "common/text.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

Json member_or_null(const Json& record, std::string_view key) {
  const Json* value = json_member(record, key);
  return value != nullptr ? *value : Json(nullptr);
}

}  // namespace

fs::path secret_servers_file_path(const fs::path& data_dir) { return data_dir / "mcp-secret-servers.json"; }

std::vector<Json> read_secret_mcp_servers(const fs::path& data_dir) {
  auto value = read_json_object_file(secret_servers_file_path(data_dir));
  if (!value) return {};
  const Json* servers = json_member(*value, "servers");
  if (servers == nullptr || !servers->is_array()) return {};
  return std::vector<Json>(servers->begin(), servers->end());
}

bool secret_server_applies(const Json& record, std::string_view profile, std::string_view folder) {
  if (!record.is_object()) return false;
  const Json* account = json_member(record, "account");
  if (account == nullptr || !account->is_string() || account->get_ref<const std::string&>() != profile) return false;
  const std::string scope = json_string_field(record, "scope");
  if (scope == "user") return true;
  if (scope != "local") return false;
  std::string folder_of_record = json_string_field(record, "folder");
  std::string_view base = folder_of_record;
  if (base.empty()) return false;
  if (folder == base) return true;
  while (base.ends_with('/')) base.remove_suffix(1);
  return folder.size() > base.size() && folder.starts_with(base) && folder[base.size()] == '/';
}

std::vector<std::pair<std::string, Json>> secret_server_session_entries(const std::vector<Json>& records,
                                                                        const SecretServerRun& run) {
  std::vector<std::pair<std::string, Json>> out;
  const std::string folder = shell_single_quote(decode_utf8_lossy(run.data_dir.native()));
  for (const Json& record : records) {
    if (!secret_server_applies(record, run.profile, run.folder)) continue;
    std::string name = json_string_field(record, "name");
    Json entry = Json::object();
    entry["type"] = member_or_null(record, "transport");
    entry["url"] = member_or_null(record, "url");
    entry["headersHelper"] = shell_single_quote(run.program) + " mcp-headers " + folder + " --secrets " +
                             shell_single_quote(run.run_token) + " " + shell_single_quote(name);
    const Json* headers = json_member(record, "headers");
    if (headers != nullptr && headers->is_object() && !headers->empty()) entry["headers"] = *headers;
    out.emplace_back(std::move(name), std::move(entry));
  }
  return out;
}

}  // namespace ax
