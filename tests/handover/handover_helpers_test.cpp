/*
 * Checks the hand-over helpers directly, with no host running: moving folder paths in text,
 * gathering a sender's folders from transcripts and entries, naming folders, caching offers,
 * guarding packages and choosing attachments. The path tests go from plain replacement to moves
 * that respect where a path ends. They are mainly small inputs held against an exact result; the
 * attachment test alone opens a real session store, in a temporary folder.
 */
#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "handover/handover.hpp"
#include "store/session_blobs.hpp"
#include "store/session_rows.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(HandoverHelpers, FolderPathsRawAndEscaped) {
  // The folder C:\a stands here in both forms a line can hold: with its backslash doubled, as JSON
  // text writes it, and raw. Both become the new folder, while the tail keeps its own spelling,
  // \notes or \\src.
  const std::string line = R"({"cwd":"C:\\a","text":"see C:\a\notes and C:\\a\\src"})";
  EXPECT_EQ(replace_folder_paths(line, {"C:\\a"}, "/home/b"),
            R"({"cwd":"/home/b","text":"see /home/b\notes and /home/b\\src"})");
  // A path that needs no escaping is replaced once; a longer one first
  // keeps its own tail.
  EXPECT_EQ(replace_folder_paths("/w/app and /w/app/sub", {"/w/app/sub", "/w/app"}, "/x"), "/x and /x");
  // A folder with quotes in it differs from its JSON-escaped form, and the raw form in the text is
  // still found.
  EXPECT_EQ(replace_folder_paths("a \"q\" b", {"\"q\""}, "r"), "a r b");
  // An empty folder would match at any position, so it is passed over and the text comes back as
  // it was.
  EXPECT_EQ(replace_folder_paths("nothing", {""}, "/x"), "nothing");
}

