/*
 * Keeps a JSON list of MCP server records on disk and turns the records that fit a run into
 * session entries and, on request, into filled-in headers. A finished plain read and a successful
 * write also refresh a copy held in the process, which the display path falls back on when the
 * file can't be read. A change runs as lock, read, edit, set aside if damaged, then atomic write.
 * Session entries and header resolution pick records through the same applies test, so both agree
 * on which servers belong to a run.
 */
#include "secrets/secret_servers.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "common/files.hpp"
#include "common/json_fields.hpp"
#include "common/state_file.hpp"
#include "common/text.hpp"
#include "secrets/secret_placeholders.hpp"

namespace ax {

namespace fs = std::filesystem;

fs::path secret_servers_file_path(const fs::path& data_dir) { return data_dir / "mcp-secret-servers.json"; }

namespace {

// A read without a value, a missing member and a member that isn't an array all come out as no
// servers. The elements themselves are not checked, so a record may be something other than an
// object; the matching functions below test for that themselves.
std::vector<Json> servers_of(const StateFileRead& read) {
  if (!read.value) return {};
  const Json* servers = json_member(*read.value, "servers");
  if (servers == nullptr || !servers->is_array()) return {};
  return std::vector<Json>(servers->begin(), servers->end());
}

// What this process last read whole (or wrote) of each file.
LastReadWhole<std::vector<Json>>& last_read_whole() {
  // One instance for the whole process, shared by reads and writes and looked up by file path, so
  // two data folders don't mix their lists.
  static LastReadWhole<std::vector<Json>> kept;
  return kept;
}

}  // namespace

Result<std::vector<Json>> read_secret_mcp_servers(const fs::path& data_dir) {
  const fs::path file = secret_servers_file_path(data_dir);
  auto read = read_json_state_file(file);
  if (!read) return std::unexpected(read.error());
  std::vector<Json> records = servers_of(*read);
  last_read_whole().keep(file, records);
  return records;
}

ShownSecretServers show_secret_mcp_servers(const fs::path& data_dir) {
  auto read = read_secret_mcp_servers(data_dir);
  if (read) return ShownSecretServers{std::move(*read), std::nullopt};
  // After a failed read the records may be older than the file, and they are empty when nothing
  // was kept for this path yet. The message is set in both cases, which is how a caller tells this
  // from a file that really lists no servers.
  return ShownSecretServers{last_read_whole().last(secret_servers_file_path(data_dir)).value_or(std::vector<Json>{}),
                            read.error().message};
}

Status write_secret_servers(const fs::path& data_dir, const std::vector<Json>& records) {
  (void)make_private_dirs(data_dir);
  Json file = Json::object();
  file["servers"] = Json(records);
  Status written = write_file_atomically(secret_servers_file_path(data_dir), dump_compact(file));
  // Kept only once the write has succeeded, so a failed write leaves the earlier list as the one
  // to show. No lock is taken in this function; `change_secret_servers` calls it while holding its
  // own.
  if (written) last_read_whole().keep(secret_servers_file_path(data_dir), records);
  return written;
}

Status change_secret_servers(const fs::path& data_dir, const std::function<bool(std::vector<Json>&)>& fn) {
  const fs::path file = secret_servers_file_path(data_dir);
  // Taken before the read and held until the function returns. If it came after the read, two
  // changers could start from the same list and the later write would drop the earlier change.
  auto lock = lock_state_file(file);
  auto read = read_json_state_file(file);
  if (!read) return std::unexpected(read.error());
  std::vector<Json> records = servers_of(*read);
  // When `fn` declines, nothing on disk is touched: a damaged file is not set aside either.
  if (!fn(records)) return {};
  // Has to come before the write, which replaces the file. If setting aside fails, the change is
  // given up with that error, so the damaged content is not overwritten.
  if (auto aside = set_aside_if_damaged(file, *read); !aside) return aside;
  return write_secret_servers(data_dir, records);
}

bool secret_server_matches_key(const Json& record, const SecretServerKey& key) {
  if (!record.is_object()) return false;
  auto text_is = [&](std::string_view member, const std::string& want) {
    const Json* v = json_member(record, member);
    return v && v->is_string() && v->get_ref<const std::string&>() == want;
  };
  if (!text_is("account", key.account) || !text_is("name", key.name) || !text_is("scope", key.scope)) return false;
  // A user-wide record is settled by account, name and scope; a folder on either side is ignored.
  if (key.scope == "user") return true;
  const Json* folder = json_member(record, "folder");
  // Folders are compared as exact text here, with no parent matching and no trimming: a record
  // with "/a/" does not match a key with "/a". That differs from `secret_server_applies`.
  if (folder && folder->is_string()) return key.folder && folder->get_ref<const std::string&>() == *key.folder;
  return !key.folder;
}

std::vector<Json> remove_matching_secret_servers(const std::vector<Json>& records, const SecretServerKey& key) {
  std::vector<Json> out;
  for (const Json& r : records)
    if (!secret_server_matches_key(r, key)) out.push_back(r);
  return out;
}

std::string mask_header_value(std::string_view value) {
  static constexpr std::string_view kDots = "••••••";
  for (std::string_view word : {"Bearer", "Basic", "Token", "Digest", "Bot"}) {
    // The size test comes first so that the index just past the word is in range. "bearer abc"
    // gives "bearer ••••••", while "Bearer" alone or "Bearerabc" gives only the dots. The number
    // of dots is fixed, so the length of the hidden part doesn't show.
    if (value.size() > word.size() && starts_with_ascii_ci(value, word) &&
        std::isspace(static_cast<unsigned char>(value[word.size()])))
      return std::string(value.substr(0, word.size())) + " " + std::string(kDots);
  }
  return std::string(kDots);
}

Json secret_server_header_display(const Json& headers) {
  Json out = Json::array();
  if (!headers.is_object()) return out;
  // A member whose value isn't text is still listed, masked as if it were empty, so its name stays
  // visible.
  for (auto it = headers.begin(); it != headers.end(); ++it)
    out.push_back(Json{{"name", it.key()},
                       {"value", mask_header_value(it.value().is_string() ? it.value().get<std::string>() : "")}});
  return out;
}

bool secret_server_applies(const Json& record, std::string_view profile, std::string_view folder) {
  if (!record.is_object()) return false;
  const Json* account = json_member(record, "account");
  if (account == nullptr || !account->is_string() || account->get_ref<const std::string&>() != profile) return false;
  const std::string scope = json_string_field(record, "scope");
  if (scope == "user") return true;
  // An unknown or absent scope applies nowhere.
  if (scope != "local") return false;
  std::string folder_of_record = json_string_field(record, "folder");
  std::string_view base = folder_of_record;
  // Checked before the slashes are trimmed. An empty folder would otherwise be a prefix of every
  // path and match every absolute one, whereas a record for "/" is trimmed to nothing on purpose
  // of the test below and does cover absolute folders.
  if (base.empty()) return false;
  if (folder == base) return true;
  while (base.ends_with('/')) base.remove_suffix(1);
  // The character after the prefix must be a slash, so "/work/app" covers "/work/app/src" but not
  // "/work/apple".
  return folder.size() > base.size() && folder.starts_with(base) && folder[base.size()] == '/';
}

std::vector<std::pair<std::string, Json>> secret_server_session_entries(const std::vector<Json>& records,
                                                                        const SecretServerRun& run) {
  std::vector<std::pair<std::string, Json>> out;
  // Quoted once outside the loop, since every entry of the run names the same data folder.
  const std::string folder = shell_single_quote(decode_utf8_lossy(run.data_dir.native()));
  for (const Json& record : records) {
    if (!secret_server_applies(record, run.profile, run.folder)) continue;
    std::string name = json_string_field(record, "name");
    Json entry = Json::object();
    entry["type"] = json_member_or_null(record, "transport");
    entry["url"] = json_member_or_null(record, "url");
    // The helper command is a single string for a shell, so each variable piece is quoted on its
    // own; a name with a space or a quote still arrives as one argument.
    entry["headersHelper"] = shell_single_quote(run.program) + " mcp-headers " + folder + " --secrets " +
                             shell_single_quote(run.run_reference) + " " + shell_single_quote(name);
    // Only the plain headers are copied. `secretHeaders` stays out of the entry, and its values
    // are obtained through the helper command.
    const Json* headers = json_member(record, "headers");
    if (headers != nullptr && headers->is_object() && !headers->empty()) entry["headers"] = *headers;
    out.emplace_back(std::move(name), std::move(entry));
  }
  return out;
}

std::vector<std::string> secret_names_in_server_headers(const Json& record) {
  std::vector<std::string> names;
  const Json* headers = record.is_object() ? json_member(record, "secretHeaders") : nullptr;
  if (headers == nullptr || !headers->is_object()) return names;
  for (auto it = headers->begin(); it != headers->end(); ++it) {
    if (!it.value().is_string()) continue;
    auto found = find_secret_placeholders(it.value().get_ref<const std::string&>());
    if (!found) continue;
    for (std::string& name : *found) {
      // A linear search instead of a set, because the result has to keep the order in which names
      // were first met.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  return names;
}

SecretServerHeaders resolve_secret_server_headers(const std::vector<Json>& records, std::string_view server_name,
                                                  std::string_view profile, std::string_view folder,
                                                  const std::vector<RunSecretValue>& values) {
  SecretServerHeaders out;
  const Json* record = nullptr;
  for (const Json& r : records) {
    if (json_string_field(r, "name") == server_name && secret_server_applies(r, profile, folder)) {
      record = &r;
      break;
    }
  }
  if (record == nullptr) {
    // Tells an unknown server apart from a known one without `secretHeaders`, which returns with
    // both `headers` and `missing` empty.
    out.missing.push_back("unknown server");
    return out;
  }
  const std::string url = json_string_field(*record, "url");
  const std::string host = url_host_text(url).value_or("");
  std::map<std::string, std::string> allowed;
  for (const RunSecretValue& secret : values) {
    // Both tests are made against this server's URL before filling, so a value that fails either
    // is never offered to the placeholders. If two values share a name, `emplace` keeps the first
    // admitted one.
    if (secret_transport_allowed(url) && host_in_allowed_domains(secret.domains, host))
      allowed.emplace(secret.name, secret.value);
  }
  const Json* headers = json_member(*record, "secretHeaders");
  if (headers == nullptr || !headers->is_object()) return out;
  for (auto it = headers->begin(); it != headers->end(); ++it) {
    std::string text = it.value().is_string() ? it.value().get<std::string>() : "";
    // Headers are filled one by one: a failure adds its message to `missing` and the loop goes on,
    // so the result can hold some filled headers and some messages.
    auto filled = fill_secret_placeholders(text, allowed);
    if (filled) out.headers[it.key()] = std::move(*filled);
    else out.missing.push_back(filled.error().message);
  }
  return out;
}

}  // namespace ax
