/*
 * Trades the long-lived token of account.json for short-lived tickets and builds the account
 * status from the files and the shared AccountState. A ticket request runs through
 * get_team_ticket: cache check, refresh lock, second cache check, HTTP request, then a store step
 * that runs on the blocking pool. The refresh and status operations save a failed outcome's
 * sentence in the state first and build the status afterwards. State locks are confined to short
 * scopes that end before the next co_await.
 */
#include "account/team_account.hpp"

#include <algorithm>
#include <limits>

#include "account/account_file.hpp"
#include "common/http_client.hpp"
#include "common/json_fields.hpp"
#include "common/opener.hpp"
#include "common/time_text.hpp"
#include "common/web_address.hpp"

namespace ax {

namespace {

constexpr std::int64_t kTicketMarginMs = 60'000;
constexpr std::int64_t kTicketFallbackMs = 600'000;
constexpr std::string_view kAudience = "pelorcast";

bool has_time_left(const AccountState& s, std::int64_t now) {
  // `exp` is in seconds and `now` in ms. With exp 1,000 the ticket counts until 939,999 ms; at
  // 940,000 exactly 60,000 ms are left and the strict comparison fails.
  return s.ticket && s.ticket->exp * 1000 - now > kTicketMarginMs;
}

// The caller must pass an account object with a string `token`; nothing is checked here.
std::string token_of(const Json& account) { return account["token"].get<std::string>(); }

// The account file on the blocking pool.
Task<std::optional<Json>> read_account(const Account& account) {
  // The job gets its own copy of the path, so the pool thread does not touch the account.
  auto dir = account.data_dir();
  auto job = [dir] { return read_account_file(dir); };
  co_return co_await run_blocking(std::move(job));
}

void store_error(Account& account, std::optional<std::string> text) {
  auto lock = account.lock_state();
  account.state().error = std::move(text);
}

// SignedOut leaves the stored text alone, so the sentence forget_refused_account writes on a 401
// still reaches the status.
void store_outcome_error(Account& account, const TicketOutcome& outcome) {
  if (const auto* e = std::get_if<TicketError>(&outcome)) store_error(account, e->text);
}

// Seconds of the `exp` claim, else the body's `expiresAt` in ms, else ten
// minutes from now.
std::int64_t ticket_expiry(const Json& claims, const Json& body, std::int64_t now) {
  const Json* exp = json_member(claims, "exp");
  if (exp != nullptr && exp->is_number()) return json_i64_field(claims, "exp");
  const Json* at = json_member(body, "expiresAt");
  // An unsigned value above the signed 64-bit maximum would not survive the conversion, so it
  // falls through to the ten-minute default. An accepted value loses its fraction of a second:
  // 1,700,000,000,999 ms gives 1,700,000,000 s.
  if (at != nullptr && at->is_number_integer() &&
      (!at->is_number_unsigned() || at->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())))
    return at->get<std::int64_t>() / 1000;
  // With now at 1,000,000 ms this gives 1,600 s.
  return (now + kTicketFallbackMs) / 1000;
}

// The sub serves as a text key for teams.json, so a claim of another type is turned into its JSON
// text: the number 42 gives "42". A missing or null claim gives an empty string.
std::string ticket_sub(const Json& claims) {
  const Json* sub = json_member(claims, "sub");
  if (sub == nullptr || sub->is_null()) return {};
  if (sub->is_string()) return sub->get<std::string>();
  return dump_compact(*sub);
}

// Steps that store what a ticket request brought back, under the state
// lock and only while account.json still holds `token`. True when the
// team list changed; none when the account is gone or another one.
std::optional<bool> store_ticket(Account& account, const std::string& token, const Ticket& ticket,
                                 std::int64_t started) {
  // Held over the check and the writes, so forget_account, which takes the same lock, falls wholly
  // before or after them. The file work under it blocks, which is why the caller uses the blocking
  // pool.
  auto lock = account.lock_state();
  auto current = read_account_file(account.data_dir());
  if (!current || token_of(*current) != token) return std::nullopt;
  AccountState& s = account.state();
  std::optional<Json> previous;
  // The cached ticket is a valid base for comparison only when it belongs to the same person.
  // Otherwise, as on the first ticket after a start, the list comes from disk, so an unchanged
  // list does not raise teams_rev.
  if (s.ticket && s.ticket->sub == ticket.sub) {
    previous = s.ticket->teams;
  } else {
    previous = read_teams_file(account.data_dir(), ticket.sub);
  }
  // No earlier list counts as a change. Fingerprints are compared rather than the raw JSON, so a
  // new order of teams, or a change outside the fingerprinted fields, does not wake the listeners.
  const bool changed = !previous || teams_fingerprint(*previous) != teams_fingerprint(ticket.teams);
  s.ticket = ticket;
  // The request's start, not its end: the list may already be as old as that.
  s.teams_at = started;
  s.fresh = true;
  if (changed) ++s.teams_rev;
  s.known_teams = ticket.teams;
  Json& user = (*current)["user"];
  const Json* id = json_member(user, "id");
  // Only fills a gap: a non-empty string id already in the file is kept, even when the ticket's
  // sub differs.
  if ((id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) && !ticket.sub.empty()) {
    // `user` refers into `current`, so the write below includes the id.
    user["id"] = ticket.sub;
    (void)write_account_file(account.data_dir(), *current);
  }
  (void)write_teams_file(account.data_dir(), ticket.sub, ticket.teams);
  return changed;
}

// A 401 for `token`: forgets the account when it is still the one signed in.
bool forget_refused_account(Account& account, const std::string& token) {
  // The state mutex is not recursive, so forget_account cannot be called from here; its steps are
  // repeated under this lock. If the person signed in again while the request ran, the tokens
  // differ and the new account stays.
  auto lock = account.lock_state();
  auto current = read_account_file(account.data_dir());
  if (!current || token_of(*current) != token) return false;
  remove_account_file(account.data_dir());
  AccountState& s = account.state();
  s.ticket.reset();
  s.fresh = false;
  s.error = "You were signed out (the session ended or was revoked on " + account.team_service_host() + ").";
  return true;
}

// The team list of the status (the caller knows someone is signed in): a
// teams.json that does not read gives what was last read whole of it and
// the read's sentence.
TeamsFileRead status_teams(const Account& account, const std::optional<Json>& ticket_teams) {
  // account_status calls this with the state lock held, so nothing here may take that lock. The
  // file is read only when no ticket is in memory.
  if (ticket_teams) return TeamsFileRead{ticket_teams, std::nullopt};
  return read_user_teams_state(account.data_dir(), signed_in_account_id(account.data_dir()));
}

Task<void> notify_sign_in_listeners(Account& account) {
  // The shared pointer keeps the account alive while the listeners run on the pool.
  auto self = account.shared_from_this();
  auto job = [self] { self->notify_sign_in_listeners_blocking(); };
  co_await run_blocking(std::move(job));
}

// The account is held weakly during the sleep, so a waiting refresh does not prolong its life.
Task<void> refresh_ticket_later(std::weak_ptr<Account> weak, std::chrono::milliseconds delay) {
  co_await sleep_for(std::max(delay, std::chrono::milliseconds(0)));
  auto account = weak.lock();
  if (!account) co_return;
  {
    auto lock = account->lock_state();
    // Cleared before the request, so a refresh_if_stale call made while it runs can schedule the
    // next one.
    account->state().refresh_scheduled = false;
  }
  store_outcome_error(*account, co_await get_team_ticket(*account, true));
}

}  // namespace

