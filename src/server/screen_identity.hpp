// This computer's lasting identity as a device: an id, a P-256 key pair, the
// public key text, a name and a platform word. Kept in `device.json` in the
// data folder, made once when missing, and served from a cache afterwards.
//
// A `device.json` that exists but cannot be used is moved aside to
// `device.unreadable-<ms>.json` before a new identity replaces it, so a
// damaged file is never lost. One whose read did not finish (a disk error,
// a failed stat, no descriptor left), or a damaged one that could not be
// moved aside, is left as it is: the start runs on an identity of its own,
// which says so (`not_stored`), and nothing that outlives the run is made
// with it: the relay link, pairings and this device's publication wait for
// the next start that reads the file. So does a new identity whose
// device.json could not be written (the write's sentence): a screen paired
// on it would be lost at the next start, which makes another. Only a file
// that is not there (ENOENT) is missing.
//
// Thread safety: `screen_identity` may be called from any thread; first
// calls are serialised, so two callers never make two identities.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote_kit/crypto.hpp"

namespace ax {

struct ScreenIdentity {
  std::string id;  // "k" + base64url of 12 random bytes
  remote_kit::KeyPair key;
  std::string pub;  // base64url of the uncompressed public point
  std::string name;
  std::string platform;
  // Why device.json could not be read (or this new identity written),
  // when this identity is not the stored one: "<what> waits for this
  // computer's identity: <sentence>" is what refuses a pairing or the
  // relay link.
  std::optional<std::string> not_stored;
};

// The refusal of `what` ("Pairing") while the identity is not the stored
// one; none when it is.
std::optional<std::string> identity_refusal(const ScreenIdentity& identity, std::string_view what);

// Never fails: a missing or damaged file leads to a new identity.
std::shared_ptr<const ScreenIdentity> screen_identity(const std::filesystem::path& data_dir);

}  // namespace ax
