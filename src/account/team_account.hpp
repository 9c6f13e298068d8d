// The person's sign-in to the maker's team service: the one `Account` of the
// host, over `account.json` (the long-lived account token and the person)
// and `teams.json` (the last team list), with the short-lived app ticket the
// host gets with that token for every other call to the team service.
//
// Everything else that talks to the team service takes its credentials
// here: the ticket (`get_team_ticket`, or `team_access_token` for
// `team_service_request`) or the account token (`read_account_token`).
// Callers take "signed out" and an error as a reason to skip their
// team-service work for now.
//
// A sign-out wins over a ticket request under way: what a request learnt is
// stored (ticket, teams.json, the user id in account.json) only when, under
// the state lock, account.json still holds the token it was sent with.
// Tokens and tickets are never logged.
//
// Thread safety: every function may be called from any task. The state
// lock is held only for short steps (a file read or write among them, on
// the blocking pool), never across a request to the team service; the
// refresh lock lets one ticket request run at a time. Listeners are called
// after their list's lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/spawned_task.hpp"
#include "common/team_service.hpp"

namespace ax {

struct Ticket {
  std::string jwt;
  std::string sub;                  // the person's id on the team service
  Json teams = Json::array();       // as the team service sent them
  std::int64_t exp = 0;             // seconds since the epoch
};

struct SignedOut {};
struct TicketError {
  std::string text;  // a sentence for the person
};
using TicketOutcome = std::variant<Ticket, SignedOut, TicketError>;

// The browser sign-in under way (sign_in.hpp starts it).
struct PendingSignIn {
  std::string url;
  std::shared_ptr<SpawnedTask> server;  // the loopback callback server
  std::shared_ptr<SpawnedTask> timer;   // the time limit
  std::uint64_t generation = 0;
};

struct AccountState {
  std::optional<Ticket> ticket;  // an expired one still counts as present
  bool fresh = false;            // fetched since start or the last sign-out
  std::int64_t teams_at = 0;     // ms, start of the last successful ticket request
  std::optional<std::string> error;
  std::optional<PendingSignIn> pending;
  std::uint64_t sign_in_generation = 0;
  std::int64_t last_attempt_at = 0;  // ms; 0 when none yet
  std::uint64_t attempts = 0;
  std::uint64_t teams_rev = 0;
  bool offline = false;
  bool refresh_scheduled = false;
  // The last team list this host knows (the ticket's, else teams.json's),
  // for look-ups that may not wait.
  std::optional<Json> known_teams;
};

// What the account is given; the defaults are the host's.
struct AccountSettings {
  std::function<std::string()> base_url;  // the team service, without a trailing "/"
  std::function<std::int64_t()> now_ms;   // wall clock, ms since the epoch (default: now_ms)
  std::chrono::milliseconds refresh_interval{15'000};
  std::chrono::milliseconds sign_in_limit{600'000};
  std::chrono::milliseconds ticket_limit{15'000};
  std::chrono::milliseconds exchange_limit{30'000};
  std::chrono::milliseconds logout_limit{8'000};
  // Hands the sign-in address to the person's browser (default:
  // open_in_browser).
  std::function<void(const std::string& url)> open_browser;
  std::string platform = "linux";
};

class Account : public std::enable_shared_from_this<Account> {
 public:
  // `ex` runs the account's own tasks (delayed refreshes, sign-in servers
  // and their timers).
  static std::shared_ptr<Account> make(std::filesystem::path data_dir, boost::asio::any_io_executor ex,
                                       AccountSettings settings);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const AccountSettings& settings() const { return settings_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }

  // The team-service base address and its host name (for the person's texts).
  std::string team_service_base() const;
  std::string team_service_host() const;

  // A guard of the state; hold it only for short steps.
  std::unique_lock<std::mutex> lock_state() const { return std::unique_lock(state_mu_); }
  AccountState& state() { return state_; }

  std::uint64_t add_sign_in_listener(std::function<void(bool signed_in)> callback);
  void add_teams_listener(std::function<void()> callback);
  // Each listener with the current answer of read_account_file; blocks.
  void notify_sign_in_listeners_blocking();
  void notify_teams_listeners();

  AsyncLock& refresh_lock() { return refresh_lock_; }

 private:
  Account(std::filesystem::path data_dir, boost::asio::any_io_executor ex, AccountSettings settings);

  std::filesystem::path data_dir_;
  boost::asio::any_io_executor ex_;
  AccountSettings settings_;
  mutable std::mutex state_mu_;
  AccountState state_;
  std::mutex listeners_mu_;
  std::uint64_t next_listener_id_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void(bool)>>> sign_in_listeners_;
  std::vector<std::function<void()>> teams_listeners_;
  AsyncLock refresh_lock_;
};

// Removes account.json, drops the ticket and clears `fresh`; teams.json,
// `teamsRev`, `error` and `pending` stay. Blocks.
void forget_account(Account& account);

// Takes the sign-in under way out of the state and aborts its server and
// its timer; the second form only when it has that generation.
void cancel_sign_in(Account& account);
void cancel_sign_in_if_current(Account& account, std::uint64_t generation);

// A ticket with more than 60 s left (cached), else a new one; with `force`
// always a new one (or the one a request under way brings back).
// "<host> cannot be reached." when no answer came (`offline` set); a 401
// forgets the account and gives SignedOut; another status or no `jwt`:
// "<host> refused a ticket (<status>).".
Task<TicketOutcome> get_team_ticket(Account& account, bool force);

// The ticket's token for team_service_request (none when signed out or on
// an error); the account is held weakly.
Task<std::optional<std::string>> current_ticket_token(std::weak_ptr<Account> account);
TeamAccessToken team_access_token(std::weak_ptr<Account> account);

// The status screens read: site, signedIn, user, teams, teamsAt, teamsRev,
// pending, error, offline.
Task<Json> account_status(Account& account);

// The operations of /api/account/refresh, /fresh and /sign-out; each
// answers the status.
Task<Json> refresh_account_now(Account& account);
Task<Json> refresh_if_stale(Account& account);
Task<Json> sign_out(Account& account);

// The compact JSON of the sorted [id, name, slug, role, claudeDomains] of
// each team: the same teams in another order give the same text.
std::string teams_fingerprint(const Json& teams);

}  // namespace ax
