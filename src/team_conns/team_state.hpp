// The host's team-connection state for the whole run: what it is given of
// the rest of the host (the signed-in person, the team service, the secret
// vault's rows, the service catalogue, the person's own connections), the
// per-team cache of the team service's answers, the last-seen teams, and
// the connection call log (`CallLog`, also in the shared state's
// `call_log` slot) with its delivery lock.
//
// Thread safety: every member may be used from any task. Each lock is
// held only to copy, store or remove (the call log's also while its file
// is written), never across a request to the team service.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "account/account_provider.hpp"
#include "common/answer.hpp"
#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/run_gate.hpp"
#include "common/state_file.hpp"
#include "common/team_service.hpp"
#include "connectors/aws_credentials.hpp"
#include "secrets/secret_record.hpp"
#include "server/call_log.hpp"
#include "store/session_record.hpp"
#include "team_conns/team_record.hpp"

namespace ax {

// One of the person's own connections of a space, as calls and runs see it.
struct OwnConnection {
  std::string id;  // "cn_" and 16 hexadecimal digits
  std::string name;
  std::string label;
};

struct TeamConnsDeps {
  // The signed-in person now. May read small files: called on the pool.
  std::function<AccountSnapshot()> person;
  // The person's token for the team service (none: signed out).
  TeamAccessToken access;
  // Every record of the secret vault (empty while it is not loaded).
  // Blocks.
  std::function<std::vector<SecretRow>()> secret_rows;
  // Deletes the person's own secret; the outcome is not looked at. Blocks.
  std::function<void(const std::string& id)> delete_secret;
  CatalogLookup catalog;
  // The person's own connections of the session's space. Blocks.
  std::function<std::vector<OwnConnection>(const Session& session)> own_connections;
  // This computer's IAM Identity Center sign-in for (person, team, start
  // URL): "signed-in", "ended" or "none" (also when not given).
  std::function<std::string(const std::string& uid, const std::string& team, const std::string& start_url)>
      aws_sign_in_state;
  // A team's members from the team service (none: no list).
  std::function<Task<std::optional<Json>>(std::string team)> team_members;
  // The last AWS credentials issued for a connection id, as the
  // connection vault keeps them. Blocks.
  std::function<std::optional<Json>(const std::string& id)> last_issue;

  // Adding and changing a connection. Keeps the person's own credential
  // secret `name` (kind "connection", allowed `domains`) from the body's
  // `value` (only when `plain`) or `sealed`; the vault's refusal otherwise.
  // Blocks.
  std::function<std::expected<SecretRow, ApiError>(const std::string& name, const Json& body, bool plain,
                                                   std::vector<std::string> domains)>
      keep_credential;
  // A new value for the secret from the body, as the vault answers it.
  // Blocks.
  std::function<Answer(const std::string& id, const Json& body, bool plain)> replace_credential;
  // The secret's allowed domains; the outcome is not looked at. Blocks.
  std::function<void(const std::string& id, std::vector<std::string> domains)> set_credential_domains;
  // Shares the secret through a room: {team, everyone, people}; the
  // share's answer.
  std::function<Task<Answer>(std::string id, Json share)> share_credential;
  // Whether the host's link to the relay is up (not given: it is not).
  std::function<bool()> relay_up;
  // Proves that the role of a role connection's `aws` settings can be
  // assumed with the credential: none, or the sentence for the person
  // (not given: STS AssumeRole at the region's endpoint).
  std::function<Task<std::optional<std::string>>(Json aws, std::string credential)> prove_role;

  // The signed-in person's `user` object of account.json (none: signed
  // out). Blocks.
  std::function<std::optional<Json>()> signed_in_user;
  // A live access token of this computer's IAM Identity Center sign-in for
  // (person, space, start URL), or the sentence why there is none.
  std::function<Task<std::expected<std::string, std::string>>(std::string uid, std::string space,
                                                              std::string start_url)>
      sso_access_token;
  // A role's credentials from the access portal of `region`.
  std::function<Task<std::expected<AwsCredentials, std::string>>(std::string region, std::string token,
                                                                 std::string account_id, std::string role)>
      sso_role_credentials;
  // Keeps what was handed out last for a connection (the connection
  // vault's `issued` record). Blocks.
  std::function<void(const std::string& id, std::optional<std::int64_t> expires_at, bool write,
                     const std::string& role)>
      remember_aws_issue;
  // Milliseconds since the epoch.
  std::function<std::int64_t()> now;
  // One fetch of a team's connections.
  std::chrono::seconds fetch_limit{6};
};

inline constexpr std::size_t kCallLogCap = 5000;
inline constexpr std::int64_t kPersonalCallsMs = 7776000000;  // 90 days

// Adds `call` to the log: the personal list for "personal" (newest first,
// at most kCallLogCap, none older than 90 days), else the queue under the
// team (oldest first, at most kCallLogCap).
void insert_call(Local& local, const std::string& space, Call call, std::int64_t now);

// The stored calls joined to this run's: the personal ones after the
// run's, the queued ones before, each list within kCallLogCap (the oldest
// go); the teams last seen are the run's when it saw any. A call of the
// run's that the stored ones hold already (the same in every field: a log
// joined and written, then joined again because the run ended before its
// kept file was removed) is not taken twice.
void join_stored_calls(Local& own, Local stored);

// The connection call log: the personal calls, the queue of team calls
// waiting for delivery, the teams last seen, and its file.
class CallLog {
 public:
  // `unread`: the file was not taken at the start (its read did not
  // finish, or a damaged one could not be moved aside), with the sentence
  // why. It is read again before each write, and joined (or set aside)
  // before the first that goes; until then no write goes over it, and each
  // write goes to calls.kept.json instead (unless that is `left`), which
  // the next start takes into its log: no call is lost at a stop while the
  // file does not read. Once calls.json is written with them, the kept
  // file is removed.
  CallLog(std::filesystem::path data_dir, Local initial, std::optional<std::string> unread = std::nullopt,
          KeptFile::State kept = KeptFile::State::none);
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  // Runs `fn` on the log under its lock, the noted calls in it.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mu_);
    take_noted_locked();
    ++changes_;
    return fn(local_);
  }
  // Adds a call without waiting for the log's lock, which a write of the
  // file may hold: it is in the log for every `with` and write after this.
  void note(std::string space, Call call, std::int64_t now);
  // Writes the file from the log; call it inside `with` with its log,
  // into which a file not read at the start is joined first. Failures
  // (the file still unread among them) are logged once and dropped: the
  // log stays as it is in memory.
  void save_locked(Local& local) const;
  // Why the file's calls are not in the log (see the constructor), for
  // what shows the log; none once it was read.
  std::optional<std::string> not_read() const;
  // Writes the file from the log unless nothing was done to the log since
  // the last write. The log's lock is held only while its text is made,
  // not across the write, and a write never replaces the file with an
  // older state than the one it holds. Blocks; call it outside `with`.
  void save_if_changed();
  // The saves asked for after a change: one pass at a time, with at most
  // one more owed behind it.
  RunGate& save_gate() { return save_gate_; }

