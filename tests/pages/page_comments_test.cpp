// Comments on pages: the body rules, the open-comment limit, edits of sent
// comments, the JSON form, and sending them into a session through a hook
// that records the prompt (the exact text is shown through the real claude
// in tests/main/pages_comments_host_test.cpp).
#include "pages/page_comments.hpp"

#include <gtest/gtest.h>

#include "pages/page_drafts.hpp"
#include "pages/pages_world.hpp"
#include "pages/publish.hpp"
#include "store/session_rows.hpp"

namespace ax {
namespace {

using test::PagesWorld;

// The hook lambda captures this and appends to turns, so a hook set through the fixture is good
// only while that test's object lives. GoogleTest builds a new object for each test, so no page,
// hook or recorded turn carries over from one test to the next.
class PageComments : public ::testing::Test {
 protected:
  PageComments() : w("u-me", "", "dev-me", false) {}

  // Runs the publish coroutine to its end and returns the page's id. Without page it makes a new
  // page; with an id and base 1 it adds version 2 on top of version 1. Any outcome but published
  // fails the test here, so the draft test, which wants a conflict, calls publish_page_version
  // itself.
  std::string publish(std::string source, std::optional<std::int64_t> base = std::nullopt,
                      std::optional<std::string> page = std::nullopt) {
    PublishRequest r;
    r.source = std::move(source);
    r.base = base;
    r.page = std::move(page);
    PublishOutcome out = w.io.run(publish_page_version(w.pages, std::move(r)));
    EXPECT_EQ(out.kind, PublishOutcome::Kind::published);
    return out.page ? out.page->id : std::string();
  }
  PageAnswer add(const std::string& page, Json body) {
    return w.io.run(add_page_comment(w.pages, page, std::move(body), Json{{"device", "d-1"}, {"deviceName", "Desk"}}));
  }
  // Leaving out ids offers the page's open comments as a whole; a list narrows the send to those
  // ids. The actor here is a bare device, without the deviceName that add gives, and a later check
  // finds it unchanged in the recorded turn.
  PageAnswer send(const std::string& page, const std::string& session,
                  std::optional<std::vector<std::string>> ids = std::nullopt) {
    return w.io.run(send_comments_to_session(w.pages, page, session, std::move(ids), Json{{"device", "d-1"}}));
  }
  // The hook answers `status` with `body` and records what it was given.
  void hook(int status, Json body = Json::object()) {
    // A second call replaces the hook, which is how a test switches from refusing to accepting.
    // The captured status and body live in the closure, not in the coroutine frame, so the stored
    // hook must outlive a running call. The parameters are taken by value and so do live in the
    // frame.
    w.pages->set_session_hook([this, status, body](std::string session, std::string prompt,
                                                   Json actor) -> Task<PageHookAnswer> {
      // Recorded before the answer is given, so a turn the hook refuses is counted too. A test
      // that wants to count just the accepted ones has to clear turns first.
      turns.push_back(Json{{"session", session}, {"prompt", prompt}, {"actor", actor}});
      co_return PageHookAnswer{status, body};
    });
  }
  std::string session(std::string title = "Working") {
    return create_session_record(*w.sessions, Json{{"title", title}}).id;
  }

