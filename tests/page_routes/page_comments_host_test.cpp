// Comments on pages through the built host: the limits, and comments sent
// into a session of this computer, whose real `claude` receives the prompt
// from the stand-in Messages API's point of view; a session's refusal
// passes through; a draft handed back to its session to merge.
#include <gtest/gtest.h>

#include <filesystem>

#include "page_routes/pages_host.hpp"
#include "store/session_rows.hpp"
#include "vq/claude_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ClaudeHost;
using test::poll_until;

// Whether some string in the value is exactly `text`.
bool holds_text(const Json& v, const std::string& text) {
  // The whole string must be equal: a prompt that arrives with other text before or after it in
  // the same string is not a match.
  if (v.is_string()) return v.get<std::string>() == text;
  if (v.is_array() || v.is_object()) {
    // Iterating a Json object yields its member values, so one loop walks both arrays and objects;
    // keys are not compared.
    for (const Json& item : v)
      if (holds_text(item, text)) return true;
  }
  return false;
}

// Order matters in the constructor: the pages and the refusing session are written before the host
// starts, the live session is opened once the routes answer. The pages differ in what they allow:
// `page` is the person's own with v1 and v2, `theirs` may be viewed only, `bare` has a row but no
// version.
struct CommentsHost {
  // The scripted answer is plain text without a tool call, so a turn changes no page and publishes
  // nothing.
  ClaudeHost h{Json{{"turns", Json::array({Json{{"text", {"Done."}}}})}}};
  const std::string page = test::page_id(1);
  const std::string theirs = test::page_id(2);
  const std::string bare = test::page_id(3);
  std::string refusing_session;
  std::string session;
  std::string host_session;

  CommentsHost() {
    h.sign_in("u-me");
    auto seed = open_pages_store(h.data);
    EXPECT_TRUE(seed.has_value());
    PageStore& store = **seed;
    EXPECT_TRUE(put_page(store, test::test_page(page, "plan", 1000)));
    test::put_test_version(store, page, 1, "<h1>Plan</h1>", "<h1>Plan</h1>");
    // The second version makes v1 an old one: prompts name the page as v2, and a comment made with
    // n 1 is marked as written on v1.
    test::put_test_version(store, page, 2, "<h1>Plan 2</h1>", "<h1>Plan 2</h1>");
    Page view = test::test_page(theirs, "theirs", 1000, "u-other");
    view.access = "view";
    view.holder = "";
    EXPECT_TRUE(put_page(store, view));
    test::put_test_version(store, theirs, 1, "<p>x</p>", "<p>x</p>");
    EXPECT_TRUE(put_page(store, test::test_page(bare, "bare", 1000)));
    // A session on a machine nobody knows: its host cannot take a turn.
    refusing_session = create_session_record(*h.store(), Json{{"machineId", "ssh-nothing"}, {"folder", "/tmp"},
                                                              {"title", "Elsewhere"}}).id;
    h.start();
    // The page routes may still answer 503 just after the start; a test that went on at once could
    // fail on that instead of on what it checks.
    EXPECT_TRUE(poll_until([&] { return h.call("GET", "/api/pages/inbox").status != 503; }, 60s));
    // Both ids belong to the same session: the routes take `session`, while waiting for its run
    // state takes `host_session`. The device named here, laptop-1, is the one that steers it, so
    // sends from the tests name it too.
    std::tie(session, host_session) = h.start_session("Start here", "laptop-1");
  }

  test::VqAnswer post(const std::string& path, const Json& body) { return h.call("POST", path, dump_compact(body)); }
  std::string comment(const std::string& on, const Json& body) {
    auto made = post("/api/pages/" + on + "/comments", body);
    // EXPECT and not ASSERT, since a gtest ASSERT cannot leave a function that returns a value.
    // After a failure the caller may get an empty id.
    EXPECT_EQ(made.status, 201) << made.body;
    return made.body["comment"].value("id", "");
  }
  Json comments_of(const std::string& on) { return h.call("GET", "/api/pages/" + on).body["comments"]; }
  // Reads the page anew on each call, so it gives the state the host holds now; an id that is not
  // listed gives an empty string.
  std::string state_of(const std::string& on, const std::string& id) {
    for (const Json& c : comments_of(on))
      if (c["id"] == id) return c["state"];
    return "";
  }
  // The prompt reached claude as one text, and its turn is over.
  bool claude_got(const std::string& prompt) {
    // Searches all requests recorded so far, not just the newest. Each prompt waited for in one
    // test must therefore differ from the earlier ones, or an old request would satisfy the wait.
    const bool got = poll_until([&] {
      for (const Json& r : h.api->requests())
        if (holds_text(r["body"], prompt)) return true;
      return false;
    }, 120s);
    // Waiting for idle keeps the test's next send from landing in the middle of this turn. When
    // the prompt never came, the wait is skipped.
    return got && h.wait_run_state(host_session, "idle");
  }
};

