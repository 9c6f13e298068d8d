/*
 * Runs a browser sign-in from start to stored account. start_sign_in opens a local callback server
 * and a timer, records both as pending and sends the browser to the team service; the callback
 * reaches finish_sign_in, which trades the code for a token, stores the account, asks for a ticket
 * and tells the listeners. Each start takes a new generation number, and later steps compare it
 * under the state lock, so a cancelled, expired or replaced sign-in cannot change the state of a
 * newer one.
 */
#include "account/sign_in.hpp"

#include <boost/asio/co_spawn.hpp>

#include "account/account_file.hpp"
#include "common/answer_page.hpp"
#include "common/async_signal.hpp"
#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/http_client.hpp"
#include "common/json_fields.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

// 180 * 86,400,000 ms; the product does not fit in 32 bits.
constexpr std::int64_t kAccountLifetimeMs = 15'552'000'000;  // 180 days

// In finish_sign_in, done is false for requests that do not match, which leave the sign-in open
// for the real callback, and true once it has reached an outcome.
CallbackAnswer page(std::uint16_t status, std::string_view title, std::string_view message, bool done) {
  return CallbackAnswer{answer_page_html(title, message), status, done};
}

// The sign-in of `generation` is still the one under way.
bool is_pending(const AccountState& s, std::uint64_t generation) {
  return s.pending && s.pending->generation == generation;
}

// The exchange's answer as the account file holds it, or none when it is
// not one (no token, no user with an e-mail address).
std::optional<Json> account_from_exchange(const Json& body, std::int64_t now) {
  auto token = json_text_member(body, "token");
  const Json* user = json_member(body, "user");
  if (!token || user == nullptr || !user->is_object()) return std::nullopt;
  auto email = json_text_member(*user, "email");
  if (!email) return std::nullopt;
  const Json* at = json_member(body, "expiresAt");
  // This default stands unless expiresAt is an integer that fits in int64. An unsigned value above
  // INT64_MAX would turn negative when converted, so it is ignored.
  std::int64_t expires = now + kAccountLifetimeMs;
  if (at != nullptr && at->is_number_integer() &&
      (!at->is_number_unsigned() || at->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)))
    expires = at->get<std::int64_t>();
  Json person = Json::object();
  // The exchange does not set the id; store_user_id fills it in from the first ticket.
  person["id"] = nullptr;
  const Json* name = json_member(*user, "name");
  person["name"] = name != nullptr ? *name : Json(nullptr);
  person["email"] = to_lower_unicode(*email);
  const Json* picture = json_member(*user, "picture");
  person["picture"] = picture != nullptr ? *picture : Json(nullptr);
  Json out = Json::object();
  out["token"] = *token;
  out["expiresAt"] = expires;
  out["user"] = std::move(person);
  return out;
}

// Writes the new account while its sign-in is still under way, and drops
// the ticket and the error of the one before. False when it was cancelled.
bool store_new_account(Account& account, std::uint64_t generation, const Json& file) {
  // The check and the write share one hold of the lock, so a time-out cannot end the sign-in
  // between them and still have its account stored.
  auto lock = account.lock_state();
  AccountState& s = account.state();
  if (!is_pending(s, generation)) return false;
  (void)write_account_file(account.data_dir(), file);
  // The old ticket may belong to another person, so it must not outlive the account file it was
  // fetched for.
  s.ticket.reset();
  s.error.reset();
  return true;
}

// The first ticket names the person: its sub becomes the user's id, while
// account.json still holds the token signed in with.
void store_user_id(Account& account, const std::string& token, const std::string& sub) {
  auto lock = account.lock_state();
  auto current = read_account_file(account.data_dir());
  // Another sign-in or a sign-out may have changed the file while the ticket was fetched; writing
  // the id then would put it on the wrong person.
  if (!current || (*current)["token"].get<std::string>() != token) return;
  (*current)["user"]["id"] = sub;
  (void)write_account_file(account.data_dir(), *current);
}

