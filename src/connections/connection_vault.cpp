/*
 * Opens, guards and saves the sealed file of connections, and keeps the run's memory-only state
 * beside it. Opening loads the key, reads the file on the blocking pool and lets settle_opened
 * decide whether the vault may save. From then on change() edits memory under the vault lock and
 * asks the write-behind for a save, which calls save_newest to seal and write a fresh copy. Two
 * flags steer this: can_save_ says whether the file may be written, and file_left_ says that its
 * read did not finish and must be tried again first. The caches, hooks and flows have separate
 * mutexes, so using them does not hold up the vault content.
 */
#include "connections/connection_vault.hpp"

#include <algorithm>

#include "common/files.hpp"
#include "common/json_fields.hpp"
#include "common/spawned_task.hpp"
#include "connections/connect_flows.hpp"
#include "common/json_maps.hpp"
#include "common/host_name.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "models/vault_file.hpp"

namespace ax {

// These names are the keys in the stored text. Since unknown members are skipped and absent ones
// allowed, a renamed key would make older files read without error but with that list empty.
constexpr auto json_members(std::type_identity<Vault>) {
  return std::tuple{json_field("connections", &Vault::connections), json_field("sso", &Vault::sso),
                    json_field("issued", &Vault::issued)};
}

namespace {

// Both labels are part of the stored form. The first goes into the key id and the second is
// authenticated with the ciphertext, so changing either makes existing files fail to open.
constexpr std::string_view kKeyIdLabel = "vq-connections-vault-key";
constexpr std::string_view kSealLabel = "vq-connections-vault-v1";

}  // namespace

std::string vault_text(const Vault& vault) { return dump_compact(write_json_record(vault)); }

Result<Vault> read_vault_text(std::string_view text) {
  std::vector<std::string_view> maps = kConnMapMembers;
  // The keys under "issued" are connection ids, not fixed field names, so it is added to the
  // members read as maps.
  maps.push_back("issued");
  auto value = parse_strict_with_maps(text, {}, maps);
  if (!value) {
    // The same wording as the records' own reader.
    auto worded = parse_conn_text(text);
    // The text is parsed a second time only for its error sentence; if that reader accepts the
    // text, the first error stands.
    return std::unexpected(worded ? value.error() : worded.error());
  }
  if (!value->is_object()) return fail("bad_connection", "invalid type: expected struct Vault");
  auto read = read_json_record<Vault>(*value, /*positional=*/true);
  if (!read) return std::unexpected(conn_record_error(read.error(), "struct Vault"));
  return std::move(*read);
}

std::string compute_connections_vault_key_id(std::span<const std::uint8_t> key) {
  return vault_key_id(kKeyIdLabel, key);
}

namespace {

OpenedConnections open_connections_file(const std::filesystem::path& path, const Bytes& key, const std::string& kid) {
  const VaultFileForm form{kSealLabel, "not a connections file", "not a connections file", false};
  return open_vault_contents<Vault>(path, key, kid, form, read_vault_text);
}

// The stored vault joined under `into`, whose entries win: the stored
// connections, sign-in sessions and issue records it lacks come first.
void join_stored_vault(Vault& into, Vault stored) {
  // What memory already has is dropped from the stored list, then the memory's entries are
  // appended. Stored [A, B] under memory [B', C] gives [A, B', C].
  std::erase_if(stored.connections, [&](const Conn& c) {
    return std::any_of(into.connections.begin(), into.connections.end(), [&](const Conn& own) { return own.id == c.id; });
  });
  for (Conn& c : into.connections) stored.connections.push_back(std::move(c));
  into.connections = std::move(stored.connections);
  std::erase_if(stored.sso, [&](const SsoSession& s) {
    return std::any_of(into.sso.begin(), into.sso.end(), [&](const SsoSession& own) {
      // A sign-in session has no id here: owner, space and start URL together identify it.
      return own.owner == s.owner && own.space == s.space && own.startUrl == s.startUrl;
    });
  });
  for (SsoSession& s : into.sso) stored.sso.push_back(std::move(s));
  into.sso = std::move(stored.sso);
  // try_emplace leaves an existing entry alone, so an issue record made since the start is kept
  // over the stored one.
  for (auto& [id, record] : stored.issued) into.issued.try_emplace(id, std::move(record));
}

}  // namespace

std::optional<std::string> ConnectionVault::problem() const {
  std::lock_guard lock(problem_mu_);
  return problem_;
}

std::optional<Error> ConnectionVault::refusal() const {
  // While file_left_ is set, can_save_ is false too, yet changes are still accepted: they wait in
  // memory until a save manages to read the file. Only a vault that cannot save and has no read to
  // retry refuses.
  if (can_save_ || file_left_) return std::nullopt;
  return Error{"vault_read_only", problem().value_or("Your connections cannot be saved.")};
}

bool ConnectionVault::change(const std::function<bool(Vault&)>& fn) {
  // Asked before vault_mu_ is taken, so the problem lock is not nested inside the vault lock. The
  // callback below runs under vault_mu_, which is not recursive, so it must not call read, change
  // or snapshot on this vault.
  const bool refused = refusal().has_value();
  {
    std::lock_guard lock(vault_mu_);
    if (refused) {
      // Made on a copy, which goes: when it would have changed the vault,
      // the save asked for hands whoever waits for it the refusal.
      Vault copy = vault_;
      if (!fn(copy)) return false;
    } else if (!fn(vault_)) {
      return false;
    }
  }
  // Requested after the lock is released, because the save takes the same lock for its copy. A
  // refused change asks too: save_newest then returns the refusal, which is how a waiter hears of
  // it.
  saves_->request(shared_from_this());
  return !refused;
}

Status ConnectionVault::wait_saved() const { return saves_->wait_written(); }

Task<Status> ConnectionVault::saved() const { return saves_->written(); }

// Take the mark before making the change; a mark taken afterwards already counts that save, and
// saved_since would not wait for it.
std::uint64_t ConnectionVault::save_mark() const { return saves_->mark(); }

Task<Status> ConnectionVault::saved_since(std::uint64_t mark) const { return saves_->written_since(mark); }

void ConnectionVault::read(const std::function<void(const Vault&)>& fn) const {
  // The reference given to fn is valid only during the call; copy out whatever is needed later.
  std::lock_guard lock(vault_mu_);
  fn(vault_);
}

Vault ConnectionVault::snapshot() const {
  std::lock_guard lock(vault_mu_);
  return vault_;
}

std::uint64_t ConnectionVault::failed_saves() const {
  std::lock_guard lock(vault_mu_);
  return failed_saves_;
}

Status ConnectionVault::save_newest() {
  // A vault that may not save (its key or its file could not be kept)
  // took no change; one whose file's read did not finish holds its changes
  // in memory and reads the file again first: what it holds joins the
  // changes made since.
  if (file_left_) {
    settle_opened(open_connections_file(path_, key_, kid_));
    // Still unread: writing now would replace stored connections that have not been joined, so the
    // save fails and the changes stay in memory. If the file turned out damaged instead, the flag
    // is clear and the next check decides.
    if (file_left_)
      return fail("not_saved", "The change is made, but your connections could not be saved (" +
                                   problem().value_or("") + "): it is lost when Pelorcast stops, unless a later save "
                                   "succeeds.");
  }
  if (auto refused = refusal()) return std::unexpected(std::move(*refused));
  // Only the copy is made under the lock; sealing and writing work on it, so requests are not held
  // up by the disk. A change made meanwhile asks for its own save.
  const Vault copy = snapshot();
  auto sealed = seal_with_label(key_, vault_text(copy), kSealLabel);
  Status written = sealed ? Status{} : fail("seal_failed", "the vault could not be sealed");
  if (sealed) {
    (void)make_private_dirs(folder_);
    written = write_file_atomically(path_, sealed_vault_file_text(kid_, *sealed));
  }
  if (written) return {};
  {
    std::lock_guard lock(vault_mu_);
    // Counts failed seals and writes only; a refusal or an unfinished read returns earlier and
    // leaves the number as it was.
    ++failed_saves_;
  }
  log_line("connections: the vault could not be saved (" + written.error().message + ")");
  return fail("not_saved", "The change is made, but your connections could not be saved (" + written.error().message +
                               "): it is lost when Pelorcast stops, unless a later save succeeds.");
}

std::pair<std::string, std::string> ConnectionVault::this_device() const {
  std::lock_guard lock(device_mu_);
  return {device_id_, device_name_};
}

void ConnectionVault::set_device_id(std::string id) {
  std::lock_guard lock(device_mu_);
  device_id_ = std::move(id);
}

void ConnectionVault::set_publisher(RecordPublisher publisher) {
  std::lock_guard lock(publisher_mu_);
  publisher_ = std::move(publisher);
}

RecordPublisher ConnectionVault::publisher() const {
  std::lock_guard lock(publisher_mu_);
  // Returns a copy, so the caller invokes the publisher without holding this lock.
  return publisher_;
}

std::optional<std::vector<std::string>> ConnectionVault::known_spaces() const {
  std::lock_guard lock(spaces_mu_);
  return known_spaces_;
}

void ConnectionVault::set_known_spaces(std::optional<std::vector<std::string>> spaces) {
  std::lock_guard lock(spaces_mu_);
  known_spaces_ = std::move(spaces);
}

std::optional<CachedToken> ConnectionVault::cached_token(const std::string& connection_id) const {
  std::lock_guard lock(tokens_mu_);
  auto it = tokens_.find(connection_id);
  if (it == tokens_.end()) return std::nullopt;
  // The token comes back as stored, expired or not; comparing expires_at with the clock is up to
  // the caller.
  return it->second;
}

void ConnectionVault::cache_token(const std::string& connection_id, CachedToken token) {
  std::lock_guard lock(tokens_mu_);
  tokens_[connection_id] = std::move(token);
}

void ConnectionVault::forget_cached_token(const std::string& connection_id) {
  std::lock_guard lock(tokens_mu_);
  tokens_.erase(connection_id);
}

std::optional<Json> ConnectionVault::agent_flow() const {
  std::lock_guard lock(agent_mu_);
  return agent_flow_;
}

void ConnectionVault::store_agent_flow(Json flow, std::shared_ptr<SpawnedTask> task) {
  std::shared_ptr<SpawnedTask> replaced;
  {
    std::lock_guard lock(agent_mu_);
    agent_flow_ = std::move(flow);
    // Flow and task are swapped under one lock, so the slot never pairs a flow with another flow's
    // task.
    replaced = std::exchange(agent_task_, std::move(task));
  }
  // Aborted after the lock is released, so nothing the abort sets off can meet agent_mu_ still
  // held by this thread.
  if (replaced) replaced->abort();
}

bool ConnectionVault::cancel_agent_flow(const std::string& host) {
  std::shared_ptr<SpawnedTask> task;
  {
    std::lock_guard lock(agent_mu_);
    if (!agent_flow_) return false;
    // An empty host matches any flow. With a flow for "a" in the slot, cancelling "b" returns
    // false and leaves its task running.
    if (!host.empty() && json_string_field(*agent_flow_, "host") != host) return false;
    agent_flow_.reset();
    task = std::move(agent_task_);
  }
  if (task) task->abort();
  return true;
}

void ConnectionVault::update_agent_flow(const std::string& host, const std::function<void(Json&)>& fn) {
  std::lock_guard lock(agent_mu_);
  // The host check keeps a late answer for one computer from being written into a flow since
  // started for another. fn runs under agent_mu_ and must not call the other agent flow methods.
  if (agent_flow_ && agent_flow_->is_object() && json_string_field(*agent_flow_, "host") == host) fn(*agent_flow_);
}

void ConnectionVault::set_space_changed_hook(std::function<void(const std::string& space)> hook) {
  std::lock_guard lock(hook_mu_);
  // Held through a shared pointer so that note_space_changed can copy it and call it unlocked; a
  // hook replaced during a call lives until that call ends.
  space_changed_ = std::make_shared<const std::function<void(const std::string&)>>(std::move(hook));
}

void ConnectionVault::set_host_link(HostLinkRequest link, HostLinkFinder finder) {
  std::lock_guard lock(hook_mu_);
  link_ = std::make_shared<const HostLinkRequest>(std::move(link));
  link_finder_ = std::make_shared<const HostLinkFinder>(std::move(finder));
}

Task<bool> ConnectionVault::links_to(std::string host) const {
  std::shared_ptr<const HostLinkFinder> finder;
  {
    std::lock_guard lock(hook_mu_);
    if (link_) finder = link_finder_;
  }
  // The lock's scope has ended before the co_await: a coroutine may resume on another thread, and
  // a std::mutex must be unlocked by the thread that locked it. The local pointer keeps the finder
  // alive across the wait.
  if (!finder || !*finder) co_return false;
  co_return co_await (*finder)(std::move(host));
}

std::shared_ptr<const HostLinkRequest> ConnectionVault::host_link() const {
  std::lock_guard lock(hook_mu_);
  return link_;
}

void ConnectionVault::note_space_changed(const std::string& space) const {
  std::shared_ptr<const std::function<void(const std::string&)>> hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = space_changed_;
  }
  if (hook && *hook) (*hook)(space);
}