TEST(PageCommentsOnTheHost, CommentsReachTheSessionsClaudeAsOneTurn) {
  // Checked before CommentsHost is built, because its constructor already starts a session.
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  CommentsHost w;
  const std::string base = "/api/pages/" + w.page;
  const std::string c1 = w.comment(w.page, Json{{"body", "one"}, {"anchor", Json{{"label", "Intro"}}}});
  // The loose spaces are on purpose: the prompt below must show " two " as "two" and "We  begin"
  // as "We begin".
  const std::string c2 =
      w.comment(w.page, Json{{"body", " two "}, {"n", 1}, {"anchor", Json{{"label", "Paragraph"}, {"text", "We  begin"}}}});
  const std::string c3 = w.comment(w.page, Json{{"body", "three"}});

  // The second and third: numbered as on the page, the older version noted.
  // From the screen that steers the session (another one is refused below).
  auto sent = w.post(base + "/comments/send",
                     Json{{"session", w.session}, {"ids", Json::array({c2, c3, 7})}, {"device", "laptop-1"}});
  ASSERT_EQ(sent.status, 200) << sent.body << w.h.host->err();
  // Three ids went in, but 7 is not a comment's id and is passed over without an error, so the
  // count is 2.
  EXPECT_EQ(sent.body, (Json{{"ok", true}, {"sent", 2}, {"sessionId", w.session}}));
  // The numbers are places in the page's list, not in the selection: c1 holds place 1 though it
  // stays behind, so the prompt starts at 2. c3 has no anchor and reads "On the page".
  EXPECT_TRUE(w.claude_got(
      "2 comments on the page “plan” (v2), numbered as on the page:\n\n"
      "2. On Paragraph “We begin”, written on v1:\ntwo\n\n3. On the page:\nthree\n\n"
      "Call page_get { slug: \"plan\" } for the latest version, make these changes, then page_publish one new "
      "version with the base page_get gives you."))
      << w.h.host->err();
  EXPECT_EQ(w.state_of(w.page, c1), "open");
  EXPECT_EQ(w.state_of(w.page, c2), "sent");
  for (const Json& c : w.comments_of(w.page)) {
    if (c["id"] == c3) {
      EXPECT_EQ(c["sessionId"], w.session);
      EXPECT_TRUE(c["sessionTitle"].is_string());
    }
  }
  // The two refusals differ in kind: PATCH is a known method refused because c2 was already sent,
  // PUT is not taken on this path at all.
  auto edit = w.h.call("PATCH", base + "/comments/" + c2, dump_compact(Json{{"body", "again"}}));
  EXPECT_EQ(edit.status, 409);
  EXPECT_EQ(edit.body["error"], "sent");
  EXPECT_EQ(w.h.call("PUT", base + "/comments/" + c2).status, 405);

  // One comment, written and sent at once, on a page shared to view only.
  auto at_once = w.post("/api/pages/" + w.theirs + "/comments",
                        Json{{"body", "Why?"}, {"send", w.session}, {"device", "laptop-1"}});
  ASSERT_EQ(at_once.status, 201) << at_once.body;
  EXPECT_EQ(at_once.body["comment"]["state"], "sent");
  // A single comment gets its own wording, without number or count, and the view-only page swaps
  // the publishing instructions for a request to answer in the session.
  EXPECT_TRUE(w.claude_got("A comment on the page “theirs” (v1), on the page:\n\nWhy?\n\n"
                           "This page is shared with me to view only: don't publish it — answer here."));

  // Refused turns pass through with their status, the comment stays open:
  // a screen that does not steer the session, a session whose host cannot
  // be reached.
  auto other_screen = w.post(base + "/comments/send",
                             Json{{"session", w.session}, {"ids", Json::array({c1})}, {"device", "phone-2"}});
  EXPECT_EQ(other_screen.status, 403);
  EXPECT_EQ(other_screen.body,
            (Json{{"error", "not_editor"}, {"message", "A screen is steering this session. Take over to type here."}}));
  auto direct = w.post("/api/vq/sessions/" + w.refusing_session + "/messages", Json{{"text", "x"}});
  // Keeps the comparison below meaningful: if the direct message were accepted, two equal
  // successes would pass as a refusal handed through.
  ASSERT_GE(direct.status, 400);
  auto refused = w.post(base + "/comments/send", Json{{"session", w.refusing_session}, {"ids", Json::array({c1})}});
  EXPECT_EQ(refused.status, direct.status);
  EXPECT_EQ(refused.body["error"], direct.body["error"]);
  // Two sends of c1 have failed by now, and neither may leave it marked as sent.
  EXPECT_EQ(w.state_of(w.page, c1), "open");
  EXPECT_EQ(w.post(base + "/comments/send", Json::object()).body,
            (Json{{"error", "bad_request"}, {"message", "Which session?"}}));
  EXPECT_EQ(w.post(base + "/comments/send", Json{{"session", "gone"}}).body["error"], "no_session");
}

