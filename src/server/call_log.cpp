/*
 * Reads and writes the call log, a JSON file under the data directory that holds queued calls,
 * personal calls and an optional list of teams. Reading goes from file text through a strict parse
 * to records described by json_members, and a failure at any stage comes back as a sentence beside
 * an empty Local. Writing builds the text by hand, member by member, so the names and order in
 * json_members and in append_call and call_log_text have to agree.
 */
#include "server/call_log.hpp"

#include "common/files.hpp"
#include "common/json_record.hpp"
#include "common/json_text.hpp"
#include "common/state_file.hpp"

namespace ax {

// The members in their written order (common/json_record.hpp): the object's
// names, and the list form's positions.
constexpr auto json_members(std::type_identity<Call>) {
  // A member's place here is its index in the list form, so moving or inserting one would change
  // the meaning of lists already written: [5,"c1"] gives at 5 and conn c1.
  return std::tuple{json_field("at", &Call::at),           json_field("conn", &Call::conn),
                    json_field("connName", &Call::conn_name), json_field("tool", &Call::tool),
                    json_field("session", &Call::session), json_field("title", &Call::title),
                    json_field("decision", &Call::decision), json_field("owner", &Call::owner),
                    json_field("kind", &Call::kind)};
}
constexpr auto json_members(std::type_identity<Local>) {
  return std::tuple{json_field("queue", &Local::queue), json_field("personal", &Local::personal),
                    json_field("teams", &Local::teams)};
}

namespace {

constexpr std::string_view kTooLong = "a list no longer than its members";

// An object, or a list of at most one value per member.
template <class R>
std::optional<JsonRecordFault> read_record(const Json& value, R& out) {
  // Call has nine members, so a list of ten values is refused here, before any is read.
  if (value.is_array() && value.size() > json_member_count<R>()) return JsonRecordFault{{}, {}, false, kTooLong};
  return read_json_record_into(value, out, true);
}

template <class R>
Result<R> read_or_bad(const Json& value) {
  R out{};
  auto fault = read_record(value, out);
  if (!fault) return out;
  // An empty member means the fault lies with the value as a whole; kTooLong then tells the two
  // sentences apart. Otherwise the sentence names the member.
  if (fault->member.empty()) {
    return std::unexpected(
        Error{"bad_call_log", fault->expected == kTooLong ? "too many fields" : "not an object or an array"});
  }
  return std::unexpected(Error{"bad_call_log", "\"" + fault->member + "\" is not " + std::string(fault->expected)});
}

}  // namespace

// The lists' elements: a call read by the record's own rule, a queued call
// as the pair [id, call].
std::optional<std::string_view> from_member_json(const Json& value, Call& out) {
  if (read_record(value, out)) return "a list of calls";
  return std::nullopt;
}
std::optional<std::string_view> from_member_json(const Json& value, std::pair<std::string, Call>& out) {
  constexpr std::string_view kQueued = "a list of queued calls";
  // The size test guards both indexes below. A call without its id, or a third element after the
  // pair, is refused.
  if (!value.is_array() || value.size() != 2 || !value[0].is_string()) return kQueued;
  out.first = value[0].get<std::string>();
  if (read_record(value[1], out.second)) return kQueued;
  return std::nullopt;
}

// Gives the key's position among Local's members, 0 for queue, 1 for personal and 2 for teams, and
// 3 for anything else. The comparison is exact, so Queue gives 3.
int classify_call_log_key(std::string_view key) {
  static constexpr std::string_view kLocalKeys[] = {"queue", "personal", "teams"};
  for (std::size_t i = 0; i < std::size(kLocalKeys); ++i) {
    if (key == kLocalKeys[i]) return static_cast<int>(i);
  }
  return 3;
}

Result<Call> parse_call(const Json& value) { return read_or_bad<Call>(value); }

Result<Local> parse_local_calls(const Json& value) { return read_or_bad<Local>(value); }

std::filesystem::path call_log_path(const std::filesystem::path& data_dir) {
  return data_dir / "connections" / "calls.json";
}

std::filesystem::path kept_call_log_path(const std::filesystem::path& data_dir) {
  return KeptFile::path_beside(call_log_path(data_dir));
}

CallLogRead read_call_log(const std::filesystem::path& data_dir) { return read_call_log_file(call_log_path(data_dir)); }

CallLogRead read_call_log_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  // A file that does not exist gives the default result and no failure sentence. Of the failures
  // that follow, only a read that did not finish sets the third value.
  if (!text && text.error().code == "not_found") return {};
  if (!text && read_did_not_finish(path, text.error()))
    return {Local{}, state_file_not_read(path, text.error()).message, true, true};
  if (!text) return {Local{}, "it cannot be read", false, true};
  auto local = call_log_from_text(*text);
  if (!local) return {Local{}, local.error().message, false, true};
  return {std::move(*local), std::nullopt, false, true};
}

Result<Local> call_log_from_text(std::string_view text) {
  // Strict: a key that occurs twice anywhere makes the file unreadable.
  auto value = parse_strict(text);
  // A repeated name gets this sentence as well: {"queue":[],"queue":[]} is refused whole.
  if (!value) return fail("bad_call_log", "it is not JSON");
  return parse_local_calls(*value);
}

Json call_json(const Call& call) { return write_json_record(call); }

namespace {

// One call, its nine members in their order, straight into the text: the
// file is rewritten whole for every recorded call.
void append_call(std::string& out, const Call& c) {
  // at is a number and needs no escaping; the text members go through append_json_string, and a
  // title that is absent is written as null, so all nine names are present in every call.
  out.append(R"({"at":)").append(std::to_string(c.at));
  out.append(R"(,"conn":)");
  append_json_string(out, c.conn);
  out.append(R"(,"connName":)");
  append_json_string(out, c.conn_name);
  out.append(R"(,"tool":)");
  append_json_string(out, c.tool);
  out.append(R"(,"session":)");
  append_json_string(out, c.session);
  out.append(R"(,"title":)");
  if (c.title) append_json_string(out, *c.title);
  else out.append("null");
  out.append(R"(,"decision":)");
  append_json_string(out, c.decision);
  out.append(R"(,"owner":)");
  append_json_string(out, c.owner);
  out.append(R"(,"kind":)");
  append_json_string(out, c.kind);
  out.push_back('}');
}

}  // namespace

std::string call_log_text(const Local& local) {
  std::string out;
  // An estimate, not a limit: 10 queued and 30 personal calls reserve 256 * 40 + 64 = 10304 bytes,
  // and longer text still grows the string.
  out.reserve(256 * (local.queue.size() + local.personal.size()) + 64);
  out.append(R"({"queue":[)");
  for (std::size_t i = 0; i < local.queue.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    append_json_string(out, local.queue[i].first);
    out.push_back(',');
    append_call(out, local.queue[i].second);
    out.push_back(']');
  }
  out.append(R"(],"personal":[)");
  for (std::size_t i = 0; i < local.personal.size(); ++i) {
    if (i) out.push_back(',');
    append_call(out, local.personal[i]);
  }
  out.append(R"(],"teams":)");
  // No list and an empty list stay distinct in the file, null against [].
  if (!local.teams) {
    out.append("null");
  } else {
    out.push_back('[');
    for (std::size_t i = 0; i < local.teams->size(); ++i) {
      if (i) out.push_back(',');
      append_json_string(out, (*local.teams)[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

}  // namespace ax