void ConnectionVault::settle_opened(OpenedConnections opened) {
  // Clears the flag and learns whether this is a retry. On the first open the contents replace the
  // empty vault; on a retry they are joined under the changes made since.
  const bool joining = file_left_.exchange(false);
  if (opened.contents) {
    {
      std::lock_guard lock(vault_mu_);
      if (joining) join_stored_vault(vault_, std::move(*opened.contents));
      else vault_ = std::move(*opened.contents);
    }
    can_save_ = true;
    std::lock_guard lock(problem_mu_);
    problem_.reset();
    return;
  }
  UnopenedVaultFile settled = settle_unopened_vault_file(path_, opened.read, "connections", " Connect them again.");
  // Set again when this read did not finish either, so the next save retries. For a file that was
  // dealt with it becomes false, and can_save_ alone decides.
  file_left_ = opened.read.left;
  can_save_ = settled.can_save;
  log_line("connections: " + settled.notice);
  std::lock_guard lock(problem_mu_);
  problem_ = std::move(settled.notice);
}

Task<Result<std::shared_ptr<ConnectionVault>>> open_connection_vault(std::filesystem::path data_dir, KeyStore store) {
  auto vault = std::shared_ptr<ConnectionVault>(new ConnectionVault);
  // The vault owns saves_, which owns this callback; a shared pointer here would form a cycle and
  // the vault would never be freed.
  std::weak_ptr<ConnectionVault> weak = vault;
  vault->saves_ = std::make_unique<WriteBehind>(
      [weak]() -> Status {
        if (auto v = weak.lock()) return v->save_newest();
        return {};
      },
      "your connections");
  vault->flows_ = make_connect_flows();
  vault->folder_ = data_dir / "connections";
  vault->path_ = vault->folder_ / "vault.json";
  vault->device_name_ = device_host_name();

  auto key = co_await load_vault_key(store, kConnectionsKeyName, ".unreadable-");
  if (!key)
    co_return fail("key_not_kept", "Pelorcast's connections key could not be kept: " + key.error().message);
  vault->key_ = std::move(key->key);
  // Derived from the key just loaded, so it has to be set before the file is opened, which takes
  // both.
  vault->kid_ = compute_connections_vault_key_id(vault->key_);
  if (key->unreadable) {
    // The key file exists but cannot be read: a new key would lose every
    // connection the old one sealed. Keep both files as they are.
    vault->can_save_ = false;
    vault->problem_ = "Your connections are not available: " + key->unreadable->message +
                      " Nothing is saved until that file can be read again.";
    log_line("connections: " + *vault->problem_);
    co_return vault;
  }

  // A named job: g++ 12 destroys a lambda temporary with captures twice when
  // it stands inside the co_await expression.
  auto open_file = [vault] { vault->settle_opened(open_connections_file(vault->path_, vault->key_, vault->kid_)); };
  // Awaited before the vault is handed out, so callers never see it empty merely because the file
  // is still being read.
  co_await run_blocking(std::move(open_file));
  co_return vault;
}