TEST(PageCommentsOnTheHost, LimitsAndMerges) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  CommentsHost w;
  const std::string base = "/api/pages/" + w.page;
  EXPECT_EQ(w.post("/api/pages/" + w.bare + "/comments", Json{{"body", "hi"}}).body,
            (Json{{"error", "no_version"}, {"message", "This page has no version to comment on yet."}}));
  // These fill the page to its limit of 100 open comments, so the next one is the 101st.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(w.comment(w.page, Json{{"body", "c" + std::to_string(i)}}).empty());
  EXPECT_EQ(w.post(base + "/comments", Json{{"body", "one more"}}).body["error"], "too_many");
  // Here "sent" stands in the place of a comment id and clears the sent ones; all 100 are open, so
  // none goes.
  EXPECT_EQ(w.h.call("DELETE", base + "/comments/sent").body, (Json{{"ok", true}, {"removed", 0}}));

  // Drafts of the session (written while the host runs) and of a gone one.
  const std::string draft = "00000000-0000-4000-8000-0000000000d1";
  const std::string orphan = "00000000-0000-4000-8000-0000000000d2";
  {
    // Opened beside the running host and closed at the end of this block, before the merge is
    // asked for.
    auto store = open_pages_store(w.h.data);
    ASSERT_TRUE(store.has_value());
    // Both pairs must have the same type for the braced list to compile, hence the explicit
    // std::string around "gone".
    for (const auto& [id, session] : {std::pair{draft, w.session}, std::pair{orphan, std::string("gone")}}) {
      PageDraft d;
      d.id = id;
      d.page = w.page;
      // Written from v1 while the page is at v2: this gap gives the merge prompt its "from v1",
      // "v2 was published since" and "base: 2".
      d.base = 1;
      d.at = 5000;
      d.format = "html";
      d.title = "plan";
      d.session_id = session;
      d.state = "conflict";
      ASSERT_TRUE(put_page_draft(**store, d, PageTexts{"<p>mine</p>", "<p>mine</p>"}));
    }
  }
  auto merged = w.post(base + "/drafts/" + draft + "/merge", Json{{"device", "laptop-1"}});
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(merged.body, (Json{{"ok", true}, {"sessionId", w.session}}));
  EXPECT_TRUE(w.claude_got(
      "Your page_publish of “plan” (from v1) was refused: v2 was published since. Call page_get { slug: \"plan\" } "
      "to read the latest version, merge your change into it (keep both people's edits), then page_publish with "
      "base: 2. If you can't merge cleanly, publish nothing and tell me what conflicts."));
  bool merging = false;
  // A named copy, because looping straight over a member of the temporary answer would leave the
  // loop with a dangling reference.
  const Json drafts = w.h.call("GET", base).body["drafts"];
  for (const Json& d : drafts)
    if (d["id"] == draft) merging = d["state"] == "merging";
  EXPECT_TRUE(merging) << drafts;
  // The draft exists but its session does not, so the merge is refused and the draft remains to be
  // deleted below.
  EXPECT_EQ(w.post(base + "/drafts/" + orphan + "/merge", Json::object()).body["error"], "no_session");
  EXPECT_EQ(w.h.call("GET", base + "/drafts/" + orphan + "/merge").status, 405);
  EXPECT_EQ(w.h.call("DELETE", base + "/drafts/" + orphan).body, (Json{{"ok", true}}));
}

}  // namespace
}  // namespace ax
