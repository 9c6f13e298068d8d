/*
 * Answers a session's event tool calls with one text each. call_event_tool gathers the session,
 * its space and the arguments into a ToolCall, checks that the space is connected and picks the
 * handler by name. The reading handlers send a GET to the service and turn its JSON into lines
 * with the helpers above them, which treat a missing or mistyped member as absent. event_wait
 * creates the subscription at the service first, and then brings the shared link state, the
 * space's link and the session's listeners up to date, in that order. Refusals come back as an
 * Error whose message is written for the session.
 */
#include "lumenpost/event_tool_calls.hpp"

#include <variant>
#include <vector>

#include "common/encoding.hpp"
#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "connectors/connector_products.hpp"
#include "lumenpost/lumenpost_client.hpp"
#include "lumenpost/session_check.hpp"
#include "lumenpost/session_waits.hpp"
#include "lumenpost/space_links.hpp"
#include "lumenpost/wait_body.hpp"
#include "lumenpost/wait_records.hpp"
#include "lumenpost/wait_texts.hpp"

namespace ax {

namespace {

// These bounds limit how much of the service's answer is copied into a tool's text. kRecentNames
// applies to types and kinds separately, so one source line suggests at most 4 of each.
constexpr std::size_t kRecentEntries = 8;
constexpr std::size_t kRecentNames = 4;
constexpr std::size_t kEntitiesShown = 30;
constexpr std::size_t kSubjectFields = 12;
constexpr std::size_t kFieldChars = 80;
// Shown in the subscribe text when the service's record has no whole number in limits.perHour. It
// changes only the sentence and is not sent to the service.
constexpr std::int64_t kDefaultPerHour = 12;

// Closes the source listing whether or not entities were shown. "Above" in it refers to the types
// that recent_of puts on the source lines.
constexpr std::string_view kSourcesAdvice =
    "Event names differ by platform (GitHub push, Bitbucket repo:push, GitLab push): wait with kinds (any platform) "
    "or the types each source sent above; event_types lists every platform's types, kinds and fields (typed fields "
    "only; titles, bodies and messages are never matched). To wait for the CI of a commit you pushed: event_wait "
    "with kinds [\"ci.finished\"] and commit <sha>.";
// Stands in for a 404 from the catalog path that doesn't name an unknown platform.
constexpr std::string_view kNoCatalog =
    "This space's LumenPost doesn't have the event catalog yet (it needs LumenPost 0.6.3).";

// Puts a text for the session into the Error that the handlers return; tool_text is its
// counterpart for success.
std::unexpected<Error> tool_failure(std::string text) { return fail("events", std::move(text)); }
Json tool_text(std::string text) { return Json{{"text", std::move(text)}}; }

// A text argument, trimmed; empty when missing or not a text.
std::string text_arg(const Json& args, std::string_view name) {
  return std::string(trim_unicode(json_string_field(args, name)));
}

// Returns a reference into `value`, or to one shared empty array when the member is missing or not
// an array, so callers can loop without a check. `value` must outlive the result: the handlers
// keep the answer in a local for as long as they read the list.
const Json& list_member(const Json& value, std::string_view name) {
  static const Json empty = Json::array();
  const Json& m = json_member_or_null(value, name);
  return m.is_array() ? m : empty;
}

// Gives nullopt for texts, fractions, null and missing members, so each caller picks its own
// default with value_or or an if: 0 for counts, 20 for the event limit, 12 for wakes an hour.
std::optional<std::int64_t> integer_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return INT64_MAX;
  return std::nullopt;
}

// A service time (Unix ms) as 2026-11-20T09:00:00.000Z; empty when it is
// not a whole number.
std::string time_text(const Json& record, std::string_view name) {
  const Json& m = json_member_or_null(record, name);
  return m.is_number_integer() ? format_ms_as_utc_datetime(m.get<std::int64_t>()) : std::string();
}

// `primary` when the member is there (empty unless a text), else `fallback`.
std::string text_or_other(const Json& record, std::string_view primary, std::string_view fallback) {
  if (record.is_object() && json_member(record, primary) != nullptr) return json_string_field(record, primary);
  return json_string_field(record, fallback);
}

// Keeps the order in which the names were first seen, and returns JSON so that the caller can
// print them as a quoted list ready to be used as an argument.
Json first_names(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (std::size_t i = 0; i < names.size() && i < kRecentNames; ++i) out.push_back(names[i]);
  return out;
}

// A linear scan that leaves the list in first-seen order, which decides the names that survive the
// cut in first_names.
void push_distinct(std::vector<std::string>& list, std::string value) {
  for (const std::string& v : list)
    if (v == value) return;
  list.push_back(std::move(value));
}

// " · sent in 7 days: push ×3 (kind push), … — use types [...] or kinds [...]".
std::string recent_of(const Json& source) {
  const Json& received = list_member(source, "received");
  // A source that has sent nothing adds nothing to its line, not even the advice on types.
  if (received.empty()) return {};
  std::vector<std::string> types;
  std::vector<std::string> kinds;
  std::string entries;
  std::size_t shown = 0;
  for (const Json& entry : received) {
    const std::string type = json_string_field(entry, "type");
    const std::string kind = json_string_field(entry, "kind");
    push_distinct(types, type);
    // "other" and an empty kind are left out of the suggested kinds, though the entry itself still
    // shows its kind in brackets.
    if (!kind.empty() && kind != "other") push_distinct(kinds, kind);
    // Skips the printing but not the loop, so types and kinds are gathered from the whole list.
    // With eight entries of type push and a ninth of type issues, the ninth isn't printed, yet the
    // advice reads types ["push","issues"].
    if (shown++ >= kRecentEntries) continue;
    const std::int64_t n = integer_of(json_member_or_null(entry, "n")).value_or(0);
    if (!entries.empty()) entries += ", ";
    entries += type + " ×" + std::to_string(n) + " (kind " + kind + ")";
  }
  std::string out = " · sent in 7 days: " + entries + " — use types " + dump_compact(first_names(types));
  if (!kinds.empty()) out += " or kinds " + dump_compact(first_names(kinds));
  return out;
}

// "disabled" wins over the connection state, and only an explicit false gives it: a missing
// `enabled` counts as enabled. After that, either `connected` being true or any non-null
// connectedAt makes the source "connected".
std::string source_line(const Json& source) {
  std::string status;
  const Json& enabled = json_member_or_null(source, "enabled");
  const Json& connected = json_member_or_null(source, "connected");
  if (enabled.is_boolean() && !enabled.get<bool>()) {
    status = " · disabled";
  } else if ((connected.is_boolean() && connected.get<bool>()) || !json_member_or_null(source, "connectedAt").is_null()) {
    status = " · connected";
  } else {
    status = " · not connected yet";
  }
  return "- " + json_string_field(source, "id") + " · \"" + json_string_field(source, "name") + "\" · " +
         text_or_other(source, "platform", "kind") + status + recent_of(source) + "\n";
}

// The version is printed as compact JSON, so its type stays visible: the number 7 reads 7 and the
// text "7" keeps its quotes. That matters because an entity and version can be waited on exactly.
std::string entity_line(const Json& entity) {
  const Json* version = entity.is_object() ? json_member(entity, "version") : nullptr;
  std::string line = "- entity " + json_string_field(entity, "entity") + " · version " +
                     (version != nullptr ? dump_compact(*version) : std::string()) + " · " +
                     json_string_field(entity, "state");
  if (const Json& result = json_member_or_null(entity, "result"); result.is_string())
    line += " · " + result.get<std::string>();
  // Shortened for reading: an anchor a1b2c3d4e5 shows as a1b2c3d.
  if (const Json& anchor = json_member_or_null(entity, "anchor"); anchor.is_string())
    line += " · commit " + std::string(cut_chars(anchor.get_ref<const std::string&>(), 7));
  return line + "\n";
}

// Puts one event on one line. The action follows the type after a space, and the subject's fields
// are joined as name=value; a subject that isn't an object leaves that part empty.
std::string event_line(const Json& event) {
  std::string action;
  if (const Json& a = json_member_or_null(event, "action"); a.is_string()) action = " " + a.get<std::string>();
  std::string fields;
  if (const Json& subject = json_member_or_null(event, "subject"); subject.is_object()) {
    std::size_t n = 0;
    for (const auto& [name, value] : subject.items()) {
      // Stops after 12 fields; the ones left out are not mentioned in the line.
      if (n++ >= kSubjectFields) break;
      // A text goes in without quotes, while numbers, booleans and nested values are written as
      // compact JSON. Both are then cut to 80 characters.
      const std::string text = value.is_string() ? value.get<std::string>() : dump_compact(value);
      if (!fields.empty()) fields += " · ";
      fields += name + "=" + std::string(cut_chars(text, kFieldChars));
    }
  }
  return "- " + json_string_field(event, "id") + " · " + text_or_other(event, "sourceName", "source") + " · " +
         json_string_field(event, "type") + action + " · " + fields + "\n";
}

// For answers that arrived with an unwanted status. A request that got no answer is an Error from
// the client, and its message is passed on directly.
std::string refused(const LumenpostAnswer& answer) { return lumenpost_error_text(answer.status, answer.body); }

// Empty when `paused` is missing or null. The leading space lets event_wait append the result to a
// finished sentence as it is.
std::string paused_note(const Json& answer) {
  if (json_member_or_null(answer, "paused").is_null()) return {};
  return " Note: the team has paused all wakes for now — nothing wakes this session until they're resumed on " +
         maker_site_url() + ".";
}

// What one call needs, kept in call_event_tool's own frame. The handlers take it by reference
// across their awaits, which holds because call_event_tool awaits each of them before it returns.
struct ToolCall {
  std::shared_ptr<EventLinkState> state;
  Session session;
  std::string space;
  std::string space_name;
  Json args;