  AsyncLock& delivery_lock() { return delivery_; }
  // The deliveries that recorded calls start: one at a time, with at most
  // one more owed behind it.
  RunGate& delivery_gate() { return delivery_gate_; }

  // Set at the host's stop: the delivery loop sends nothing more.
  void stop() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }

 private:
  std::atomic<bool> stopped_{false};
  struct Noted {
    std::string space;
    Call call;
    std::int64_t now = 0;
  };
  void write_text(const std::string& text, std::uint64_t changes) const;
  void write_text_locked(const std::string& text, std::uint64_t changes) const;
  // Under mu_ and file_mu_: the file read again and joined into `local`
  // while it was not read; false while it still is not, and then `local`
  // is written to calls.kept.json (logged once when that fails too).
  bool join_unread_locked(Local& local) const;
  void keep_locked(const Local& local) const;
  void take_noted_locked();

  std::filesystem::path data_dir_;
  std::mutex mu_;
  Local local_;
  std::uint64_t changes_ = 0;  // under mu_: one per `with`
  // Taken inside mu_ or alone, never across anything else.
  std::mutex noted_mu_;
  std::vector<Noted> noted_;  // under noted_mu_, oldest first
  // Taken inside mu_ or alone, never the other way round.
  mutable std::mutex file_mu_;
  mutable std::uint64_t written_ = 0;  // under file_mu_: the changes the file holds
  mutable std::optional<std::string> unread_;  // under file_mu_: why the file is not in the log
  mutable KeptFile kept_;                       // under file_mu_: calls.kept.json
  RunGate save_gate_;
  AsyncLock delivery_;
  RunGate delivery_gate_;
};

// `calls.json` at start: a file that is missing starts an empty log; one
// that is not of the log's shape is moved aside as
// `calls.unreadable-<ms>.json` (one line on standard error) before
// anything can be saved over it; one whose read did not finish (or that
// could not be moved) is left as it is and read again before the log's
// next write. The calls in calls.kept.json (a run's that ended while
// calls.json did not read) are the log's own from the start: joined to
// what calls.json holds and written there at once when it reads, then the
// kept file removed; kept aside in the same way when damaged. Blocks.
std::shared_ptr<CallLog> open_call_log(const std::filesystem::path& data_dir);

class TeamConnections : public std::enable_shared_from_this<TeamConnections> {
 public:
  static std::shared_ptr<TeamConnections> make(boost::asio::any_io_executor ex, TeamConnsDeps deps,
                                               std::shared_ptr<CallLog> calls);
  TeamConnections(const TeamConnections&) = delete;
  TeamConnections& operator=(const TeamConnections&) = delete;

  const TeamConnsDeps& deps() const { return deps_; }
  CallLog& calls() const { return *calls_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }
  std::int64_t now() const { return deps_.now ? deps_.now() : 0; }

  struct Cached {
    std::int64_t at = 0;
    Json answer;
  };
  std::optional<Cached> cached(const std::string& team) const;
  void store_cached(const std::string& team, std::int64_t at, Json answer);
  void forget_cached(const std::string& team);

  // The last read-use AWS credentials made here for a team connection,
  // kept per person: one person's credentials never answer another's ask.
  std::optional<AwsCredentials> cached_aws(const std::string& uid, const std::string& connection) const;
  void store_aws(const std::string& uid, const std::string& connection, AwsCredentials credentials);

  // The last-seen teams slot (none at start); `exchange` puts the new list
  // in and gives the one before.
  std::optional<std::vector<std::string>> exchange_last_seen_teams(std::optional<std::vector<std::string>> teams);

 private:
  TeamConnections(boost::asio::any_io_executor ex, TeamConnsDeps deps, std::shared_ptr<CallLog> calls);

  boost::asio::any_io_executor ex_;
  TeamConnsDeps deps_;
  std::shared_ptr<CallLog> calls_;
  mutable std::mutex cache_mu_;
  std::map<std::string, Cached> cache_;
  mutable std::mutex aws_mu_;
  std::map<std::pair<std::string, std::string>, AwsCredentials> aws_;
    std::mutex seen_mu_;
  std::optional<std::vector<std::string>> last_seen_;
};

// The signed-in person and the vault rows, read on the pool.
Task<AccountSnapshot> team_person(const TeamConnections& teams);
Task<std::vector<SecretRow>> team_secret_rows(const TeamConnections& teams);

}  // namespace ax