Account::Account(std::filesystem::path data_dir, boost::asio::any_io_executor ex, AccountSettings settings)
    : data_dir_(std::move(data_dir)), ex_(std::move(ex)), settings_(std::move(settings)) {
  if (!settings_.now_ms) settings_.now_ms = [] { return now_ms(); };
  if (!settings_.open_browser) settings_.open_browser = [](const std::string& url) { (void)open_in_browser(url); };
}

std::shared_ptr<Account> Account::make(std::filesystem::path data_dir, boost::asio::any_io_executor ex,
                                       AccountSettings settings) {
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr before shared_from_this can be used on it.
  std::shared_ptr<Account> account(new Account(std::move(data_dir), std::move(ex), std::move(settings)));
  // Needs no lock, as nobody else has the account yet.
  account->state_.known_teams = read_teams_file(account->data_dir_, "");
  return account;
}

// Asks the setting on each call, so a changed address applies from the next request. Without a
// base_url function the result is empty.
std::string Account::team_service_base() const { return settings_.base_url ? settings_.base_url() : std::string(); }

std::string Account::team_service_host() const {
  const std::string base = team_service_base();
  auto address = parse_web_address(base);
  // An address that does not parse is shown whole, so the person's texts still name something.
  return address ? address->host : base;
}

std::uint64_t Account::add_sign_in_listener(std::function<void(bool)> callback) {
  std::lock_guard lock(listeners_mu_);
  std::uint64_t id = next_listener_id_++;
  sign_in_listeners_.emplace_back(id, std::move(callback));
  return id;
}