  PagesWorld w;
  std::vector<Json> turns;
};

TEST_F(PageComments, BodyRulesVersionsAndTheOpenLimit) {
  // Before any version there is nothing to comment on.
  Page bare;
  // The row goes straight into the store instead of through publish, since publishing would give
  // the page its first version and the no_version refusal could not be reached.
  bare.id = "00000000-0000-4000-8000-000000000001";
  bare.slug = "bare";
  bare.title = "Bare";
  bare.owner = "u-me";
  ASSERT_TRUE(put_page(w.store(), bare));
  EXPECT_EQ(add(bare.id, Json{{"body", "hi"}}).status, 409);
  EXPECT_EQ(add(bare.id, Json{{"body", "hi"}}).body["error"], "no_version");

  const std::string id = publish("# Plan\n\none");
  publish("# Plan\n\ntwo", 1, id);
  // 4000 signs of three bytes make 12000 bytes, and that body is still accepted below, while 4001
  // signs are refused. The limit thus counts characters and not bytes.
  const std::string three_byte_chars = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "€";
    return s;
  }();
  struct Case {
    Json body;
    int status;
    const char* error;
  };
  // A body that is blank, not a string or absent gives the same error, empty. The accepted row has
  // no error text, so its nullptr makes the loop skip the error check.
  const std::vector<Case> cases = {
      {Json{{"body", " \n\t "}}, 400, "empty"},
      {Json{{"body", 7}}, 400, "empty"},
      {Json::object(), 400, "empty"},
      {Json{{"body", three_byte_chars + "€"}}, 400, "too_long"},
      {Json{{"body", three_byte_chars}}, 201, nullptr},
  };
  for (const Case& c : cases) {
    PageAnswer a = add(id, c.body);
    EXPECT_EQ(a.status, c.status) << dump_compact(c.body).substr(0, 40);
    if (c.error) {
      EXPECT_EQ(a.body["error"], c.error);
    }
  }
  // On a Json that isn't const, operator[] adds a missing key as null, so this holds both for an
  // absent message and for a null one.
  EXPECT_EQ(add(id, Json{{"body", "x"}}).body["message"], nullptr);  // 201: no message

  // Trimmed, on the version named when it exists, else the latest.
  PageAnswer on_one = add(id, Json{{"body", "  look here  "}, {"n", 1}, {"anchor", Json{{"label", "Intro"}}}});
  ASSERT_EQ(on_one.status, 201);
  // A const reference, so operator[] can't add missing keys here: sentAt and sessionTitle must
  // really be present as nulls. The author is therefore tested with contains. It also points into
  // on_one, which has to stay alive and unchanged.
  const Json& c = on_one.body["comment"];
  EXPECT_EQ(c["body"], "look here");
  EXPECT_EQ(c["n"], 1);
  EXPECT_EQ(c["state"], "open");
  EXPECT_EQ(c["sentAt"], nullptr);
  EXPECT_EQ(c["sessionTitle"], nullptr);
  EXPECT_EQ(c["anchor"]["label"], "Intro");
  EXPECT_FALSE(c.contains("author"));
  // The author is kept in the stored row although the JSON form leaves it out.
  EXPECT_EQ(get_page_comment(w.store(), c["id"].get<std::string>())->author, (Json{{"device", "d-1"}, {"deviceName", "Desk"}}));
  // Version 99 doesn't exist, so the comment lands on the latest version, 2, instead of being
  // refused.
  EXPECT_EQ(add(id, Json{{"body", "later"}, {"n", 99}}).body["comment"]["n"], 2);

  // 100 open comments: the next is refused until some are sent.
  while (count_open_page_comments(w.store(), id) < 100) ASSERT_EQ(add(id, Json{{"body", "more"}}).status, 201);
  // Four comments were already open: the 4000-character one, "x", "look here" and "later". The
  // loop therefore added 96. Its ASSERT also ends the test on an early refusal, which would
  // otherwise leave the loop running forever.
  PageAnswer full = add(id, Json{{"body", "one too many"}});
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body, (Json{{"error", "too_many"}, {"message", "A page holds at most 100 comments waiting: send them first."}}));
  hook(200);
  // The limit counts open comments, so turning them into sent ones makes room although the rows
  // are still stored.
  ASSERT_EQ(send(id, session()).status, 200);
  EXPECT_EQ(add(id, Json{{"body", "room again"}}).status, 201);

  // Another account's page held here is not found.
  Page other = *get_page(w.store(), id);
  // Only the holder changes; the row and its comments stay in the store. The answer is the bare
  // not_found, without a message, so it doesn't reveal that the page is here.
  other.holder = "u-else";
  ASSERT_TRUE(put_page(w.store(), other));
  EXPECT_EQ(add(id, Json{{"body", "hi"}}).body, (Json{{"error", "not_found"}}));
}

