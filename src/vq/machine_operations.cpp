#include "vq/machine_operations.hpp"

#include "common/encoding.hpp"
#include "common/not_saved.hpp"
#include "common/terminal.hpp"
#include "machines/machine_host.hpp"
#include "machines/machine_records.hpp"
#include "machines/ssh_command.hpp"
#include "store/checked_writes.hpp"
#include "vq/machine_reach.hpp"
#include "vq/session_mirror.hpp"
#include "service/data_dir.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

// New records carry this computer's relay host id once it has one (null
// until then, as its own row's).
MachineWriter writer_of(const VqState& vq) {
  return MachineWriter{vq.store(), vq.device_id(), own_relay_host_id(vq), vq.now_ms()};
}

// The request's fault, or the store's refusal to keep the change.
Answer refused(const Error& e, std::string_view what = "The machine") {
  if (is_write_failure(e)) return not_saved_answer(what, e);
  return json_error_message_answer(400, "bad_request", e.message);
}

// The terminal's ssh line (ssh_terminal_command), every word quoted for
// the shell on its own: the machine host's command reaches ssh as one word,
// and nothing in it runs on this computer. Machine rows also arrive from
// other devices: a target ssh would read as an option is refused.
Result<std::string> sign_in_command_line(const Machine& machine, const std::string& command) {
  auto ssh = ssh_terminal_command(machine, command);
  if (!ssh) return std::unexpected(ssh.error());
  std::string line = shell_quote_word(ssh->program);
  for (const auto& w : ssh->args) line += ' ' + shell_quote_word(w);
  return line;
}

}  // namespace

Task<Answer> add_machine(VqCall& call) {
  auto job = [&call] { return create_machine(writer_of(*call.vq), call.request.body); };
  auto made = co_await run_blocking(job);
  if (!made) co_return refused(made.error());
  // The person waits for the machine they added.
  ensure_machine_tunnel(*call.vq, *made)->hurry();
  co_return json_answer(201, Json{{"machine", machine_json(*made)}});
}

Task<Answer> change_machine(VqCall& call, std::string id) {
  auto job = [&call, &id] { return update_machine(writer_of(*call.vq), id, call.request.body); };
  auto changed = co_await run_blocking(job);
  if (!changed) co_return refused(changed.error());
  if (changed->restart_tunnel) {
    auto restart = [&call, &id] { restart_machine_tunnel(*call.vq, id); };
    co_await run_blocking(restart);
  }
  co_return json_answer(200, Json{{"machine", machine_json(changed->machine)}});
}

Task<Answer> list_machines(VqCall& call) {
  auto kept = call.request.query.find("kept");
  const bool kept_here = kept != call.request.query.end() && kept->second == "here";
  co_return json_answer(200, co_await list_machines_seen(call.vq, kept_here));
}

Task<Answer> remove_machine(VqCall& call, std::string id) {
  auto flag = call.request.query.find("uninstall");
  const bool uninstall = flag != call.request.query.end() && flag->second == "1";
  auto read = [&call, &id] { return get_machine(call.vq->store(), id); };
  std::optional<Machine> machine = co_await run_blocking(read);
  if (!machine) co_return json_answer(200, Json{{"ok", true}});
  if (id == call.vq->this_machine_id())
    co_return json_error_message_answer(400, "bad_request", "This computer cannot be removed.");
  // The row goes first: from then on no call reaches the machine, so no new
  // tunnel starts its host again while it is taken off.
  auto remove = [&call, &machine] { return put_machine_row_checked(call.vq->store(), *machine, true); };
  if (Status removed = co_await run_blocking(remove); !removed)
    co_return not_saved_answer("The machine's removal", removed.error());
  // Its sessions' screens are told before their links end with the tunnel.
  auto tell = [&call, &id] { tell_screens_of_removed_machine(*call.vq, id); };
  co_await run_blocking(tell);
  if (auto tunnel = call.vq->tunnels().take(id)) tunnel->stop_machine_tunnel();
  const bool kept_here = machine->kind == "ssh" && machine->device_id == call.vq->device_id();
  if (uninstall && kept_here) {
    co_await uninstall_machine_host(*machine);
    // A call that read the row just before it went may have made one.
    if (auto tunnel = call.vq->tunnels().take(id)) tunnel->stop_machine_tunnel();
  }
  // Nothing reaches the machine's sessions from here any more: a turn
  // there is over as far as this computer can tell. A message to one of
  // them still under way ends first (its tunnel is gone): one answered 200
  // goes into the history above the note.
  if (kept_here) {
    (void)co_await call.vq->sent_messages().wait_none_going(id, kComeBackLimit);
    auto settle = [&call, &id] { settle_sessions_of_removed_machine(*call.vq, id); };
    co_await run_blocking(settle);
  }
  co_return json_answer(200, Json{{"ok", true}});
}

Task<Answer> machine_sign_in(VqCall& call, std::string id) {
  auto read = [&call, &id] { return get_machine(call.vq->store(), id); };
  std::optional<Machine> machine = co_await run_blocking(read);
  if (!machine || machine->kind != "ssh")
    co_return json_error_message_answer(400, "not_ssh", "Sign in on that machine itself.");
  // Checked before anything goes to the machine's host.
  if (auto checked = sign_in_command_line(*machine, ""); !checked) co_return refused(checked.error());
  const Json& body = call.request.body;
  std::string space = json_field_to_text(body, "space");
  if (space.empty()) space = "personal";
  const Json& profile = json_member_or_null(body, "profile");
  std::string path = "/api/spaces/" + percent_encode_component(space);
  if (profile.is_string() && !profile.get<std::string>().empty())
    path += "/accounts/" + percent_encode_component(profile.get<std::string>()) + "/sign-in";
  else
    path += "/account/sign-in";
  Json sent{{"commandOnly", true},
            {"name", json_member_or_null(body, "name")},
            {"slug", json_member_or_null(body, "slug")},
            {"linkUsual", json_member_or_null(body, "linkUsual")}};
  call.request.let_body_go();
  MachineAnswer answer = co_await call_machine_api(call.vq, std::move(id), "POST", std::move(path), std::move(sent));
  const Json* command = answer.status == 200 && answer.json ? json_member(*answer.json, "command") : nullptr;
  if (!command || !command->is_string()) co_return host_answer(answer);
  auto made = sign_in_command_line(*machine, command->get<std::string>());
  if (!made) co_return refused(made.error());
  std::string line = std::move(*made);
  const bool opened = co_await open_in_terminal(line, resolve_data_dir() / "terminal.log");
  co_return json_answer(200, Json{{"opened", opened}, {"command", std::move(line)}});
}

Task<Answer> retry_machine(VqCall& call, std::string id) {
  auto job = [&call, &id] { restart_machine_tunnel(*call.vq, id); };
  co_await run_blocking(job);
  co_return json_answer(200, Json{{"ok", true}});
}

}  // namespace ax