void Account::add_teams_listener(std::function<void()> callback) {
  std::lock_guard lock(listeners_mu_);
  teams_listeners_.push_back(std::move(callback));
}

void Account::notify_sign_in_listeners_blocking() {
  const bool signed_in = read_account_file(data_dir_).has_value();
  std::vector<std::pair<std::uint64_t, std::function<void(bool)>>> listeners;
  {
    std::lock_guard lock(listeners_mu_);
    // Calling from a copy lets a callback add a listener without deadlocking on this mutex; one
    // added during the round is first called in the next.
    listeners = sign_in_listeners_;
  }
  for (auto& [id, callback] : listeners) callback(signed_in);
}

// get_team_ticket calls this straight from its coroutine, not through the blocking pool, so a
// callback should return quickly.
void Account::notify_teams_listeners() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(listeners_mu_);
    listeners = teams_listeners_;
  }
  for (auto& callback : listeners) callback();
}

void forget_account(Account& account) {
  // Takes the state lock itself, so the caller must not hold it.
  auto lock = account.lock_state();
  remove_account_file(account.data_dir());
  account.state().ticket.reset();
  account.state().fresh = false;
}

void cancel_sign_in(Account& account) {
  std::optional<PendingSignIn> pending;
  {
    auto lock = account.lock_state();
    // Swapping under the lock lets just one of several concurrent cancels get the sign-in; the
    // others find nothing and return. The aborts then run with the lock released.
    pending.swap(account.state().pending);
  }
  if (!pending) return;
  if (pending->server) pending->server->abort();
  if (pending->timer) pending->timer->abort();
}

void cancel_sign_in_if_current(Account& account, std::uint64_t generation) {
  std::optional<PendingSignIn> pending;
  {
    auto lock = account.lock_state();
    auto& slot = account.state().pending;
    // A late timer must not end a newer sign-in: when generation 3 expires while 4 is in the slot,
    // nothing is taken.
    if (slot && slot->generation == generation) pending.swap(slot);
  }
  if (!pending) return;
  if (pending->server) pending->server->abort();
  if (pending->timer) pending->timer->abort();
}

