/*
 * Turns the loosely typed JSON record of a wait into two descriptions: a terse line that repeats
 * the filter nearly as stored, and an English sentence that first sorts the filter's parts into
 * nouns, verbs, branches and repositories and then composes them. Lookup tables supply the words;
 * an unknown word falls back to its own name or is passed over. Member access tolerates absent
 * levels, so the code tests a value's type just before using it.
 */
#include "lumenpost/wait_texts.hpp"

#include <algorithm>
#include <climits>

#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "store/session_record.hpp"

namespace ax {

namespace {

constexpr std::string_view kDot = " · ";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

const Json& member(const Json& value, std::string_view key) { return json_member_or_null(value, key); }

// The member as a whole number within the signed 64-bit range.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  return std::nullopt;
}

std::string first_chars(std::string_view text, std::size_t n) { return std::string(cut_chars(text, n)); }

// A filter object, or an empty one.
const Json& filter_of(const Json& record) {
  // Static because the function returns a reference, which must outlive the call. A filter that is
  // present but not an object comes back as it is, so both callers still test is_object before
  // reading members.
  static const Json empty = Json::object();
  const Json& f = member(record, "filter");
  return f.is_null() ? empty : f;
}

std::vector<std::string> source_names(const Json& record) {
  std::vector<std::string> out;
  const Json& sources = member(record, "sources");
  if (!sources.is_array()) return out;
  for (const Json& s : sources) {
    const Json& name = member(s, "name");
    if (s.is_object() && name.is_string()) out.push_back(name.get<std::string>());
  }
  return out;
}

std::optional<std::string> wait_commit(const Json& record) {
  const Json& commit = member(member(record, "wait"), "commit");
  if (!commit.is_string()) return std::nullopt;
  return first_chars(commit.get_ref<const std::string&>(), 7);
}

bool has_timer(const Json& record) { return whole_number(member(member(record, "timer"), "at")).has_value(); }

void push_once(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// The noun is a key that wait_plain_sentence turns into words, not display text. Matching is exact
// and case-sensitive, hence the entries for both "issue" and "Issue"; just the "pullrequest:"
// family goes by prefix.
std::string type_noun(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"job", "ci"}, {"build", "ci"}, {"pipeline", "ci"}, {"check_run", "ci"}, {"check_suite", "ci"},
      {"workflow_run", "ci"}, {"workflow_job", "ci"}, {"repo:commit_status_updated", "ci"},
      {"repo:commit_status_created", "ci"}, {"push", "push"}, {"repo:push", "push"}, {"pull_request", "pr"},
      {"merge_request", "pr"}, {"pull_request_review", "review"}, {"issue_comment", "comment"},
      {"pull_request_review_comment", "comment"}, {"note", "comment"}, {"Comment", "comment"},
      {"comment_created", "comment"}, {"issues", "issue"}, {"issue", "issue"}, {"Issue", "issue"},
      {"jira:issue_created", "issue"}, {"jira:issue_updated", "issue"}, {"release", "release"},
      {"deployment", "deployment"}, {"deployment_status", "deployment"}, {"error", "alert"},
      {"event_alert", "alert"}, {"metric_alert", "alert"}};
  if (type.starts_with("pullrequest:")) return "pr";
  for (const auto& [name, noun] : table)
    if (name == type) return std::string(noun);
  return {};
}

// An empty verb means that the kind names its noun but adds nothing after "to": ci.finished gives
// "finish", ci.started gives no verb. An unknown kind gives two empty texts.
std::pair<std::string, std::string> kind_noun_and_verb(std::string_view kind) {
  static constexpr std::tuple<std::string_view, std::string_view, std::string_view> table[] = {
      {"push", "push", ""},          {"ci.started", "ci", ""},        {"ci.finished", "ci", "finish"},
      {"pr.opened", "pr", "opened"}, {"pr.merged", "pr", "merged"},   {"pr.closed", "pr", "closed"},
      {"pr.updated", "pr", ""},      {"pr.review", "review", ""},     {"comment", "comment", ""},
      {"issue.created", "issue", ""}, {"issue.updated", "issue", ""}, {"issue.moved", "issue", "move"},
      {"release", "release", ""},    {"deploy", "deployment", ""},    {"alert", "alert", ""}};
  for (const auto& [name, noun, verb] : table)
    if (name == kind) return {std::string(noun), std::string(verb)};
  return {};
}