TEST_F(PageComments, EditDeleteClearAndTheJsonForm) {
  const std::string id = publish("# Notes");
  // A second page shows that a comment is looked up together with its page: a's id is real, but
  // under this page both the edit and the delete must answer 404.
  const std::string other = publish("# Other");
  const std::string a = add(id, Json{{"body", "first"}}).body["comment"]["id"];
  const std::string b = add(id, Json{{"body", "second"}}).body["comment"]["id"];

  EXPECT_EQ(edit_page_comment(*w.pages, id, a, "  changed ").body["comment"]["body"], "changed");
  EXPECT_EQ(edit_page_comment(*w.pages, id, a, "   ").body["error"], "empty");
  EXPECT_EQ(edit_page_comment(*w.pages, other, a, "x").status, 404);
  EXPECT_EQ(delete_page_comment(w.store(), other, a).status, 404);
  // Read back from the store to show that the blank edit and the two calls through the wrong page
  // left the text of the one good edit in place.
  EXPECT_EQ(get_page_comment(w.store(), a)->body, "changed");

  // Sent: no more edits, still deleted or cleared; the session's title shows.
  hook(200);
  const std::string s = session("Fixing notes");
  // Sends a alone and leaves b open, so that clearing below has one comment to remove and one it
  // must spare.
  ASSERT_EQ(send(id, s, std::vector<std::string>{a}).status, 200);
  PageAnswer refused = edit_page_comment(*w.pages, id, a, "again");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, (Json{{"error", "sent"}, {"message", "This comment was sent already."}}));
  const Json sent = page_comment_json(*w.pages, *get_page_comment(w.store(), a));
  EXPECT_EQ(sent["state"], "sent");
  EXPECT_EQ(sent["sessionId"], s);
  EXPECT_EQ(sent["sessionTitle"], "Fixing notes");
  EXPECT_TRUE(sent["sentAt"].is_number());
  // The title is looked up when the JSON is built and isn't kept in the comment, so it turns null
  // once the session is gone.
  ASSERT_TRUE(delete_session(*w.sessions, s));
  EXPECT_EQ(page_comment_json(*w.pages, *get_page_comment(w.store(), a))["sessionTitle"], nullptr);

  // Removed is 1 because b is still open and stays. An unknown page is no error here: it simply
  // has 0 sent comments to clear.
  EXPECT_EQ(clear_sent_page_comments(w.store(), id).body, (Json{{"ok", true}, {"removed", 1}}));
  EXPECT_EQ(clear_sent_page_comments(w.store(), "no-such-page").body, (Json{{"ok", true}, {"removed", 0}}));
  EXPECT_FALSE(get_page_comment(w.store(), a));
  EXPECT_EQ(delete_page_comment(w.store(), id, b).body, (Json{{"ok", true}}));
  EXPECT_TRUE(list_page_comments(w.store(), id).empty());
}

