// The OAuth sign-in of one MCP server as `claude mcp login --no-browser`
// does it inside a pseudo-terminal (started by mcp_sign_in_start): the
// sign-in record and the table that holds the records, their states, the
// reading of claude's output (the sign-in address with its callback port,
// success and failure lines, the exit marker the wrapper writes), the paste
// of the address the person's browser ended on, and cancelling.
//
// States: "starting", then "waiting" once the address is offered, then one
// of the final "done", "failed", "timeout", "cancelled"; a record in a
// final state never changes state again. A record stays in the table until
// a new start for the same key replaces it, so a final state stays
// readable.
//
// The record's process group (its child leads one) is signalled only while
// the leader has not been reaped: the watcher reaps it under the record's
// lock and marks it exited there, so a group id the system has handed on
// is never hit.
//
// Thread safety: a record's changing fields are under its `mu`, held only
// for short reads and writes (never across a scan, a wait or a hook); the
// change hook has a lock of its own, taken after `mu` is released. The
// table has one mutex, always taken before a record's. Every function may
// be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/answer.hpp"
#include "common/json.hpp"

namespace ax {

enum class SignInState { starting, waiting, done, failed, timeout, cancelled };
std::string_view sign_in_state_name(SignInState state);
// done, failed, timeout, cancelled.
bool is_final_sign_in_state(SignInState state);

// Made with std::make_shared: what runs later holds it weakly.
struct McpSignIn : std::enable_shared_from_this<McpSignIn> {
  // Fixed at the start.
  std::string id;
  std::string key;  // configDir "|" name: one running sign-in per key
  std::string name;
  std::string claude;
  std::map<std::string, std::string> env;
  std::optional<std::string> folder;
  std::string platform = "linux";
  std::int64_t started_at = 0;
  std::int64_t expires_at = 0;
  // Runs `job` once `ms` have passed (the stop that follows "done"); set by
  // the start before the child runs. None: nothing is scheduled.
  std::function<void(std::int64_t ms, std::function<void()> job)> schedule;

  mutable std::mutex mu;  // guards what follows
  std::string output;     // both streams as they arrive, the last 32000 characters
  std::optional<std::string> url;
  std::optional<std::uint16_t> callback_port;
  std::optional<std::string> message;
  std::optional<pid_t> pid;  // leads its own process group
  SignInState state = SignInState::starting;
  std::int64_t pasted_at = 0;
  // Hands a text to the child's standard input (false once that is closed).
  std::function<bool(std::string)> send_input;
  bool exited = false;  // the leader has been reaped
  std::optional<int> exit_code;  // script's, from the wrapper's exit marker

  std::mutex hook_mu;
  std::function<void()> on_change;  // after every accepted change of state
};

// What claude's output says so far.
struct SignInScan {
  std::optional<std::string> address;  // the first http(s) address with a redirect_uri field
  std::optional<std::string> failure_line;  // the last one, masked
  std::optional<std::uint16_t> callback_port;  // of the address's first redirect_uri, when written and not the default
  bool authenticated = false;
};
SignInScan scan_sign_in_output(std::string_view text);

// The text without its first `n` characters (Unicode scalars); empty when
// it has n or fewer.
std::string drop_first_chars(std::string_view text, std::size_t n);

// Unless the state is final already: state and message replaced, the output
// emptied, the change hook called; after "done" the group is ended 1.5 s
// later (through `schedule`, still only while its leader is unreaped).
// False when the state was final.
bool set_sign_in_state(McpSignIn& record, SignInState state, std::optional<std::string> message);
// SIGTERM to the group while a process id is known and it is not reaped.
void end_sign_in_process_group(McpSignIn& record);
// A sign-in "starting" or "waiting" has its group ended and becomes
// "cancelled"; any other is left as it is.
void cancel_sign_in(McpSignIn& record);
// The child ended (the exit code, none for a signal; the exit marker's
// code wins): "done" when the output says so, else a sign-in still open
// fails with the most telling text; the group is ended last in every case.
void finish_sign_in(McpSignIn& record, std::optional<int> exit_code);
// One chunk read from either stream (bytes that are not UTF-8 replaced),
// then the exit marker (its code kept and the group ended, so the watcher
// finishes once the streams are read out), the address and the outcome
// looked for.
void add_sign_in_output(McpSignIn& record, std::string_view chunk);
// {id, name, state, url, callbackPort, message, startedAt, expiresAt}.
Json sign_in_public_object(const McpSignIn& record);

class McpSignInTable {
 public:
  // Takes out every record of the key and cancels it, then keeps `record`.
  void replace_for_key(const std::shared_ptr<McpSignIn>& record);
  std::shared_ptr<McpSignIn> lookup(const std::string& id) const;
  // The public object, or none for an unknown id.
  std::optional<Json> find(const std::string& id) const;
  // Cancels, then the public object; none for an unknown id.
  std::optional<Json> cancel_by_id(const std::string& id);
  // `address` is the body's `address` (any value, or none). The checked
  // text, with a carriage return, goes to claude's standard input; the
  // outcome arrives through its output. Failures: 404 not_found, 400
  // bad_address; a refused paste changes nothing.
  std::expected<Json, ApiError> paste(const std::string& id, const Json* address);
  // Every record, one after the other (the host's stop).
  void cancel_all();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<McpSignIn>> records_;
};

}  // namespace ax