// Each phrase must read well after "to", as in "CI to fail". Different values may share a phrase,
// and push_once then merges them. A value outside the table becomes "be" and its humanised name:
// on_hold gives "be on hold".
std::string state_phrase(const std::string& value) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"open", "be opened"}, {"opened", "be opened"}, {"created", "be opened"}, {"error", "fail"},
      {"failed", "fail"}, {"failure", "fail"}, {"startup_failure", "fail"}, {"passed", "pass"},
      {"success", "pass"}, {"merged", "be merged"}, {"fulfilled", "be merged"}, {"closed", "be closed"},
      {"running", "start running"}, {"in_progress", "start running"}, {"canceled", "be cancelled"},
      {"cancelled", "be cancelled"}, {"reopened", "be reopened"}, {"approved", "be approved"},
      {"resolved", "be resolved"}, {"timed_out", "time out"}, {"completed", "finish"},
      {"submitted", "get a review"}, {"changes_requested", "get changes requested"}};
  for (const auto& [name, phrase] : table)
    if (name == value) return std::string(phrase);
  return "be " + humanise_name(value);
}

std::string kind_verb_phrase(const std::string& verb) {
  if (verb == "opened" || verb == "merged" || verb == "closed") return "be " + verb;
  return verb;
}

std::string capitalise(const std::string& text) {
  if (text.empty()) return text;
  const std::string_view first = cut_chars(text, 1);
  return to_upper_unicode(first) + text.substr(first.size());
}

}  // namespace

std::string wait_value_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  // Recurses through wait_values_text, which calls back here for each element: [1,["a",null]]
  // gives "1,a,", as a null element keeps its place as an empty text.
  if (value.is_array()) return join(wait_values_text(value), ",");
  return dump_compact(value);
}

std::vector<std::string> wait_values_text(const Json& values) {
  std::vector<std::string> out;
  if (values.is_array())
    for (const Json& v : values) out.push_back(wait_value_text(v));
  return out;
}

