// This computer's lasting identity as a device: an id, a P-256 key pair, the
// public key text, a name and a platform word. Kept in `device.json` in the
// data folder, made once when missing, and served from a cache afterwards.
//
// A `device.json` that exists but cannot be used is moved aside to
// `device.unreadable-<ms>.json` before a new identity replaces it, so a
// damaged file is never lost.
//
// Thread safety: `screen_identity` may be called from any thread; first
// calls are serialised, so two callers never make two identities.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "remote_kit/crypto.hpp"

namespace ax {

struct ScreenIdentity {
  std::string id;  // "k" + base64url of 12 random bytes
  remote_kit::KeyPair key;
  std::string pub;  // base64url of the uncompressed public point
  std::string name;
  std::string platform;
};

// Never fails: a missing or damaged file leads to a new identity.
std::shared_ptr<const ScreenIdentity> screen_identity(const std::filesystem::path& data_dir);

}  // namespace ax
