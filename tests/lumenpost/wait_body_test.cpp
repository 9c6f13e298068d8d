// The body of a new wait or subscription built from the tools' arguments.
#include <variant>

#include <gtest/gtest.h>

#include "lumenpost/wait_body.hpp"
#include "store/session_record.hpp"

namespace ax {
namespace {

Session session() {
  Session s;
  s.id = "s-1";
  // Longer than the 60 characters allowed for the agent's name, so the cut shows in the body.
  s.title = std::string(80, 't');
  s.folder = "/work/app";
  return s;
}

// The body's `want` and the members after it, or the refusal's message.
Json built(const char* kind, const char* args) {
  auto out = build_event_wait(kind, session(), Json::parse(args));
  // A refusal becomes a JSON string, so one table can hold both outcomes: a quoted sentence is a
  // refusal, an object is a body.
  if (auto* refusal = std::get_if<WaitRefusal>(&out)) return refusal->message;
  Json body = std::get<Json>(out);
  Json rest = Json::object();
  // Leaves out the four members that open each body, which have a test of their own. The others
  // keep their order, and since the tables compare dumped text, that order is part of what is
  // checked.
  for (const auto& [k, v] : body.items())
    if (k != "kind" && k != "agent" && k != "session" && k != "delivery") rest[k] = v;
  return rest;
}

TEST(WaitBody, TheBodyStartsWithWhoAsks) {
  // A single string is accepted where a list is expected and reaches the body as a list of one.
  auto out = build_event_wait("subscribe", session(), Json::parse(R"({"kinds":"push"})"));
  const Json& body = std::get<Json>(out);
  // The 80-character title is cut to 60. Comparing the whole dump fixes the order of the members
  // as well as their values.
  EXPECT_EQ(dump_compact(body), R"({"kind":"subscribe","agent":{"kind":"pelorcast","version":"0.8.4","name":")" +
                                    std::string(60, 't') +
                                    R"("},"session":{"id":"s-1","folder":"/work/app"},"delivery":"auto","want":{"kinds":["push"]}})");
}

