/*
 * Exercises the export, import and removal of JSONL transcripts on files in temporary folders.
 * Export parses a transcript's lines, cleans them and returns them as one text. Import goes the
 * other way: it gives the lines a new session id and folder and writes them below the config
 * folder, in a project folder named after the working folder. Removal deletes a transcript
 * together with the folders kept for its owner.
 */
#include "transcript_io/transcript_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/random.hpp"
#include "support/answer_text.hpp"
#include "support/test_support.hpp"
#include "tasks/task_output.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

TEST(TranscriptExport, CleaningTable) {
  // An assistant line loses its thinking blocks, its requestId and the message's id, and is
  // dropped when no content is left. A user line is cleaned too but stays, even with empty
  // content. Values that aren't objects, such as 5 or an array, pass through unchanged.
  struct Case {
    const char* line;
    const char* out;  // "" when dropped
  } cases[] = {
      {R"({"type":"assistant","requestId":"r1","message":{"id":"m1","role":"assistant","content":[{"type":"thinking","thinking":"hm"}]}})",
       ""},
      {R"({"type":"assistant","message":{"id":"m2","content":[{"type":"redacted_thinking"},{"type":"text","text":"hi"},{"type":"thinking"}]},"uuid":"u"})",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]},"uuid":"u"})"},
      {R"({"type":"assistant","message":{"content":[]}})", ""},
      {R"({"type":"user","requestId":"r","message":{"content":[{"type":"thinking"}]}})",
       R"({"type":"user","message":{"content":[]}})"},
      {R"({"type":"summary","message":"text","b":1})", R"({"type":"summary","message":"text","b":1})"},
      {"5", "5"},
      {R"(["a",1])", R"(["a",1])"},
  };
  for (const auto& c : cases) {
    auto lines = parse_jsonl_values(c.line);
    ASSERT_EQ(lines.size(), 1u) << c.line;
    // A kept line ends in a line break, while a dropped one leaves nothing behind, not even an
    // empty line.
    std::string expected = *c.out ? std::string(c.out) + "\n" : "";
    EXPECT_EQ(clean_transcript_lines(lines), expected) << c.line;
  }
}

TEST(TranscriptExport, Answers) {
  test::TempDir dir;
  EXPECT_EQ(dump_compact(export_transcript(std::nullopt).body), R"({"error":"not_found"})");
  EXPECT_EQ(export_transcript(std::nullopt).status, 404);

  const fs::path t = dir / "t.jsonl";
  // Blank lines, lines of spaces and text that isn't JSON are skipped. The rest is written anew in
  // compact form, so {"a": 1} loses its space, and requestId goes even from a line without a type.
  test::put_text(t, "{\"a\": 1}\n\n  \n{\"b\":2, \"requestId\":\"x\"}\nnot json\n");
  auto a = export_transcript(t);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(test::answer_json(a)["jsonl"], "{\"a\":1}\n{\"b\":2}\n");

  // A file that exists but holds no values gives an empty text, unlike the not_found answer for no
  // file at all.
  test::put_text(t, "\n \n");
  EXPECT_EQ(test::answer_json(export_transcript(t))["jsonl"], "");
  // The byte 0xff can't occur in UTF-8, so this line is skipped like one that isn't JSON.
  test::put_text(t, "{\"a\":\"\xff\"}\n");
  EXPECT_EQ(test::answer_json(export_transcript(t))["jsonl"], "");
}

TEST(TranscriptImport, ProjectFolderNames) {
  EXPECT_EQ(project_folder_name("/home/me/my project.v2/a_b"), "-home-me-my-project-v2-a-b");
  // The hyphens count UTF-16 units, not bytes or characters: one for the slash, one for é and two
  // for the emoji make four after the x.
  EXPECT_EQ(project_folder_name("/x/é😀"), "-x----");
}

TEST(TranscriptImport, WritesANewSession) {
  test::TempDir dir;
  const fs::path config = dir / "claude-config";
  const fs::path work = dir / "work here";
  fs::create_directories(work);
  fs::create_symlink(work, dir / "link");
  // The folder is given through a link, and its "sub" doesn't exist yet. The lines cover an object
  // with both fields, a value that isn't an object, and an object with a numeric cwd and no
  // sessionId.
  Json body = {{"cwd", (dir / "link" / "sub").string()},
               {"jsonl", "{\"type\":\"user\",\"sessionId\":\"old\",\"cwd\":\"/old\",\"x\":1}\n[1,2]\n"
                         "{\"type\":\"assistant\",\"cwd\":5}\n"}};
  auto a = import_transcript(body, config);
  ASSERT_EQ(a.status, 201) << a.body.dump();
  const std::string id = a.body["session"];
  EXPECT_TRUE(is_uuid_text(id));
  // fs::canonical fails on a path that doesn't exist, so this also relies on the import having
  // made "sub". The answer has the real path, with the link resolved.
  const std::string folder = fs::canonical(work / "sub").string();
  EXPECT_EQ(a.body["cwd"], folder);
  const fs::path file = config / "projects" / project_folder_name(folder) / (id + ".jsonl");
  // An existing sessionId is replaced in its place, a missing one is added at the end. A cwd is
  // rewritten only where it is text: 5 stays, and none is added to the line made from [1,2], which
  // keeps nothing but the new id.
  EXPECT_EQ(test::read_text(file),
            "{\"type\":\"user\",\"sessionId\":\"" + id + "\",\"cwd\":\"" + folder + "\",\"x\":1}\n" +
                "{\"sessionId\":\"" + id + "\"}\n" + "{\"type\":\"assistant\",\"cwd\":5,\"sessionId\":\"" + id +
                "\"}\n");
  EXPECT_NE(project_folder_name(folder).find("work-here"), std::string::npos);
}