  // `path` is relative to the space, begins with a slash and must already be percent-encoded where
  // it carries arguments.
  Task<Result<LumenpostAnswer>> get(std::string path) {
    return call_lumenpost(state->connectors(), space, "GET", std::move(path));
  }
};

// Makes two requests in turn: the sources, which must succeed, and then the entities, which add a
// second section. Without any source the second request isn't sent and the text says where to add
// one.
Task<Result<Json>> event_sources(ToolCall& c) {
  auto answer = co_await c.get("/sources");
  if (!answer) co_return tool_failure(answer.error().message);
  if (answer->status != 200) co_return tool_failure(refused(*answer));
  const Json& sources = list_member(answer->body, "sources");
  if (sources.empty()) {
    co_return tool_text(c.space_name + " has no event sources yet. The person (a team's owner or admin) adds one on " +
                        maker_site_url() +
                        " → Account → LumenPost (GitHub, GitLab, Bitbucket, Jira, Sentry, Linear or any webhook).");
  }
  std::string text = "Event sources in " + c.space_name + " (this session's space — the only one it can wait on):\n";
  for (const Json& source : sources) text += source_line(source);
  auto entities = co_await c.get("/entities?prefix=" + percent_encode_uri_component(text_arg(c.args, "prefix")));
  if (!entities) co_return tool_failure(entities.error().message);
  const Json& listed = list_member(entities->body, "entities");
  // Any other status, or an empty list, just drops this section, so the sources are still
  // answered. Only a request that failed outright, handled above, fails the tool.
  if (entities->status == 200 && !listed.empty()) {
    text += "\nRecent things with versions (latest state each; an entity and version can be waited on exactly):\n";
    for (std::size_t i = 0; i < listed.size() && i < kEntitiesShown; ++i) text += entity_line(listed[i]);
  }
  text += "\n";
  text += kSourcesAdvice;
  co_return tool_text(std::move(text));
}

// Passes on the catalog text that the service wrote instead of building one here.
Task<Result<Json>> event_types(ToolCall& c) {
  const std::string platform = text_arg(c.args, "platform");
  const std::string path = platform.empty() ? "/catalog" : "/catalog?platform=" + percent_encode_uri_component(platform);
  auto answer = co_await c.get(path);
  if (!answer) co_return tool_failure(answer.error().message);
  if (answer->status == 200) {
    // The service's text uses its own tool names, which the session can't call here. Both are
    // replaced by the names that call_event_tool knows.
    std::string text = replace_all(json_string_field(answer->body, "text"), "lumenpost_event_types", "event_types");
    co_return tool_text(replace_all(text, "lumenpost_sources", "event_sources"));
  }
  // Two cases share status 404. An unknown_platform error means that the catalog exists and the
  // argument was wrong, so it goes on to the service's own refusal; any other 404 is read as a
  // service without a catalog.
  if (answer->status == 404 && json_string_field(answer->body, "error") != "unknown_platform")
    co_return tool_failure(std::string(kNoCatalog));
  co_return tool_failure(refused(*answer));
}

Task<Result<Json>> event_events(ToolCall& c) {
  std::int64_t limit = 20;
  // Keeps the limit within 1 to 50: 0 becomes 1 and 200 becomes 50. A missing limit or one such as
  // 5.5 leaves the 20.
  if (auto given = integer_of(json_member_or_null(c.args, "limit"))) limit = std::clamp<std::int64_t>(*given, 1, 50);
  std::string path = "/events?limit=" + std::to_string(limit);
  if (const std::string source = text_arg(c.args, "source"); !source.empty())
    path += "&source=" + percent_encode_uri_component(source);
  auto answer = co_await c.get(path);
  if (!answer) co_return tool_failure(answer.error().message);
  if (answer->status != 200) co_return tool_failure(refused(*answer));
  const Json& events = list_member(answer->body, "events");
  if (events.empty()) co_return tool_text("No events in " + c.space_name + " yet (events are kept 7 days).");
  std::string text = "Recent events in " + c.space_name + " (typed fields only, newest first):\n";
  for (const Json& event : events) text += event_line(event);
  co_return tool_text(std::move(text));
}

// Serves both event_wait and event_subscribe; `kind` is handed to build_event_wait and chooses the
// closing text. Nothing is recorded locally until the service has answered 201, so a refused wait
// leaves the link state untouched.
Task<Result<Json>> event_wait(ToolCall& c, std::string_view kind) {
  auto checked = co_await check_session_team_for_events(c.state->shared(), c.session.id);
  if (!checked) co_return tool_failure(checked.error().message);
  // Let go here, before the requests below, so that it isn't held while they run.
  checked->shared.reset();
  // From here on the session returned by the check is used, not the one in the call, and the space
  // is worked out from it again. That is why the connection is checked a second time, for this
  // space.
  const Session session = std::move(checked->session);
  const std::string space = session_space(session);
  if (!co_await lumenpost_connected(c.state->connectors(), space))
    co_return tool_failure(co_await lumenpost_not_connected_text(c.state->connectors(), space));
  auto built = build_event_wait(kind, session, c.args);
  // The builder gives either a refusal with its text or the request's JSON body, so wrong
  // arguments end here without a request.
  if (auto* refusal = std::get_if<WaitRefusal>(&built)) co_return tool_failure(refusal->message);
  auto answer = co_await call_lumenpost(c.state->connectors(), space, "POST", "/subscriptions",
                                        std::move(std::get<Json>(built)));
  if (!answer) co_return tool_failure(answer.error().message);
  if (answer->status != 201) co_return tool_failure(refused(*answer));
  const Json& record = json_member_or_null(answer->body, "subscription");
  // The order matters. The subscription must be in the link state before it is saved, and before
  // send_hold, which gets only the state and the space and so can't be told of the new one
  // otherwise. The link is ensured before the hold is sent over it.
  record_subscription(*c.state, record, space, session.id, now_ms());
  co_await save_event_link_state(*c.state);
  co_await ensure_space_link(c.state, space);
  send_hold(*c.state, space);
  announce_session_change(*c.state, session.id);

  const std::string id = json_string_field(record, "id");
  const std::string label = wait_summary_line(record);
  const std::string until = time_text(record, "expiresAt");
  std::string text;
  if (kind == "subscribe") {
    // The service's own limit for this subscription, when its record has one.
    const std::int64_t per_hour =
        integer_of(json_member_or_null(json_member_or_null(record, "limits"), "perHour")).value_or(kDefaultPerHour);
    text = "Subscribed (" + id + "): " + label + ". Each matching event is put into this session until " + until +
           " (at most " + std::to_string(per_hour) +
           " wakes an hour for this subscription; past that it pauses and the person is told). Cancel with "
           "event_cancel.";
  } else if (const Json& resolved = json_member_or_null(answer->body, "resolved"); !resolved.is_null()) {
    text = "Wait " + id + " (" + label + ") is already answered (" +
           (resolved.is_string() ? resolved.get<std::string>() : dump_compact(resolved)) +
           "): its lines come into this session at your next step (or as a new turn if this one ends first).";
  } else {
    text = "Waiting (" + id + "): " + label + ". Until " + until +
           " at the latest. When it happens — or a newer version supersedes it, or it times out — Pelorcast puts "
           "the event's typed lines into this session: at your next step while this turn runs, else as a new turn. "
           "End your turn now if you have nothing else to do.";
  }
  // Added to all three texts, since a pause of the whole team holds back subscriptions and waits
  // alike.
  co_return tool_text(text + paused_note(answer->body));
}

// Reads the records through list_session_waits and not through a request of its own. A record
// whose kind isn't "wait" is listed as a subscription, and a missing wakesTotal counts as 0.
Task<Result<Json>> event_list(ToolCall& c) {
  auto listed = co_await list_session_waits(c.state, c.session.id);
  if (!listed) co_return tool_failure(listed.error().message);
  const Json& subs = list_member(*listed, "subs");
  if (subs.empty()) co_return tool_text("This session has no waits or subscriptions.");
  std::string text = "This session's waits and subscriptions:\n";
  for (const Json& record : subs) {
    const std::int64_t wakes = integer_of(json_member_or_null(record, "wakesTotal")).value_or(0);
    text += "- " + json_string_field(record, "id") + " · " +
            (json_string_field(record, "kind") == "wait" ? "wait" : "subscription") + " · " +
            json_string_field(record, "label") + " · until " + time_text(record, "expiresAt") + " · " +
            std::to_string(wakes) + " wake(s) so far" +
            (json_string_field(record, "state") == "paused" ? " · PAUSED by the loop guard (the person resumes it)"
                                                             : "") +
            "\n";
  }
  co_return tool_text(std::move(text));
}

// The session's id goes along with the wait's id, so the cancel is asked for on behalf of this
// session. An empty id is passed on as it is.
Task<Result<Json>> event_cancel(ToolCall& c) {
  const std::string id = text_arg(c.args, "id");
  auto cancelled = co_await cancel_session_wait(c.state, c.session.id, id);
  if (!cancelled) co_return tool_failure(cancelled.error().message);
  co_return tool_text("Cancelled " + id + ".");
}

}  // namespace

Task<Result<Json>> call_event_tool(std::shared_ptr<EventLinkState> state, std::string name, Json args,
                                   Session session) {
  // `state` is copied because it is used again below. The session is moved, so the space and its
  // name must be read from call.session.
  ToolCall call{state, std::move(session), "", "", std::move(args)};
  call.space = session_space(call.session);
  call.space_name = space_display_name(call.session);
  if (!co_await lumenpost_connected(state->connectors(), call.space))
    co_return tool_failure(co_await lumenpost_not_connected_text(state->connectors(), call.space));
  if (name == "event_sources") co_return co_await event_sources(call);
  if (name == "event_types") co_return co_await event_types(call);
  if (name == "event_events") co_return co_await event_events(call);
  if (name == "event_wait") co_return co_await event_wait(call, "wait");
  if (name == "event_subscribe") co_return co_await event_wait(call, "subscribe");
  if (name == "event_list") co_return co_await event_list(call);
  if (name == "event_cancel") co_return co_await event_cancel(call);
  co_return tool_failure("Pelorcast does not know \"" + name + "\".");
}

}  // namespace ax
