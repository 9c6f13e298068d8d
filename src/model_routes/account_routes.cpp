/*
 * Answers the HTTP requests that list, add, rename, remove, link, sign in and sign out Claude
 * accounts. handle_claude_account_routes resolves the space and the claude program into an
 * AccountRequest, then goes to list_or_add, or to one_account, which finds the account and
 * dispatches on method and action. handle_space_account_routes serves a space's first account
 * alone and answers with its status. Work on files runs through run_blocking, and both sign-in
 * paths share ready_account_folder and sign_in_answer. Successful changes to the list answer with
 * the accounts read again, so the screen needs no second request.
 */
#include "model_routes/account_routes.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "accounts/claude_accounts.hpp"
#include "common/encoding.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/not_saved.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "model_routes/account_list.hpp"
#include "models/run_profile.hpp"

namespace ax {

namespace {

namespace fs = std::filesystem;
using Deps = std::shared_ptr<const ModelRoutesDeps>;

constexpr std::string_view kNoClaude =
    "Claude Code wasn't found on this computer. Install it, or set its path in Settings \u2192 Models.";

// A body that is not an object reads as one without members, so callers need no check of their
// own.
const Json* body_member(const Json& body, std::string_view key) {
  return body.is_object() ? json_member(body, key) : nullptr;
}

// Strict: only a JSON true counts, so "true" as a string, 1 and a missing member are all false.
bool body_is_true(const Json& body, std::string_view key) {
  const Json* v = body_member(body, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Keeps "not given" apart from false, so each caller can choose its own default; a value of
// another type counts as not given.
std::optional<bool> body_bool(const Json& body, std::string_view key) {
  const Json* v = body_member(body, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// An account change that did not take: a name the person left out is the
// request's fault (400 "models"); a file that could not be read, written or
// replaced is the host's (500 "not_saved" with what was not kept).
ApiAnswer account_refusal(std::string_view what, const Error& e) {
  if (is_write_failure(e) || e.code == "unreadable_registry") return not_saved_answer(what, e);
  return json_error_message_answer(400, "models", e.message);
}

// The space a request names: nothing for "personal", else the team.
Task<std::optional<SpaceTeam>> request_space(const Deps& deps, const ApiRequest& request, std::string space_id) {
  auto member = [&](std::string_view key) -> std::optional<Json> {
    const Json* v = body_member(request.body, key);
    return v != nullptr ? std::optional<Json>(*v) : std::nullopt;
  };
  auto space = co_await space_of_account_request(std::move(space_id), member("name"), member("slug"), request.query,
                                                 deps->teams);
  co_return space ? *space : std::nullopt;
}

Task<std::optional<std::string>> claude_program(const Deps& deps) {
  auto found = co_await find_claude_command_cached(deps->probe, false);
  co_return found ? std::optional(found->path) : std::nullopt;
}

// An account without a folder path counts as having no folder, and the file system is not asked.
bool folder_exists(const std::optional<std::string>& folder) {
  struct stat st {};
  return folder && !folder->empty() && ::stat(folder->c_str(), &st) == 0;
}

// The command line of a sign-in, opened in a terminal unless the screen
// asked for the line only: {command, linked} or {opened, command, linked}.
Task<Json> sign_in_answer(const Deps& deps, const ApiRequest& request, const std::string& claude,
                          std::optional<std::string> folder, Json linked) {
  // The command is built before the choice and returned either way, so the person can still run it
  // by hand if the terminal did not open.
  std::string command = sign_in_command(claude, folder);
  Json out = Json::object();
  // "opened" is present only when opening was tried; with commandOnly the key is missing rather
  // than false.
  if (!body_is_true(request.body, "commandOnly")) {
    std::optional<fs::path> log = deps->data_dir / "terminal.log";
    out["opened"] = co_await open_in_terminal(command, std::move(log));
  }
  out["command"] = command;
  out["linked"] = std::move(linked);
  co_return out;
}

// Takes the place of space_team_json when the request names no team, so "space" is an object in
// both cases.
Json personal_space_json() {
  Json out = Json::object();
  out["id"] = "personal";
  out["name"] = "Personal";
  out["slug"] = "personal";
  return out;
}

// The account segment as its text: percent escapes decoded, the raw text
// when that gives no UTF-8.
std::string account_segment(const std::string& raw) {
  // Account ids hold a colon, which may arrive escaped: "acct%3Ax1" becomes "acct:x1" and can then
  // be compared with the profile ids.
  auto decoded = percent_decode(raw);
  return decoded && is_valid_utf8(*decoded) ? *decoded : raw;
}

// What the account handlers share for one request, resolved once before any of them runs. No space
// means the personal one. No claude means that every account shows as signed out and that a
// sign-in is refused.
struct AccountRequest {
  Deps deps;
  std::optional<SpaceTeam> space;
  std::optional<std::string> claude;

  // The accounts, and the problems of their file: the sentence of a read
  // that did not finish (the accounts shown are those last read whole).
  Task<ApiAnswer> with_accounts(std::uint16_t status, Json out) const {
    // Handlers call this last, after their change is done, because the list is read here and must
    // show the result. It also runs a sign-in check for each account of the space.
    AccountListDeps list{deps->probe, deps->teams.account_teams};
    SpaceAccountEntries listed = co_await list_space_claude_accounts(list, space, claude);
    out["accounts"] = Json(std::move(listed.entries));
    out["problems"] = listed.not_read ? Json::array({*listed.not_read}) : Json::array();
    co_return json_answer(status, std::move(out));
  }
  // Gives false without running anything when there is no program or the account's folder does not
  // exist.
  Task<bool> sign_out(const ModelProfile& account) const {
    if (!claude || !folder_exists(account.config_dir)) co_return false;
    co_return co_await sign_out_claude_login(deps->probe, to_claude_profile(account));
  }
};

Task<ApiAnswer> list_or_add(const AccountRequest& r, const ApiRequest& request) {
  // The caller lets only GET and POST through, so whatever is not GET here is an add.
  if (request.method == "GET") {
    Json out = Json::object();
    out["space"] = r.space ? space_team_json(*r.space) : personal_space_json();
    out["found"] = r.claude.has_value();
    co_return co_await r.with_accounts(200, std::move(out));
  }
  const Json* label = body_member(request.body, "label");
  // A missing label is passed on as null, which leaves the judgement of the name to
  // add_claude_account; its error comes back through account_refusal.
  Json name = label != nullptr ? *label : Json(nullptr);
  auto job = [&] { return add_claude_account(r.space, name); };
  auto added = co_await run_blocking(std::move(job));
  if (!added) co_return account_refusal("The account", added.error());
  Json account = Json::object();
  // The new record's id has no prefix, while profile ids do, so "x1" is answered as "acct:x1".
  // That is the form the later routes compare with, and remove and rename cut the prefix off
  // again.
  account["id"] = "acct:" + added->id;
  account["label"] = added->label;
  account["configDir"] = added->config_dir;
  account["slot"] = "added";
  Json out = Json::object();
  out["account"] = std::move(account);
  co_return co_await r.with_accounts(201, std::move(out));
}

// The account's folder made (0700) for a sign-in or a link, a team's first
// account's entry kept first, then the usual login's entries linked when
// asked (blocks): the names linked, or what was not kept.
Result<Json> ready_account_folder(const std::optional<SpaceTeam>& space, const ModelProfile& account,
                                  const std::string& folder, bool link) {
  // The steps build on one another: if the team's entry cannot be kept no folder is made, and if
  // the folder cannot be made nothing is linked. Without link the result is an empty array, so
  // callers always get a list on success.
  if (space && account.id.starts_with("team:")) {
    if (Status kept = keep_team_entry(*space); !kept) return std::unexpected(kept.error());
  }
  if (Status made = make_private_dirs(folder); !made) return std::unexpected(made.error());
  return link ? Json(link_usual_config(folder)) : Json::array();
}

// The refusal of a folder that ready_account_folder could not ready.
ApiAnswer folder_refusal(const Error& e) { return not_saved_answer("The account's folder", e); }

Task<ApiAnswer> sign_in_account(const AccountRequest& r, const ApiRequest& request, const ModelProfile& account) {
  // Checked before anything is touched, so a computer without the program gets no folder and no
  // links from a refused sign-in.
  if (!r.claude) co_return json_error_message_answer(409, "claude_not_found", kNoClaude);
  std::optional<std::string> folder;
  Json linked = Json::array();
  // The usual login keeps the folder it already has: CLAUDE_CONFIG_DIR when set, otherwise none.
  // Nothing is made or linked for it, and "linked" stays empty.
  if (account.id == "claude") {
    folder = read_env_nonempty("CLAUDE_CONFIG_DIR");
  } else {
    folder = account.config_dir.value_or("");
    // A boolean in the request wins; otherwise a personal account is linked and a team's is not. A
    // team request without linkUsual therefore gives false, and a personal one true.
    bool link = body_bool(request.body, "linkUsual").value_or(!r.space.has_value());
    // Capturing by reference works because this coroutine waits for the job, so its locals and the
    // caller's arguments outlive it.
    auto job = [&] { return ready_account_folder(r.space, account, *folder, link); };
    auto ready = co_await run_blocking(std::move(job));
    if (!ready) co_return folder_refusal(ready.error());
    linked = std::move(*ready);
  }
  co_return json_answer(200, co_await sign_in_answer(r.deps, request, *r.claude, folder, std::move(linked)));
}

Task<ApiAnswer> link_account(const AccountRequest& r, const ApiRequest& request, const ModelProfile& account) {
  if (account.id == "claude") {
    co_return json_error_message_answer(400, "usual",
                                        "This is your usual Claude Code login: its skills and plugins are its own.");
  }
  const std::string folder = account.config_dir.value_or("");
  const bool on = body_is_true(request.body, "on");
  auto job = [&]() -> Result<Json> {
    // Turning links off neither makes the folder nor keeps a team entry; only turning them on
    // does. A request without "on" counts as off.
    if (!on) return Json(unlink_usual_config(folder));
    return ready_account_folder(r.space, account, folder, true);
  };
  auto changed = co_await run_blocking(std::move(job));
  if (!changed) co_return folder_refusal(changed.error());
  Json out = Json::object();
  out["changed"] = std::move(*changed);
  co_return co_await r.with_accounts(200, std::move(out));
}

// The order matters: the sign-out needs the login's folder, the record goes next, and the folder
// is deleted last.
Task<ApiAnswer> remove_account(const AccountRequest& r, const ApiRequest& request, const ModelProfile& account) {
  // Drops the five characters of "acct:". one_account calls this only for accounts in the "added"
  // slot.
  const std::string id = account.id.substr(5);
  const std::string folder = account.config_dir.value_or("");
  // Stays true when no sign-out is run, so "signedOut" is false only after one that was tried and
  // did not succeed.
  bool signed_out = true;
  if (r.claude && folder_exists(account.config_dir)) signed_out = co_await r.sign_out(account);
  // Deleting needs both deleteFolder=1 and a last path component that starts with ".claude-".
  // "/home/u/.claude-work" qualifies; "/home/u/.claude" does not, nor does a path with a trailing
  // slash, whose filename is empty.
  auto wants = request.query.find("deleteFolder");
  const bool delete_folder = wants != request.query.end() && wants->second == "1" &&
                             fs::path(folder).filename().string().starts_with(".claude-");
  // The folder goes only with the record: an account still listed keeps
  // its login.
  auto job = [&]() -> Result<bool> {
    auto removed = remove_claude_account(id);
    if (!removed) return std::unexpected(removed.error());
    // The && skips the deletion unless it was asked for, so false means either that the folder was
    // not to be deleted or that remove_account_folder gave false.
    return delete_folder && remove_account_folder(folder);
  };
  auto deleted = co_await run_blocking(std::move(job));
  if (!deleted)
    co_return json_error_message_answer(500, "not_saved",
                                        "The account could not be removed: " + deleted.error().message);
  Json out = Json::object();
  out["removed"] = true;
  out["signedOut"] = signed_out;
  // The folder's path is answered as well, so a folder that was left behind can still be named to
  // the person.
  out["folderDeleted"] = *deleted;
  out["configDir"] = folder;
  co_return co_await r.with_accounts(200, std::move(out));
}

// Looks the account up among the space's own profiles before any action, so the handlers it calls
// can rely on an existing account. A method and action that match no branch end in 405.
Task<ApiAnswer> one_account(const AccountRequest& r, const ApiRequest& request, const std::string& raw_account,
                            const std::string& action) {
  const std::string wanted = account_segment(raw_account);
  auto job = [&] { return claude_account_profiles(r.space); };
  ListedAccounts listed = co_await run_blocking(std::move(job));
  // Every action here acts on the account as the file holds it: none on
  // the list last read whole, which may hold it no longer or not yet.
  if (listed.not_read) co_return not_read_answer("That Claude account could not be looked up", *listed.not_read);
  const std::vector<ModelProfile>& profiles = listed.profiles;
  // Only this space's profiles are searched, so the id of an account that belongs to another space
  // gives 404 here.
  auto it = std::find_if(profiles.begin(), profiles.end(), [&](const ModelProfile& p) { return p.id == wanted; });
  if (it == profiles.end()) {
    co_return json_error_message_answer(404, "not_found", "That Claude account is not one of this space's.");
  }
  const ModelProfile account = *it;
  // Used only for the "fixed" answer below, which is reached by the usual login and by a team's
  // first account.
  const std::string refusal = account.id == "claude"
                                  ? "Your usual login can't be removed or renamed here: sign out of it in Claude Code."
                                  : "A team's first Claude account can't be removed or renamed, only signed out.";
  const std::string& m = request.method;
  // The outcome of the sign-out is not reported by itself; the list in the answer carries each
  // account's signedIn. The usual login is refused before anything runs.
  if (m == "POST" && action == "sign-out") {
    if (account.id == "claude") {
      co_return json_error_message_answer(
          400, "usual", "This is your usual Claude Code login: sign out of it in Claude Code (`claude auth logout`).");
    }
    (void)co_await r.sign_out(account);
    co_return co_await r.with_accounts(200, Json::object());
  }
  if (m == "POST" && action == "sign-in") co_return co_await sign_in_account(r, request, account);
  if (m == "POST" && action == "link") co_return co_await link_account(r, request, account);
  if ((m == "PATCH" || m == "DELETE") && action.empty()) {
    // This check must stay ahead of both branches, since removing and renaming each cut five
    // characters off the id and expect the "acct:" form.
    if (identity_slot(account.id) != "added") co_return json_error_message_answer(400, "fixed", refusal);
    if (m == "DELETE") co_return co_await remove_account(r, request, account);
    const Json* label = body_member(request.body, "label");
    // As when adding, a missing label goes on as null and the rename itself decides whether to
    // accept it.
    Json name = label != nullptr ? *label : Json(nullptr);
    auto rename = [&] { return rename_claude_account(account.id.substr(5), name); };
    auto renamed = co_await run_blocking(std::move(rename));
    if (!renamed) co_return account_refusal("The account's name", renamed.error());
    co_return co_await r.with_accounts(200, Json::object());
  }
  co_return json_error_answer(405, "method");
}

}  // namespace

// The request is held by reference and must outlive the task. With an account the action may be
// empty (rename, remove) or named (sign-in, sign-out, link); without one only GET and POST with no
// action are served.
Task<ApiAnswer> handle_claude_account_routes(Deps deps, const ApiRequest& request, std::string space_id,
                                             std::string account, std::string action) {
  AccountRequest r;
  r.deps = deps;
  r.space = co_await request_space(deps, request, std::move(space_id));
  r.claude = co_await claude_program(deps);
  if (!account.empty()) co_return co_await one_account(r, request, account, action);
  if (action.empty() && (request.method == "GET" || request.method == "POST")) co_return co_await list_or_add(r, request);
  co_return json_error_answer(405, "method");
}

// An empty optional means that this method and action are not handled here, which leaves the
// answer to the caller. The program is looked for first, so without one the 409 comes before any
// look at method or action.
Task<std::optional<ApiAnswer>> handle_space_account_routes(Deps deps, const ApiRequest& request,
                                                           std::string space_id, std::string action) {
  std::optional<SpaceTeam> space = co_await request_space(deps, request, std::move(space_id));
  // The space's first account: its sign-in is models.json's only in the
  // model it takes.
  auto job = [&] { return shown_space_profiles(deps->models, space).front(); };
  // The job takes front() of the shown profiles and so relies on every space, the personal one
  // included, having at least one.
  ModelProfile profile = co_await run_blocking(std::move(job));
  auto claude = co_await claude_program(deps);
  if (!claude) co_return json_error_message_answer(409, "claude_not_found", kNoClaude);
  const AccountListDeps list{deps->probe, deps->teams.account_teams};
  DomainList domains = co_await team_claude_domains(list, space);
  // A function rather than a value, because the sign-in is checked at each call: a sign-out or an
  // opened sign-in is followed by a new check instead of the state from before it.
  auto status = [&]() { return space_claude_account_status(deps->probe, profile, claude, domains, space); };
  const std::string& m = request.method;
  if (m == "GET" && action.empty()) co_return json_answer(200, co_await status());
  // Past this point the request is a POST with an action, and every action other than "sign-out"
  // is treated as a sign-in.
  if (m != "POST" || action.empty()) co_return std::nullopt;
  // The personal space has no login of its own to act on here, so both actions are refused with a
  // hint of where to do it; only its status can be read.
  if (!space) {
    co_return json_error_message_answer(
        400, "personal",
        action == "sign-out" ? "Personal uses your usual Claude Code login: sign out of it in Claude Code."
                             : "Personal uses your usual Claude Code login: run `claude` in Terminal and type /login.");
  }
  if (action == "sign-out") {
    (void)co_await sign_out_claude_login(deps->probe, to_claude_profile(profile));
    co_return json_answer(200, co_await status());
  }
  const std::string folder = profile.config_dir.value_or("");
  // Only teams get this far, so the default is not to link, the same as sign_in_account chooses
  // for a team.
  const bool link = body_bool(request.body, "linkUsual").value_or(false);
  auto link_job = [&]() -> Result<Json> {
    // Without a folder path there is no directory to make, so ready_account_folder is skipped, and
    // with it the keeping of the team's entry.
    if (folder.empty()) return link ? Json(link_usual_config(folder)) : Json::array();
    return ready_account_folder(space, profile, folder, link);
  };
  auto ready = co_await run_blocking(std::move(link_job));
  if (!ready) co_return folder_refusal(ready.error());
  Json linked = std::move(*ready);
  // An empty path is turned into no folder, so sign_in_command is not given an empty one.
  std::optional<std::string> command_folder;
  if (!folder.empty()) command_folder = folder;
  Json out = co_await sign_in_answer(deps, request, *claude, std::move(command_folder), std::move(linked));
  // When only the command line was wanted nothing has been started, so the answer leaves out the
  // second sign-in check.
  if (body_is_true(request.body, "commandOnly")) co_return json_answer(200, std::move(out));
  Json now = co_await status();
  // Adds the status beside opened, command and linked. The two objects have no key in common, so
  // nothing is overwritten.
  for (auto& [k, v] : now.items()) out[k] = std::move(v);
  co_return json_answer(200, std::move(out));
}

}  // namespace ax
