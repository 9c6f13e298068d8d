// The texts made from the service's records of waits: the summary line,
// the plain sentence, the notes about a subscription and a session's space.
#include <gtest/gtest.h>

#include "lumenpost/wait_texts.hpp"
#include "store/session_record.hpp"

namespace ax {
namespace {

// A record as JSON and the exact text expected from it; the summary and sentence tables share it.
struct TextCase {
  const char* record;
  const char* text;
};

TEST(WaitTexts, ValuesAsText) {
  // Nested lists are flattened with commas, null becomes an empty piece (hence the two commas in a
  // row), and objects are written as JSON.
  EXPECT_EQ(wait_value_text(Json::parse(R"([["a","b"],"c",1.5,null,true,{"a":1}])")), "a,b,c,1.5,,true,{\"a\":1}");
  // Here anything that isn't a string is dropped, not converted, and a nested list isn't opened.
  EXPECT_EQ(json_array_strings(Json::parse(R"(["a",1,null,"b",["c"]])")), (std::vector<std::string>{"a", "b"}));
  // Colons, dots and underscores become spaces, runs of them shrink to one and the ends are
  // trimmed. Letter case is kept.
  EXPECT_EQ(humanise_name("repo:commit_status_updated"), "repo commit status updated");
  EXPECT_EQ(humanise_name("  a__b.  C "), "a b C");
}

TEST(WaitTexts, SummaryLine) {
  // The parts are joined by a middle dot: types come before kinds, conditions after them and
  // sources last. Members of the wrong type are passed over, so a filter of 7 is no filter and a
  // numeric commit gives way to the entity. A usable commit wins over the entity and is cut to
  // seven characters. A timer counts only as a whole number of milliseconds: 1763625600000 gives a
  // date, while 1.5 and a date string leave "any event". An empty `why` adds no quotes.
  const TextCase cases[] = {
      {"5", "any event"},
      {R"({"why":"fix it"})", "\"fix it\" — any event"},
      {R"({"why":""})", "any event"},
      {R"({"filter":7,"wait":{"entity":"ci:main"},"sources":[{"name":"gh"},{"x":1}]})", "ci:main · from gh"},
      {R"({"filter":{"kinds":[1,"push",null],"types":[]}})", "kind push"},
      {R"({"filter":{"types":["workflow_run","pipeline"],"kinds":["ci.finished"]}})",
       "workflow_run or pipeline · kind ci.finished"},
      {R"({"filter":{"conditions":[{"field":"branch","op":"in","value":["main","dev"]},{"field":"branch","op":"ne","value":"main"},)"
       R"({"field":"branch","prefix":"rel"},{"field":"branch","op":"eq"},{"eq":"main"},{"value":"main"},"x"]}})",
       "branch in main,dev · branch=main · branch^=rel · =main"},
      {R"({"filter":{"conditions":[{"field":"b","eq":null},{"field":"number","eq":12},{"field":"merged","in":false}]}})",
       "b= · number=12 · merged in false"},
      {R"({"wait":{"commit":"1a2b3c4d5e6f7a8b9c0d1a2b3c4d5e6f7a8b9c0d"}})", "the run of commit 1a2b3c4"},
      {R"({"wait":{"commit":"1a2b3","entity":"e"}})", "the run of commit 1a2b3"},
      {R"({"wait":{"commit":5,"entity":"e"}})", "e"},
      {R"({"filter":{"mode":"any","kinds":["push"],"conditions":[{"field":"branch","eq":"main"},{"field":"branch","eq":"dev"}]}})",
       "kind push · any of: branch=main · any of: branch=dev"},
      {R"({"timer":{"at":1763625600000}})", "at 2025-11-20T08:00:00.000Z"},
      {R"({"timer":{"at":1.5}})", "any event"},
      {R"({"timer":{"at":"2026-11-20"}})", "any event"},
      {R"({"why":"fix main when CI fails","filter":{"kinds":["ci.finished"],"conditions":[{"field":"branch","eq":"main"},)"
       R"({"field":"conclusion","eq":"failure"}]}})",
       "\"fix main when CI fails\" — kind ci.finished · branch=main · conclusion=failure"},
  };
  // Printing the record names the failing row, since the rows have no names.
  for (const TextCase& c : cases) EXPECT_EQ(wait_summary_line(Json::parse(c.record)), c.text) << c.record;
}

TEST(WaitTexts, PlainSentence) {
  // The kinds and the conditions share the sentence. A `conclusion` or `state` gives its ending,
  // as in "to pass"; `branch` and `repo` have places of their own, and other fields follow
  // "where". Sources are named only when no repo is: the push with both ends in "a/b", not "gh". A
  // number means something for a pull request or an issue but is dropped for a push. Types come
  // before kinds, so "tag_push" hides "ci.failed".
  const TextCase cases[] = {
      {"{}", "An event"},
      {R"({"why":"w"})", "An event"},
      {R"({"wait":{"commit":"1a2b3c4d5e"}})", "CI of commit 1a2b3c4 to finish"},
      {R"({"wait":{"commit":"1a2"}})", "CI of commit 1a2 to finish"},
      {R"({"filter":{"kinds":["pr.merged"]},"wait":{"commit":"1a2b3c4d"}})", "A pull request for commit 1a2b3c4 to finish"},
      {R"({"filter":{"kinds":["ci.finished"],"conditions":[{"field":"conclusion","eq":"success"}]},"wait":{"commit":"1a2b3c4"}})",
       "CI of commit 1a2b3c4 to pass"},
      {R"({"filter":{"kinds":["push","ci.finished"]},"wait":{"commit":"1a2b3c4"}})", "A push or CI for commit 1a2b3c4 to finish"},
      {R"({"filter":{"kinds":["ci.started"]}})", "A CI run"},
      {R"({"filter":{"kinds":["ci.started","ci.finished"]}})", "CI to finish"},
      {R"({"filter":{"kinds":["pr.review"],"conditions":[{"field":"pr","in":[12,13]}]}})", "A review on pull request #12 or #13"},
      {R"({"filter":{"kinds":["push"],"conditions":[{"field":"number","eq":4}]}})", "A push"},
      {R"({"filter":{"kinds":["issue.moved"],"conditions":[{"field":"issue","eq":"ACME-88"}]}})", "Issue #ACME-88 to move"},
      {R"({"filter":{"kinds":["issue.moved"],"conditions":[{"field":"status","eq":"Done"}]}})", "An issue to be Done"},
      {R"({"filter":{"conditions":[{"field":"branch","eq":"main"}]}})", "An event on main"},
      {R"({"filter":{"conditions":[{"field":"conclusion","eq":"failure"}]}})", "An event to fail"},
      {R"({"filter":{"kinds":["pr.merged"],"conditions":[{"field":"state","eq":"closed"},{"field":"state","eq":"closed"}]}})",
       "A pull request to be closed"},
      {R"({"filter":{"kinds":["push"],"conditions":[{"field":"repo","eq":"a/b"},{"field":"branch","eq":"main"},)"
       R"({"field":"actor","eq":"bob"},{"field":"state","eq":"failure"}]},"sources":[{"name":"gh"}]})",
       "A push to main to fail, where actor is bob · a/b"},
      {R"({"filter":{"kinds":["ci.failed"],"types":["tag_push"]}})", "Tag push"},
      {R"({"filter":{"types":["émoji"]}})", "Émoji"},
      {R"({"filter":{"types":["ß_x"]}})", "SS x"},
      {R"({"filter":{"types":["push","tag_push"]}})", "A push"},
      {R"({"filter":{"conditions":[{"field":"actor","eq":{"a":1}},{"field":"x","eq":null}]}})", "An event, where actor is {\"a\":1}"},
      {R"({"filter":{"conditions":[{"field":"env","in":[["a","b"],"c"]}]}})", "An event, where env is a,b or c"},
      {R"({"filter":{"conditions":[{"eq":"main"}]}})", "An event, where  is main"},
      {R"({"filter":{"mode":"any","conditions":[{"field":"env","eq":"prod"},{"field":"actor","prefix":"bot"}]}})",
       "An event, where env is prod or actor starting with bot"},
      {R"({"filter":{"conditions":[{"field":"branch","prefix":"rel"},{"field":"repo","op":"prefix","value":"acme/"}]}})",
       "An event on a branch starting with rel · acme/…"},
      {R"({"filter":{"conditions":[{"field":"env","eq":"prod"}]},"timer":{"at":-5},"sources":[{"name":"gh"}]})", "A set time · gh"},
      {R"({"filter":{"kinds":["comment"]},"timer":{"at":5},"sources":[{"name":"acme/web"},{"name":"ACME"}]})",
       "A comment · acme/web, ACME"},
      {R"({"timer":{"at":5.5}})", "An event"},
  };
  // Some rows above guard single rules. A timer replaces the whole event part, so the `env`
  // condition vanishes and only the source stays. A repeated `state` is said once. "any" mode
  // joins its conditions with "or". The first letter is raised by Unicode rules, which may
  // lengthen the text: "ß" becomes "SS".
  for (const TextCase& c : cases) EXPECT_EQ(wait_plain_sentence(Json::parse(c.record)), c.text) << c.record;
}

TEST(WaitTexts, SubscriptionNotes) {
  const Json named = Json::parse(R"({"plain":"A push to main"})");
  // The hourly limit of 3 must not show: with this paused reason the sentence gives no count at
  // all.
  const Json loop = Json::parse(R"({"plain":"A push to main","pausedReason":"loop_day","limits":{"perHour":3}})");
  // An empty `plain` counts as missing, so the note says "A subscription". A limit of 1 also tests
  // the singular "wake".
  const Json one = Json::parse(R"({"plain":"","limits":{"perHour":1}})");
  // A limit that isn't a whole number is ignored, and the note falls back to 12, as it does with
  // no record.
  const Json fraction = Json::parse(R"({"limits":{"perHour":2.5}})");
  struct Case {
    // The reason alone picks the sentence.
    const char* reason;
    // May be null: a note can arrive for a subscription that has no record here, and it must still
    // read well.
    const Json* record;
    // Used only by "missed", where 1 and 5 test singular and plural; the paused notes take their
    // number from the record's limit.
    std::int64_t count;
    // Empty when the reason calls for no note, as with "resumed". An empty optional differs from
    // an empty text, which would still be a note.
    std::optional<std::string> text;
  } cases[] = {
      {"left", &named, 0, "“A push to main” ended: you’re no longer in this team."},
      {"ended", nullptr, 0, "A subscription ended."},
      {"paused", &loop, 0,
       "“A push to main” paused, so it can’t wake this session in a loop. Resume it in Events when you’re ready."},
      {"paused", nullptr, 0,
       "A subscription paused after 12 wakes in an hour, so it can’t wake this session in a loop. Resume it in Events "
       "when you’re ready."},
      {"paused", &one, 0,
       "A subscription paused after 1 wake in an hour, so it can’t wake this session in a loop. Resume it in Events "
       "when you’re ready."},
      {"paused", &fraction, 0,
       "A subscription paused after 12 wakes in an hour, so it can’t wake this session in a loop. Resume it in Events "
       "when you’re ready."},
      {"missed", &named, 1, "Missed 1 wake: this computer was offline for more than 7 days."},
      {"missed", nullptr, 5, "Missed 5 wakes: this computer was offline for more than 7 days."},
      {"cancelled_by", &named, 0, "“A push to main” was cancelled by a team admin."},
      {"resumed", &named, 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(subscription_note_text(c.reason, c.record, c.count), c.text) << c.reason;
}

TEST(WaitTexts, ASessionsSpaceIsItsTeamOrPersonal) {
  Session personal;
  EXPECT_EQ(session_space(personal), "personal");
  Session team;
  // The outer spaces and the capitals have to survive: the id is passed on exactly as stored,
  // since records are matched to a space by this text.
  team.space = SpaceRef{" Team-A ", "A", "a"};
  EXPECT_EQ(session_space(team), " Team-A ");
}

TEST(WaitTexts, ASpaceIsNamedByItsTeamElsePersonal) {
  Session personal;
  EXPECT_EQ(space_display_name(personal), "Personal");
  Session team;
  team.space = SpaceRef{"t-1", "Acme Web", "acme"};
  EXPECT_EQ(space_display_name(team), "Acme Web");
  // A team without a name is shown as "Personal" too, so the display name can't tell which space a
  // session is in; `session_space` does that.
  team.space->name.clear();
  EXPECT_EQ(space_display_name(team), "Personal");
}

}  // namespace
}  // namespace ax
