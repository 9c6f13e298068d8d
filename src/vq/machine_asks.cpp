/*
 * Takes one ask from a session's stream, picks a branch by its op text and sends the answer back
 * over the session hub's link. Ops that belong to a service are matched first against a small
 * table and run as detached tasks; the other ops are then compared one by one, and an unmatched op
 * gets an error sentence. Store reads sit in blocking helpers that the coroutine runs through
 * run_blocking. Reading and listing sessions share one scope test, same_space_and_owner, and each
 * answer sent is shaped by answer_of.
 */
#include "vq/machine_asks.hpp"

#include <cmath>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/text.hpp"
#include "common/time_text.hpp"
#include "hubs/session_hubs.hpp"
#include "store/machine_rows.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "vq/machine_link.hpp"
#include "vq/machine_reach.hpp"
#include "vq/session_connections.hpp"
#include "vq/session_helpers.hpp"
#include "vq/session_list.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

constexpr std::size_t kNotifyTitleUnits = 120;
constexpr std::size_t kNotifyBodyUnits = 500;
// Counted before meta entries are dropped, so a session whose last 2000 entries are mostly meta
// can give fewer entries than the ask wanted.
constexpr std::size_t kReadEntries = 2000;
constexpr std::size_t kTranscriptChars = 40000;
constexpr std::size_t kListedSessions = 30;
// Used both for an id that does not exist and for a session outside the caller's scope, so the
// answer does not tell the two apart.
constexpr const char* kNoSuchSession = "There is no session with that id in this space.";

const Json& member(const Json& object, std::string_view key) { return json_member_or_null(object, key); }

// A text as it is; any other value present as its JSON text; "" when
// missing.
std::string ask_text(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr) return {};
  return v->is_string() ? v->get<std::string>() : dump_compact(*v);
}

