// A session run's AWS connections: the entries of kind "aws" a run is
// handed, its own AWS configuration (a private folder with a `config` of
// named profiles whose credential process is this program's `aws-creds`,
// an empty `credentials`, the environment that points the AWS CLI and SDKs
// at them, AWS's MCP server for the connections that want it), and the
// short-lived credentials of one connection, asked of the person's own
// Pelorcast through the run's screens.
//
// No key is ever written: profiles name the command, and credentials live
// in memory, the read role's in a cache of the whole host by (run token,
// connection name), dropped when the run ends.
//
// Thread safety: the profile writer works on its arguments only; the cache
// is behind one mutex, held for a single look-up or change, never across
// the ask.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "connectors/aws_credentials.hpp"
#include "runner/session_run.hpp"

namespace ax {

struct RunAwsConnection {
  std::string name;        // the profile's name, the connection's name in the session
  std::string connection;  // its id, sent to the person's Pelorcast
  std::string region;
  std::string label;       // may be empty
  std::string space_name;  // the team's or the space's name; may be empty
  bool team = false;
  bool mcp = false;        // the run also gets AWS's MCP server for it
  bool read_only = true;   // that server may only read
  bool write_role = false;
  bool operator==(const RunAwsConnection&) const = default;
};

// An entry {"kind":"aws","server","connection","region","label",
// "spaceName","team","mcp","readOnly","write"}; none for another kind or
// without a server name.
std::optional<RunAwsConnection> read_run_aws_connection(const Json& entry);
Json run_aws_connection_json(const RunAwsConnection& connection);
// The AWS entries of a run's connectors list, the first of each name.
std::vector<RunAwsConnection> read_run_aws_entries(const Json& connectors);

// The run's AWS connections (a copy; empty when it has none).
std::vector<RunAwsConnection> run_aws_connections(SessionRun& run);
std::vector<RunAwsConnection> write_role_aws_connections(const std::vector<RunAwsConnection>& connections);
std::vector<std::string> aws_connection_names(const std::vector<RunAwsConnection>& connections);

// What the profile writer is given and changes.
struct RunAwsProfilesInput {
  std::string run_id;  // the run's reference (never its token), sent back by aws-creds
  std::filesystem::path data_dir;
  std::string program;  // this program's path, else "ax-host"
  std::filesystem::path temp_dir;  // TMPDIR, else /tmp
  std::set<std::string> excluded;  // MCP server names the run may not get
};
struct RunAwsProfiles {
  std::optional<std::filesystem::path> folder;  // made; the caller removes it when the run ends
  std::vector<RunAwsConnection> connections;    // those that got a profile
};

// "vq-aws-" and the first 16 hex digits of the run id's SHA-256.
std::string run_aws_folder_name(std::string_view run_id);
// The `config` text of the connections (all already checked).
std::string run_aws_config_text(const RunAwsProfilesInput& input, const std::vector<RunAwsConnection>& connections);

// Writes the run's folder, `config` and empty `credentials`; then removes
// the AWS credential variables from `env` and points it at the profiles,
// adds AWS's MCP server "<name>-mcp" to `servers` for each connection that
// wants it (unless excluded, already there or not a valid name) and one
// note per profile and server to `notes` ({name, status, origin, note}).
// A connection whose name or region could not be a profile gets its note
// and no profile. The folder is made 0700; one that is already there is
// used only when it is a folder of this user with mode 0700 (not a link),
// else nothing is changed and the note says the profiles are
// "unavailable". Blocks (files).
RunAwsProfiles write_run_aws_profiles(const RunAwsProfilesInput& input,
                                      const std::vector<RunAwsConnection>& connections,
                                      std::map<std::string, std::string>& env, Json& servers, Json& notes);

// The run's credentials for its AWS connection of that name: the read
// role's from the cache while more than 5 minutes are left, else asked of
// the person's Pelorcast ("aws_credentials", 25 s); only credentials with
// a session token and an expiry are taken. The refusal's sentence
// otherwise.
Task<std::expected<AwsCredentials, std::string>> give_run_aws_credentials(std::shared_ptr<SessionRun> run,
                                                                          std::string name, bool write);
// Drops the cached credentials of a run that ended.
void forget_run_aws_credentials(const std::string& run_token);

inline constexpr std::uint64_t kAwsCredentialsAskMs = 25000;

}  // namespace ax