TEST_F(PageComments, SendingChoosesNumbersAndKeepsCommentsOpenOnARefusal) {
  const std::string id = publish("# Plan\n\none");
  publish("# Plan\n\ntwo", 1, id);
  std::vector<std::string> ids;
  // The order of adding matters: it gives the comments the numbers 1, 2 and 3 that the prompt must
  // show later. No n is passed, so they belong to version 2.
  for (const char* body : {"one", "two", "three"}) ids.push_back(add(id, Json{{"body", body}}).body["comment"]["id"]);
  const std::string s = session();

  // Refusals before the hook is asked.
  EXPECT_EQ(send(id, s).body, (Json{{"error", "starting"}}));
  // The send above ran with no hook set and got "starting". From here a hook would accept, so the
  // next two refusals must come from the session and from the ids.
  hook(200);
  EXPECT_EQ(send(id, "no-such-session").body,
            (Json{{"error", "no_session"}, {"message", "That session isn't here any more."}}));
  EXPECT_EQ(send(id, s, std::vector<std::string>{"unknown"}).body,
            (Json{{"error", "nothing"}, {"message", "There are no comments to send."}}));
  EXPECT_TRUE(turns.empty());

  // The hook's refusal passes through and the comments stay open.
  hook(409, Json{{"error", "busy"}, {"message", "The session is busy."}});
  EXPECT_EQ(send(id, s).status, 409);
  // Sending a second time gives busy again and not nothing, which shows that the first refusal
  // marked no comment as sent.
  EXPECT_EQ(send(id, s).body, (Json{{"error", "busy"}, {"message", "The session is busy."}}));
  // The two fields are treated differently: error passes through even as a number, while a message
  // that isn't a string is replaced by the standard sentence.
  hook(502, Json{{"error", 7}, {"message", 8}});
  EXPECT_EQ(send(id, s).body, (Json{{"error", 7}, {"message", "The comments couldn't reach the session."}}));
  hook(500, Json("not an object"));
  EXPECT_EQ(send(id, s).body, (Json{{"error", "not_sent"}, {"message", "The comments couldn't reach the session."}}));
  EXPECT_EQ(count_open_page_comments(w.store(), id), 3);

  // The second and third keep their numbers; only they turn sent.
  turns.clear();
  // The four refused sends above were recorded as well, hence the clear; otherwise the size check
  // below would see five turns instead of one.
  hook(200);
  PageAnswer ok = send(id, s, std::vector<std::string>{ids[1], ids[2]});
  EXPECT_EQ(ok.body, (Json{{"ok", true}, {"sent", 2}, {"sessionId", s}}));
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["session"], s);
  EXPECT_EQ(turns[0]["actor"], (Json{{"device", "d-1"}}));
  const std::string prompt = turns[0]["prompt"];
  // The heading gives no "written on" part, because the comments were made on v2, which is still
  // the latest version.
  EXPECT_EQ(prompt.substr(0, prompt.find('\n')), "2 comments on the page “Plan” (v2), numbered as on the page:");
  // The numbers are places on the page, not in the selection: the comment "one" isn't sent, yet
  // the list starts at 2. A comment without an anchor is introduced as "On the page".
  EXPECT_NE(prompt.find("2. On the page:\ntwo\n\n3. On the page:\nthree\n\n"), std::string::npos) << prompt;
  EXPECT_EQ(get_page_comment(w.store(), ids[0])->state, "open");
  EXPECT_EQ(get_page_comment(w.store(), ids[1])->state, "sent");
  EXPECT_EQ(get_page_comment(w.store(), ids[1])->session, s);
  // A comment that is already sent is filtered out of the chosen ids, so a repeat can't put it
  // before the session twice.
  EXPECT_EQ(send(id, s, std::vector<std::string>{ids[1]}).body["error"], "nothing");

  // A comment sent at once: 201 with the send's answer and the comment.
  PageAnswer at_once = add(id, Json{{"body", "now"}, {"send", s}});
  // The add's own 201 wins over the send's 200. Sent is 1 although ids[0] is open as well: the
  // send covers just the new comment.
  EXPECT_EQ(at_once.status, 201);
  EXPECT_EQ(at_once.body["sent"], 1);
  EXPECT_EQ(at_once.body["comment"]["state"], "sent");
  hook(503, Json{{"error", "starting"}});
  PageAnswer kept = add(id, Json{{"body", "later"}, {"send", s}});
  // When the send fails, its status replaces the 201, but the comment has been stored and is
  // returned as open. A caller must not take 503 to mean that nothing was saved.
  EXPECT_EQ(kept.status, 503);
  EXPECT_EQ(kept.body["comment"]["state"], "open");
}

