/*
 * Keeps named secret texts in one of two places, a JSON file or the macOS Keychain, behind the
 * same five operations. The public functions look at which kind of store they were given and pass
 * on to a file or a Keychain version. File work runs as jobs on the blocking pool, and changes
 * happen under the file's lock as load, edit and whole-file write. Keychain work runs the
 * `security` program and judges by its exit code and output. A key file that cannot be understood
 * is reported and left untouched, since writing over it would lose the keys it holds.
 */
#include "models/key_store.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "common/command.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/state_file.hpp"

namespace ax {

namespace {

// Applies to each run of `security` separately, so a call that makes several runs can take several
// times as long.
constexpr std::chrono::seconds kSecurityTimeLimit{15};

// ---- File stores -----------------------------------------------------------

struct KeyFile {
  // A missing file is false here with an empty object and no problem, so it acts as an empty
  // store. A file that is there but unusable is true with a problem set.
  bool exists = false;
  Json object = Json::object();
  std::optional<std::string> problem;  // why an existing file is unusable
};

// The key file of an existing file's text.
KeyFile key_file_of(const std::string& text) {
  KeyFile out;
  out.exists = true;
  auto parsed = parse_lenient(text);
  if (!parsed) {
    // `object` stays empty in this case, so a caller that means to write must look at `problem`
    // first, or it would replace the file with a single entry.
    out.problem = "it is not JSON";
  } else if (!parsed->is_object()) {
    out.problem = "it is not a JSON object";
  } else {
    out.object = std::move(*parsed);
  }
  return out;
}

KeyFile load_key_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (text) return key_file_of(*text);
  KeyFile out;
  // Only "not_found" counts as a missing file. Another failure, such as a refused permission,
  // becomes a problem, so the file is not mistaken for an empty one and written over.
  if (text.error().code == "not_found") return out;
  out.exists = true;
  out.problem = text.error().message;
  return out;
}

// The entries that hold a key (a non-empty string), by name.
std::set<std::string> held_names(const Json& object) {
  // Entries of another type and empty strings are left out, in line with read_file_key, which
  // reports both as no key.
  std::set<std::string> out;
  for (const auto& [name, value] : object.items())
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) out.insert(name);
  return out;
}

// What each key file held when last read whole or written: the names
// only, for the screens while it does not read.
LastReadWhole<std::set<std::string>>& held_last_read_whole() {
  // One object for the whole process, with a set of names for each path. The callers here use it
  // while holding the file's lock.
  static LastReadWhole<std::set<std::string>> kept;
  return kept;
}

Error unreadable_error(const std::filesystem::path& path, const std::string& problem) {
  return Error{"key_file_unreadable",
               fmt::format("The key file {} cannot be read ({}). It was left as it is; "
                           "fix or move it away, then try again.",
                           path.string(), problem)};
}

void report_unreadable(const std::filesystem::path& path, const std::string& problem) {
  // The problem is part of the log's key: the same fault is written once per file, and a different
  // fault in that file is written again.
  log_once("key-file-unreadable:" + path.string() + ":" + problem,
           fmt::format("key store: {} cannot be read ({}); it is left as it is", path.string(), problem));
}

std::string key_file_text(const Json& object) { return dump_pretty(object) + "\n"; }

// A missing file, a missing entry, a value that is no string and an empty string all give nullopt.
// An error means that the file itself could not be used. Unlike the changes, a read takes no lock.
Result<std::optional<std::string>> read_file_key(const std::filesystem::path& path, const std::string& name) {
  KeyFile file = load_key_file(path);
  if (file.problem) {
    report_unreadable(path, *file.problem);
    return std::unexpected(unreadable_error(path, *file.problem));
  }
  auto it = file.object.find(name);
  if (it == file.object.end() || !it->is_string()) return std::optional<std::string>{};
  auto value = it->get<std::string>();
  if (value.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(value)};
}

Status write_file_key(const std::filesystem::path& path, const std::string& name, const std::string& value) {
  // Held from before the load until the function returns. Without it two writers could both load
  // the same text, and the second write would drop the key the first had just added.
  auto lock = lock_state_file(path);
  KeyFile file = load_key_file(path);
  if (file.problem) {
    report_unreadable(path, *file.problem);
    return std::unexpected(unreadable_error(path, *file.problem));
  }
  file.object[name] = value;
  auto written = write_file_atomically(path, key_file_text(file.object));
  // Done after a successful write only, so the remembered names do not run ahead of the disk.
  if (written) held_last_read_whole().keep(path, held_names(file.object));
  return written;
}

Status delete_file_key(const std::filesystem::path& path, const std::string& name) {
  auto lock = lock_state_file(path);
  KeyFile file = load_key_file(path);
  // Deleting from a file that does not exist succeeds and creates none. A name absent from an
  // existing file is no failure either; the file is then written again with the same entries.
  if (!file.exists) return {};
  if (file.problem) {
    report_unreadable(path, *file.problem);
    return std::unexpected(unreadable_error(path, *file.problem));
  }
  file.object.erase(name);
  auto written = write_file_atomically(path, key_file_text(file.object));
  if (written) held_last_read_whole().keep(path, held_names(file.object));
  return written;
}