TEST(WaitBody, ArgumentsBecomeTheServicesMembers) {
  // Something to wait for is required: `why` and `hours` alone are refused, and so are arguments
  // that aren't an object. With `inMinutes` added, the same call passes.
  struct Case {
    // The kind decides which arguments count. A subscribe drops `commit`, `follow`, `entity` and
    // `version` and takes its expiry from `days`, so 30 days give 2592000 seconds even with
    // `hours` present. A wait ignores `days` and uses `hours`.
    const char* kind;
    // Strings are trimmed, and blank or non-string list items are dropped, so ["", "ci.finished",
    // 3] leaves one kind. Values equal to the default are left out: `mode` "all", `combine` "any"
    // and `follow` true do not appear, while their opposites do.
    const char* args;
    // Hours become whole seconds, rounded: 0.5 gives 1800, and 0.0001389 is about 0.50004 seconds
    // and gives 1. Zero and negative hours give no expiry, and 1e300 is held at the largest 64-bit
    // integer instead of overflowing. `perHour` must be whole, so 12.5 is dropped, but its sign
    // isn't checked and -3 passes through.
    const char* out;
  } cases[] = {
      {"wait", R"({"why":"w","hours":2})", R"("Say what to wait for: a source, kinds, types, conditions, a commit or a time.")"},
      {"wait", "[1]", R"("Say what to wait for: a source, kinds, types, conditions, a commit or a time.")"},
      {"wait", R"({"why":"w","hours":2,"inMinutes":30})", R"({"want":{"in":30.0},"why":"w","expires_in":7200})"},
      {"wait", R"({"kinds":" push "})", R"({"want":{"kinds":["push"]}})"},
      {"wait", R"({"kinds":["", "ci.finished", 3],"types":"  "})", R"({"want":{"kinds":["ci.finished"]}})"},
      {"wait",
       R"({"conditions":[{"field":" branch ","value":"main"},{"field":"conclusion","value":["failure","cancelled"]},)"
       R"({"field":"branch","op":"in","value":"main"},{"field":"repo","op":"prefix","value":"acme/"},{"field":"x","op":"ne"}]})",
       R"({"want":{"conditions":[{"field":"branch","eq":"main"},{"field":"conclusion","in":["failure","cancelled"]},)"
       R"({"field":"branch","in":["main"]},{"field":"repo","prefix":"acme/"},{"field":"x","eq":null}]}})"},
      {"wait", R"({"conditions":[{"field":"a","value":1},{"field":"b","value":1},{"field":"c","value":1},{"field":"d","value":1},)"
               R"({"field":"e","value":1},{"field":"f","value":1}]})",
       R"("At most 5 conditions.")"},
      {"wait", R"({"conditions":[{"field":"a","value":1},{"field":"b","value":1},{"value":1},{"field":"d","value":1},)"
               R"({"field":"e","value":1},{"field":"f","value":1}]})",
       R"("Each condition needs a field (e.g. branch).")"},
      {"wait", R"({"source":"gh","conditions":"branch=main","mode":"all","combine":"any"})", R"({"want":{"source":"gh"}})"},
      {"wait", R"({"source":"gh","mode":"any","combine":"all","text":true,"ignoreActors":["bot"," "]})",
       R"({"want":{"source":"gh","match":"any","ignore_actors":["bot"],"outside_text":true,"combine":"all"}})"},
      {"subscribe", R"({"source":"gh","commit":"abc","follow":false,"entity":"e","version":3,"days":30,"hours":1})",
       R"({"want":{"source":"gh"},"expires_in":2592000})"},
      {"wait", R"({"commit":" abc ","follow":false,"version":3,"days":3,"ignoreActors":"me"})",
       R"({"want":{"ignore_actors":["me"],"commit":"abc","version":[3],"follow":false}})"},
      {"wait", R"({"entity":"ci:main","version":[7,1],"follow":true,"at":" 2026-11-20T08:00:00Z "})",
       R"({"want":{"entity":"ci:main","version":[7,1],"at":"2026-11-20T08:00:00Z"}})"},
      {"wait", R"({"source":"gh","hours":0.5,"perHour":12})", R"({"want":{"source":"gh"},"expires_in":1800,"limits":{"per_hour":12}})"},
      {"wait", R"({"source":"gh","hours":-1,"perHour":12.5})", R"({"want":{"source":"gh"}})"},
      {"wait", R"({"source":"gh","hours":0,"perHour":-3})", R"({"want":{"source":"gh"},"limits":{"per_hour":-3}})"},
      {"wait", R"({"source":"gh","hours":0.0001389})", R"({"want":{"source":"gh"},"expires_in":1})"},
      {"wait", R"({"source":"gh","hours":1e300})", R"({"want":{"source":"gh"},"expires_in":9223372036854775807})"},
      {"wait", R"({"source":"gh","why":"   "})", R"({"want":{"source":"gh"}})"},
      {"wait", R"({"source":"gh","why":" a\r\nb "})", R"({"want":{"source":"gh"},"why":"a  b"})"},
  };
  // In the conditions above, a lone value becomes `eq` and a list becomes `in`; an explicit `in`
  // wraps a lone value in a list. A missing field is reported before an excess of conditions: six
  // with the third lacking its field give the field message. Conditions that aren't a list are
  // ignored.
  for (const auto& c : cases) EXPECT_EQ(dump_compact(built(c.kind, c.args)), c.out) << c.args;
  // 200 characters in all: 100, a line break and 99.
  const std::string long_why = std::string(100, 'a') + "\n" + std::string(99, 'b');
  Json body = built("wait", dump_compact(Json{{"source", "gh"}, {"why", long_why}}).c_str());
  // The line break becomes one space and the text is cut at 120 characters: 100 + 1 + 19.
  EXPECT_EQ(body["why"], std::string(100, 'a') + " " + std::string(19, 'b'));
}

}  // namespace
}  // namespace ax