Task<TicketOutcome> get_team_ticket(Account& account, bool force) {
  auto keep = account.shared_from_this();
  std::uint64_t attempts_before = 0;
  {
    auto lock = account.lock_state();
    // Noted before waiting for the refresh lock, to tell later whether another request began
    // meanwhile.
    attempts_before = account.state().attempts;
  }
  // Checked before the cache, so a ticket still in memory is not handed out once the account file
  // is gone.
  if (!co_await read_account(account)) co_return SignedOut{};
  if (!force) {
    auto lock = account.lock_state();
    if (has_time_left(account.state(), account.settings().now_ms())) co_return *account.state().ticket;
  }

  // Held until the coroutine ends, so it also covers the store step and the listeners called
  // below. A listener that blocks on a call needing this lock would never return.
  auto guard = co_await account.refresh_lock().lock();
  {
    auto lock = account.lock_state();
    const AccountState& s = account.state();
    // Say two forced calls both noted 5 attempts. The first to get the lock raises the count to 6;
    // the second then sees 6 > 5 and takes the cached ticket if it has time left. A lone forced
    // call sees 5 > 5, which is false, and sends its request.
    if (has_time_left(s, account.settings().now_ms()) && (!force || s.attempts > attempts_before)) co_return *s.ticket;
  }
  // Read again because the wait for the lock may have spanned a sign-out or a sign-in as someone
  // else.
  auto current = co_await read_account(account);
  if (!current) co_return SignedOut{};
  const std::string token = token_of(*current);
  const std::int64_t started = account.settings().now_ms();
  {
    auto lock = account.lock_state();
    // Recorded before the request, so a failed one also holds off refresh_if_stale for a full
    // interval.
    account.state().last_attempt_at = started;
    ++account.state().attempts;
  }

  HttpRequest request;
  request.method = "POST";
  request.url = account.team_service_base() + "/api/apps/ticket";
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = dump_compact(Json{{"aud", kAudience}});
  request.timeout = account.settings().ticket_limit;
  auto answer = co_await shared_http_client().fetch(std::move(request));
  const std::string host = account.team_service_host();
  if (!answer) {
    auto lock = account.lock_state();
    account.state().offline = true;
    co_return TicketError{host + " cannot be reached."};
  }
  {
    auto lock = account.lock_state();
    account.state().offline = false;
  }
  if (answer->status == 401) {
    auto job = [keep, token] { return forget_refused_account(*keep, token); };
    // Listeners hear of it only when this call really removed the account, not when the 401 was
    // for a token already replaced.
    if (co_await run_blocking(std::move(job))) co_await notify_sign_in_listeners(account);
    co_return SignedOut{};
  }
  const Json body = json_from_body(answer->body);
  const Json* jwt = json_member(body, "jwt");
  // A 2xx answer without a non-empty string `jwt` is an error too, and its sentence then carries
  // that status, such as 200.
  if (answer->status < 200 || answer->status > 299 || jwt == nullptr || !jwt->is_string() ||
      jwt->get_ref<const std::string&>().empty()) {
    co_return TicketError{host + " refused a ticket (" + std::to_string(answer->status) + ")."};
  }

  Ticket ticket;
  ticket.jwt = jwt->get<std::string>();
  const Json claims = decode_jwt_claims(ticket.jwt);
  ticket.exp = ticket_expiry(claims, body, account.settings().now_ms());
  ticket.sub = ticket_sub(claims);
  // A missing or non-array `teams` leaves the ticket's default empty array, which is stored as the
  // list.
  if (const Json* teams = json_member(body, "teams"); teams != nullptr && teams->is_array()) ticket.teams = *teams;

  auto store = [keep, token, ticket, started] { return store_ticket(*keep, token, ticket, started); };
  auto changed = co_await run_blocking(std::move(store));
  // The account went away or changed during the request, so the new ticket is dropped.
  if (!changed) co_return SignedOut{};
  if (*changed) account.notify_teams_listeners();
  co_return ticket;
}

Task<std::optional<std::string>> current_ticket_token(std::weak_ptr<Account> weak) {
  auto account = weak.lock();
  if (!account) co_return std::nullopt;
  auto outcome = co_await get_team_ticket(*account, false);
  // Signed out and failed look the same to the caller, and the error's sentence is not stored
  // here.
  if (auto* ticket = std::get_if<Ticket>(&outcome)) co_return std::move(ticket->jwt);
  co_return std::nullopt;
}

TeamAccessToken team_access_token(std::weak_ptr<Account> weak) {
  return [weak] { return current_ticket_token(weak); };
}

Task<Json> account_status(Account& account) {
  auto keep = account.shared_from_this();
  if (co_await read_account(account)) {
    bool has_ticket = false;
    {
      auto lock = account.lock_state();
      has_ticket = account.state().ticket.has_value();
    }
    // Asks for a ticket only when none is held. An expired one is enough, so the status does not
    // wait on the network just to renew it.
    if (!has_ticket) store_outcome_error(account, co_await get_team_ticket(account, false));
  }
  auto build = [keep] {
    Account& a = *keep;
    // A file that did not read is named: the person may well be signed in.
    auto read = read_account_state(a.data_dir());
    std::optional<Json> current = read ? std::move(*read) : std::nullopt;
    std::optional<Json> ticket_teams;
    Json out = Json::object();
    // Held until the lambda returns, so all the fields taken from the state belong to one moment.
    auto lock = a.lock_state();
    const AccountState& s = a.state();
    if (s.ticket) ticket_teams = s.ticket->teams;
    out["site"] = a.team_service_base();
    out["signedIn"] = current.has_value();
    out["user"] = current ? (*current)["user"] : Json(nullptr);
    TeamsFileRead teams = current ? status_teams(a, ticket_teams) : TeamsFileRead{};
    out["teams"] = teams.teams ? std::move(*teams.teams) : Json::array();
    // Null until a ticket has been stored since the start or the last sign-out, even when
    // teams.json supplies a list.
    out["teamsAt"] = current && s.ticket && s.fresh ? Json(s.teams_at) : Json(nullptr);
    out["teamsRev"] = s.teams_rev;
    out["pending"] = s.pending.has_value();
    // The sentence of a file that did not read comes first: the list is
    // then what was last read whole of it, or none.
    std::optional<std::string> error = !read ? read.error().message : teams.not_read ? teams.not_read : s.error;
    out["error"] = error ? Json(*error) : Json(nullptr);
    out["offline"] = s.offline;
    return out;
  };
  co_return co_await run_blocking(std::move(build));
}