std::vector<std::string> json_array_strings(const Json& array) {
  std::vector<std::string> out;
  if (array.is_array())
    for (const Json& v : array)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Collects parts in a fixed order (types, kinds, conditions, commit or entity, timer, sources) and
// joins those that exist. Types push and release with a prefix condition "rel/" on branch give
// "push or release · branch^=rel/".
std::string wait_summary_line(const Json& record) {
  std::vector<std::string> parts;
  const Json& filter = filter_of(record);
  const bool any = filter.is_object() && member(filter, "mode") == "any";
  if (filter.is_object()) {
    if (auto types = json_array_strings(member(filter, "types")); !types.empty()) parts.push_back(join(types, " or "));
    if (auto kinds = json_array_strings(member(filter, "kinds")); !kinds.empty()) {
      for (auto& k : kinds) k = "kind " + k;
      parts.push_back(join(kinds, " or "));
    }
    const Json& conditions = member(filter, "conditions");
    if (conditions.is_array()) {
      for (const Json& c : conditions) {
        if (!c.is_object()) continue;
        const std::string field = json_string_field(c, "field");
        const Json& op = member(c, "op");
        // A condition has one of two shapes: "op" with "value", or the operator itself as the key.
        // The first wins when both are there. Values are read after contains, since operator[] on
        // a const Json requires the key to exist.
        if (op.is_string() && c.contains("value")) {
          const std::string& o = op.get_ref<const std::string&>();
          const char* sign = o == "prefix" ? "^=" : o == "in" ? " in " : "=";
          parts.push_back(field + sign + wait_value_text(c["value"]));
        } else if (c.contains("eq")) {
          parts.push_back(field + "=" + wait_value_text(c["eq"]));
        } else if (c.contains("in")) {
          parts.push_back(field + " in " + wait_value_text(c["in"]));
        } else if (c.contains("prefix")) {
          parts.push_back(field + "^=" + wait_value_text(c["prefix"]));
        }
      }
    }
  }
  const Json& wait = member(record, "wait");
  if (wait.is_object()) {
    if (const Json& commit = member(wait, "commit"); commit.is_string())
      parts.push_back("the run of commit " + first_chars(commit.get_ref<const std::string&>(), 7));
    else if (const Json& entity = member(wait, "entity"); entity.is_string())
      parts.push_back(entity.get<std::string>());
  }
  if (auto at = whole_number(member(member(record, "timer"), "at"))) parts.push_back("at " + format_ms_as_utc_datetime(*at));
  if (auto names = source_names(record); !names.empty()) parts.push_back("from " + join(names, ", "));
  std::string summary = parts.empty() ? std::string("any event") : join(parts, any ? " · any of: " : kDot);
  const Json& why = member(record, "why");
  if (why.is_string() && !why.get_ref<const std::string&>().empty())
    return "\"" + why.get<std::string>() + "\" — " + summary;
  return summary;
}

std::string humanise_name(std::string_view name) {
  std::string spaced(name);
  for (char& c : spaced)
    if (c == '_' || c == ':' || c == '.') c = ' ';
  return collapse_unicode_white_space(spaced);
}

// Works in two stages: conditions are sorted by field name, types and kinds by table; then
// subject, commit, branches, verbs, clauses and repositories are put together in that order. Kind
// pr.merged with number 12 and repo web gives the noun pr and the verb "be merged", so "Pull
// request #12 to be merged · web".
std::string wait_plain_sentence(const Json& record) {
  const Json& filter = filter_of(record);
  // One operand is a temporary, so the conditional yields a copy; binding it to a const reference
  // keeps it, and the references taken from it below, valid until the function ends.
  const Json& f = filter.is_object() ? filter : Json::object();
  std::optional<std::string> number;
  std::vector<std::string> branches, repos, states, clauses;
  const Json& conditions = member(f, "conditions");
  if (conditions.is_array()) {
    for (const Json& c : conditions) {
      if (!c.is_object()) continue;
      const std::string field = json_string_field(c, "field");
      Json value;
      // The first of these keys that is present decides, even when its value is null; such a
      // condition then yields no texts and is skipped.
      for (const char* key : {"value", "eq", "in", "prefix"}) {
        if (c.contains(key)) {
          value = c[key];
          break;
        }
      }
      const bool prefix = json_string_field(c, "op") == "prefix" || c.contains("prefix");
      std::vector<std::string> texts;
      if (value.is_array()) texts = wait_values_text(value);
      else if (!value.is_null()) texts.push_back(wait_value_text(value));
      // A null or an empty array leaves nothing to name; going on would produce fragments such as
      // a bare "#".
      if (texts.empty()) continue;
      if (field == "pr" || field == "issue" || field == "number") {
        number = "#" + join(texts, " or #");
      } else if (field == "ref" || field == "base" || field == "branch") {
        branches.push_back((prefix ? "a branch starting with " : "") + join(texts, " or "));
      } else if (field == "repo" || field == "project" || field == "repository") {
        repos.push_back(join(texts, " or ") + (prefix ? "…" : ""));
      } else if (field == "state" || field == "result" || field == "status" || field == "action" ||
                 field == "conclusion" || field == "reviewState") {
        // Kept as raw values here and worded later, so that synonyms from several conditions, such
        // as failed and failure, end as one "fail".
        states.insert(states.end(), texts.begin(), texts.end());
      } else {
        // A field without a place of its own in the sentence becomes a "where" clause: reviewer
        // with the value ann gives "reviewer is ann".
        clauses.push_back(humanise_name(field) + (prefix ? " starting with " : " is ") + join(texts, " or "));
      }
    }
  }
  std::vector<std::string> nouns, kind_verbs;
  const auto types = json_array_strings(member(f, "types"));
  const auto kinds = json_array_strings(member(f, "kinds"));
  for (const auto& t : types)
    if (auto noun = type_noun(t); !noun.empty()) push_once(nouns, noun);
  for (const auto& k : kinds) {
    auto [noun, verb] = kind_noun_and_verb(k);
    if (!noun.empty()) push_once(nouns, noun);
    if (!verb.empty()) kind_verbs.push_back(verb);
  }
  const std::optional<std::string> commit = wait_commit(record);
  std::vector<std::string> verbs;
  for (const auto& s : states) push_once(verbs, state_phrase(s));
  // Kinds supply verbs just when no state condition did, because the condition is narrower:
  // ci.finished with conclusion=failure reads "CI to fail", not "to fail or finish". With a commit
  // they stay out too, and "to finish" is added further down if there is still no verb.
  if (verbs.empty() && !commit)
    for (const auto& v : kind_verbs) push_once(verbs, kind_verb_phrase(v));

  std::string phrase;
  if (!nouns.empty()) {
    std::vector<std::string> phrases;
    const std::string num = number.value_or("");
    // This chain must know every noun the two tables can return. A noun added there alone would be
    // dropped here without notice, and as the sole noun it would leave the phrase empty.
    for (const auto& noun : nouns) {
      if (noun == "ci") phrases.push_back(commit || !verbs.empty() ? "CI" : "a CI run");
      else if (noun == "pr") phrases.push_back(number ? "pull request " + num : "a pull request");
      else if (noun == "issue") phrases.push_back(number ? "issue " + num : "an issue");
      else if (noun == "review") phrases.push_back(number ? "a review on pull request " + num : "a review");
      else if (noun == "push") phrases.push_back("a push");
      else if (noun == "comment") phrases.push_back("a comment");
      else if (noun == "release") phrases.push_back("a release");
      else if (noun == "deployment") phrases.push_back("a deployment");
      else if (noun == "alert") phrases.push_back("an alert");
    }
    phrase = join(phrases, " or ");
  } else if (!types.empty()) {
    std::vector<std::string> named;
    for (const auto& t : types) named.push_back(humanise_name(t));
    phrase = join(named, " or ");
  } else {
    phrase = "an event";
  }
  std::string sentence = phrase;
  if (commit) {
    // The commit replaces the phrase when there is no noun or just ci, so types without a noun
    // also read "CI of commit 1a2b3c4". With other nouns it is appended: "a push for commit
    // 1a2b3c4".
    if (nouns.empty() || nouns == std::vector<std::string>{"ci"}) sentence = "CI of commit " + *commit;
    else sentence = phrase + " for commit " + *commit;
  }
  // The preposition follows the subject: "a push to main", but "a CI run on main". A push mixed
  // with other nouns takes "on".
  if (!branches.empty())
    sentence += (nouns == std::vector<std::string>{"push"} ? " to " : " on ") + join(branches, " or ");
  if (!verbs.empty()) sentence += " to " + join(verbs, " or ");
  else if (commit) sentence += " to finish";
  if (!clauses.empty()) sentence += ", where " + join(clauses, member(f, "mode") == "any" ? " or " : " and ");
  // Comes after the assembly because it replaces all of it: a timer without types, kinds or commit
  // is described as the time itself.
  if (has_timer(record) && types.empty() && kinds.empty() && !commit) sentence = "a set time";
  sentence = capitalise(sentence);
  // Repositories named in conditions take the place of the source names; the two are not merged.
  // An empty joined text adds no separator.
  const std::vector<std::string> list = repos.empty() ? source_names(record) : repos;
  if (const std::string joined = join(list, ", "); !joined.empty()) sentence += std::string(kDot) + joined;
  return sentence;
}

// A null record, or one whose "plain" is missing or empty, is called "A subscription". The count
// is read for "missed" alone; a "paused" note takes its number from the record's limits.
std::optional<std::string> subscription_note_text(std::string_view reason, const Json* record, std::int64_t count) {
  std::string name = "A subscription";
  if (record != nullptr) {
    const Json& plain = member(*record, "plain");
    if (plain.is_string() && !plain.get_ref<const std::string&>().empty())
      name = "“" + plain.get<std::string>() + "”";
  }
  if (reason == "left") return name + " ended: you’re no longer in this team.";
  if (reason == "ended") return name + " ended.";
  if (reason == "paused") {
    if (record != nullptr && member(*record, "pausedReason") == "loop_day")
      return name + " paused, so it can’t wake this session in a loop. Resume it in Events when you’re ready.";
    // Used when the record is absent or its limits.perHour is not a whole number. A limit of 1
    // gives "1 wake".
    std::int64_t per_hour = 12;
    if (record != nullptr)
      if (auto n = whole_number(member(member(*record, "limits"), "perHour"))) per_hour = *n;
    const std::string wakes = per_hour == 1 ? "1 wake" : std::to_string(per_hour) + " wakes";
    return name + " paused after " + wakes +
           " in an hour, so it can’t wake this session in a loop. Resume it in Events when you’re ready.";
  }
  if (reason == "missed")
    return "Missed " + std::to_string(count) + (count == 1 ? " wake" : " wakes") +
           ": this computer was offline for more than 7 days.";
  if (reason == "cancelled_by") return name + " was cancelled by a team admin.";
  return std::nullopt;
}

std::string session_space(const Session& session) { return session.space ? session.space->id : "personal"; }

std::string space_display_name(const Session& session) {
  return session.space && !session.space->name.empty() ? session.space->name : "Personal";
}

}  // namespace ax
