// One connection of a product in a space while the host runs: the tokens
// in use, the authorization that waits for the person's browser, the last
// error, and the connection file that keeps the grant across restarts.
//
// The connection file is {"state": record}, pretty-printed, 0600. The
// record never holds an access token; its `refreshToken` is sealed with
// AES-256-GCM as "vqs1:" + base64url(nonce, ciphertext, tag) under the
// entry "connector-tokens" of the connections key store, made on first
// use. A plain refresh token (an older file) is read as it stands and
// sealed at the next write; one sealed under another key reads as missing.
// When the key store exists but cannot be read, nothing is written.
//
// Thread safety: the state behind `lock()` is changed only under it, held
// for short reads and updates, never across a wait; `refresh_lock` is held
// across a refresh's requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "models/key_store.hpp"

namespace ax {

// A token is handed out only while more than this much of its life remains.
inline constexpr std::int64_t kTokenFreshMarginMs = 180000;
inline constexpr const char* kConnectorTokensKey = "connector-tokens";
inline constexpr const char* kDefaultRedirect = "http://127.0.0.1/oauth/callback";

struct ConnectorToken {
  std::string access_token;
  std::string resource;
  std::int64_t expires_at = 0;
};

struct PendingAuthorization {
  std::string state;
  std::string code_verifier;
  std::string client_id;
  std::string redirect;
  Json metadata;
};

struct ConnectorClientState {
  std::optional<ConnectorToken> tokens;
  std::optional<PendingAuthorization> pending;
  std::optional<std::string> error;
};

struct ConnectorClientConfig {
  std::string site;  // no trailing "/"
  std::string resource;
  std::string space;
  std::string service;
  std::filesystem::path connection_file;
  std::filesystem::path clients_file;
  std::optional<std::string> registration;  // "dcr" or "cimd"
  std::optional<std::string> cimd;          // client metadata document override
  KeyStore token_keys;
};

class ConnectorClient {
 public:
  explicit ConnectorClient(ConnectorClientConfig config) : config_(std::move(config)) {}
  const ConnectorClientConfig& config() const { return config_; }
  const std::string& site() const { return config_.site; }
  const std::string& resource() const { return config_.resource; }
  const std::string& space() const { return config_.space; }
  const std::string& service() const { return config_.service; }

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  ConnectorClientState& state() { return state_; }  // under lock()
  AsyncLock& refresh_lock() { return refresh_; }

 private:
  ConnectorClientConfig config_;
  std::mutex mu_;
  ConnectorClientState state_;
  AsyncLock refresh_;
};

// Writes {"state": record} with the refresh token sealed (the access token
// and its expiry left out); without a record, deletes the file. Error
// "key_file_unreadable" naming the key file (nothing written), or the
// write's failure.
Task<Status> save_connection_record(ConnectorClient& client, std::optional<Json> record);
// The record of the file with its refresh token opened; nullopt when the
// file is missing, unreadable, not JSON or its `state` is not an object.
Task<std::optional<Json>> read_connection_record(std::filesystem::path file, KeyStore token_keys);

// Deletes the file, then drops the tokens and keeps the reason as the error.
Task<void> sign_out_connector_client(ConnectorClient& client, std::string reason);
// The tokens while more than kTokenFreshMarginMs of their life remain.
std::optional<ConnectorToken> current_access_token(ConnectorClient& client);
// The status the screens show: connected, email, scope, resource,
// connectedAt, connectedFrom, team, teamName, grantId, legacy, expiresAt,
// waiting, error. Never a token.
Task<Json> connector_client_status(ConnectorClient& client);

// The sealed form of a secret and back (tests read the file with them).
Result<std::string> seal_connector_secret(const std::string& key_text, std::string_view plain);
std::optional<std::string> open_connector_secret(const std::string& key_text, std::string_view sealed);

}  // namespace ax
