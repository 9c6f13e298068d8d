#include "connectors/connector_client.hpp"

#include <system_error>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json_fields.hpp"
#include "common/random.hpp"
#include "common/time_text.hpp"
#include "remote_kit/seal.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSealedPrefix = "vqs1:";
constexpr std::string_view kSealContext = "pelorcast connector token";

std::optional<Bytes> key_bytes(const std::string& key_text) {
  auto key = base64url_decode_lenient(key_text);
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

// The sealing key, made and stored on first use.
Task<Result<std::string>> token_key(KeyStore store, bool make) {
  auto existing = co_await read_key(store, kConnectorTokensKey);
  if (!existing) co_return std::unexpected(existing.error());
  if (*existing && key_bytes(**existing)) co_return **existing;
  if (!make) co_return std::unexpected(Error{"no_key", "No key for connector tokens."});
  std::string fresh = base64url_encode(make_random_bytes(32));
  Status written = co_await write_key(store, kConnectorTokensKey, fresh);
  if (!written) co_return std::unexpected(written.error());
  co_return fresh;
}

Json null_or(const Json& record, std::string_view key) {
  const Json* value = json_member(record, key);
  return value != nullptr ? *value : Json(nullptr);
}

}  // namespace

Result<std::string> seal_connector_secret(const std::string& key_text, std::string_view plain) {
  auto key = key_bytes(key_text);
  if (!key) return std::unexpected(Error{"bad_key", "The connector tokens' key is not 32 bytes."});
  auto sealed = remote_kit::seal_with_key(*key, as_bytes(plain), as_bytes(kSealContext));
  if (!sealed) return std::unexpected(Error{"seal_failed", "Could not seal a connector token."});
  return std::string(kSealedPrefix) + base64url_encode(as_bytes(*sealed));
}

std::optional<std::string> open_connector_secret(const std::string& key_text, std::string_view sealed) {
  if (!sealed.starts_with(kSealedPrefix)) return std::string(sealed);
  auto key = key_bytes(key_text);
  auto body = base64url_decode_lenient(sealed.substr(kSealedPrefix.size()));
  if (!key || !body) return std::nullopt;
  auto plain = remote_kit::open_with_key(*key, *body, as_bytes(kSealContext));
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

Task<Status> save_connection_record(ConnectorClient& client, std::optional<Json> record) {
  const fs::path file = client.config().connection_file;
  if (!record) {
    auto remove = [file] { return remove_below(file); };
    co_return co_await run_blocking(std::move(remove));
  }
  Json state = *record;
  state.erase("accessToken");
  state.erase("expiresAt");
  if (const Json* refresh = json_member(state, "refreshToken"); refresh != nullptr && refresh->is_string()) {
    auto key = co_await token_key(client.config().token_keys, true);
    if (!key) co_return std::unexpected(key.error());
    auto sealed = seal_connector_secret(*key, refresh->get_ref<const std::string&>());
    if (!sealed) co_return std::unexpected(sealed.error());
    state["refreshToken"] = *sealed;
  }
  Json doc = Json::object();
  doc["state"] = std::move(state);
  std::string bytes = doc.dump(2) + "\n";
  auto write = [file, bytes = std::move(bytes)]() -> Status {
    if (Status dirs = make_private_dirs(file.parent_path()); !dirs) return dirs;
    return write_file_atomically(file, bytes);
  };
  co_return co_await run_blocking(std::move(write));
}

Task<std::optional<Json>> read_connection_record(fs::path file, KeyStore token_keys) {
  auto read = [file] { return read_json_object_file(file); };
  std::optional<Json> doc = co_await run_blocking(std::move(read));
  if (!doc) co_return std::nullopt;
  const Json* state = json_member(*doc, "state");
  if (state == nullptr || !state->is_object()) co_return std::nullopt;
  Json record = *state;
  if (const Json* refresh = json_member(record, "refreshToken"); refresh != nullptr && refresh->is_string()) {
    const std::string text = refresh->get<std::string>();
    if (text.starts_with(kSealedPrefix)) {
      auto key = co_await token_key(std::move(token_keys), false);
      std::optional<std::string> plain = key ? open_connector_secret(*key, text) : std::nullopt;
      if (plain) record["refreshToken"] = *plain; else record.erase("refreshToken");
    }
  }
  co_return record;
}

Task<void> sign_out_connector_client(ConnectorClient& client, std::string reason) {
  (void)co_await save_connection_record(client, std::nullopt);
  auto lock = client.lock();
  client.state().tokens.reset();
  client.state().error = std::move(reason);
}

std::optional<ConnectorToken> current_access_token(ConnectorClient& client) {
  auto lock = client.lock();
  const auto& tokens = client.state().tokens;
  if (!tokens || tokens->expires_at - now_ms() <= kTokenFreshMarginMs) return std::nullopt;
  return tokens;
}

Task<Json> connector_client_status(ConnectorClient& client) {
  std::optional<Json> record = co_await read_connection_record(client.config().connection_file,
                                                               client.config().token_keys);
  const Json none = Json::object();
  const Json& r = record ? *record : none;
  Json out = Json::object();
  out["connected"] = record.has_value();
  out["email"] = null_or(r, "email");
  out["scope"] = null_or(r, "scope");
  Json resource = null_or(r, "resource");
  out["resource"] = resource.is_null() ? Json(client.resource()) : resource;
  for (const char* key : {"connectedAt", "connectedFrom", "team", "teamName", "grantId", "legacy"})
    out[key] = null_or(r, key);
  auto lock = client.lock();
  const ConnectorClientState& s = client.state();
  out["expiresAt"] = s.tokens ? Json(s.tokens->expires_at) : Json(nullptr);
  out["waiting"] = s.pending.has_value();
  out["error"] = s.error ? Json(*s.error) : Json(nullptr);
  co_return out;
}

}  // namespace ax
