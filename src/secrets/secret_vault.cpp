/*
 * Turns the vault's contents into a sealed file and back, and lets a change take effect only once
 * that file is saved. Going out, the contents become one JSON text, which is sealed under the key
 * and written in one atomic step; coming in, the file is opened and its rows are checked before
 * any of it becomes the contents. One mutex guards the contents through a change and its save, and
 * a second guards just the notice. Loading settles the key first, since opening the file needs it.
 * The scheduler at the end merges requests for a sync pass into one delayed run.
 */
#include "secrets/secret_vault.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

constexpr std::string_view kKeyIdLabel = "vq-secrets-vault-key";
constexpr std::string_view kSealLabel = "vq-secrets-vault-v1";

}  // namespace

std::optional<Bytes> seal_vault_data(std::span<const std::uint8_t> key, std::string_view plaintext) {
  return seal_with_label(key, plaintext, kSealLabel);
}

Result<std::string> open_vault_data(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed) {
  return open_with_label(key, sealed, kSealLabel);
}

namespace {

Error type_error(std::string_view field) {
  return Error{"bad_vault", fmt::format("invalid type for field `{}`", field)};
}

}  // namespace

std::string compute_vault_key_id(std::span<const std::uint8_t> key) { return vault_key_id(kKeyIdLabel, key); }

Result<UseRow> read_use_row_json(const Json& value) {
  return read_secret_family_record<UseRow>(value, "bad_vault", "a usage row is an object");
}

// Counts first, then drops from the front, which is the oldest end of the log. With 203 rows of
// the secret the first 3 go; with 200 or fewer nothing is touched, and rows of other secrets stay
// in either case.
void keep_newest_uses(std::vector<UseRow>& uses, const std::string& secret) {
  std::size_t count = 0;
  for (const UseRow& u : uses) count += u.secret == secret;
  if (count <= kMaxUsesPerSecret) return;
  std::size_t drop = count - kMaxUsesPerSecret;
  // The lambda holds `drop` by reference, so the countdown goes on even if the algorithm copies
  // the predicate.
  std::erase_if(uses, [&](const UseRow& u) {
    if (drop == 0 || u.secret != secret) return false;
    --drop;
    return true;
  });
}

Json use_row_json(const UseRow& r) { return write_json_record(r); }

Json use_rows_json(const std::vector<UseRow>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(write_json_record(r));
  return out;
}

namespace {

// `head` is the member's name with its quotes and colon, after a comma but
// for the first.
void append_member(std::string& out, std::string_view head, const std::string& text) {
  out.append(head);
  append_json_string(out, text);
}
void append_member(std::string& out, std::string_view head, const std::optional<std::string>& text) {
  out.append(head);
  if (text) append_json_string(out, std::string_view(*text));
  else out.append("null");
}

// One usage row, its eleven members in their order. The log is the bulk of
// the payload (up to 200 rows per secret), so it is written without a tree.
void append_use_row(std::string& out, const UseRow& r) {
  // The names are spelled out here a second time: a member added to json_members of UseRow must be
  // added here too, or it is missing from the saved payload.
  append_member(out, R"({"secret":)", r.secret);
  append_member(out, R"(,"name":)", r.name);
  out.append(R"(,"at":)").append(std::to_string(r.at));
  append_member(out, R"(,"tool":)", r.tool);
  append_member(out, R"(,"detail":)", r.detail);
  append_member(out, R"(,"session":)", r.session);
  append_member(out, R"(,"sessionTitle":)", r.sessionTitle);
  out.append(R"(,"ok":)").append(r.ok ? "true" : "false");
  append_member(out, R"(,"why":)", r.why);
  append_member(out, R"(,"by":)", r.by);
  append_member(out, R"(,"device":)", r.device);
  out.push_back('}');
}

}  // namespace

std::string vault_payload_text(const VaultContents& c) {
  Json secrets = Json::array(), meta = Json::object();
  for (const auto& s : c.secrets) secrets.push_back(write_json_record(s));
  for (const auto& [k, v] : c.meta) meta[k] = v;
  std::string out;
  // An estimate that saves regrowing the string: 200 rows reserve 128 + 200 * 256 = 51328 bytes.
  // Longer rows still fit, as the string grows when it must.
  out.reserve(128 + c.uses.size() * 256);
  out.append(R"({"secrets":)").append(dump_compact(secrets)).append(R"(,"uses":[)");
  for (std::size_t i = 0; i < c.uses.size(); ++i) {
    if (i) out.push_back(',');
    append_use_row(out, c.uses[i]);
  }
  out.append(R"(],"meta":)").append(dump_compact(meta)).push_back('}');
  return out;
}