void ConnectionVault::with_sso_flows(const std::function<void(std::map<std::string, SsoFlow>&)>& fn) {
  std::lock_guard lock(sso_flows_mu_);
  // fn runs under a non-recursive mutex and must not call either flow method again.
  fn(sso_flows_);
}

void ConnectionVault::read_sso_flows(const std::function<void(const std::map<std::string, SsoFlow>&)>& fn) const {
  std::lock_guard lock(sso_flows_mu_);
  fn(sso_flows_);
}

std::optional<AwsCredentials> ConnectionVault::cached_role_credentials(const std::string& connection_id) const {
  std::lock_guard lock(role_mu_);
  auto it = role_credentials_.find(connection_id);
  if (it == role_credentials_.end()) return std::nullopt;
  // No expiry check is made here; the caller has to judge whether the credentials are still good.
  return it->second;
}

void ConnectionVault::cache_role_credentials(const std::string& connection_id, AwsCredentials credentials) {
  std::lock_guard lock(role_mu_);
  role_credentials_[connection_id] = std::move(credentials);
}

void ConnectionVault::forget_role_credentials(const std::string& connection_id) {
  std::lock_guard lock(role_mu_);
  role_credentials_.erase(connection_id);
}

void ConnectionVault::forget_all_role_credentials() {
  std::lock_guard lock(role_mu_);
  role_credentials_.clear();
}

void ConnectionVault::set_executor(boost::asio::any_io_executor ex) {
  std::lock_guard lock(executor_mu_);
  executor_ = std::move(ex);
}

std::optional<boost::asio::any_io_executor> ConnectionVault::executor() const {
  std::lock_guard lock(executor_mu_);
  return executor_;
}

}  // namespace ax