// Under the file's lock, so what is kept is never older than a write's.
ShownKeys show_file_keys(const std::filesystem::path& path, const std::vector<std::string>& names) {
  auto lock = lock_state_file(path);
  ShownKeys out;
  std::set<std::string> held;
  auto text = read_state_file_text(path);
  if (!text) {
    // When the text cannot be had, the screens are shown the names remembered from before,
    // together with the reason. With nothing remembered for this path the set is empty.
    held = held_last_read_whole().last(path).value_or(std::set<std::string>{});
    out.not_read = text.error().message;
  } else {
    if (*text) {
      KeyFile file = key_file_of(**text);
      if (file.problem) report_unreadable(path, *file.problem);
      held = held_names(file.object);
    }
    held_last_read_whole().keep(path, held);
  }
  // Only names that were asked for are returned, even when the file holds more.
  for (const std::string& name : names)
    if (held.contains(name)) out.held.insert(name);
  return out;
}

// ---- Keychain stores -------------------------------------------------------

// Quoting for the interactive mode of `security`.
std::string security_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Both characters need a backslash, as a bare quote would end the argument early. The text
    // a"b\c becomes "a\"b\\c".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The interactive mode takes one command per line, so a break inside a value would split the
// command; write_keychain_key refuses such text beforehand.
bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

Task<CommandOutput> run_security(KeychainKeyStore store, std::vector<std::string> args,
                                 std::optional<std::string> input = std::nullopt) {
  CommandOptions options;
  options.input = std::move(input);
  options.time_limit = kSecurityTimeLimit;
  co_return co_await run_command(store.security_program, std::move(args), std::move(options));
}

}  // namespace

KeyStore choose_key_store(bool on_macos, const std::optional<std::string>& keystore_setting, std::string service,
                          std::filesystem::path file) {
  // The setting has to be exactly "file" to leave the Keychain on macOS; another value or none
  // selects the Keychain. Elsewhere the setting has no effect.
  if (!on_macos || (keystore_setting && *keystore_setting == "file")) return FileKeyStore{std::move(file)};
  return KeychainKeyStore{std::move(service)};
}

KeyStore new_key_store(std::string service, std::filesystem::path file) {
#if defined(__APPLE__)
  return choose_key_store(true, read_env("PELORCAST_KEYSTORE"), std::move(service), std::move(file));
#else
  return choose_key_store(false, std::nullopt, std::move(service), std::move(file));
#endif
}

HostKeyStores make_host_key_stores(const std::filesystem::path& data_dir) {
  // Both a service name and a file are given for each store, and the platform and setting decide
  // which is used. Changing a suffix or a file name would put the keys already stored under it out
  // of reach.
  auto store = [&](const char* suffix, const char* file) {
    return new_key_store(std::string(kKeychainServicePrefix) + suffix, data_dir / file);
  };
  return HostKeyStores{
      .models = store(".models", "model-keys.json"),
      .sessions = store(".sessions", "sessions-key.json"),
      .connections = store(".connections", "connections-key.json"),
      .secrets = store(".secrets", "secrets-key.json"),
  };
}

// Names the place and never a key, so the text can be shown in messages.
std::string describe_key_store(const KeyStore& store) {
  if (auto* f = std::get_if<FileKeyStore>(&store)) return f->path.string();
  return "the Keychain service " + std::get<KeychainKeyStore>(store).service;
}

// Jobs for the blocking pool are named and capture locals (see run_blocking).