// A number as it is, a text holding one, true as 1, false and null as 0;
// none for anything else or a value that is not finite.
std::optional<double> ask_number(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr) return std::nullopt;
  double d = 0;
  if (v->is_number()) {
    d = v->get<double>();
  } else if (v->is_boolean()) {
    d = v->get<bool>() ? 1 : 0;
  } else if (v->is_null()) {
    d = 0;
  } else if (v->is_string()) {
    std::string text(trim_unicode(v->get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtod stops at the first character it cannot read, so the end must be the end of the text:
    // "42" passes, "42px" does not.
    d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Also catches texts strtod accepts but no caller can use, such as "inf", "nan" or the
  // overflowing "1e999".
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

Json answer_of(const std::string& id, Json result, std::optional<std::string> error = std::nullopt) {
  // The result is an object even when the caller passes something else, which is replaced by {};
  // "error" is present only for a failure.
  Json out{{"t", "answer"}, {"id", id}, {"result", result.is_object() ? std::move(result) : Json::object()}};
  if (error) out["error"] = std::move(*error);
  return out;
}

// The machine's name, "A machine" without a row. Blocks.
std::string machine_display_name(VqState& vq, const std::string& machine_id) {
  auto row = get_machine(vq.store(), machine_id);
  return row ? row->name : std::string("A machine");
}

// The archived state wins over whatever status is stored.
std::string status_shown(const Session& s) { return s.is_archived() ? std::string("archived") : s.status; }

// A service's answer task: the call's result or failure, or the starting
// sentence while the service is not there.
Task<void> answer_with_service(std::shared_ptr<SessionHub> hub, AskCall call, std::string starting, Session session,
                               std::string id, std::string op, Json args) {
  // The call came in by value and so lives in this task's frame, independent of the AskServices it
  // was copied from.
  if (!call) {
    send_to_machine_link(*hub, answer_of(id, Json::object(), starting));
    co_return;
  }
  auto result = co_await call(std::move(session), std::move(op), std::move(args));
  if (result) send_to_machine_link(*hub, answer_of(id, std::move(*result)));
  else send_to_machine_link(*hub, answer_of(id, Json::object(), result.error()));
}

// A token's or credentials' task: nothing is sent for no value.
Task<void> answer_with_value(std::shared_ptr<SessionHub> hub, AskValue call, Session session, std::string id,
                             std::string op, Json args) {
  auto value = co_await call(std::move(session), std::move(op), std::move(args));
  // Only null and the empty object count as no value here. A value has to be an object to arrive
  // whole, because answer_of puts {} in place of anything else.
  if (!value || value->is_null() || (value->is_object() && value->empty())) co_return;
  send_to_machine_link(*hub, answer_of(id, std::move(*value)));
}

Json screen_event(VqState& vq, const Session& session, const std::string& id, const std::string& op, const Json& args) {
  Json event = Json::object();
  event["id"] = id;
  event["kind"] = op;
  event["sessionId"] = session.id;
  event["sessionTitle"] = session.title;
  event["machineId"] = session.machine_id;
  event["space"] = space_label_json(session.space);
  event["at"] = vq.now_ms();
  if (op == "notify") {
    event["title"] = std::string(cut_utf16(ask_text(args, "title"), kNotifyTitleUnits));
    event["body"] = std::string(cut_utf16(ask_text(args, "body"), kNotifyBodyUnits));
  } else {
    // A whole number is sent as an integer and a fraction as it is: the text "8080" is read as
    // 8080.0 and sent as 8080, while 80.5 stays 80.5. A missing or unreadable port becomes null.
    auto port = ask_number(args, "port");
    event["port"] = port ? Json(static_cast<std::int64_t>(*port) == *port ? Json(static_cast<std::int64_t>(*port))
                                                                          : Json(*port))
                         : Json(nullptr);
    // Only a value that is not a text falls back to "/"; an empty text is passed on as it is.
    const Json& path = member(args, "path");
    event["path"] = path.is_string() ? path : Json("/");
    const Json& label = member(args, "label");
    event["label"] = label.is_string() ? label : Json(nullptr);
  }
  return event;
}

// Blocks. The result, or the error sentence.
std::pair<Json, std::optional<std::string>> read_session_answer(VqState& vq, const Session& caller, const Json& args) {
  const std::string target = ask_text(args, "id");
  auto session = get_session(vq.store(), target);
  if (!session || !same_space_and_owner(caller, *session)) return {Json::object(), std::string(kNoSuchSession)};
  // Missing or unreadable gives 20, and so does 0, which is also what a null or false reads as.
  double last = ask_number(args, "last").value_or(20);
  if (last == 0) last = 20;
  // Clamped before the cast, so negative or huge numbers never reach size_t: -5 gives 1, 7.9 gives
  // 7 and 1000 gives 200.
  const auto keep = static_cast<std::size_t>(std::floor(std::clamp(last, 1.0, 200.0)));
  // The host's own bookkeeping is no part of what the session said.
  std::vector<Json> entries = drop_meta_entries(load_last_session_entries(vq.store(), session->id, kReadEntries));
  // Cut after the meta entries are gone, so `keep` counts only entries that can be shown. With 350
  // left and a keep of 20, the first 330 go.
  if (entries.size() > keep) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(keep));
  Json s = Json::object();
  s["id"] = session->id;
  s["title"] = session->title;
  s["machine"] = machine_display_name(vq, session->machine_id);
  s["folder"] = session->folder;
  s["status"] = status_shown(*session);
  s["lastActivity"] = format_ms_as_utc_datetime(session->last_activity_at);
  s["summary"] = session->preview;
  if (session->handed_over_by && session->handed_over_by->is_object()) {
    const Json& by = *session->handed_over_by;
    const Json& name = member(by, "name");
    // An empty or non-text name falls back to the email, which is null when that is missing too.
    s["handedOverBy"] = name.is_string() && !name.get_ref<const std::string&>().empty() ? name : member(by, "email");
  }
  s["recent"] = render_entries_as_transcript(entries, kTranscriptChars);
  return {Json{{"session", std::move(s)}}, std::nullopt};
}

// Blocks.
Json list_sessions_answer(VqState& vq, const Session& caller, const Json& args) {
  const Json& query = member(args, "query");
  // No set means no filter, while an empty set matches nothing. A blank query therefore lists
  // every session in scope, and a query without hits lists none.
  std::optional<std::set<std::string>> ids;
  if (query.is_string() && !trim_unicode(query.get_ref<const std::string&>()).empty()) {
    auto found = search_session_ids(vq.store(), query.get_ref<const std::string&>());
    ids.emplace(found.begin(), found.end());
  }
  std::vector<Session> seen = sessions_like_caller(list_session_records(vq.store()), caller, ids);
  std::vector<StoredSession> ordered;
  // Wrapped only because the ordering works on StoredSession; the Json half stays empty and is
  // dropped again below.
  for (Session& s : seen) ordered.push_back(StoredSession{Json(), std::move(s)});
  order_sessions_by_activity(ordered);
  std::vector<Session> sorted;
  for (auto& o : ordered) sorted.push_back(std::move(o.session));
  // The limit takes sessions from the front, so the ordering has to come first for it to keep the
  // right 30. The caller's own session may be among them, marked by its id.
  return Json{{"sessions", session_summaries(vq, sorted, kListedSessions, caller.id)}};
}

bool machine_kept_elsewhere(VqState& vq, const std::string& machine_id) {
  // A machine without a row counts as not kept elsewhere, so its asks are still answered here.
  auto row = get_machine_row(vq.store(), machine_id);
  return row && row->machine.device_id != vq.device_id();
}

}  // namespace

std::optional<Session> session_asked_here(VqState& vq, const std::string& session_id) {
  std::optional<Session> session = get_session(vq.store(), session_id);
  if (!session || !machine_is_this_computer(vq, session->machine_id)) return std::nullopt;
  return session;
}

bool same_space_and_owner(const Session& caller, const Session& session) {
  // A missing space equals only another missing space, even if the other's id is an empty text.
  // Owners are looser: none and "" are the same.
  const std::optional<std::string> a = caller.space ? std::optional(caller.space->id) : std::nullopt;
  const std::optional<std::string> b = session.space ? std::optional(session.space->id) : std::nullopt;
  return a == b && caller.owner.value_or("") == session.owner.value_or("");
}

std::vector<Session> sessions_like_caller(std::vector<Session> sessions, const Session& caller,
                                          const std::optional<std::set<std::string>>& ids) {
  std::vector<Session> out;
  for (Session& s : sessions) {
    if (same_space_and_owner(caller, s) && (!ids || ids->contains(s.id))) out.push_back(std::move(s));
  }
  return out;
}

Json session_summaries(VqState& vq, const std::vector<Session>& sessions, std::size_t limit,
                       const std::string& caller_id) {
  Json out = Json::array();
  // Each listed session costs a lookup of its machine's name, so the limit also bounds the store
  // reads.
  for (std::size_t i = 0; i < sessions.size() && i < limit; ++i) {
    const Session& s = sessions[i];
    Json one = Json::object();
    one["id"] = s.id;
    one["title"] = s.title;
    if (s.id == caller_id) one["thisSession"] = true;
    one["machine"] = machine_display_name(vq, s.machine_id);
    one["folder"] = s.folder;
    one["status"] = status_shown(s);
    one["lastActivity"] = format_ms_as_utc_datetime(s.last_activity_at);
    one["summary"] = s.preview;
    out.push_back(std::move(one));
  }
  return out;
}

std::vector<Json> drop_meta_entries(std::vector<Json> entries) {
  std::vector<Json> out;
  for (Json& e : entries) {
    // Entries that are not objects cannot carry `meta` and are kept.
    if (e.is_object() && is_json_truthy(json_member(e, "meta"))) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::string render_entries_as_transcript(const std::vector<Json>& entries, std::size_t limit) {
  std::string out;
  for (const Json& e : entries) {
    const std::string kind = ask_text(e, "kind");
    const std::string text = message_content_text(member(e, "content"));
    // Entries without visible text are skipped, so no speaker label stands alone.
    if (trim_unicode(text).empty()) continue;
    // Other kinds appear under their own name, and an entry without a kind as "Note". Two entries
    // may read "User: hi", a blank line, then "Assistant: hello".
    const std::string who = kind == "user" ? "User" : kind == "assistant" ? "Assistant" : kind.empty() ? "Note" : kind;
    if (!out.empty()) out += "\n\n";
    out += who + ": " + text;
  }
  return std::string(cut_chars(out, limit));
}

Task<void> answer_machine_session_ask(std::shared_ptr<VqState> vq, std::shared_ptr<SessionHub> hub, Session session,
                                      Json ask) {
  const std::string id = ask_text(ask, "id");
  const std::string op = ask_text(ask, "op");
  Json args = member(ask, "args");
  // The branches below look up members in args, so anything but an object is treated as no
  // arguments.
  if (!args.is_object()) args = Json::object();
  // A copy taken once per ask: the table below points into it, so it must outlive the loop, and a
  // service set later is seen only by later asks.
  const AskServices services = vq->ask_services();
  // Detached, so a slow service does not hold up the stream reader, which awaits this function
  // before it reads the next message.
  auto spawn = [&vq](Task<void> task) { boost::asio::co_spawn(vq->executor(), std::move(task), boost::asio::detached); };
  // A coroutine lambda's captures live in the lambda object, not in its frame, so this has to stay
  // a named local while it is awaited. The jobs in this function also capture by reference and
  // must be awaited here, not spawned.
  auto kept_elsewhere = [&]() -> Task<bool> {
    auto job = [&] { return machine_kept_elsewhere(*vq, session.machine_id); };
    co_return co_await run_blocking(job);
  };

  struct ServiceRow {
    bool prefix;
    std::string_view name;
    const AskCall* call;
    std::string_view starting;
  };
  const ServiceRow rows[] = {
      {true, "page_", &services.pages, kPagesStarting},
      {true, "event_", &services.events, kEventsStarting},
      {true, "secret_", &services.secrets, kSecretsStarting},
      {false, "connection_check", &services.connection_calls, kConnectionsStarting},
      {false, "connection_log", &services.connection_calls, kConnectionsStarting},
  };
  for (const ServiceRow& row : rows) {
    // A prefix row takes any op that begins with its name, as "page_" takes "page_open"; the
    // others need the exact op, so "connections_list" falls through to its own branch.
    if (row.prefix ? !op.starts_with(row.name) : op != row.name) continue;
    // Returns without any answer, leaving the ask to the device that keeps the machine.
    if (co_await kept_elsewhere()) co_return;
    spawn(answer_with_service(hub, *row.call, std::string(row.starting), session, id, op, args));
    co_return;
  }
  if (op == "connections_list") {
    if (co_await kept_elsewhere()) co_return;
    Json result = co_await session_connection_listing(vq, session);
    result["picker"] = "Connections… in this session's menu";
    send_to_machine_link(*hub, answer_of(id, std::move(result)));
    co_return;
  }
  if (op == "connector_token") {
    const std::string server = ask_text(args, "server");
    // A server name reserved for a product takes its token from a different service than an
    // ordinary connection does.
    const bool product = service_for_reserved_mcp_name(server).has_value();
    AskValue call = product ? services.product_token : services.connection_token;
    if (!call) co_return;
    // Built afresh instead of passing args on: only the server name is taken from the ask, and the
    // space comes from the session as this host stores it.
    Json sent{{"server", server}};
    if (product) sent["space"] = session.space ? session.space->id : std::string(kPersonalSpace);
    spawn(answer_with_value(hub, std::move(call), session, id, op, std::move(sent)));
    co_return;
  }
  if (op == "aws_credentials") {
    if (!services.aws_credentials) co_return;
    spawn(answer_with_value(hub, services.aws_credentials, session, id, op, args));
    co_return;
  }
  if (op == "notify" || op == "preview") {
    // The event goes out before the answer because the number this call returns is what the answer
    // reports as `screens`.
    const std::size_t screens = vq->send_to_screens_sink(screen_event(*vq, session, id, op, args));
    send_to_machine_link(*hub, answer_of(id, Json{{"screens", screens}}));
    co_return;
  }
  if (op == "read_session") {
    auto job = [&] { return read_session_answer(*vq, session, args); };
    auto [result, error] = co_await run_blocking(job);
    send_to_machine_link(*hub, answer_of(id, std::move(result), std::move(error)));
    co_return;
  }
  if (op == "machine_info") {
    auto job = [&] { return machine_display_name(*vq, session.machine_id); };
    std::string name = co_await run_blocking(job);
    // `forwards` goes out as an array in all cases: a service not set yet, or one giving another
    // type, yields [].
    Json forwards = services.port_forwards ? services.port_forwards(session.machine_id) : Json::array();
    if (!forwards.is_array()) forwards = Json::array();
    send_to_machine_link(*hub, answer_of(id, Json{{"machineName", name}, {"forwards", std::move(forwards)}}));
    co_return;
  }
  if (op == "list_sessions") {
    auto job = [&] { return list_sessions_answer(*vq, session, args); };
    send_to_machine_link(*hub, answer_of(id, co_await run_blocking(job)));
    co_return;
  }
  // Reached only when no branch above returned, which includes an ask without an op. It still gets
  // an answer under its id.
  send_to_machine_link(*hub, answer_of(id, Json::object(), "Pelorcast does not know \"" + op + "\"."));
}

}  // namespace ax
