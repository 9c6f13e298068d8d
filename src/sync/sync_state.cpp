/*
 * Runs the replication rounds and the sealed record requests they are built from. A timer task and
 * a store-change task both call schedule_sync, which merges requests into one pending round; the
 * round takes the round lock, then pushes, cleans up notices and pulls, and a failure ends it at
 * that step. The sessions key is loaded once and cached, and its generation number tells a running
 * round that the key was replaced. Adopting another computer's key stores it, waits for the
 * running round, marks all rows dirty and asks for a new round. Key, status and listeners each
 * have their own mutex, held for short copies and updates and not across an await.
 */
#include "sync/sync_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "common/time_text.hpp"
#include "store/session_entries.hpp"
#include "store/session_store.hpp"
#include "sync/sync_key.hpp"
#include "sync/sync_pull.hpp"
#include "sync/sync_push.hpp"

namespace ax {

namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

// The part before the first dot: "s.12.mac" gives "s". A name without a dot is returned whole.
std::string kind_of(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

Task<void> delayed_round(std::weak_ptr<SyncState> weak, std::chrono::milliseconds delay, std::atomic<bool>* scheduled) {
  co_await sleep_for(delay);
  auto state = weak.lock();
  if (!state) co_return;
  // The flag is a member of the SyncState, so it is touched only after the lock above succeeded.
  // It is cleared before the round runs, so a change made during the round can ask for another one
  // instead of being merged into a round that may already have passed it.
  scheduled->store(false);
  if (state->stopped()) co_return;
  co_await state->run_sync_round();
}

Task<void> run_sync_interval_task(std::weak_ptr<SyncState> weak, std::chrono::milliseconds interval) {
  for (;;) {
    co_await sleep_for(interval);
    // The strong pointer lives for one pass of the loop and is gone during the sleep, so this task
    // does not keep the SyncState alive.
    auto state = weak.lock();
    if (!state || state->stopped()) co_return;
    state->schedule_sync(std::chrono::milliseconds(0));
  }
}

Task<void> run_sync_change_task(std::weak_ptr<SyncState> weak, BroadcastReceiver<ChangeNotice> changes,
                                std::chrono::milliseconds delay) {
  for (;;) {
    co_await changes.recv();  // a notice, or word that some were missed
    auto state = weak.lock();
    if (!state || state->stopped()) co_return;
    // A burst costs one round: with a delay of 800 ms, a notice at 0 asks for the round and those
    // at 100 and 700 merge into it.
    state->schedule_sync(delay);
  }
}

std::int64_t count_rows(SessionStore& store, std::string_view sql) {
  auto c = store.lock_db();
  // Declared before the statement, so the statement is destroyed first and the store lock released
  // after it.
  Statement q = c.db.cached(sql);
  if (q.step() != Statement::Step::row) return 0;
  return q.column_i64(0).value_or(0);
}

}  // namespace

SyncState::SyncState(SyncDeps deps, boost::asio::any_io_executor ex) : deps_(std::move(deps)), ex_(std::move(ex)) {}

// The ax:: is needed: a bare now_ms() would find this member and call itself without end.
std::int64_t SyncState::now_ms() const { return deps_.now ? deps_.now() : ax::now_ms(); }

Task<std::optional<SyncAccount>> SyncState::current_account() const {
  if (!deps_.account) co_return std::nullopt;
  auto account = co_await deps_.account();
  // An account with an empty token or user id counts as signed out, so no request goes out without
  // a bearer and no record is sealed for an empty owner.
  if (!account || account->token.empty() || account->user_id.empty()) co_return std::nullopt;
  co_return account;
}

// --- The key ---------------------------------------------------------------

std::optional<Bytes> SyncState::cached_sessions_key() const {
  std::lock_guard lock(key_mu_);
  return cached_key_;
}

void SyncState::replace_cached_key(Bytes key) {
  {
    std::lock_guard lock(key_mu_);
    cached_key_ = std::move(key);
  }
  // Raised after the key is in place, so whoever sees the new generation also gets the new key
  // from the cache.
  key_generation_.fetch_add(1);
}

Task<Result<Bytes>> SyncState::load_sessions_key() {
  if (auto key = cached_sessions_key()) co_return std::move(*key);
  // One load at a time, so two first callers never write two keys.
  auto guard = co_await key_load_lock_.lock();
  // A caller that waited for the lock finds the key the first one cached and leaves the file
  // alone.
  if (auto key = cached_sessions_key()) co_return std::move(*key);
  auto stored = co_await read_key(deps_.key_store, std::string(kSessionsKeyEntry));
  // A key file that cannot be read is never replaced: what it holds may be
  // the key every other computer seals with.
  if (!stored) co_return std::unexpected(stored.error());
  // An entry that is absent or does not decode falls through to a fresh key; a read error has
  // already returned above.
  if (*stored) {
    if (auto key = decode_sessions_key(**stored)) {
      std::lock_guard lock(key_mu_);
      cached_key_ = *key;
      co_return std::move(*key);
    }
  }
  Bytes fresh = make_sessions_key();
  // Written before it is cached: if the write fails, no record gets sealed under a key that would
  // be lost at the next start.
  auto written = co_await write_key(deps_.key_store, std::string(kSessionsKeyEntry), encode_sessions_key(fresh));
  if (!written) co_return std::unexpected(written.error());
  std::lock_guard lock(key_mu_);
  cached_key_ = fresh;
  co_return fresh;
}

// --- The record log --------------------------------------------------------

Task<SyncResult<LogAnswer>> SyncState::send_log_request(std::string method, std::string path,
                                                        std::optional<std::string> body) {
  auto account = co_await current_account();
  // The quiet mark makes record_failure drop this, so being signed out does not show as an error
  // in the status.
  if (!account) co_return std::unexpected(SyncFailure{"signed out", true});
  std::string token = account->token;
  TeamAccessToken access = [token]() -> Task<std::optional<std::string>> { co_return token; };
  TeamServiceBody payload;
  if (body) payload = Bytes(body->begin(), body->end());
  auto answer = co_await team_service_request(std::move(access), std::move(method), std::move(path), {},
                                              std::move(payload));
  if (!answer) co_return std::unexpected(SyncFailure{answer.error().message, false});
  co_return LogAnswer{answer->status, std::move(answer->body)};
}

Task<SyncStatusResult> SyncState::put_sealed_record(const Bytes& key, const std::string& user_id,
                                                    const std::string& name, const Json& record) {
  auto body = seal_sync_record(key, user_id, name, record);
  if (!body) co_return std::unexpected(SyncFailure{body.error().message, false});
  // The name is percent-encoded because it is one segment of the path; a slash in it would
  // otherwise split the path.
  auto answer = co_await send_log_request("PUT", "/v1/log/" + percent_encode_uri_component(name), std::move(*body));
  if (!answer) co_return std::unexpected(answer.error());
  if (!is_success(answer->status))
    co_return std::unexpected(
        SyncFailure{fmt::format("the relay did not take {} ({})", kind_of(name), answer->status), false});
  co_return SyncStatusResult{};
}

Task<Result<void>> SyncState::put_sync_record(std::string name, Json record) {
  auto account = co_await current_account();
  if (!account) co_return fail("signed_out", "signed out");
  auto key = co_await load_sessions_key();
  if (!key) co_return std::unexpected(key.error());
  auto put = co_await put_sealed_record(*key, account->user_id, name, record);
  // Callers in other subsystems see the quiet flag as a code: "signed_out" when the account went
  // away in between, "sync_failed" for everything else.
  if (!put) co_return fail(put.error().quiet ? "signed_out" : "sync_failed", put.error().text);
  co_return Result<void>{};
}

Task<Result<void>> SyncState::delete_log_record(std::string name) {
  auto answer = co_await send_log_request("DELETE", "/v1/log/" + percent_encode_uri_component(name));
  if (!answer) co_return fail(answer.error().quiet ? "signed_out" : "sync_failed", answer.error().text);
  // Any status outside 200-299 is a failure, so a 404 for a record that is not there is reported
  // too.
  if (!is_success(answer->status)) co_return fail("sync_failed", fmt::format("the relay answered {}", answer->status));
  co_return Result<void>{};
}

// --- Listeners ---------------------------------------------------------------

void SyncState::add_sync_record_listener(SyncRecordListener listener) {
  std::lock_guard lock(listeners_mu_);
  record_listeners_.push_back(std::move(listener));
}

void SyncState::set_sync_notice_listener(SyncRecordListener listener) {
  std::lock_guard lock(listeners_mu_);
  notice_listener_ = std::move(listener);
}

std::vector<SyncRecordListener> SyncState::record_listeners() const {
  std::lock_guard lock(listeners_mu_);
  // Returns a copy, so the caller runs the listeners without this mutex; one that registers
  // another listener would otherwise deadlock.
  return record_listeners_;
}

SyncRecordListener SyncState::notice_listener() const {
  std::lock_guard lock(listeners_mu_);
  return notice_listener_;
}

// --- Rounds ------------------------------------------------------------------

void SyncState::schedule_sync(std::chrono::milliseconds delay) {
  if (stopped()) return;
  // The exchange lets one caller through. The delay of the first request stands: a call with 0 ms
  // while an 800 ms wait is under way does not bring the round forward.
  if (scheduled_.exchange(true)) return;  // merges into the round asked for
  boost::asio::co_spawn(ex_, delayed_round(weak_from_this(), delay, &scheduled_), boost::asio::detached);
}

// Call it once, on an object owned by a shared_ptr: a second call would start a second pair of
// tasks, and without an owner weak_from_this() is empty and the tasks end at their first wake-up.
void SyncState::start() {
  boost::asio::co_spawn(ex_, run_sync_interval_task(weak_from_this(), deps_.interval), boost::asio::detached);
  boost::asio::co_spawn(ex_, run_sync_change_task(weak_from_this(), deps_.store->subscribe(), deps_.change_delay),
                        boost::asio::detached);
  schedule_sync(std::chrono::milliseconds(0));
}

void SyncState::record_failure(const SyncFailure& failure) {
  if (failure.quiet) return;
  std::lock_guard lock(status_mu_);
  last_error_ = failure.text;
}

Task<void> SyncState::run_sync_round() {
  auto guard = co_await round_lock_.lock();
  rounds_started_.fetch_add(1);
  co_await round_body();
}

Task<void> SyncState::round_body() {
  auto account = co_await current_account();
  // A signed-out round leaves the last time and the last error as they were.
  if (!account) co_return;
  auto key = co_await load_sessions_key();
  if (!key) {
    record_failure(SyncFailure{key.error().message, false});
    co_return;
  }
  const std::uint64_t generation = key_generation();
  if (auto pushed = co_await push_dirty_sync_rows(*this, *key, account->user_id); !pushed) {
    record_failure(pushed.error());
    co_return;
  }
  if (auto cleaned = co_await clean_up_sync_notices(*this); !cleaned) {
    record_failure(cleaned.error());
    co_return;
  }
  // A key replaced since the generation was read ends the round here, with no error and no new
  // sync time; the adoption asks for the next round itself.
  if (key_generation() != generation) co_return;
  if (auto pulled = co_await pull_sync_records(*this, *key, generation, account->user_id); !pulled) {
    record_failure(pulled.error());
    co_return;
  }
  // Reached only when every step succeeded, so an earlier error stays visible until one whole
  // round has passed.
  std::lock_guard lock(status_mu_);
  last_sync_ = now_ms();
  last_error_.reset();
}

Task<Json> SyncState::read_sync_status() {
  const bool signed_in = (co_await current_account()).has_value();
  bool has = cached_sessions_key().has_value();
  // Looks for the entry without loading it, because load_sessions_key would create a key just to
  // answer a status question.
  if (!has) has = co_await has_key(deps_.key_store, std::string(kSessionsKeyEntry));
  SessionStore& store = *deps_.store;
  // Each count takes the store lock for itself, so the sum is a figure for display and not one
  // consistent snapshot.
  auto count = [&store] {
    std::int64_t pending = 0;
    for (const auto& group : load_dirty_entries_batch(store, 1000))
      pending += static_cast<std::int64_t>(group.entries.size());
    pending += count_rows(store, "SELECT COUNT(*) FROM sessions WHERE dirty = 1");
    pending += count_rows(store, "SELECT COUNT(*) FROM machines WHERE dirty = 1");
    pending += count_rows(store, "SELECT COUNT(*) FROM blobs WHERE dirty = 1");
    return pending;
  };
  const std::int64_t pending = co_await run_blocking(count);
  Json out = Json::object();
  out["enabled"] = true;
  out["signedIn"] = signed_in;
  out["hasKey"] = has;
  {
    std::lock_guard lock(status_mu_);
    out["lastSync"] = last_sync_ ? Json(*last_sync_) : Json(nullptr);
    out["error"] = last_error_ ? Json(*last_error_) : Json(nullptr);
  }
  out["pending"] = pending;
  co_return out;
}

// --- The key route and adoption ------------------------------------------------

Task<Json> sync_key_answer(SyncState& state) {
  Json out = Json::object();
  // Loading may create and store a key, so a host that has not synced yet also answers with one;
  // null means the key file could not be read or written.
  auto key = co_await state.load_sessions_key();
  out["key"] = key ? Json(encode_sessions_key(*key)) : Json(nullptr);
  auto account = co_await state.current_account();
  out["user"] = account ? Json(account->user_id) : Json(nullptr);
  co_return out;
}

Task<void> reset_sessions_sync_key(std::weak_ptr<SyncState> weak, std::string host_id) {
  std::shared_ptr<SyncState> state = weak.lock();
  if (!state || !state->deps().request_linked_host) co_return;
  auto answer = co_await state->deps().request_linked_host(host_id, "GET", "/api/vq/sync/key");
  if (!answer || answer->status != 200) co_return;
  auto body = parse_lenient(answer->body);
  if (!body || !body->is_object()) co_return;
  const Json* text = json_member(*body, "key");
  if (text == nullptr || !text->is_string() || text->get<std::string>().empty()) co_return;
  const std::string key_text = text->get<std::string>();
  auto key = decode_sessions_key(key_text);
  if (!key) co_return;
  // Only the person's own key: a computer of someone else never reseals
  // this person's records under theirs.
  auto account = co_await state->current_account();
  const Json* user = json_member(*body, "user");
  if (!account || user == nullptr || !user->is_string() || user->get<std::string>() != account->user_id) co_return;
  auto stored = co_await read_key(state->deps().key_store, std::string(kSessionsKeyEntry));
  if (!stored) co_return;
  // The same key needs no adoption; going on would reset the cursor and upload the whole store
  // again.
  if (*stored && **stored == key_text) co_return;
  auto written = co_await write_key(state->deps().key_store, std::string(kSessionsKeyEntry), key_text);
  if (!written) co_return;
  // Follows the successful write, so after a failed write the file and the cache both still hold
  // the old key.
  state->replace_cached_key(std::move(*key));
  // A round under way ends before the cursor and the rows change; seeing
  // the new generation it neither pulls nor stores its cursor.
  { auto guard = co_await state->round_lock().lock(); }
  SessionStore& store = state->store();
  auto reset = [&store] {
    // With the cursor at 0 the next pull starts from the beginning of the log, and with every row
    // dirty the next push uploads this host's rows again under the adopted key.
    put_store_kv(store, "sync.cursor", "0");
    auto c = store.lock_db();
    (void)c.db.exec(
        "UPDATE sessions SET dirty = 1; UPDATE entries SET dirty = 1; UPDATE machines SET dirty = 1; "
        "UPDATE blobs SET dirty = 1;");
  };
  co_await run_blocking(reset);
  state->schedule_sync(std::chrono::milliseconds(0));
}

}  // namespace ax