// Reads all or nothing: one bad row fails the whole payload. A missing or null member leaves its
// part empty, so `{}` and `[]` both give an empty vault. In array form trailing members may be
// left out, but a fourth is refused.
Result<VaultContents> read_vault_payload(std::string_view text) {
  auto parsed = parse_strict(text, {JsonRoot::object_or_array});
  if (!parsed) return std::unexpected(parsed.error());
  const Json& j = *parsed;
  const Json* secrets = nullptr;
  const Json* uses = nullptr;
  const Json* meta = nullptr;
  if (j.is_array()) {
    if (j.size() > 3) return fail("bad_vault", "a payload has three members");
    if (j.size() > 0) secrets = &j[0];
    if (j.size() > 1) uses = &j[1];
    if (j.size() > 2) meta = &j[2];
  } else {
    secrets = json_member(j, "secrets");
    uses = json_member(j, "uses");
    meta = json_member(j, "meta");
  }
  VaultContents c;
  if (secrets && !secrets->is_null()) {
    if (!secrets->is_array()) return std::unexpected(type_error("secrets"));
    for (const auto& s : *secrets) {
      auto row = read_secret_record_json(s);
      if (!row) return std::unexpected(row.error());
      c.secrets.push_back(std::move(*row));
    }
  }
  if (uses && !uses->is_null()) {
    if (!uses->is_array()) return std::unexpected(type_error("uses"));
    for (const auto& u : *uses) {
      auto row = read_use_row_json(u);
      if (!row) return std::unexpected(row.error());
      c.uses.push_back(std::move(*row));
    }
  }
  if (meta && !meta->is_null()) {
    if (!meta->is_object()) return std::unexpected(type_error("meta"));
    for (const auto& [k, v] : meta->items()) {
      if (!v.is_string()) return std::unexpected(type_error("meta"));
      c.meta[k] = v.get<std::string>();
    }
  }
  return c;
}

// Takes only the notice's own lock. `change` asks for the notice while it holds `mu_`, which is
// not recursive, so sharing that lock would hang.
std::string SecretVault::notice() const {
  std::lock_guard lock(notice_mu_);
  return notice_;
}

VaultContents SecretVault::snapshot() const {
  std::lock_guard lock(mu_);
  return contents_;
}

// `fn` runs with `mu_` held, so it must not call `snapshot`, `change` or `read` of the same vault:
// the lock can't be taken twice by one thread.
void SecretVault::read(const std::function<void(const VaultContents&)>& fn) const {
  std::lock_guard lock(mu_);
  fn(contents_);
}

std::optional<std::string> get_vault_kv(const SecretVault& vault, const std::string& key) {
  std::optional<std::string> out;
  vault.read([&](const VaultContents& c) {
    if (auto it = c.meta.find(key); it != c.meta.end()) out = it->second;
  });
  return out;
}

Status set_vault_kv(SecretVault& vault, const std::string& key, const std::string& value) {
  // Returning false tells `change` there is nothing to save: storing the value already held, or
  // removing an entry that isn't there, writes no file.
  return vault.change([&](VaultContents& c) {
    auto it = c.meta.find(key);
    if (value.empty()) {
      if (it == c.meta.end()) return false;
      c.meta.erase(it);
      return true;
    }
    if (it != c.meta.end() && it->second == value) return false;
    c.meta[key] = value;
    return true;
  });
}

namespace {

OpenedVault open_secrets_file(const std::filesystem::path& path, const Bytes& key) {
  const VaultFileForm form{kSealLabel, "it is not text", "not a secrets file", true};
  return open_vault_contents<VaultContents>(path, key, compute_vault_key_id(key), form, read_vault_payload);
}

}  // namespace