TEST(TranscriptImport, Refusals) {
  test::TempDir dir;
  // The folder is checked before the transcript: a cwd of 5 gives bad_cwd although that body has
  // no jsonl either. Blank and unreadable lines don't count, so a transcript made of them is
  // empty.
  struct Case {
    Json body;
    const char* answer;
  } cases[] = {
      {Json::object(), R"(400 {"error":"bad_cwd","message":"Choose a folder on that machine."})"},
      {Json{{"cwd", "relative/x"}, {"jsonl", "{}"}}, R"(400 {"error":"bad_cwd","message":"Choose a folder on that machine."})"},
      {Json{{"cwd", 5}}, R"(400 {"error":"bad_cwd","message":"Choose a folder on that machine."})"},
      {Json{{"cwd", (dir / "empty").string()}, {"jsonl", "\n  \nnope\n"}},
       R"(400 {"error":"import_failed","message":"The transcript is empty."})"},
  };
  for (const auto& c : cases) {
    auto a = import_transcript(c.body, dir / "config");
    EXPECT_EQ(std::to_string(a.status) + " " + dump_compact(a.body), c.answer) << c.body.dump();
  }
  EXPECT_TRUE(fs::is_directory(dir / "empty"));  // made before the lines were read
  // A plain file stands where a parent folder is needed, so the folder can't be made; this must
  // come back as a 400 answer.
  test::put_text(dir / "file", "x");
  auto blocked = import_transcript(Json{{"cwd", (dir / "file" / "under").string()}, {"jsonl", "{}"}}, dir / "c");
  EXPECT_EQ(blocked.status, 400);
  EXPECT_EQ(blocked.body["error"], "import_failed");
}

TEST(TranscriptImport, ConfigFolderChoice) {
  auto profile = [](std::string id, std::optional<std::string> base, std::optional<std::string> dir) {
    ModelProfile p;
    p.id = std::move(id);
    p.base_url = std::move(base);
    p.config_dir = std::move(dir);
    return p;
  };
  const fs::path fallback = "/home/me/.claude";
  std::vector<ModelProfile> space = {profile("first", std::nullopt, "/cfg/first"), profile("other", std::nullopt, std::nullopt)};
  EXPECT_EQ(import_config_dir(profile("acct", std::nullopt, "/cfg/acct"), space, fallback), "/cfg/acct");
  // A profile with a base URL doesn't use its own config folder; the choice goes to the first one
  // found in the space. An empty base URL, as in the next case, counts as none.
  EXPECT_EQ(import_config_dir(profile("custom", "https://api.example", "/cfg/c"), space, fallback), "/cfg/first");
  EXPECT_EQ(import_config_dir(profile("custom", "", "/cfg/c"), space, fallback), "/cfg/c");
  EXPECT_EQ(import_config_dir(std::nullopt, space, fallback), "/cfg/first");
  // A profile with neither base URL nor folder goes straight to the fallback, although the space
  // has /cfg/first to offer. Having no profile at all, as in the case before, does look in the
  // space.
  EXPECT_EQ(import_config_dir(profile("plain", std::nullopt, std::nullopt), space, fallback), fallback);
  EXPECT_EQ(import_config_dir(std::nullopt, {}, fallback), fallback);
}

TEST(TranscriptRemoval, FilesAndFolders) {
  test::TempDir dir;
  // Makes one file in each of the two folders an owner can have. It is called again for sess-1
  // below, because the first removal takes both away.
  auto make_owner = [&](const std::string& owner) {
    test::put_text(dir / "attachments" / owner / "f", "x");
    test::put_text(dir / "browser" / "sessions" / owner / "prefs", "x");
  };
  for (const char* owner : {"sess-1", "loose", "other"}) make_owner(owner);
  const fs::path t = dir / "t.jsonl";
  test::put_text(t, "{}\n");

  auto a = remove_transcript(t, Json{{"attachTo", "sess-1"}}, dir.path());
  EXPECT_EQ(dump_compact(a.body), R"({"deleted":true})");
  EXPECT_FALSE(fs::exists(t));
  EXPECT_FALSE(fs::exists(dir / "attachments" / "sess-1"));
  EXPECT_FALSE(fs::exists(dir / "browser" / "sessions" / "sess-1"));

  // No transcript: still the owner's folders. A bad owner, the shared
  // owner and a number remove nothing.
  make_owner("sess-1");
  // "deleted" speaks of the transcript alone: it is false here even though the owner's attachments
  // are removed.
  EXPECT_EQ(dump_compact(remove_transcript(std::nullopt, Json{{"attachTo", "sess-1"}}, dir.path()).body),
            R"({"deleted":false})");
  EXPECT_FALSE(fs::exists(dir / "attachments" / "sess-1"));
  // Joined to the attachments folder as it is, "../other" would lead out of it. A missing attachTo
  // and a body that isn't an object are handled like a bad owner.
  for (Json body : {Json{{"attachTo", "../other"}}, Json{{"attachTo", "a.b"}}, Json{{"attachTo", "loose"}},
                    Json{{"attachTo", 5}}, Json::object(), Json("text")}) {
    remove_transcript(std::nullopt, body, dir.path());
    EXPECT_TRUE(fs::exists(dir / "attachments" / "loose" / "f")) << body.dump();
    EXPECT_TRUE(fs::exists(dir / "browser" / "sessions" / "loose" / "prefs")) << body.dump();
    EXPECT_TRUE(fs::exists(dir / "attachments" / "other" / "f")) << body.dump();
  }
}

}  // namespace
}  // namespace ax
