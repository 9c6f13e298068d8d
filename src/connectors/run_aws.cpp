/*
 * Gives a session run its AWS access without writing keys to disk. JSON connector entries are
 * parsed into connections, and write_run_aws_profiles turns the usable ones into a private folder
 * with an AWS config whose profiles call a credential command, then points the run's environment
 * and optional MCP server entries at it. Credentials themselves travel through
 * give_run_aws_credentials, which looks up the connection by name, asks the person and waits for
 * the reply. Read credentials are kept in a process-wide, mutex-guarded cache keyed by run token
 * and connection name until forget_run_aws_credentials drops that token's entries.
 */
#include "connectors/run_aws.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/files.hpp"
#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "connectors/aws_checks.hpp"
#include "connectors/connection_names.hpp"
#include "runner/live_mcp.hpp"
#include "runner/run_control.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// Five minutes: a cached credential is reused only while more than this remains. With 300001 ms
// left it is handed out again; with exactly 300000 ms left the person is asked anew.
constexpr std::int64_t kCredentialsFreshMs = 300000;

constexpr std::string_view kConfigHeader =
    "# Pelorcast: this session run's own AWS profiles. Credentials are short-lived and asked for when needed;\n"
    "# nothing here is a key. Deleted when the run ends.\n";

// Removed from the run's environment once the profile files exist. Inherited access keys would
// otherwise take precedence over a profile's credential_process, so tools would act under a
// different identity.
constexpr std::string_view kCleared[] = {"AWS_ACCESS_KEY_ID",          "AWS_SECRET_ACCESS_KEY",
                                         "AWS_SESSION_TOKEN",          "AWS_SECURITY_TOKEN",
                                         "AWS_PROFILE",                "AWS_DEFAULT_PROFILE",
                                         "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_CONTAINER_CREDENTIALS_FULL_URI"};

// A value of another type counts as missing: the string "true" yields the fallback, not true.
bool flag_at(const Json& entry, std::string_view key, bool fallback) {
  const Json* v = json_member(entry, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

// The status is null for a note about something that works and "unavailable" for one about
// something the run doesn't get.
Json profile_note(std::string name, Json status, std::string note) {
  Json out = Json::object();
  out["name"] = std::move(name);
  out["status"] = std::move(status);
  out["origin"] = "pelorcast";
  out["note"] = std::move(note);
  return out;
}

Json unavailable_note(const std::string& why) {
  return profile_note("AWS", "unavailable", fmt::format("The run's AWS profiles couldn't be written ({}).", why));
}

// A team connection is named after its space; a personal one with no space name reads "your
// connection in this space".
std::string owner_phrase(const RunAwsConnection& c) {
  if (c.team) return fmt::format("{}'s team connection", c.space_name);
  return fmt::format("your connection in {}", c.space_name.empty() ? "this space" : c.space_name);
}

std::string text_of(const fs::path& path) { return decode_utf8_lossy(path.native()); }

// The run's folder, made 0700 for this user; an existing one only when it
// is exactly that (not a link, this user's, nobody else's to read).
std::expected<void, std::string> make_private_folder(const fs::path& folder) {
  // The error is not looked at here: if the parent couldn't be made, the mkdir below fails and its
  // errno is what gets reported.
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  // The mkdir both creates and tests in one step, so there is no gap between checking for the
  // folder and making it. The chmod that follows restores owner bits that the umask may have
  // stripped from the mode.
  if (::mkdir(folder.c_str(), 0700) == 0) {
    ::chmod(folder.c_str(), 0700);
    return {};
  }
  if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  // lstat rather than stat, so a symbolic link is judged as a link and refused, even when it
  // points at a proper private folder.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // The mask includes the setuid, setgid and sticky bits, so 0700 must match exactly: 0750 is
  // refused, and so is 01700.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
    return std::unexpected(text_of(folder) + " is there already and isn't this user's private folder");
  return {};
}

// Keyed by the run's token, not its id. The defaulted comparison orders by run and then name,
// which the map below needs.
struct CacheKey {
  std::string run;
  std::string name;
  auto operator<=>(const CacheKey&) const = default;
};

class ReadCredentialsCache {
 public:
  // Returns a copy, so the caller can go on using it after the lock is released. Expiry isn't
  // checked here; the caller compares it with the clock.
  std::optional<AwsCredentials> find(const CacheKey& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(CacheKey key, AwsCredentials credentials) {
    std::lock_guard lock(mu_);
    entries_[std::move(key)] = std::move(credentials);
  }
  // Scans every entry, because one run can hold credentials for several connections.
  void forget_run(const std::string& run) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const auto& entry) { return entry.first.run == run; });
  }

 private:
  std::mutex mu_;
  std::map<CacheKey, AwsCredentials> entries_;
};