// Holds the account weakly so that a waiting timer does not keep it alive, and carries the
// generation so that a late wake-up finds nothing to expire.
Task<void> sign_in_time_limit(std::weak_ptr<Account> weak, std::uint64_t generation, std::chrono::milliseconds limit) {
  co_await sleep_for(limit);
  expire_sign_in(weak, generation);
}

std::string sign_in_address(const Account& account, std::uint16_t port, const std::string& challenge,
                            const std::string& app_state) {
  const std::pair<std::string_view, std::string> pairs[] = {
      {"app", "pelorcast"},
      {"platform", account.settings().platform},
      {"return", "http://127.0.0.1:" + std::to_string(port) + "/auth"},
      {"challenge", challenge},
      {"app_state", app_state},
  };
  std::string url = account.team_service_base() + "/api/auth/google/start?";
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) url += "&";
    first = false;
    url += key;
    url += "=";
    // Only the values are encoded, since the return value is itself an address with characters
    // that mean something in a query; the keys are plain fixed names.
    url += percent_encode_component(value);
  }
  return url;
}

}  // namespace

Task<Answer> start_sign_in(Account& account) {
  cancel_sign_in(account);
  // 48 bytes become 64 base64url characters. The verifier stays in this process until the code
  // exchange, and the browser's address carries only its SHA-256 digest, so a code read from the
  // browser is of no use without it.
  const Bytes secret = make_random_bytes(48);
  const std::string verifier = base64url_encode(secret);
  // The digest is taken over the encoded text, not the 48 raw bytes, because that text is what
  // finish_sign_in sends as the verifier.
  const std::string challenge = base64url_encode(sha256_bytes(verifier));
  const std::string app_state = base64url_encode(make_random_bytes(18));
  std::uint64_t generation = 0;
  {
    auto lock = account.lock_state();
    account.state().error.reset();
    // Taken under the lock, so overlapping starts get different numbers and the highest one is the
    // newest.
    generation = ++account.state().sign_in_generation;
  }
  // The pending state holds the server's task, so a strong pointer in the server's handlers would
  // form a cycle and keep the account alive.
  std::weak_ptr<Account> weak = account.weak_from_this();
  SignInCheck check{app_state, verifier, weak, generation};
  CallbackHandler handler = [check](CallbackRequest request) { return finish_sign_in(check, std::move(request)); };
  auto server = start_callback_server(account.executor(), std::move(handler),
                                      [weak, generation] { on_callback_server_stop(weak, generation); });
  if (!server) co_return json_error_message_answer(500, "internal", server.error().message);
  auto timer = spawn_task(account.executor(), sign_in_time_limit(weak, generation, account.settings().sign_in_limit));
  const std::string url = sign_in_address(account, server->port, challenge, app_state);

  // A start that overlapped a newer one gives way to it.
  std::optional<PendingSignIn> replaced;
  bool current = false;
  {
    auto lock = account.lock_state();
    AccountState& s = account.state();
    // If one start takes generation 5 and another takes 6 before this point, the first sees 6,
    // records nothing and stops its own server and timer below.
    current = s.sign_in_generation == generation;
    if (current) {
      // The older sign-in is swapped out under the lock and aborted after it is released, so the
      // abort does not run with the state locked.
      replaced.swap(s.pending);
      s.pending = PendingSignIn{url, server->task, timer, generation};
    }
  }
  if (replaced) {
    replaced->server->abort();
    replaced->timer->abort();
  }
  if (!current) {
    server->task->abort();
    timer->abort();
  }
  if (current) account.settings().open_browser(url);
  Json body = Json::object();
  body["url"] = url;
  co_return json_answer(200, std::move(body));
}

Task<Json> cancel_sign_in_route(Account& account) {
  cancel_sign_in(account);
  co_return co_await account_status(account);
}

