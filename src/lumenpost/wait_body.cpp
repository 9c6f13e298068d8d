/*
 * Translates tool arguments into a request body in two stages. First the `want` object is filled
 * with just those arguments that say something, and an empty result becomes a refusal. Then the
 * envelope is added around it: agent, session, reason, lifetime and limits. Mistyped arguments are
 * mostly dropped without a word; refusals come only from the conditions or from an empty `want`.
 */
#include "lumenpost/wait_body.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "store/session_record.hpp"

namespace ax {

namespace {

const Json& arg(const Json& args, std::string_view name) { return json_member_or_null(args, name); }

std::string trimmed_text(const Json& args, std::string_view name) {
  const Json& v = arg(args, name);
  return v.is_string() ? std::string(trim_unicode(v.get_ref<const std::string&>())) : std::string();
}

// Each condition of the argument, or the refusal of the first without a
// field.
std::variant<Json, WaitRefusal> conditions_of(const Json& list) {
  Json out = Json::array();
  for (const Json& element : list) {
    const std::string field(trim_unicode(json_string_field(element, "field")));
    if (field.empty()) return WaitRefusal{"Each condition needs a field (e.g. branch)."};
    Json c = Json::object();
    c["field"] = field;
    const Json& op = arg(element, "op");
    const Json* value = element.is_object() ? json_member(element, "value") : nullptr;
    const Json given = value != nullptr ? *value : Json(nullptr);
    // The operator picks the key. With no `op`, ["main","dev"] becomes "in": ["main","dev"] and
    // "main" becomes "eq": "main"; with `op` "in", a single "main" is wrapped as ["main"]. Any
    // other text, known or not, ends up as "eq", and a missing value is sent as null.
    if (op == "prefix") {
      c["prefix"] = given;
    } else if (op == "in" || (!op.is_string() && given.is_array())) {
      c["in"] = given.is_array() ? given : Json::array({given});
    } else {
      c["eq"] = given;
    }
    out.push_back(std::move(c));
  }
  // Counted after the loop, so a condition without a field is refused for that reason even when
  // there are more than five.
  if (out.size() > 5) return WaitRefusal{"At most 5 conditions."};
  return out;
}

// Seconds rounded half away from zero, capped at the largest 64-bit value.
std::int64_t whole_seconds(double seconds) {
  const double rounded = std::round(seconds);
  // As a double this constant is 2^63, one above the largest 64-bit value. Casting it or anything
  // greater would be undefined, hence the test with >=. The caller passes only values above zero,
  // which also keeps NaN out.
  if (rounded >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rounded);
}

bool whole_i64(const Json& v) {
  if (v.is_number_integer()) return true;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  // A float counts when it has no fraction: 3.0 passes, 3.5 does not. The upper bound is exclusive
  // because 2^63 itself does not fit.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
  }
  return false;
}

}  // namespace

std::vector<std::string> string_list_arg(const Json& args, std::string_view name) {
  std::vector<std::string> out;
  const Json& v = arg(args, name);
  if (v.is_string()) {
    std::string t(trim_unicode(v.get_ref<const std::string&>()));
    if (!t.empty()) out.push_back(std::move(t));
  } else if (v.is_array()) {
    for (const Json& e : v) {
      // Elements that are not texts are skipped and the rest kept: [" push ", 3, ""] gives
      // ["push"].
      if (!e.is_string()) continue;
      std::string t(trim_unicode(e.get_ref<const std::string&>()));
      if (!t.empty()) out.push_back(std::move(t));
    }
  }
  return out;
}

std::variant<Json, WaitRefusal> build_event_wait(std::string_view kind, const Session& session, const Json& args) {
  const bool wait = kind == "wait";
  // Keys are added only for arguments that hold something, because the emptiness of this object
  // decides the refusal further down.
  Json want = Json::object();
  if (auto source = trimmed_text(args, "source"); !source.empty()) want["source"] = source;
  for (const char* name : {"types", "kinds"})
    if (auto list = string_list_arg(args, name); !list.empty()) want[name] = list;
  if (const Json& list = arg(args, "conditions"); list.is_array()) {
    auto built = conditions_of(list);
    if (auto* refusal = std::get_if<WaitRefusal>(&built)) return *refusal;
    if (Json& c = std::get<Json>(built); !c.empty()) want["conditions"] = std::move(c);
  }
  if (arg(args, "mode") == "any") want["match"] = "any";
  if (auto list = string_list_arg(args, "ignoreActors"); !list.empty()) want["ignore_actors"] = list;
  // Only a JSON true counts here; the text "true" or the number 1 is ignored.
  if (arg(args, "text") == true) want["outside_text"] = true;
  // These arguments are read for a wait only; given to a subscription, they have no effect.
  if (wait) {
    for (const char* name : {"entity", "commit"})
      if (auto text = trimmed_text(args, name); !text.empty()) want[name] = text;
    // The version always goes out as a list: 7 becomes [7], and an array is passed on unchanged.
    if (const Json& version = arg(args, "version"); version.is_array()) want["version"] = version;
    else if (version.is_number()) want["version"] = Json::array({version});
    if (arg(args, "follow") == false) want["follow"] = false;
  }
  if (auto at = trimmed_text(args, "at"); !at.empty()) want["at"] = at;
  if (const Json& minutes = arg(args, "inMinutes"); minutes.is_number()) want["in"] = minutes.get<double>();
  if (arg(args, "combine") == "all") want["combine"] = "all";
  if (want.empty()) return WaitRefusal{"Say what to wait for: a source, kinds, types, conditions, a commit or a time."};

  Json body = Json::object();
  body["kind"] = std::string(kind);
  body["agent"] = Json{{"kind", "pelorcast"}, {"version", kVersion}, {"name", std::string(cut_chars(session.title, 60))}};
  body["session"] = Json{{"id", session.id}, {"folder", session.folder}};
  body["delivery"] = "auto";
  body["want"] = std::move(want);
  std::string why = std::string(trim_unicode(json_string_field(args, "why")));
  // Line breaks become spaces one for one, so the length is unchanged and the cut to 120
  // characters still applies to the text as given.
  for (char& c : why)
    if (c == '\n' || c == '\r') c = ' ';
  if (!why.empty()) body["why"] = std::string(cut_chars(why, 120));
  // A wait counts in hours and a subscription in days: 2 hours give 7200 seconds, 7 days give
  // 604800. Zero, a negative number or a non-number leaves `expires_in` out.
  const Json& span = arg(args, wait ? "hours" : "days");
  if (span.is_number()) {
    const double seconds = span.get<double>() * (wait ? 3600.0 : 86400.0);
    if (seconds > 0) body["expires_in"] = whole_seconds(seconds);
  }
  // A whole float is sent as an integer, 5.0 as 5; a fraction such as 2.5 drops the limit
  // altogether.
  if (const Json& per_hour = arg(args, "perHour"); whole_i64(per_hour))
    body["limits"] = Json{{"per_hour", per_hour.is_number_float() ? Json(static_cast<std::int64_t>(per_hour.get<double>())) : per_hour}};
  return body;
}

}  // namespace ax