Task<Json> refresh_account_now(Account& account) {
  // Stored first, so the status built next already shows a failure's sentence.
  store_outcome_error(account, co_await get_team_ticket(account, true));
  co_return co_await account_status(account);
}

Task<Json> refresh_if_stale(Account& account) {
  if (!co_await read_account(account)) co_return co_await account_status(account);
  const std::int64_t now = account.settings().now_ms();
  const std::int64_t interval = account.settings().refresh_interval.count();
  bool stale = false;
  bool schedule = false;
  std::int64_t delay = 0;
  {
    auto lock = account.lock_state();
    AccountState& s = account.state();
    // With a 15,000 ms interval and the last attempt at 100,000, a call at 104,000 is not stale
    // and schedules a refresh in 11,000 ms; a call at 115,000 refreshes at once.
    stale = s.last_attempt_at <= 0 || now - s.last_attempt_at >= interval;
    if (!stale && !s.refresh_scheduled) {
      // Set under the lock that tested it, so many polls within one interval share a single
      // delayed refresh.
      s.refresh_scheduled = true;
      schedule = true;
      delay = interval - (now - s.last_attempt_at);
    }
  }
  if (stale) store_outcome_error(account, co_await get_team_ticket(account, true));
  if (schedule) {
    spawn_task(account.executor(),
               refresh_ticket_later(account.weak_from_this(), std::chrono::milliseconds(delay)));
  }
  co_return co_await account_status(account);
}

Task<Json> sign_out(Account& account) {
  auto keep = account.shared_from_this();
  // Comes before the file is touched, so the sign-in under way ends even when account.json cannot
  // be read.
  cancel_sign_in(account);
  // The token is revoked with the sign-out: a file that did not read is
  // left as it is (the status names it), for a sign-out that can.
  auto forget = [keep]() -> Result<std::optional<Json>> {
    auto current = read_account_state(keep->data_dir());
    if (current) forget_account(*keep);
    // Returns what was read before the removal, as the logout request still needs the token.
    return current;
  };
  auto read = co_await run_blocking(std::move(forget));
  if (!read) co_return co_await account_status(account);
  std::optional<Json> was = std::move(*read);
  store_error(account, std::nullopt);
  if (was) {
    HttpRequest request;
    request.method = "POST";
    request.url = account.team_service_base() + "/api/auth/logout";
    request.headers.emplace_back("Authorization", "Bearer " + token_of(*was));
    // The local sign-out is already done and the answer is ignored, so an unreachable service
    // costs at most this wait before the listeners are told.
    request.timeout = account.settings().logout_limit;
    (void)co_await shared_http_client().fetch(std::move(request));
    co_await notify_sign_in_listeners(account);
  }
  co_return co_await account_status(account);
}

std::string teams_fingerprint(const Json& teams) {
  std::vector<std::string> rows;
  if (teams.is_array()) {
    for (const Json& team : teams) {
      Json row = Json::array();
      for (std::string_view key : {"id", "name", "slug", "role", "claudeDomains"}) {
        // A missing key, a null value and a team that is not an object all give null, so they do
        // not differ in the fingerprint.
        const Json* value = team.is_object() ? json_member(team, key) : nullptr;
        row.push_back(value != nullptr ? *value : Json(nullptr));
      }
      rows.push_back(dump_compact(row));
    }
  }
  // Removes the order of the input; duplicate teams stay as repeated rows.
  std::stable_sort(rows.begin(), rows.end());
  // Teams with only the ids "b" and "a" give
  // [["a",null,null,null,null],["b",null,null,null,null]]. Input that is not an array gives [],
  // the same as an empty list.
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ",";
    out += rows[i];
  }
  out += "]";
  return out;
}

}  // namespace ax