// The caller holds `mu_`. A file that didn't open leaves `contents_` as it was; whether saving is
// allowed then depends on what became of the file. `file_left_` is cleared first, so a read that
// succeeds ends the retries in `change`.
void SecretVault::take_opened_locked(OpenedVault opened) {
  file_left_ = false;
  if (opened.contents) {
    contents_ = std::move(*opened.contents);
    can_save_ = true;
    set_notice({});
    return;
  }
  UnopenedVaultFile settled = settle_unopened_vault_file(path_, opened.read, "secrets");
  file_left_ = opened.read.left;
  can_save_ = settled.can_save;
  log_line("secrets: " + settled.notice);
  set_notice(std::move(settled.notice));
}

void SecretVault::set_notice(std::string notice) {
  std::lock_guard lock(notice_mu_);
  notice_ = std::move(notice);
}

Status SecretVault::change(const std::function<bool(VaultContents&)>& fn) {
  std::lock_guard lock(mu_);
  // A file whose read did not finish at the start is read again first: the
  // change then lands on what it holds.
  if (file_left_) take_opened_locked(open_secrets_file(path_, key_));
  // Nothing changes in memory unless it is saved: a vault that may not save
  // refuses before the change, and a failed seal or write leaves the
  // contents as they were.
  if (!can_save_) return fail("vault_read_only", notice());
  VaultContents changed = contents_;
  if (!fn(changed)) return {};
  if (auto saved = save_locked(changed); !saved) return saved;
  contents_ = std::move(changed);
  return {};
}

Status SecretVault::save_locked(const VaultContents& contents) {
  if (!can_save_) return fail("vault_read_only", notice());
  auto sealed = seal_vault_data(key_, vault_payload_text(contents));
  if (!sealed) return fail("seal_failed", "The secrets could not be sealed.");
  const std::string file = sealed_vault_file_text(compute_vault_key_id(key_), *sealed);
  (void)make_private_dirs(path_.parent_path());
  // An atomic write leaves the former file whole when it fails. The result of making the folder
  // goes unchecked because a missing folder makes this write fail, and that error is returned.
  auto st = write_file_atomically(path_, file);
  if (!st) log_once("vault-save", "secrets: " + st.error().message);
  return st;
}

Task<Result<std::shared_ptr<SecretVault>>> load_secrets_vault(std::filesystem::path data_dir, KeyStore store) {
  auto vault = std::shared_ptr<SecretVault>(new SecretVault);
  vault->path_ = data_dir / "secrets.json";

  auto key = co_await load_vault_key(store, kVaultKeyName, ".unusable-");
  if (!key) co_return fail("key_not_kept", "Pelorcast's secrets key could not be kept: " + key.error().message);
  if (key->unreadable) {
    // The key file exists but cannot be read: making a new key would lose
    // every secret the old one sealed. Keep both files as they are.
    vault->can_save_ = false;
    // Set without the lock: no one else has this vault yet.
    vault->notice_ = "Your secrets are not available: " + key->unreadable->message +
                     " Nothing is saved until that file can be read again.";
    vault->key_ = std::move(key->key);
    co_return vault;
  }
  vault->key_ = std::move(key->key);

  // Reading and opening the file is blocking work. A named job: g++ 12
  // destroys a lambda temporary with captures twice when it stands inside
  // the co_await expression.
  auto open_file = [vault] {
    std::lock_guard lock(vault->mu_);
    vault->take_opened_locked(open_secrets_file(vault->path_, vault->key_));
  };
  co_await run_blocking(std::move(open_file));
  co_return vault;
}

// The first request sets the delay and later ones are dropped until the pass wakes, so asking for
// 0 ms while a 1500 ms wait runs does not shorten it. The scheduler must be owned by a shared_ptr:
// otherwise the weak pointer is empty and no pass runs.
void SecretsSyncScheduler::schedule_secrets_sync(std::uint64_t delay_ms) {
  if (scheduled_.exchange(true)) return;
  std::weak_ptr<SecretsSyncScheduler> weak = weak_from_this();
  boost::asio::co_spawn(
      ex_,
      [weak, delay_ms]() -> Task<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(delay_ms));
        co_await timer.async_wait(boost::asio::use_awaitable);
        // The timer holds just a weak pointer, so a wait doesn't keep the scheduler alive; from
        // here `self` does until the pass ends.
        auto self = weak.lock();
        if (!self) co_return;
        // Cleared before the pass, not after: a request that comes once the pass has read its data
        // must start another.
        self->scheduled_ = false;
        co_await self->pass_();
      },
      boost::asio::detached);
}

}  // namespace ax