// The check and the request are taken by value because the coroutine suspends: its frame must own
// them after the handler's call has returned.
Task<CallbackAnswer> finish_sign_in(SignInCheck check, CallbackRequest request) {
  if (request.path != "/auth") co_return page(404, "Not found", "This address only finishes a Pelorcast sign-in.", false);
  auto state = request.query.find("app_state");
  auto code = request.query.find("code");
  // The order of the tests matters, as each iterator is compared with end before it is used. An
  // app_state that differs shows that the request does not come from this sign-in.
  if (state == request.query.end() || !token_equals(state->second, check.app_state) || code == request.query.end() ||
      code->second.empty()) {
    co_return page(400, "Sign-in did not match", "Start the sign-in again from Pelorcast.", false);
  }
  // From here the strong pointer keeps the account alive across every suspension below.
  auto account = check.account.lock();
  if (!account) co_return page(502, "Sign-in failed", "Pelorcast stopped.", true);

  HttpRequest exchange;
  exchange.method = "POST";
  exchange.url = account->team_service_base() + "/api/apps/token";
  exchange.headers.emplace_back("Content-Type", "application/json");
  Json body = Json::object();
  body["code"] = code->second;
  body["verifier"] = check.verifier;
  exchange.body = dump_compact(body);
  exchange.timeout = account->settings().exchange_limit;
  auto answer = co_await shared_http_client().fetch(std::move(exchange));
  std::optional<Json> file;
  // A failed request, a status outside 200 to 299 and a body without token or e-mail all leave
  // file empty and share one refusal.
  if (answer && answer->status >= 200 && answer->status <= 299) {
    file = account_from_exchange(json_from_body(answer->body), account->settings().now_ms());
  }
  if (!file) {
    const std::string text = account->team_service_host() + " did not accept the sign-in. Try again.";
    {
      auto lock = account->lock_state();
      // The error is recorded only for the sign-in still under way, so a late failure does not
      // show up on a newer attempt.
      if (is_pending(account->state(), check.generation)) account->state().error = text;
    }
    co_return page(502, "Sign-in failed", text, true);
  }

  auto store = [account, generation = check.generation, file] { return store_new_account(*account, generation, *file); };
  // File work runs on the blocking pool to keep the executor free. False means the sign-in ended
  // while the exchange was running, and nothing was written.
  if (!co_await run_blocking(std::move(store))) {
    co_return page(502, "Sign-in failed", "Start the sign-in again from Pelorcast.", true);
  }
  const std::string token = (*file)["token"].get<std::string>();
  auto outcome = co_await get_team_ticket(*account, false);
  // Without a ticket the sign-in still succeeds; the user id stays null for now and
  // signed_in_account_id answers empty.
  if (auto* ticket = std::get_if<Ticket>(&outcome)) {
    auto name = [account, token, sub = ticket->sub] { store_user_id(*account, token, sub); };
    co_await run_blocking(std::move(name));
  }
  // Listeners run after the id is stored, so one that reads the account file finds it there if a
  // ticket came.
  auto notify = [account] { account->notify_sign_in_listeners_blocking(); };
  co_await run_blocking(std::move(notify));
  (void)co_await account_status(*account);
  co_return page(200, "Signed in to Pelorcast", "You can close this tab and go back to the app.", true);
}

void expire_sign_in(const std::weak_ptr<Account>& weak, std::uint64_t generation) {
  auto account = weak.lock();
  if (!account) return;
  std::optional<PendingSignIn> ended;
  {
    auto lock = account->lock_state();
    AccountState& s = account->state();
    // The sign-in has finished, been cancelled or been replaced, so the time limit no longer
    // applies.
    if (!is_pending(s, generation)) return;
    s.error = "The sign-in took too long. Try again.";
    // With pending emptied, an exchange that is still running fails the check in store_new_account
    // and stores nothing.
    ended.swap(s.pending);
  }
  ended->server->abort();
  ended->timer->abort();
}

// Passes the generation on, so that the stop of an older server can be told from the stop of the
// current one.
void on_callback_server_stop(const std::weak_ptr<Account>& weak, std::uint64_t generation) {
  if (auto account = weak.lock()) cancel_sign_in_if_current(*account, generation);
}

}  // namespace ax