// Allocated once and never destroyed, so a call arriving while the process is shutting down still
// finds a live cache.
ReadCredentialsCache& read_credentials_cache() {
  static ReadCredentialsCache* cache = new ReadCredentialsCache();
  return *cache;
}

// The token is copied under the run's MCP lock, so no reference into the guarded state escapes.
std::string run_token_of(SessionRun& run) {
  std::lock_guard lock(run.mcp_mutex);
  return run.mcp.run_token;
}

}  // namespace

// Only an object of kind "aws" with a non-empty "server" is accepted; other absent texts don't
// reject it. Flags fall back to the more restrictive side: read-only is on, while team, MCP and
// the write role are off.
std::optional<RunAwsConnection> read_run_aws_connection(const Json& entry) {
  if (!entry.is_object() || json_string_field(entry, "kind") != "aws") return std::nullopt;
  RunAwsConnection out;
  out.name = json_string_field(entry, "server");
  if (out.name.empty()) return std::nullopt;
  out.connection = json_string_field(entry, "connection");
  out.region = json_string_field(entry, "region");
  out.label = json_string_field(entry, "label");
  out.space_name = json_string_field(entry, "spaceName");
  out.team = flag_at(entry, "team", false);
  out.mcp = flag_at(entry, "mcp", false);
  out.read_only = flag_at(entry, "readOnly", true);
  out.write_role = flag_at(entry, "write", false);
  return out;
}

// Counterpart of read_run_aws_connection: field names must stay in step in both. Note that the
// name travels as "server" and the write role as "write".
Json run_aws_connection_json(const RunAwsConnection& c) {
  Json out = Json::object();
  out["kind"] = "aws";
  out["server"] = c.name;
  out["connection"] = c.connection;
  out["region"] = c.region;
  out["label"] = c.label;
  out["spaceName"] = c.space_name;
  out["team"] = c.team;
  out["mcp"] = c.mcp;
  out["readOnly"] = c.read_only;
  out["write"] = c.write_role;
  return out;
}

// Keeps the list's order, and the first of two entries with the same name wins. Order matters
// later, since the first usable connection becomes the run's default profile.
std::vector<RunAwsConnection> read_run_aws_entries(const Json& connectors) {
  std::vector<RunAwsConnection> out;
  if (!connectors.is_array()) return out;
  std::set<std::string> names;
  for (const Json& entry : connectors) {
    auto connection = read_run_aws_connection(entry);
    if (connection && names.insert(connection->name).second) out.push_back(std::move(*connection));
  }
  return out;
}

std::vector<RunAwsConnection> run_aws_connections(SessionRun& run) {
  return read_run_aws_entries(list_session_aws_entries(run));
}

std::vector<RunAwsConnection> write_role_aws_connections(const std::vector<RunAwsConnection>& connections) {
  std::vector<RunAwsConnection> out;
  for (const RunAwsConnection& c : connections)
    if (c.write_role) out.push_back(c);
  return out;
}

std::vector<std::string> aws_connection_names(const std::vector<RunAwsConnection>& connections) {
  std::vector<std::string> out;
  for (const RunAwsConnection& c : connections) out.push_back(c.name);
  return out;
}

// The same run id gives the same folder, and hashing keeps characters such as "/" in an id out of
// the path. The result is 23 characters: the 7-character prefix and 16 hex digits.
std::string run_aws_folder_name(std::string_view run_id) {
  return "vq-aws-" + sha256_hex(run_id).substr(0, 16);
}