// Moves happen once, where a path ends, and never inside what was put in.
TEST(HandoverHelpers, PathsMoveWhereTheyEnd) {
  // /w/apple, /w/app.old and /w/app-2 merely begin like /w/app, so they stay. A dot followed by a
  // blank ends a sentence, not a name, which is why "/w/app. " becomes "/n. ". Where two moves
  // fit, the longer old path wins: /home/a/x goes to /y, not to /home/a/in/x.
  struct Case {
    const char* text;
    std::vector<PathMove> moves;
    const char* moved;
  } cases[] = {
      {"/w/app /w/apple /w/app.old /w/app. /w/app/x /w/app\"/w/app-2", {{"/w/app", "/n"}},
       "/n /w/apple /w/app.old /n. /n/x /n\"/w/app-2"},
      // A new folder holding an old one is not moved again.
      {"/w/app and /w", {{"/w/app", "/w/app2"}, {"/w", "/w/app2/w"}}, "/w/app2 and /w/app2/w"},
      {"/home/a/x", {{"/home/a", "/home/a/in"}, {"/home/a/x", "/y"}}, "/y"},
      {"caf\xC3\xA9 /w/app\xC3\xA9 /w/app", {{"/w/app", "/n"}}, "caf\xC3\xA9 /w/app\xC3\xA9 /n"},
      {"", {{"/w", "/n"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(move_paths(c.text, c.moves), c.moved) << c.text;
}

// The sender's working folder and attachment folders, as a transcript line
// and an entry name them; roots and other folders of attached paths are
// not taken.
TEST(HandoverHelpers, SenderPathsOfATranscriptAndEntries) {
  const std::string prompt =
      "Look\n\n- attached image: /d/attachments/s-1/0123456789abcdef-a.png\n"
      "- attached file: C:\\d\\attachments\\s_2\\0123456789abcdef-b.txt\n"
      "- attached file: /tmp/elsewhere/c.txt";
  const Json line{{"type", "user"},
                  {"cwd", "/w/app"},
                  {"message", {{"content", Json::array({Json{{"type", "text"}, {"text", prompt}}})}}}};
  SenderPaths paths;
  // The line that isn't JSON is passed over, and so are the roots / and C:\. /w/app comes from the
  // transcript and again from the entry, but is held once.
  collect_transcript_paths(dump_compact(line) + "\nnot json\n" + dump_compact(Json{{"cwd", "/"}}) + "\n", paths);
  collect_sender_paths(Json{{"cwd", "/w/app"}, {"content", prompt}}, paths);
  collect_sender_paths(Json{{"cwd", "C:\\"}}, paths);
  EXPECT_EQ(paths.folders, (std::vector<std::string>{"/w/app"}));
  EXPECT_EQ(paths.attachment_folders, (std::vector<std::string>{"/d/attachments/s-1", "C:\\d\\attachments\\s_2"}));
  for (const char* yes : {"/d/attachments/x", "C:\\d\\attachments\\x-1"}) EXPECT_TRUE(is_attachment_folder_path(yes));
  // An attachment folder is exactly one name below a folder called attachments, and a dot in that
  // name rules it out.
  for (const char* no : {"/d/attachments", "/d/attachments/x/y", "/d/attachments/x.y", "/d/myattachments/x"})
    EXPECT_FALSE(is_attachment_folder_path(no)) << no;
}

TEST(HandoverHelpers, FolderNamesAndCodeFolders) {
  struct Case {
    const char* folder;
    const char* name;
  } cases[] = {{"C:\\work\\app", "app"}, {"/home/a/proj", "proj"}, {"plain", "plain"}, {"/a/b/", ""}};
  for (const auto& c : cases) EXPECT_EQ(folder_name_of(c.folder), c.name) << c.folder;
  for (const char* yes : {"Projects", "src", "GIT", "repos"}) EXPECT_TRUE(is_code_folder_name(yes)) << yes;
  for (const char* no : {"projects2", "my code", ""}) EXPECT_FALSE(is_code_folder_name(no)) << no;
  EXPECT_EQ(kHandoverLabel.size(), 15u);
  EXPECT_EQ(kHandoverLabel.back(), ' ');
}

TEST(HandoverHelpers, OfferCacheKeepsWithinItsLimit) {
  OfferCache cache(100);
  // The last argument is the size counted against the limit: 60 + 30 + 30 = 120 is over 100, so
  // "a" goes and 60 remains.
  cache.put("a", Json{{"n", 1}}, 60);
  cache.put("b", Json{{"n", 2}}, 30);
  cache.put("c", Json{{"n", 3}}, 30);  // over 100: the oldest goes
  EXPECT_FALSE(cache.get("a"));
  EXPECT_EQ((*cache.get("b"))["n"], 2);
  cache.put("huge", Json::object(), 101);  // never kept
  EXPECT_FALSE(cache.get("huge"));
  cache.keep_only({"c"});
  EXPECT_FALSE(cache.get("b"));
  EXPECT_TRUE(cache.get("c"));
  cache.remove("c");
  EXPECT_FALSE(cache.get("c"));
}

TEST(HandoverHelpers, PackageGuard) {
  EXPECT_EQ(guard_handover_package(Json::array())->body["message"], "bad package");
  // The word stands inside the text of the git patch, not as a key of the package, and the guard
  // still refuses it.
  Json token{{"v", 1}, {"git", {{"patch", "refreshToken=1"}}}};
  EXPECT_EQ(guard_handover_package(token)->body["message"], "A hand-over package can't carry a token.");
  Json extra{{"v", 1}, {"title", "t"}, {"secrets", 1}};
  EXPECT_EQ(guard_handover_package(extra)->body["message"], "A hand-over package can't carry \"secrets\".");
  EXPECT_FALSE(guard_handover_package(Json{{"v", 1}, {"title", "x"}, {"git", nullptr}}));
}

// Of 20, 10 and 1 MiB the first is over the budget; the later, smaller
// ones go in.
TEST(HandoverHelpers, AttachmentsWithinTheBudget) {
  test::TempDir dir;
  auto store = open_session_store(dir.path(), "dev-test");
  ASSERT_TRUE(store.has_value());
  Session s = create_session_record(**store, Json{{"title", "t"}});
  const std::size_t mib = 1u << 20;
  int at = 1;
  for (auto [name, size] : {std::pair{"big", 20 * mib}, std::pair{"mid", 10 * mib}, std::pair{"small", 1 * mib}}) {
    std::string bytes(size, name[0]);
    insert_session_blob(**store, s.id, sha256_hex(bytes), name, "application/octet-stream",
                        static_cast<std::int64_t>(size), at++, as_bytes(bytes), false);
  }
  // What counts is the base64 length, not the raw size. "big" needs 27,962,028 characters, over
  // the 25,163,824 given, though its 20,971,520 bytes would fit; "mid" with 13,981,016 and "small"
  // with 1,398,104 fit together.
  Json put = package_attachments(**store, s.id, 25'165'824 - 2000);
  ASSERT_EQ(put.size(), 2u);
  EXPECT_EQ(put[0]["name"], "mid");
  EXPECT_EQ(put[1]["name"], "small");
  EXPECT_EQ(put[1]["size"], 1 * mib);
  EXPECT_EQ(put[1]["data"].get_ref<const std::string&>().size(), 4 * ((mib + 2) / 3));
  // Keys keep the order they were put in; sorted by name, "data" would come before "sha".
  EXPECT_EQ(put[1].begin().key(), "sha");
}

}  // namespace
}  // namespace ax
