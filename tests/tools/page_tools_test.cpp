// The page tools: working copies in the session's folder, the page outbox
// for a version nobody answered, and the page's limits.
#include <fstream>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tools/tool_world.hpp"

namespace ax {
namespace {

using test::ToolWorld;
namespace fs = std::filesystem;

// The canned answer has n 4 and latest 6, so the first half covers fetching an older version. The
// second half swaps in an answer with no latest and no title, and reuses the same folder.
TEST(PageTools, PageGetWritesAWorkingCopyKeptOutOfTheRepository) {
  ToolWorld w;
  w.answer("page_get", Json::parse(R"({"page":{"slug":"Q3 plan/draft","title":"Q3 plan"},"format":"html",
                                       "text":"<h1>Q3</h1>","n":4,"latest":6})"));
  // The slug arrives with spaces around it and the version as 4.9. The ask checked below carries
  // the trimmed slug and version 4, so the fraction is cut off, not rounded up to 5.
  Json r = w.call("page_get", Json{{"slug", " Q3 plan/draft "}, {"version", 4.9}});
  // The space and the slash of "Q3 plan/draft" are dropped from the file name, so the slug makes
  // no subfolder under pages. The extension follows the answer's format: html here, md further
  // down.
  fs::path file = w.work / ".pelorcast" / "pages" / "Q3plandraft.html";
  EXPECT_EQ(test::read_text(file), "<h1>Q3</h1>");
  EXPECT_EQ(test::read_text(w.work / ".pelorcast" / ".gitignore"),
            "# Pelorcast's working copies of pages (page_get): not part of the repository\n*\n");
  // The suggested base is 4, the version that was fetched, not 6, the latest one. A publish from
  // this copy can then be told apart from one that started at v6.
  EXPECT_EQ(ToolWorld::text_of(r), "Wrote v4 of “Q3 plan” (an older version; the latest is v6; HTML) to " +
                                       file.string() + ". Edit that file, then page_publish { path: \"" +
                                       file.string() + "\", slug: \"Q3 plan/draft\", base: 4 }.");
  EXPECT_EQ(w.asks_of("page_get")[0]["args"], Json::parse(R"({"slug":"Q3 plan/draft","version":4})"));

  // A second get keeps the first .gitignore; a slug of punctuation writes page.md.
  test::write_text(w.work / ".pelorcast" / ".gitignore", "mine\n");
  // This replaces the earlier canned answer. Access "view" turns the closing hint about editing
  // and publishing into a notice that changes can't be published.
  w.answer("page_get", Json::parse(R"({"page":{"slug":"!!","access":"view"},"format":"md","text":"# x","n":2})"));
  Json view = w.call("page_get", Json{{"slug", "!!"}});
  EXPECT_EQ(test::read_text(w.work / ".pelorcast" / "pages" / "page.md"), "# x");
  EXPECT_EQ(test::read_text(w.work / ".pelorcast" / ".gitignore"), "mine\n");
  EXPECT_TRUE(ToolWorld::text_of(view).ends_with(
      "(the latest; Markdown) to " + (w.work / ".pelorcast" / "pages" / "page.md").string() +
      ". It is shared with the person to view only: you can't publish changes to it."))
      << ToolWorld::text_of(view);
  // The canned answer is still in place, so the refusal comes from the tool's own check of the
  // slug.
  EXPECT_EQ(ToolWorld::text_of(w.call("page_get", Json::object())), "Give the page's slug (page_list shows them).");
}

TEST(PageTools, AnUnansweredPublishIsKeptInThePageOutbox) {
  ToolWorld w;
  // No answer is set for page_publish, so the ask runs to its limit, which ToolWorld caps at 300
  // ms. The arguments are tidied on the way: Markdown text given as html goes out as md, the blank
  // title is left out, and base 3.7 becomes 3.
  Json r = w.call("page_publish", Json{{"html", "# Plan\n\nSteps."}, {"title", "  "}, {"slug", "plan"}, {"base", 3.7}});
  // Keeping the version for later counts as success, so the result has no isError.
  EXPECT_FALSE(ToolWorld::failed(r)) << r;
  EXPECT_EQ(ToolWorld::text_of(r),
            "The person's Pelorcast is not connected right now: this version is kept on this machine and goes to them "
            "the next time their Pelorcast connects (as the next version of the page, with the same base check).");
  auto asks = w.asks_of("page_publish");
  ASSERT_EQ(asks.size(), 1u);
  Json args = asks[0]["args"];
  EXPECT_EQ(args["format"], "md");
  EXPECT_FALSE(args.contains("title"));
  EXPECT_EQ(args["base"], 3);
  // The ask's own req names the kept file and is repeated inside it, which ties the record to the
  // ask that went unanswered.
  std::string req = args["req"];
  fs::path kept = w.dir / "data" / "page-outbox" / (req + ".json");
  Json record = Json::parse(test::read_text(kept));
  std::vector<std::string> keys;
  // The keys are compared in their written order, which isn't alphabetical, so a reordered record
  // fails as much as one with a missing key.
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"req", "at", "claudeSessionId", "cwd", "args"}));
  EXPECT_EQ(record["req"], req);
  EXPECT_EQ(record["cwd"], w.work.string());
  EXPECT_EQ(record["args"], args);
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PageTools, PublishRefusesWhatIsTooBigOrMissing) {
  ToolWorld w;
  w.answer("page_publish", Json::parse(R"({"n":1,"created":true,"page":{"title":"Big","slug":"big"},"link":"L"})"));
  {
    // The limit is 5 * 1024 * 1024 = 5242880 bytes, and it is inclusive: ok.md is exactly that
    // long, big.md one byte longer. Each temporary stream closes at the end of its statement, so
    // the bytes are on disk before the tool reads them.
    std::ofstream(w.work / "ok.md", std::ios::binary) << std::string(5242880, 'a');
    std::ofstream(w.work / "big.md", std::ios::binary) << std::string(5242881, 'a');
  }
  EXPECT_FALSE(ToolWorld::failed(w.call("page_publish", Json{{"path", "ok.md"}})));
  // With both path and html given, the path wins: the answer is about the file's size, not the
  // short html.
  Json big = w.call("page_publish", Json{{"path", "big.md"}, {"html", "<p>ignored</p>"}});
  EXPECT_EQ(ToolWorld::text_of(big), (w.work / "big.md").string() + " is 5.0 MB: a page can be 5 MB at most.");
  Json body = w.call("page_publish", Json{{"html", std::string(5242881, 'b')}});
  EXPECT_EQ(ToolWorld::text_of(body), "The page is 5.0 MB with its images: a page can be 5 MB at most.");
  EXPECT_EQ(ToolWorld::text_of(w.call("page_publish", Json{{"html", "  "}})),
            "Give the page: path (a .md or .html file) or html.");
  // The name has a zero byte after "ok.md". Cut there, as a C string would be, it would name the
  // file that exists, so the refusal shows that the whole name counts.
  const std::string cut = "ok.md" + std::string(1, '\0') + "x";
  EXPECT_EQ(ToolWorld::text_of(w.call("page_publish", Json{{"path", cut}})),
            "There is no file at " + (w.work / cut).string() + ".");
  // Just ok.md led to an ask; the four refusals came before anything was sent.
  EXPECT_EQ(w.asks_of("page_publish").size(), 1u);
}

TEST(PageTools, PublishWordsConflictsAndSuccess) {
  ToolWorld w;
  w.answer("page_publish",
           Json::parse(R"({"conflict":true,"latest":5,"base":3,"byName":"Ana","page":{"title":"Plan","slug":"plan"}})"));
  // The screen's reply is an ordinary result with conflict set, not an error text, and the tool
  // itself turns it into a failure.
  Json conflict = w.call("page_publish", Json{{"html", "<p>x</p>"}, {"slug", "plan"}, {"base", 3}});
  EXPECT_TRUE(conflict["isError"]);
  EXPECT_TRUE(ToolWorld::text_of(conflict).starts_with("conflict: v5 by Ana since your base v3 of “Plan”."))
      << ToolWorld::text_of(conflict);
  w.answer("page_publish", Json::parse(R"({"n":2,"page":{"title":"Plan","slug":"plan"},"ds":{"label":"Pelorcast"},
                                           "link":"https://example.invalid/p"})"));
  // The base offered for next time is the new version's n, 2, so a following publish builds on
  // what was just stored.
  EXPECT_EQ(ToolWorld::text_of(w.call("page_publish", Json{{"html", "<p>x</p>"}})),
            "Published: “Plan” v2 (slug plan). Design system: Pelorcast. The person sees it beside the conversation. "
            "Next time, page_publish with slug: \"plan\" and base: 2. Link (opens in Pelorcast for people it is shared "
            "with): https://example.invalid/p");
}

TEST(PageTools, GuideFallsBackToTheBuiltInDesignSystem) {
  ToolWorld w;
  // Nothing is canned for page_guide, so the built-in text appears once the ask has gone
  // unanswered.
  std::string text = ToolWorld::text_of(w.call("page_guide"));
  EXPECT_TRUE(text.starts_with("Design system: ")) << text;
  EXPECT_NE(text.find("\nNote: The person's Pelorcast isn't connected: this is the built-in design system"),
            std::string::npos);
  EXPECT_NE(text.find("```html\n"), std::string::npos);
}

}  // namespace
}  // namespace ax