// Names and regions are inserted as they are, so callers must pass only validated connections, as
// write_run_aws_profiles does.
std::string run_aws_config_text(const RunAwsProfilesInput& input, const std::vector<RunAwsConnection>& connections) {
  const std::string program = input.program.empty() ? std::string("ax-host") : input.program;
  auto command = [&](const RunAwsConnection& c) {
    return shell_single_quote(program) + " aws-creds " + shell_single_quote(text_of(input.data_dir)) + " --run " +
           shell_single_quote(input.run_id) + " --connection " + shell_single_quote(c.name);
  };
  std::string out(kConfigHeader);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const RunAwsConnection& c = connections[i];
    // The first connection is written twice, as the default and under its own name. For
    // connections "a" and "b" the sections are [default] using a, [profile a] and [profile b].
    if (i == 0) out += "\n[default]\ncredential_process = " + command(c) + "\nregion = " + c.region + "\n";
  }
  for (const RunAwsConnection& c : connections)
    out += "\n[profile " + c.name + "]\ncredential_process = " + command(c) + "\nregion = " + c.region + "\n";
  return out;
}

// The environment and the server entries change only after both files are written, so a failure
// leaves them without half a setup and adds a note. An empty folder and connection list in the
// result mean that no profile was set up.
RunAwsProfiles write_run_aws_profiles(const RunAwsProfilesInput& input,
                                      const std::vector<RunAwsConnection>& connections,
                                      std::map<std::string, std::string>& env, Json& servers, Json& notes) {
  RunAwsProfiles out;
  if (connections.empty()) return out;
  if (!notes.is_array()) notes = Json::array();
  if (!servers.is_object()) servers = Json::object();
  // A name or region that could break out of its line (a "]" or a line
  // break would add settings of its own, a credential_process among them)
  // never reaches the file.
  std::vector<RunAwsConnection> usable;
  for (const RunAwsConnection& c : connections) {
    if (is_valid_connection_name(c.name) && is_aws_region(c.region)) {
      usable.push_back(c);
      continue;
    }
    notes.push_back(profile_note(
        "AWS", "unavailable",
        fmt::format("The AWS connection “{}” gets no profile in this run: its name or its region (“{}”) can't be used "
                    "in one.",
                    c.name, c.region)));
  }
  if (usable.empty()) return out;

  const fs::path folder = input.temp_dir / run_aws_folder_name(input.run_id);
  if (auto made = make_private_folder(folder); !made) {
    notes.push_back(unavailable_note(made.error()));
    return out;
  }
  const fs::path config = folder / "config";
  // The credentials file is left empty on purpose: naming it in the environment keeps tools from
  // reading the user's own default credentials file.
  const fs::path credentials = folder / "credentials";
  for (const auto& [path, text] : {std::pair{config, run_aws_config_text(input, usable)},
                                   std::pair{credentials, std::string()}}) {
    if (Status written = write_file_atomically(path, text); !written) {
      notes.push_back(unavailable_note(written.error().message));
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      return out;
    }
  }

  // This must come before the assignments at the end, because AWS_PROFILE is among the cleared
  // names and is set afresh there.
  for (std::string_view name : kCleared) env.erase(std::string(name));
  for (const RunAwsConnection& c : usable) {
    notes.push_back(profile_note(
        "AWS · " + c.name, nullptr,
        fmt::format("{} ({}): AWS profile {} — short-lived credentials when the AWS CLI or an SDK asks, never a key "
                    "on this machine.",
                    c.label.empty() ? c.name : c.label, owner_phrase(c), c.name)));
    const std::string server = c.name + "-mcp";
    // An entry already present under this name is kept, not overwritten. The name is validated
    // again because the "-mcp" suffix makes it a different one from the name checked above.
    if (!c.mcp || input.excluded.contains(server) || servers.contains(server) || !is_valid_connection_name(server))
      continue;
    // The server gets its own environment so that it uses this connection's profile; the run-wide
    // variables below name the first usable connection instead.
    Json entry_env = Json::object();
    entry_env["AWS_CONFIG_FILE"] = text_of(config);
    entry_env["AWS_SHARED_CREDENTIALS_FILE"] = text_of(credentials);
    entry_env["AWS_PROFILE"] = c.name;
    entry_env["AWS_REGION"] = c.region;
    entry_env["READ_OPERATIONS_ONLY"] = c.read_only ? "true" : "false";
    Json entry = Json::object();
    entry["type"] = "stdio";
    entry["command"] = "uvx";
    entry["args"] = Json::array({"awslabs.aws-api-mcp-server@latest"});
    entry["env"] = std::move(entry_env);
    servers[server] = std::move(entry);
    notes.push_back(profile_note(server, nullptr,
                                 fmt::format("AWS's MCP server (awslabs.aws-api-mcp-server, run here with uvx) with "
                                             "profile {}{}.",
                                             c.name, c.read_only ? ", read operations only" : "")));
  }
  env["AWS_CONFIG_FILE"] = text_of(config);
  env["AWS_SHARED_CREDENTIALS_FILE"] = text_of(credentials);
  env["AWS_PROFILE"] = usable.front().name;
  env["AWS_REGION"] = usable.front().region;
  env["AWS_DEFAULT_REGION"] = usable.front().region;
  // Some older AWS SDKs read the config file, where these profiles live, only when this is set.
  env["AWS_SDK_LOAD_CONFIG"] = "1";
  out.folder = folder;
  out.connections = std::move(usable);
  return out;
}