// Builds the page and comments by hand, since page_comments_prompt needs neither a store nor a
// hook. The whole text is compared, so any change of wording, spacing or quotes shows up here.
TEST(PageCommentsPrompt, OneCommentNotesAndTheViewOnlyEnding) {
  Page page;
  page.title = "Plan";
  page.slug = "plan";
  page.latest = 4;
  page.access = "edit";
  PageComment c;
  // Written on 2 while the latest is 4, which brings "written on v2" into the prompt. Setting n to
  // 4 further down makes that part disappear.
  c.n = 2;
  c.body = "  Shorter, please. ";
  c.anchor = Json{{"label", "Paragraph"}, {"text", "We begin"}};
  EXPECT_EQ(page_comments_prompt(page, {NumberedComment{1, c}}),
            "A comment on the page “Plan” (v4), on Paragraph “We begin”, written on v2:\n\nShorter, please.\n\n"
            "Call page_get { slug: \"plan\" } for the latest version, make the change, then page_publish one new "
            "version with the base page_get gives you.");
  c.n = 4;
  page.access = "view";
  // Numbers 1 and 3 are given and must come out with the gap. With view access the closing
  // instruction to publish gives way to one to answer in the session.
  EXPECT_EQ(page_comments_prompt(page, {NumberedComment{1, c}, NumberedComment{3, c}}),
            "2 comments on the page “Plan” (v4), numbered as on the page:\n\n"
            "1. On Paragraph “We begin”:\nShorter, please.\n\n3. On Paragraph “We begin”:\nShorter, please.\n\n"
            "This page is shared with me to view only: don't publish it — answer here.");
}

TEST_F(PageComments, DraftsMergeAndPublish) {
  const std::string s = session();
  const std::string id = publish("# Plan\n\none");
  publish("# Plan\n\ntwo", 1, id);
  // A session's edit from v1: a conflict draft.
  PublishRequest late;
  late.page = id;
  // The page is at version 2, so a base of 1 is out of date. The text isn't lost: it is kept as a
  // draft whose id the outcome carries.
  late.base = 1;
  late.source = "# Plan\n\nmine";
  late.session = PublishSession{s, "Working", std::nullopt};
  PublishOutcome conflict = w.io.run(publish_page_version(w.pages, std::move(late)));
  ASSERT_EQ(conflict.kind, PublishOutcome::Kind::conflict);
  const std::string draft = conflict.draft_id;

  auto merge = [&](const std::string& page, const std::string& d) {
    return w.io.run(merge_page_draft(w.pages, page, d, Json{{"device", "d-1"}}));
  };
  EXPECT_EQ(merge(id, draft).body, (Json{{"error", "starting"}}));
  // The draft exists but belongs to the first page, so asking for it through a newly published one
  // gives 404.
  EXPECT_EQ(merge(publish("# Else"), draft).status, 404);
  hook(500);
  EXPECT_EQ(merge(id, draft).body, (Json{{"ok", false}, {"sessionId", s}}));
  // The state moves to merging only after the hook has accepted the prompt. After the 500 it is
  // still conflict, so the same merge can be tried again, as happens next.
  EXPECT_EQ(get_page_draft(w.store(), draft)->state, "conflict");
  hook(200);
  EXPECT_EQ(merge(id, draft).body, (Json{{"ok", true}, {"sessionId", s}}));
  EXPECT_EQ(get_page_draft(w.store(), draft)->state, "merging");
  // "From v1" comes from the draft's base, while "v2" and "base: 2" come from the page's latest
  // version.
  EXPECT_EQ(turns.back()["prompt"],
            "Your page_publish of “Plan” (from v1) was refused: v2 was published since. Call page_get { slug: "
            "\"plan\" } to read the latest version, merge your change into it (keep both people's edits), then "
            "page_publish with base: 2. If you can't merge cleanly, publish nothing and tell me what conflicts.");

  // Published after all: the draft is gone; once its session is gone a
  // merge is refused.
  auto published = w.io.run(publish_page_draft(w.pages, id, draft));
  // There are two layers of result: has_value says that the draft was found and tried, and kind
  // says how the publish went. An unknown draft id ends in the error layer with 404, as the last
  // line shows.
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->kind, PublishOutcome::Kind::conflict);  // still based on v1
  ASSERT_TRUE(delete_session(*w.sessions, s));
  EXPECT_EQ(merge(id, draft).status, 409);
  EXPECT_EQ(merge(id, draft).body["error"], "no_session");
  EXPECT_EQ(w.io.run(publish_page_draft(w.pages, id, "00000000-0000-4000-8000-00000000ffff")).error().status, 404);
}

}  // namespace
}  // namespace ax
