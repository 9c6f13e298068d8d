// What a connection asks of the secret vault before a request of a session
// goes out: the values of the secrets the connection names. The secrets
// service answers it (secrets/connection_secrets.hpp) through a callback
// the host keeps in its shared state; the code that sends a connection's
// requests for a session takes it from there.
//
// Thread safety: plain values; the callback may be called from any thread.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/space_ref.hpp"

namespace ax {

// The session secrets are for: which of them it may use, and the session
// its usage rows name.
struct SecretSessionContext {
  std::string id;
  std::string title;
  std::optional<SpaceRef> space;  // none: a personal session
  Json handed_over_by;            // the user object of who handed it over, or null
};

struct ConnectionSecretsAsk {
  // The session that asks: which secrets it may see, and its usage rows.
  SecretSessionContext session;
  // The connection and where its requests go.
  std::string connection;
  std::string url;
  // The secrets its request needs, in order.
  std::vector<std::string> names;
};

// Secret name to value, or the sentence for the person saying why not.
using ConnectionSecretValues = std::expected<std::map<std::string, std::string>, std::string>;
using ConnectionSecretsResolver = std::function<Task<ConnectionSecretValues>(ConnectionSecretsAsk ask)>;

}  // namespace ax
