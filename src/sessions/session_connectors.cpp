#include "sessions/session_connectors.hpp"

#include "connectors/connection_names.hpp"
#include "connectors/connector_products.hpp"
#include "connectors/connector_settings.hpp"
#include "connectors/handed_connector.hpp"
#include "secrets/secret_servers.hpp"
#include "sessions/run_mcp.hpp"

namespace ax {

SessionMcpDeps host_session_mcp_deps(const std::filesystem::path& data_dir, std::uint16_t host_port,
                                     const std::string& run_token, const std::string& profile,
                                     const std::string& folder, const std::string& program) {
  SessionMcpDeps deps;
  deps.host_port = host_port;
  auto product_port = ostrinadb_port(connectors_folder(data_dir));
  if (product_port) deps.product_port = product_port->port;
  else deps.not_read = product_port.error();
  // The helpers' command lines carry the run's reference, never its token.
  const std::string reference = run_reference(run_token);
  deps.connection_server_entry = [data_dir, reference, program](const SessionConnector& connector) {
    auto handed = parse_handed_connector(connector.fields);
    return handed ? connector_mcp_entry(*handed, data_dir, reference, program) : Json::object();
  };
  deps.connection_hook_record = [](const SessionConnector& connector) {
    auto handed = parse_handed_connector(connector.fields);
    return handed ? handed_connector_json(*handed) : connector.fields;
  };
  deps.is_connector_server = [](std::string_view kind, const Json& entry, std::uint16_t product_port) {
    return is_product_mcp_server(kind, entry, product_port);
  };
  deps.is_valid_connection_name = [](std::string_view name) { return is_valid_connection_name(name); };
  // Read now, like the port: the set is made once for this run.
  auto records = read_secret_mcp_servers(data_dir);
  if (!records && !deps.not_read) deps.not_read = records.error();
  auto secret_servers = secret_server_session_entries(records ? std::move(*records) : std::vector<Json>{},
                                                      SecretServerRun{profile, folder, data_dir, reference, program});
  deps.secret_mcp_servers = [secret_servers] { return secret_servers; };
  return deps;
}

}  // namespace ax
