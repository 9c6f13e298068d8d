#include "team_conns/team_state.hpp"

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/state_file.hpp"
#include "common/stored_lists.hpp"
#include "common/time_text.hpp"

namespace ax {

CallLog::CallLog(std::filesystem::path data_dir, Local initial, std::optional<std::string> unread,
                 KeptFile::State kept)
    : data_dir_(std::move(data_dir)),
      local_(std::move(initial)),
      unread_(std::move(unread)),
      kept_(call_log_path(data_dir_), "connections: the call log", kept) {}

void insert_call(Local& local, const std::string& space, Call call, std::int64_t now) {
  if (space == "personal") {
    local.personal.insert(local.personal.begin(), std::move(call));
    std::erase_if(local.personal, [now](const Call& c) { return c.at <= now - kPersonalCallsMs; });
    if (local.personal.size() > kCallLogCap) local.personal.resize(kCallLogCap);
  } else {
    local.queue.emplace_back(space, std::move(call));
    if (local.queue.size() > kCallLogCap)
      local.queue.erase(local.queue.begin(),
                        local.queue.begin() + static_cast<std::ptrdiff_t>(local.queue.size() - kCallLogCap));
  }
}

void join_stored_calls(Local& own, Local stored) {
  auto call_key = [](const Call& c) { return dump_compact(call_json(c)); };
  drop_already_stored(own.personal, stored.personal, call_key);
  drop_already_stored(own.queue, stored.queue,
                      [&](const std::pair<std::string, Call>& q) { return q.first + '\n' + call_key(q.second); });
  put_stored_after(own.personal, std::move(stored.personal), kCallLogCap);
  put_stored_before(own.queue, std::move(stored.queue), kCallLogCap);
  if (!own.teams) own.teams = std::move(stored.teams);
}

void CallLog::note(std::string space, Call call, std::int64_t now) {
  std::lock_guard lock(noted_mu_);
  noted_.push_back(Noted{std::move(space), std::move(call), now});
}

void CallLog::take_noted_locked() {
  std::vector<Noted> noted;
  {
    std::lock_guard lock(noted_mu_);
    noted.swap(noted_);
  }
  if (noted.empty()) return;
  for (Noted& n : noted) insert_call(local_, n.space, std::move(n.call), n.now);
  ++changes_;
}

std::optional<std::string> CallLog::not_read() const {
  std::lock_guard file(file_mu_);
  return unread_;
}

bool CallLog::join_unread_locked(Local& local) const {
  if (!unread_) return true;
  CallLogRead read = read_call_log(data_dir_);
  if (read.left) {
    unread_ = std::move(read.problem);
    keep_locked(local);
    return false;
  }
  if (read.problem) {
    // What it holds is not taken; it is kept aside before the run's log
    // replaces it.
    auto aside = set_unreadable_aside(call_log_path(data_dir_), *read.problem);
    if (!aside) {
      unread_ = aside.error().message;
      keep_locked(local);
      return false;
    }
  } else {
    join_stored_calls(local, std::move(read.local));
    log_line("connections: calls.json reads again: its calls are kept with this run's");
  }
  unread_.reset();
  return true;
}

void CallLog::keep_locked(const Local& local) const { (void)kept_.keep(call_log_text(local), *unread_); }

void CallLog::save_locked(Local& local) const {
  std::lock_guard file(file_mu_);
  if (!join_unread_locked(local)) return;
  write_text_locked(call_log_text(local), changes_);
}

void CallLog::save_if_changed() {
  std::string text;
  std::uint64_t changes = 0;
  {
    std::lock_guard lock(mu_);
    take_noted_locked();
    changes = changes_;
    std::lock_guard file(file_mu_);
    if (unread_) {
      // Read, joined and written under the log's lock: no change made
      // meanwhile is left out of the joined file.
      if (!join_unread_locked(local_)) return;
      write_text_locked(call_log_text(local_), changes);
      return;
    }
    if (written_ >= changes) return;
    text = call_log_text(local_);
  }
  write_text(text, changes);
}

void CallLog::write_text(const std::string& text, std::uint64_t changes) const {
  std::lock_guard file(file_mu_);
  write_text_locked(text, changes);
}

void CallLog::write_text_locked(const std::string& text, std::uint64_t changes) const {
  // A later state is in the file already; nothing goes over a file not read.
  if (written_ > changes || unread_) return;
  const auto path = call_log_path(data_dir_);
  if (auto st = make_private_dirs(path.parent_path()); !st) {
    log_once("calls.json", "connections: the call log was not saved (" + st.error().message + ")");
    return;
  }
  if (auto st = write_file_atomically(path, text); !st) {
    log_once("calls.json", "connections: the call log was not saved (" + st.error().message + ")");
    return;
  }
  written_ = changes;
  // Its calls are in the file now.
  kept_.joined();
}

std::shared_ptr<CallLog> open_call_log(const std::filesystem::path& data_dir) {
  // The calls a run kept while calls.json did not read are this log's own.
  KeptFile kept_file(call_log_path(data_dir), "connections: the call log");
  Local own;
  if (auto text = kept_file.take()) {
    auto local = call_log_from_text(*text);
    if (local) own = std::move(*local);
    else kept_file.damaged(local.error().message);
  }
  const KeptFile::State kept = kept_file.state();
  CallLogRead read = read_call_log(data_dir);
  if (read.left) {
    // Nothing may be saved over a file that could not be read.
    log_line("connections: the call log is kept in memory until calls.json reads again");
    return std::make_shared<CallLog>(data_dir, std::move(own), std::move(read.problem), kept);
  }
  if (read.problem) {
    auto aside = set_unreadable_aside(call_log_path(data_dir), *read.problem);
    // Nothing may be saved over a file that is still there.
    if (!aside) return std::make_shared<CallLog>(data_dir, std::move(own), aside.error().message, kept);
  }
  if (kept != KeptFile::State::taken)
    return std::make_shared<CallLog>(data_dir, std::move(read.local), std::nullopt, kept);
  join_stored_calls(own, std::move(read.local));
  auto log = std::make_shared<CallLog>(data_dir, std::move(own), std::nullopt, kept);
  log->with([&log](Local& local) { log->save_locked(local); });
  return log;
}

TeamConnections::TeamConnections(boost::asio::any_io_executor ex, TeamConnsDeps deps, std::shared_ptr<CallLog> calls)
    : ex_(std::move(ex)), deps_(std::move(deps)), calls_(std::move(calls)) {
  if (!deps_.now) deps_.now = [] { return now_ms(); };
}

std::shared_ptr<TeamConnections> TeamConnections::make(boost::asio::any_io_executor ex, TeamConnsDeps deps,
                                                       std::shared_ptr<CallLog> calls) {
  return std::shared_ptr<TeamConnections>(new TeamConnections(std::move(ex), std::move(deps), std::move(calls)));
}

std::optional<TeamConnections::Cached> TeamConnections::cached(const std::string& team) const {
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(team);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void TeamConnections::store_cached(const std::string& team, std::int64_t at, Json answer) {
  std::lock_guard lock(cache_mu_);
  cache_[team] = Cached{at, std::move(answer)};
}

void TeamConnections::forget_cached(const std::string& team) {
  std::lock_guard lock(cache_mu_);
  cache_.erase(team);
}

std::optional<AwsCredentials> TeamConnections::cached_aws(const std::string& uid,
                                                          const std::string& connection) const {
  std::lock_guard lock(aws_mu_);
  auto it = aws_.find({uid, connection});
  if (it == aws_.end()) return std::nullopt;
  return it->second;
}

void TeamConnections::store_aws(const std::string& uid, const std::string& connection, AwsCredentials credentials) {
  std::lock_guard lock(aws_mu_);
  aws_[{uid, connection}] = std::move(credentials);
}

std::optional<std::vector<std::string>> TeamConnections::exchange_last_seen_teams(
    std::optional<std::vector<std::string>> teams) {
  std::lock_guard lock(seen_mu_);
  return std::exchange(last_seen_, std::move(teams));
}

Task<AccountSnapshot> team_person(const TeamConnections& teams) {
  if (!teams.deps().person) co_return AccountSnapshot{};
  auto job = [&teams] { return teams.deps().person(); };
  co_return co_await run_blocking(job);
}

Task<std::vector<SecretRow>> team_secret_rows(const TeamConnections& teams) {
  if (!teams.deps().secret_rows) co_return std::vector<SecretRow>{};
  auto job = [&teams] { return teams.deps().secret_rows(); };
  co_return co_await run_blocking(job);
}

}  // namespace ax