namespace {

Task<Result<std::optional<std::string>>> read_file_store_key(std::string path, std::string name) {
  std::string file = path, entry = name;
  // The job holds its own copies, so it borrows nothing from the caller while it runs on the pool.
  auto job = [file, entry] { return read_file_key(file, entry); };
  auto out = co_await run_blocking(std::move(job));
  co_return out;
}

Task<Status> write_file_store_key(std::string path, std::string name, std::string value) {
  std::string file = path, entry = name, text = value;
  auto job = [file, entry, text] { return write_file_key(file, entry, text); };
  auto out = co_await run_blocking(std::move(job));
  co_return out;
}

Task<Status> delete_file_store_key(std::string path, std::string name) {
  std::string file = path, entry = name;
  auto job = [file, entry] { return delete_file_key(file, entry); };
  auto out = co_await run_blocking(std::move(job));
  co_return out;
}

Task<ShownKeys> show_file_store_keys(std::string path, std::vector<std::string> names) {
  std::string file = path;
  std::vector<std::string> entries = names;
  auto job = [file, entries] { return show_file_keys(file, entries); };
  auto out = co_await run_blocking(std::move(job));
  co_return out;
}

Task<Result<std::optional<std::string>>> read_keychain_key(KeychainKeyStore store, std::string name) {
  // The `-w` at the end makes `security` print the bare password, followed by a line break that is
  // cut off below.
  std::vector<std::string> args{"find-generic-password", "-s", store.service, "-a", name, "-w"};
  auto out = co_await run_security(store, std::move(args));
  // A non-zero exit reads as no key, whatever its cause. This version returns no error, so callers
  // cannot tell a refusal from an absent entry.
  std::string value = out.code == 0 ? std::move(out.stdout) : std::string();
  if (!value.empty() && value.back() == '\n') value.pop_back();
  co_return value.empty() ? std::optional<std::string>{} : std::optional<std::string>{std::move(value)};
}

Task<bool> has_keychain_key(KeychainKeyStore store, std::string name) {
  // Without `-w` the password is not printed: the exit code is enough to tell whether the entry is
  // there.
  std::vector<std::string> args{"find-generic-password", "-s", store.service, "-a", name};
  auto out = co_await run_security(store, std::move(args));
  co_return out.code == 0;
}

Task<Status> write_keychain_key(KeychainKeyStore store, std::string name, std::string value) {
  if (has_line_break(name) || has_line_break(value)) {
    co_return fail("key_has_line_break", "A key cannot contain line breaks.");
  }
  // The command goes in through standard input, since arguments of a running process can be seen
  // by other processes and the key is part of this line. `-U` updates an entry that already exists
  // instead of failing on it.
  std::string line = "add-generic-password -U -s " + security_quote(store.service) + " -a " + security_quote(name) +
                     " -w " + security_quote(value) + "\n";
  std::vector<std::string> args{"-i"};
  auto out = co_await run_security(store, std::move(args), std::move(line));
  // An exit code of zero is not enough by itself: the error output must also be free of the word
  // "error".
  bool took = out.code == 0 && out.stderr.find("error") == std::string::npos;
  if (!took) co_return fail("keychain_refused", "The keychain did not take the key.");
  co_return Status{};
}

Task<Status> delete_keychain_key(KeychainKeyStore store, std::string name) {
  // The outcome of this run is dropped, so deleting an entry that does not exist succeeds, as it
  // does with a file store.
  std::vector<std::string> args{"delete-generic-password", "-s", store.service, "-a", name};
  (void)co_await run_security(store, std::move(args));
  co_return Status{};
}

Task<bool> has_file_store_key(std::string path, std::string name) {
  auto value = co_await read_file_store_key(std::move(path), std::move(name));
  // An unreadable file also gives false, because a bool has no room for the reason. show_keys
  // carries it in `not_read`.
  co_return value && value->has_value();
}

}  // namespace

Task<Result<std::optional<std::string>>> read_key(KeyStore store, std::string name) {
  // This function is no coroutine: it returns the inner task, whose parameters own the path and
  // the name, so nothing refers to `store` after the return.
  if (auto* f = std::get_if<FileKeyStore>(&store)) return read_file_store_key(f->path.string(), std::move(name));
  return read_keychain_key(std::get<KeychainKeyStore>(std::move(store)), std::move(name));
}

Task<bool> has_key(KeyStore store, std::string name) {
  if (auto* f = std::get_if<FileKeyStore>(&store)) return has_file_store_key(f->path.string(), std::move(name));
  return has_keychain_key(std::get<KeychainKeyStore>(std::move(store)), std::move(name));
}

Task<ShownKeys> show_keys(KeyStore store, std::vector<std::string> names) {
  // The file is read once for all the names, whereas the Keychain needs a run of `security` for
  // each.
  if (auto* f = std::get_if<FileKeyStore>(&store)) co_return co_await show_file_store_keys(f->path.string(), names);
  ShownKeys out;
  // The runs go one after another, so four names can take up to 60 seconds if each reaches its
  // limit. `not_read` is left unset for a Keychain store.
  for (const std::string& name : names)
    if (co_await has_keychain_key(std::get<KeychainKeyStore>(store), name)) out.held.insert(name);
  co_return out;
}

Task<Status> write_key(KeyStore store, std::string name, std::string value) {
  if (auto* f = std::get_if<FileKeyStore>(&store)) {
    // A file store accepts line breaks in a key, as JSON escapes them; the Keychain version
    // refuses them. A caller that must work with both has to expect "key_has_line_break".
    return write_file_store_key(f->path.string(), std::move(name), std::move(value));
  }
  return write_keychain_key(std::get<KeychainKeyStore>(std::move(store)), std::move(name), std::move(value));
}

Task<Status> delete_key(KeyStore store, std::string name) {
  // A file store can fail here on an unreadable file or a failed write, so the returned status
  // needs checking.
  if (auto* f = std::get_if<FileKeyStore>(&store)) return delete_file_store_key(f->path.string(), std::move(name));
  return delete_keychain_key(std::get<KeychainKeyStore>(std::move(store)), std::move(name));
}

}  // namespace ax
