// Key stores: where the host keeps small secrets it must find again after a
// restart (the keys of the local vaults, the sessions key, the API keys of
// model profiles). A store is a named set of entries, each an entry name
// (the "account") and a text value.
//
// Two kinds, one set of operations:
//  - File: one JSON object in a 0600 file of the data folder, entry name ->
//    string, pretty-printed with two spaces and a final line feed. Members
//    that are not strings (a file edited by hand) are kept on every rewrite
//    and read as absent.
//  - Keychain: the macOS Keychain through the `security` program, one
//    service per store. The Linux build never chooses it (new_key_store);
//    the form is kept so the same callers serve both systems.
//
// A key file that exists but cannot be read or parsed is never overwritten
// or replaced: read_key reports it (naming the file, one line on standard
// error), write_key refuses with a sentence naming it, delete_key leaves it.
// The vault or store that needs the key reports that and refuses to save; it
// must not make a fresh key, which would lose what the old one sealed.
//
// Thread safety: every operation may run from many tasks at once. Each file
// store's read-change-write runs under that file's lock (lock_state_file),
// on the blocking pool, so two overlapping writes keep both entries.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/blocking.hpp"
#include "common/error.hpp"

namespace ax {

struct FileKeyStore {
  std::filesystem::path path;
};

struct KeychainKeyStore {
  std::string service;
  // The program that reaches the Keychain; tests point it at a stand-in.
  std::string security_program = "/usr/bin/security";
};

using KeyStore = std::variant<FileKeyStore, KeychainKeyStore>;

// The four stores of the host, each chosen once at start-up.
struct HostKeyStores {
  KeyStore models;       // model-keys.json, one entry per custom profile id
  KeyStore sessions;     // sessions-key.json, entry "sessions-key"
  KeyStore connections;  // connections-key.json, entry "connections-vault"
  KeyStore secrets;      // secrets-key.json, entry "secrets-vault"
};

// The reverse-domain identifier that begins the Keychain service names.
inline constexpr const char* kKeychainServicePrefix = "com.ambrodyn.pelorcast";

// Chooses between the Keychain service and the file. The Linux build always
// gives the file. The macOS build gives the file only when PELORCAST_KEYSTORE
// is exactly "file", else the Keychain.
KeyStore new_key_store(std::string service, std::filesystem::path file);
// As new_key_store, for the system named (`on_macos`), reading the setting
// from `keystore_setting`; the seam that lets both choices be tested here.
KeyStore choose_key_store(bool on_macos, const std::optional<std::string>& keystore_setting,
                          std::string service, std::filesystem::path file);

// The four stores in `data_dir` (services kKeychainServicePrefix + ".models",
// ".sessions", ".connections", ".secrets").
HostKeyStores make_host_key_stores(const std::filesystem::path& data_dir);

// The entry's value; nullopt when the file is missing, has no such entry,
// the entry is not a string, or it is the empty string (an empty key is no
// key). Error "key_file_unreadable" (the message names the file) when the
// file exists but cannot be read, is not JSON or is not an object. A
// Keychain store gives nullopt for every failure of `security`.
Task<Result<std::optional<std::string>>> read_key(KeyStore store, std::string name);

// True when the entry is a non-empty string (Keychain: `security` finds it).
// An unreadable key file gives false.
Task<bool> has_key(KeyStore store, std::string name);

// Which of `names` hold a key, as has_key answers each, for a screen: a
// file store is read once, under its lock. While the file's read does not
// finish (a disk error, no descriptor left) `held` is what this process
// last read whole or wrote of it (nothing before any), and `not_read` the
// read's sentence ("Could not read <path>: <reason> (it is left as it
// is)."). A file that reads but is not a JSON object holds no key. Only
// the names are kept, never a key.
struct ShownKeys {
  std::set<std::string> held;
  std::optional<std::string> not_read;
};
Task<ShownKeys> show_keys(KeyStore store, std::vector<std::string> names);

// Stores `value` under `name`, replacing an earlier value and keeping every
// other entry. Errors: "key_file_unreadable" (the existing file is left as
// it is), "write_failed" with the file-system error; Keychain:
// "key_has_line_break" ("A key cannot contain line breaks.") and
// "keychain_refused" ("The keychain did not take the key.").
Task<Status> write_key(KeyStore store, std::string name, std::string value);

// Removes the entry. Writes nothing when the file does not exist; a file
// that cannot be read is left as it is and fails
// ("key_file_unreadable"), and so does a failed write ("write_failed").
// A Keychain store ignores the failures of `security`.
Task<Status> delete_key(KeyStore store, std::string name);

// A line for a person naming a store, for messages ("/data/model-keys.json"
// or "the Keychain service com.ambrodyn.pelorcast.models").
std::string describe_key_store(const KeyStore& store);

}  // namespace ax