// Write credentials bypass the cache both ways: each write request asks the person, and its result
// is never stored, so a later read request can't receive it. The run is held by shared pointer,
// which keeps it alive across the wait.
Task<std::expected<AwsCredentials, std::string>> give_run_aws_credentials(std::shared_ptr<SessionRun> run,
                                                                          std::string name, bool write) {
  std::optional<RunAwsConnection> found;
  for (RunAwsConnection& c : run_aws_connections(*run)) {
    if (c.name == name) {
      found = std::move(c);
      break;
    }
  }
  if (!found) co_return std::unexpected(fmt::format("This session run has no AWS connection called {}.", name));
  // The token is taken before the wait, so the reply is stored under the token the run had when
  // the question was asked.
  const CacheKey key{run_token_of(*run), name};
  if (!write) {
    if (auto cached = read_credentials_cache().find(key);
        cached && cached->expires_at_ms && *cached->expires_at_ms - now_ms() > kCredentialsFreshMs)
      co_return std::move(*cached);
  }
  Json args = Json::object();
  args["server"] = name;
  args["connection"] = found->connection;
  args["write"] = write;
  AskReply answer = co_await ask_person_and_wait(run, "aws_credentials", std::move(args), kAwsCredentialsAskMs);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  constexpr std::string_view kNone = "The person's Pelorcast sent no credentials.";
  if (!answer->is_object()) co_return std::unexpected(std::string(kNone));
  // A textual error wins even if the reply also carries credentials, and its wording is passed on
  // unchanged.
  if (const Json* error = json_member(*answer, "error"); error != nullptr && error->is_string())
    co_return std::unexpected(error->get<std::string>());
  const Json* given = json_member(*answer, "credentials");
  if (given == nullptr) co_return std::unexpected(std::string(kNone));
  std::optional<AwsCredentials> credentials = read_aws_credentials_json(*given);
  if (!credentials) co_return std::unexpected(std::string(kNone));
  // Long-term access keys have neither a session token nor an expiry, so requiring both keeps them
  // out of the session. It also means that what is cached below has an expiry to compare.
  if (!credentials->expires_at_ms || !credentials->session_token)
    co_return std::unexpected(std::string("Pelorcast only hands short-lived AWS credentials to a session."));
  if (!write) read_credentials_cache().put(key, *credentials);
  co_return std::move(*credentials);
}

// Takes the run's token, not the run id used for the folder name, and leaves the folder on disk
// alone.
void forget_run_aws_credentials(const std::string& run_token) { read_credentials_cache().forget_run(run_token); }

}  // namespace ax
