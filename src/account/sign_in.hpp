// The person's browser sign-in to the team service. The start makes a
// proof pair (a secret verifier and its SHA-256 challenge, as OAuth's PKCE
// with S256) and a random state, opens a loopback callback server and hands
// the browser the team service's sign-in address with
// "http://127.0.0.1:<port>/auth" as the place to return to. The return
// brings a code; the host exchanges it with the verifier for the account
// token and the person, writes account.json, fetches the first ticket and
// shows a small page. Only the challenge leaves the host; the state is
// compared in constant time. A sign-in not finished within the account's
// sign-in limit (10 minutes) is abandoned; a cancel, a new start or a
// sign-out ends it at once and nothing it learns afterwards is stored.
//
// Thread safety: as the account's (team_account.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "account/team_account.hpp"
#include "common/answer.hpp"
#include "common/callback_server.hpp"

namespace ax {

// What one sign-in's return handler checks and sends.
struct SignInCheck {
  std::string app_state;
  std::string verifier;
  std::weak_ptr<Account> account;
  std::uint64_t generation = 0;
};

// POST /api/account/sign-in: 200 {"url": the sign-in address}; 500
// "internal" with the system's sentence when the callback server cannot be
// opened (nothing is pending then).
Task<Answer> start_sign_in(Account& account);

// POST /api/account/sign-in/cancel: the status after the cancel.
Task<Json> cancel_sign_in_route(Account& account);

// The callback server's handler: 404 for another path, 400 for a missing
// or wrong state or no code (the flow goes on), else the exchange and a
// done page: "Signed in to Pelorcast" or "Sign-in failed".
Task<CallbackAnswer> finish_sign_in(SignInCheck check, CallbackRequest request);

// The time limit's end and the server's stop: each ends the sign-in only
// when it is still the one of that generation.
void expire_sign_in(const std::weak_ptr<Account>& account, std::uint64_t generation);
void on_callback_server_stop(const std::weak_ptr<Account>& account, std::uint64_t generation);

}  // namespace ax
