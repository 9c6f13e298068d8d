/*
 * Reads what a terminal sign-in prints and turns it into state changes on a shared record. Chunks
 * come in through add_sign_in_output, which appends them to a bounded text and scans that whole
 * text again, so a scan keeps nothing between calls. Final states are reached through
 * set_sign_in_state, whose result tells the caller whether it won and may signal the process
 * group. When the child has ended, finish_sign_in scans once more and settles what is still open.
 * The table maps ids to shared records, and its cancelling methods release the table's lock before
 * they touch a record.
 */
#include "mcp_manage/mcp_sign_in.hpp"

#include <signal.h>

#include <charconv>

#include "common/query_string.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "common/web_address.hpp"
#include "mcp_manage/entry_checks.hpp"
#include "mcp_manage/server_masking.hpp"

namespace ax {

namespace {

// Counted in characters, not bytes: at up to four bytes each, the kept text can reach 128000
// bytes.
constexpr std::size_t kMaxOutputChars = 32000;
// A paste cuts the kept text down to this tail, so complaints printed well before it no longer
// turn up in later scans as the last failure line.
constexpr std::size_t kKeptAfterPaste = 200;
constexpr std::int64_t kStopAfterDoneMs = 1500;
// In UTF-16 units, where a character above U+FFFF counts as two.
constexpr std::size_t kMaxPastedUnits = 8192;

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é" (C3 A9) counts as
  // one.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

void keep_last_chars(std::string& text, std::size_t n) {
  std::size_t have = char_count(text);
  if (have > n) text = drop_first_chars(text, have - n);
}

// The query of an address (after the first "?", up to a "#") as form
// fields; the first of a repeated name wins.
QueryMap query_fields(std::string_view address) {
  std::size_t q = address.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = address.substr(q + 1);
  // Without a "#", find gives npos and substr keeps the whole query.
  query = query.substr(0, query.find('#'));
  return parse_query_string(query, RepeatedName::first_wins);
}

// Both parts must match: http on 443 is not a default port, and an address with no port written
// matches neither pair.
bool is_default_port(const WebAddress& a) {
  return (a.scheme == "http" && a.port == 80) || (a.scheme == "https" && a.port == 443);
}

std::optional<std::uint16_t> callback_port_of(std::string_view address) {
  if (!parse_web_address(address)) return std::nullopt;
  QueryMap fields = query_fields(address);
  auto redirect = fields.find("redirect_uri");
  if (redirect == fields.end()) return std::nullopt;
  auto target = parse_web_address(redirect->second);
  // A redirect_uri on http port 54213 gives 54213; one on http port 80, or with no port written,
  // gives none.
  if (!target || !target->port || is_default_port(*target)) return std::nullopt;
  return target->port;
}

// The exit status the wrapper writes after script ends; digits that do not
// fit a 32-bit number are no marker.
std::optional<int> exit_marker(std::string_view output) {
  static const RE2 marker(R"(__PCST_EXIT_(\d+)__)");
  auto found = regex_find(marker, output);
  if (!found) return std::nullopt;
  std::string_view digits = (*found)[1];
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // "__PCST_EXIT_127__" gives 127; "__PCST_EXIT_99999999999__" overflows int, from_chars reports
  // it, and the result is none.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_open(SignInState state) { return state == SignInState::starting || state == SignInState::waiting; }

std::unexpected<ApiError> bad_address(std::string message) {
  return api_error(400, "bad_address", std::move(message));
}

}  // namespace

std::string_view sign_in_state_name(SignInState state) {
  switch (state) {
    case SignInState::starting: return "starting";
    case SignInState::waiting: return "waiting";
    case SignInState::done: return "done";
    case SignInState::failed: return "failed";
    case SignInState::timeout: return "timeout";
    case SignInState::cancelled: return "cancelled";
  }
  return "failed";
}

// Defined as the opposite of is_open, so a newly added state counts as final until is_open names
// it.
bool is_final_sign_in_state(SignInState state) { return !is_open(state); }

std::string drop_first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; pos < text.size() && seen < n; ++seen) {
    // One step takes a lead byte and the continuation bytes after it, so the cut never splits a
    // character: "aéb" with n = 2 moves pos to 1, then 3, and leaves "b".
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return std::string(text.substr(pos));
}

SignInScan scan_sign_in_output(std::string_view text) {
  static const RE2 address_re(R"(https?://[^\s"'<>]+)");
  static const RE2 redirect_re(R"([?&]redirect_uri=)");
  static const RE2 success_re(R"((?i)Authenticated with|Authentication successful|Successfully authenticated)");
  static const RE2 answer_re(R"(code=|[?&]state=)");
  static const RE2 failure_re(
      R"((?i)doesn't look like|does not look like|Couldn't|could not|failed|error|denied|invalid|expired|timed out)");
  SignInScan scan;
  // Escapes go first: address_re stops only at whitespace, quotes and angle brackets, so an escape
  // byte right after an address would otherwise become part of it.
  const std::string clean = strip_terminal_escapes(text);
  for (const RegexGroups& match : regex_find_all(address_re, clean)) {
    // Other links in the output are passed over; only an address that carries a redirect_uri is a
    // sign-in address.
    if (!regex_search(redirect_re, match[0])) continue;
    scan.address = std::string(match[0]);
    scan.callback_port = callback_port_of(match[0]);
    break;
  }
  scan.authenticated = regex_search(success_re, clean);
  for (std::string_view line : split_keeping_empty(clean, '\n')) {
    line = trim_unicode(line);
    // The terminal can echo the pasted address, and "?error=access_denied&state=x" would match
    // both "error" and "denied"; answer_re keeps such a line from being taken for a complaint.
    if (line.empty() || regex_search(answer_re, line) || !regex_search(failure_re, line)) continue;
    scan.failure_line = mask_secrets_in_text(line);
  }
  return scan;
}

// The check and the write share one lock, so when a cancel, a timeout and a success line race,
// exactly one caller gets true and the others change nothing.
bool set_sign_in_state(McpSignIn& record, SignInState state, std::optional<std::string> message) {
  std::optional<pid_t> pid;
  {
    std::lock_guard lock(record.mu);
    if (is_final_sign_in_state(record.state)) return false;
    record.state = state;
    record.message = std::move(message);
    // Later scans see only what arrives after this point, so finish_sign_in may find no success
    // line for a sign-in already done; it relies on the state for that.
    record.output.clear();
    pid = record.pid;
  }
  // claude may linger after its success line: its group is ended a little
  // later, and only while the leader is still unreaped.
  if (state == SignInState::done && pid && record.schedule)
    record.schedule(kStopAfterDoneMs, [weak = record.weak_from_this()] {
      if (auto held = weak.lock()) end_sign_in_process_group(*held);
    });
  // `mu` is free here, so the hook can read the record, for instance through
  // sign_in_public_object, without blocking itself.
  std::lock_guard hook(record.hook_mu);
  if (record.on_change) record.on_change();
  return true;
}

void end_sign_in_process_group(McpSignIn& record) {
  std::lock_guard lock(record.mu);
  // A pid of 0 would turn the call into kill(0), which signals the caller's own process group.
  if (record.exited || !record.pid || *record.pid <= 0) return;
  ::kill(-*record.pid, SIGTERM);
}

void cancel_sign_in(McpSignIn& record) {
  // The state first: the watcher, seeing the child end, then finds it final
  // and does not report the stop as claude's own end.
  if (set_sign_in_state(record, SignInState::cancelled, std::nullopt)) end_sign_in_process_group(record);
}

void finish_sign_in(McpSignIn& record, std::optional<int> exit_code) {
  std::string output;
  SignInState state;
  {
    std::lock_guard lock(record.mu);
    output = record.output;
    state = record.state;
    // Once the marker is seen the group gets SIGTERM, so the shell's own wait status may only tell
    // of that signal. With 127 stored from the marker, the text about the absent `script` is still
    // chosen.
    if (record.exit_code) exit_code = record.exit_code;
  }
  SignInScan scan = scan_sign_in_output(output);
  // Success is looked at before the state and before any failure line, so a complaint followed by
  // a success line still ends as done. A record that was cancelled or timed out meanwhile refuses
  // the change.
  if (scan.authenticated) {
    set_sign_in_state(record, SignInState::done, std::nullopt);
  } else if (is_open(state)) {
    // From most to least telling: claude's own last complaint, the shell's 127 for a command not
    // found, then the bare code, as in "(exit 1)", or "(exit signal)" when there is none.
    std::string text;
    if (scan.failure_line)
      text = *scan.failure_line;
    else if (exit_code == 127)
      text = "This machine has no `script` (util-linux / bsdutils) to give Claude Code a terminal: run `claude mcp "
             "login " +
             record.name + "` in a terminal there.";
    else
      text = "Claude Code stopped the sign-in (exit " + (exit_code ? std::to_string(*exit_code) : "signal") + ").";
    set_sign_in_state(record, SignInState::failed, std::move(text));
  }
  // Sends nothing when the watcher calls, since it has already marked the leader exited.
  end_sign_in_process_group(record);
}

void add_sign_in_output(McpSignIn& record, std::string_view chunk) {
  std::string copy;
  {
    std::lock_guard lock(record.mu);
    record.output += decode_utf8_lossy(chunk);
    keep_last_chars(record.output, kMaxOutputChars);
    // The scans run on a copy, outside the lock, because the other stream's reader may be
    // appending. As the whole kept text is searched, a marker split into "__PCST_EX" and "IT_0__"
    // is found once the second part arrives.
    copy = record.output;
  }
  if (auto code = exit_marker(copy)) {
    // script has ended; only cat, waiting on the input, keeps the group.
    // The group ends, the watcher finishes once both streams are read out
    // (a success line on the other stream still counts).
    {
      std::lock_guard lock(record.mu);
      // Further chunks can find the same marker again and come back here; the first code stays.
      if (!record.exit_code) record.exit_code = code;
    }
    end_sign_in_process_group(record);
    return;
  }
  SignInScan scan = scan_sign_in_output(copy);
  {
    std::lock_guard lock(record.mu);
    // Address and port are set together and only once, so the port belongs to the address shown.
    // The state is tested again because the record may have become final since the copy was made.
    if (!record.url && scan.address) {
      record.url = scan.address;
      record.callback_port = scan.callback_port;
      // Directly: the output is kept, and the hook is for final states.
      if (record.state == SignInState::starting) record.state = SignInState::waiting;
    }
  }
  // Called with no lock held, since set_sign_in_state takes `mu` itself and the mutex is not
  // recursive.
  if (scan.authenticated) {
    set_sign_in_state(record, SignInState::done, std::nullopt);
    return;
  }
  // Only the message changes: the state stays waiting, so another paste is still accepted, and the
  // hook is not called.
  std::lock_guard lock(record.mu);
  // Before a paste, claude's complaints are about nothing the person did.
  if (record.pasted_at != 0 && scan.failure_line && !is_final_sign_in_state(record.state))
    record.message = scan.failure_line;
}

// One lock covers the whole read, so state, url and message belong together. Absent values are
// written as null, so the keys are the same in every state; the output, environment and folder are
// left out.
Json sign_in_public_object(const McpSignIn& record) {
  std::lock_guard lock(record.mu);
  Json out = Json::object();
  out["id"] = record.id;
  out["name"] = record.name;
  out["state"] = sign_in_state_name(record.state);
  out["url"] = record.url ? Json(*record.url) : Json(nullptr);
  out["callbackPort"] = record.callback_port ? Json(*record.callback_port) : Json(nullptr);
  out["message"] = record.message ? Json(*record.message) : Json(nullptr);
  out["startedAt"] = record.started_at;
  out["expiresAt"] = record.expires_at;
  return out;
}

// Removal and insertion happen under one lock, so a lookup never meets two records of one key.
// Cancelling waits until `mu_` is released, because it runs the change hook. `record` must be new
// to the table: one already in it would be cancelled too.
void McpSignInTable::replace_for_key(const std::shared_ptr<McpSignIn>& record) {
  std::vector<std::shared_ptr<McpSignIn>> earlier;
  {
    std::lock_guard lock(mu_);
    for (auto it = records_.begin(); it != records_.end();) {
      if (it->second->key == record->key) {
        earlier.push_back(std::move(it->second));
        it = records_.erase(it);
      } else {
        ++it;
      }
    }
    records_[record->id] = record;
  }
  for (const auto& old : earlier) cancel_sign_in(*old);
}

std::shared_ptr<McpSignIn> McpSignInTable::lookup(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second;
}

std::optional<Json> McpSignInTable::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  // Takes the record's lock while `mu_` is held, so code that holds a record's lock must not call
  // into the table.
  return sign_in_public_object(*it->second);
}

std::optional<Json> McpSignInTable::cancel_by_id(const std::string& id) {
  auto record = lookup(id);
  if (!record) return std::nullopt;
  // The shared pointer keeps the record usable even if a new start removes it from the table
  // meanwhile. A record already final is returned with the state it has.
  cancel_sign_in(*record);
  return sign_in_public_object(*record);
}

std::expected<Json, ApiError> McpSignInTable::paste(const std::string& id, const Json* address) {
  auto record = lookup(id);
  if (!record) return api_error(404, "not_found", "That sign-in is gone: start it again.");
  // A missing or non-string value becomes empty text and ends in the same refusal as an empty
  // paste.
  const std::string given = address && address->is_string() ? address->get<std::string>() : std::string();
  std::function<bool(std::string)> send;
  std::string text;
  {
    std::lock_guard lock(record->mu);
    if (record->state != SignInState::waiting) return bad_address("This sign-in is not waiting any more.");
    text = std::string(trim_unicode(given));
    if (text.empty()) return bad_address("Paste the address from your browser’s address bar.");
    bool control = false;
    // The text is typed into a terminal, where a control character acts as a key: a line feed
    // inside it could submit half an address, and 0x03 is Ctrl-C. Trimming came first, so a
    // newline copied at the end does no harm.
    for (unsigned char c : text) control = control || c < 0x20 || c == 0x7F;
    if (control || utf16_length(text) > kMaxPastedUnits) return bad_address("That is not an address.");
    auto url = parse_web_address(text);
    if (!url || (url->scheme != "http" && url->scheme != "https"))
      return bad_address(
          "That is not an address: copy the whole address from your browser’s address bar (http://localhost:…).");
    QueryMap fields = query_fields(text);
    // An answer with "error" is let through as well, so that claude hears of a refusal and can
    // report it.
    if (!fields.contains("code") && !fields.contains("error"))
      return bad_address(
          "That address has no sign-in answer in it: it is the one your browser ended up on after you allowed "
          "access (it starts with http://localhost).");
    // Changes start only after the last check. Setting pasted_at is what lets add_sign_in_output
    // show failure lines from now on.
    record->message.reset();
    keep_last_chars(record->output, kKeptAfterPaste);
    record->pasted_at = now_ms();
    send = record->send_input;
  }
  // The Enter key of the terminal; a closed input is the child's end,
  // which the watcher reports.
  if (send) (void)send(text + "\r");
  return sign_in_public_object(*record);
}

void McpSignInTable::cancel_all() {
  std::vector<std::shared_ptr<McpSignIn>> all;
  {
    std::lock_guard lock(mu_);
    // Pointers are copied so that the hooks run without `mu_`; the records stay in the table and
    // can still be read as cancelled.
    for (const auto& [id, record] : records_) all.push_back(record);
  }
  for (const auto& record : all) cancel_sign_in(*record);
}

}  // namespace ax
