// Drives the built ax-host over HTTP on a session's folder: the path check,
// listings, raw files, git status and diffs, the finder, git packages and
// the watch long-poll, all against real git and inotify.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "files/git_fixture.hpp"
#include "server/raw_http.hpp"
#include "support/host_process.hpp"
#include "support/process_memory.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::Folder;

// One host with its own data folder, and calls to it with its token.
class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<test::HostProcess>(std::map<std::string, std::string>{
        {"PORT", "0"},
        {"PELORCAST_NO_BROWSER", "1"},
        {"PELORCAST_DATA_DIR", data.path().string()},
        // What the host writes as Claude Code's (an imported transcript) stays here.
        {"CLAUDE_CONFIG_DIR", (data / "claude").string()}});
    auto url = host->wait_ready();
    ASSERT_TRUE(url) << host->err();
    token = url->substr(url->find("?t=") + 3);
  }

  struct Got {
    int status = 0;
    Json body;
  };
  Got call(const std::string& method, const std::string& target, const Json& body = nullptr,
           std::chrono::seconds limit = 60s) {
    std::string headers = "Authorization: Bearer " + token + "\r\n";
    std::string text;
    if (!body.is_null()) headers += "Content-Type: application/json\r\n", text = body.dump();
    auto r = test::http_request(host->port(), method, target, text, headers, limit);
    EXPECT_TRUE(r) << method << " " << target;
    if (!r) return {};
    auto parsed = parse_lenient(r->body);
    EXPECT_TRUE(parsed) << r->body;
    return Got{r->status, parsed ? *parsed : Json()};
  }
  static std::string q(std::string_view s) { return percent_encode_component(s); }
  // Clones the repository into <parent>/clone and applies the package
  // there, which goes through cleanly: the body that applied it.
  Json apply_to_clone(const Folder& repo, const Folder& parent, const Json& package) {
    const auto clone = parent / "clone";
    test::git_in(parent.path(), {"clone", "-q", repo.path().string(), clone.string()});
    Json apply{{"cwd", clone.string()}, {"patch", package["patch"]}, {"untracked", package["untracked"]}};
    auto applied = call("POST", "/api/git/apply", apply);
    EXPECT_EQ(applied.body, Json({{"ok", true}, {"conflicts", Json::array()}, {"message", ""}}));
    return apply;
  }

  test::TempDir data;
  std::unique_ptr<test::HostProcess> host;
  std::string token;
};

TEST_F(HostFiles, PathChecksListingsAndRawText) {
  Folder work;
  work.write("a.txt", "a");
  std::filesystem::create_directory_symlink("/etc", work / "out");
  std::string root = "/api/files/raw?root=" + q(work.path().string()) + "&path=";
  for (const std::string& bad : std::vector<std::string>{"/etc/passwd", "..", "x/../../a.txt", std::string("a\0b", 3), "out/passwd"}) {
    auto got = call("GET", root + q(bad));
    EXPECT_EQ(got.status, 400) << bad;
    EXPECT_EQ(got.body, Json({{"error", "bad_path"}, {"message", "That path is outside the work dir."}})) << bad;
  }

  // 5,001 entries: 5,000 listed and the cut said.
  for (int i = 0; i < 5001; ++i) work.write("many/f" + std::to_string(i), "");
  auto many = call("GET", "/api/files/list?root=" + q(work.path().string()) + "&path=many");
  EXPECT_EQ(many.status, 200);
  EXPECT_EQ(many.body["entries"].size(), 5000u);
  EXPECT_EQ(many.body["truncated"], true);

  // 3 MiB: one ASCII byte, then two-byte characters past the 2 MiB cut,
  // which falls inside one of them; it is dropped whole.
  std::string three = "x";
  for (int i = 0; i < 1024 * 1024; ++i) three += "\xc3\xa9";
  three += std::string(1024 * 1024 - 1, 'a');
  test::write_text(work / "big.txt", three);
  auto big = call("GET", root + "big.txt");
  EXPECT_EQ(big.body["kind"], "text");
  EXPECT_EQ(big.body["truncated"], true);
  std::string text = big.body["text"].get<std::string>();
  EXPECT_LE(text.size(), 2'097'152u);
  EXPECT_GE(text.size(), 2'097'149u);
  EXPECT_TRUE(is_valid_utf8(text));
}

// A FIFO and a socket are refused at once by raw
// reads and diffs, however they are named, and the listing says their kind.
// Before, a read of the FIFO waited for a writer for good.
// A long text goes from the open file a piece at a time as its reader
// takes it: hundreds of readers that stop reading it hold a piece each,
// not the text, and none is closed; each gets the whole text once it
// reads.
TEST_F(HostFiles, ReadersOfALongTextThatStopHoldAPieceEach) {
  Folder work;
  std::string text;
  // Just under the 2 MiB a text may have.
  for (int i = 0; text.size() < 2'000'000; ++i) text += "line " + std::to_string(i) + " \"of\" text\t\u00e9\n";
  work.write("big.txt", text);
  const std::string ask = "GET /api/files/raw?root=" + q(work.path().string()) +
                          "&path=big.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  auto text_of = [](const std::optional<test::RawAnswer>& a) {
    if (!a || a->status != 200) return std::string("no answer");
    auto body = parse_strict(a->body);
    return body ? (*body)["text"].get<std::string>() : std::string("not JSON");
  };
  {
    test::RawConnection first(host->port());
    ASSERT_TRUE(first.send(ask));
    ASSERT_TRUE(text_of(first.read_answer()) == text);
  }
  const std::size_t before = test::memory_mib(host->pid(), "VmRSS");
  constexpr int kReaders = 300;
  std::vector<std::unique_ptr<test::RawConnection>> stalled;
  for (int i = 0; i < kReaders; ++i) {
    stalled.push_back(std::make_unique<test::RawConnection>(host->port(), 4096));
    ASSERT_TRUE(stalled.back()->send(ask));
  }
  // Each has its answer's head and first bytes, and stops there.
  std::vector<test::RawAnswer> heads;
  for (auto& c : stalled) {
    auto head = c->read_answer(/*head_only=*/true);
    ASSERT_TRUE(head);
    heads.push_back(std::move(*head));
  }
  const std::size_t peak = test::memory_mib(host->pid(), "VmHWM");
  EXPECT_LT(peak, before + 100) << "held whole, " << kReaders << " texts take " << (kReaders * text.size() >> 20)
                                << " MiB";
  EXPECT_EQ(host->err().find("stopped taking its answer"), std::string::npos) << host->err();
  // Once they read, each gets the whole text.
  int whole_texts = 0;
  for (std::size_t i = 0; i < stalled.size(); ++i)
    whole_texts += text_of(stalled[i]->read_rest(std::move(heads[i]))) == text ? 1 : 0;
  EXPECT_EQ(whole_texts, kReaders);
}

TEST_F(HostFiles, SpecialFilesAreRefusedAndListedWithTheirKind) {
  Folder work;
  work.write("plain.txt", "plain");
  ASSERT_EQ(::mkfifo((work / "pipe.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((work / "pipe.txt").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (work / "s.sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::filesystem::create_directory(work / "sub");

  struct Case {
    std::string path;
    std::string message;
  } cases[] = {{"pipe.png", "That is a named pipe, not a file."},
               {"pipe.txt", "That is a named pipe, not a file."},
               {"s.sock", "That is a socket, not a file."}};
  for (const auto& c : cases) {
    Json refused = {{"error", "not_a_file"}, {"message", c.message}};
    auto raw = call("GET", "/api/files/raw?root=" + q(work.path().string()) + "&path=" + q(c.path), nullptr, 120s);
    EXPECT_EQ(raw.status, 400) << c.path;
    EXPECT_EQ(raw.body, refused) << c.path;
    auto diff = call("POST", "/api/files/diff", Json{{"root", work.path().string()}, {"path", c.path}}, 120s);
    EXPECT_EQ(diff.status, 400) << c.path;
    EXPECT_EQ(diff.body, refused) << c.path;
  }
  // The host still answers, and plain files still read.
  auto plain = call("GET", "/api/files/raw?root=" + q(work.path().string()) + "&path=plain.txt");
  EXPECT_EQ(plain.body["text"], "plain");

  auto listed = call("GET", "/api/files/list?root=" + q(work.path().string()));
  std::map<std::string, Json> by_name;
  for (const auto& e : listed.body["entries"]) by_name[e["name"].get<std::string>()] = e;
  EXPECT_EQ(by_name["pipe.png"].value("kind", ""), "fifo");
  EXPECT_EQ(by_name["s.sock"].value("kind", ""), "socket");
  EXPECT_FALSE(by_name["plain.txt"].contains("kind"));
  EXPECT_FALSE(by_name["sub"].contains("kind"));
  ::close(sock);
}

// Names whose bytes are not UTF-8 are listed with U+FFFD for the eye and
// with an escaped path the file routes take back, so each can be opened:
// a file, a folder and what is in it; a name that is UTF-8 has none.
TEST_F(HostFiles, NamesThatAreNotUtf8AreListedInAFormTheRoutesTakeBack) {
  Folder work;
  work.write("caf\xe9 100%.txt", "latin");
  work.write("d\xff/in.txt", "inside");
  work.write("100%.txt", "plain");
  const std::string root = q(work.path().string());
  auto listed = call("GET", "/api/files/list?root=" + root);
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::map<std::string, Json> by_name;
  for (const auto& e : listed.body["entries"]) by_name[e["name"].get<std::string>()] = e;
  const Json file = by_name["caf\xEF\xBF\xBD 100%.txt"];
  EXPECT_EQ(file.value("path", ""), "caf\xEF\xBF\xBD 100%.txt") << listed.body;
  EXPECT_EQ(file.value("escapedPath", ""), "caf%E9 100%25.txt") << listed.body;
  EXPECT_EQ(by_name["d\xEF\xBF\xBD"].value("escapedPath", ""), "d%FF") << listed.body;
  EXPECT_FALSE(by_name["100%.txt"].contains("escapedPath")) << listed.body;

  // The shown path names nothing; the escaped one names the file.
  EXPECT_EQ(call("GET", "/api/files/raw?root=" + root + "&path=" + q(file.value("path", ""))).status, 404);
  auto raw = call("GET", "/api/files/raw?root=" + root + "&escapedPath=" + q(file.value("escapedPath", "")));
  EXPECT_EQ(raw.status, 200) << raw.body;
  EXPECT_EQ(raw.body.value("text", ""), "latin") << raw.body;
  auto diff = call("POST", "/api/files/diff", Json{{"root", work.path().string()}, {"escapedPath", "caf%E9 100%25.txt"}});
  EXPECT_EQ(diff.status, 200) << diff.body;
  EXPECT_EQ(diff.body.value("after", ""), "latin") << diff.body;

  auto inside = call("GET", "/api/files/list?root=" + root + "&escapedPath=d%25FF");
  ASSERT_EQ(inside.status, 200) << inside.body;
  ASSERT_EQ(inside.body["entries"].size(), 1u) << inside.body;
  const std::string in_escaped = inside.body["entries"][0].value("escapedPath", "");
  EXPECT_EQ(in_escaped, "d%FF/in.txt") << inside.body;
  EXPECT_EQ(call("GET", "/api/files/raw?root=" + root + "&escapedPath=" + q(in_escaped)).body.value("text", ""),
            "inside");
  // An escape that is not one is refused as a bad path.
  auto bad = call("GET", "/api/files/raw?root=" + root + "&escapedPath=caf%25E");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.value("error", ""), "bad_path");
}

// Every answer that lists or names a path whose bytes are not UTF-8 gives
// its escapedPath beside it, which opens it: the finder on git's list and
// on a walk, the raw and diff answers, a folder's listing and the status.
TEST_F(HostFiles, EveryAnswerThatNamesAPathThatIsNotUtf8GivesItsEscapedPath) {
  Folder repo;
  repo.init_repo();
  repo.write("caf\xe9.txt", "latin");
  repo.write("d\xff/in.txt", "inside");
  repo.write("plain.txt", "plain");
  repo.commit_all();
  repo.write("n\xfe.txt", "new");
  const std::string root = q(repo.path().string());
  const std::map<std::string, std::string> escaped = {{"caf\xEF\xBF\xBD.txt", "caf%E9.txt"},
                                                      {"d\xEF\xBF\xBD", "d%FF"},
                                                      {"d\xEF\xBF\xBD/in.txt", "d%FF/in.txt"},
                                                      {"n\xEF\xBF\xBD.txt", "n%FE.txt"},
                                                      {"plain.txt", ""}};
  const std::map<std::string, std::string> texts = {
      {"caf%E9.txt", "latin"}, {"d%FF/in.txt", "inside"}, {"n%FE.txt", "new"}};
  for (const std::string index : {"", "&ignored=1"}) {
    SCOPED_TRACE(index.empty() ? "git's list" : "the walk");
    auto found = call("GET", "/api/files/search?root=" + root + "&q=" + index);
    ASSERT_EQ(found.status, 200) << found.body;
    std::map<std::string, std::string> got;
    for (const auto& r : found.body["results"]) got[r.value("path", "")] = r.value("escapedPath", "");
    EXPECT_EQ(got, escaped) << found.body;
    for (const auto& [shown, e] : escaped) {
      if (!texts.contains(e)) continue;
      auto raw = call("GET", "/api/files/raw?root=" + root + "&escapedPath=" + q(e));
      EXPECT_EQ(raw.body.value("text", ""), texts.at(e)) << raw.body;
      EXPECT_EQ(raw.body.value("path", ""), shown) << raw.body;
      EXPECT_EQ(raw.body.value("escapedPath", ""), e) << raw.body;
    }
  }
  EXPECT_FALSE(call("GET", "/api/files/raw?root=" + root + "&path=plain.txt").body.contains("escapedPath"));

  auto inside = call("GET", "/api/files/list?root=" + root + "&escapedPath=d%25FF");
  EXPECT_EQ(inside.body.value("path", ""), "d\xEF\xBF\xBD") << inside.body;
  EXPECT_EQ(inside.body.value("escapedPath", ""), "d%FF") << inside.body;

  // The new file is git's, named so in the status and its diff.
  auto status = call("POST", "/api/files/status", Json{{"root", repo.path().string()}});
  EXPECT_EQ(status.body["git"], Json({{"n\xEF\xBF\xBD.txt", "A"}})) << status.body;
  EXPECT_EQ(status.body["escapedPaths"], Json({{"n\xEF\xBF\xBD.txt", "n%FE.txt"}})) << status.body;
  auto diff = call("POST", "/api/files/diff", Json{{"root", repo.path().string()}, {"escapedPath", "n%FE.txt"}});
  EXPECT_EQ(diff.body.value("path", ""), "n\xEF\xBF\xBD.txt") << diff.body;
  EXPECT_EQ(diff.body.value("escapedPath", ""), "n%FE.txt") << diff.body;
  EXPECT_EQ(diff.body.value("mode", ""), "git") << diff.body;
  EXPECT_EQ(diff.body.value("newFile", false), true) << diff.body;
  EXPECT_EQ(diff.body.value("after", ""), "new") << diff.body;
  // Such a name that git ignores, by its bytes, is listed so.
  repo.write(".gitignore", "x\xe9.log\n");
  repo.write("x\xe9.log", "");
  auto all = call("GET", "/api/files/list?root=" + root + "&ignored=1");
  std::map<std::string, bool> ignored;
  for (const auto& e : all.body["entries"]) ignored[e.value("name", "")] = e.value("ignored", false);
  EXPECT_EQ(ignored.at("x\xEF\xBF\xBD.log"), true) << all.body;
  EXPECT_EQ(ignored.at("n\xEF\xBF\xBD.txt"), false) << all.body;

  repo.write("sub/x.txt", "x");
  auto plain = call("POST", "/api/files/status", Json{{"root", (repo / "sub").string()}});
  EXPECT_EQ(plain.body["git"], Json({{"x.txt", "A"}})) << plain.body;
  EXPECT_FALSE(plain.body.contains("escapedPaths")) << plain.body;
}

TEST_F(HostFiles, GitStatusDiffFinderAndPackages) {
  Folder repo;
  repo.init_repo();
  repo.write(".gitignore", "*.log\n");
  repo.write("src/main.rs", "fn main() {}\n");
  repo.write("src/domain/x.rs", "x\n");
  repo.write("src/old.txt", "old\n");
  repo.commit_all();
  repo.write("src/main.rs", "fn main() { run(); }\n");
  repo.git({"mv", "src/old.txt", "src/new.txt"});
  repo.write("notes/todo.md", "untracked\n");
  repo.write("build.log", "ignored\n");

  auto status = call("POST", "/api/files/status", Json{{"root", (repo / "src").string()}});
  EXPECT_EQ(status.body["repo"], true);
  EXPECT_EQ(status.body["branch"], "main");
  EXPECT_EQ(status.body["git"], Json({{"main.rs", "M"}, {"new.txt", "R"}}));

  auto diff = call("POST", "/api/files/diff", Json{{"root", repo.path().string()}, {"path", "src/main.rs"}});
  EXPECT_EQ(diff.body["mode"], "git");
  EXPECT_EQ(diff.body["before"], "fn main() {}\n");
  EXPECT_EQ(diff.body["after"], "fn main() { run(); }\n");

  auto found = call("GET", "/api/files/search?root=" + q(repo.path().string()) + "&q=main");
  ASSERT_FALSE(found.body["results"].empty());
  EXPECT_EQ(found.body["results"][0], Json({{"path", "src/main.rs"}, {"dir", false}, {"hits", {4, 5, 6, 7}}}));
  auto listed = call("GET", "/api/files/list?root=" + q(repo.path().string()));
  for (const auto& e : listed.body["entries"]) EXPECT_NE(e["name"], "build.log");

  // The package of the dirty repository, applied to a clean clone.
  auto summary = call("GET", "/api/git?cwd=" + q(repo.path().string()));
  EXPECT_EQ(summary.body["repo"], true);
  EXPECT_EQ(summary.body["dirty"], true);
  EXPECT_EQ(summary.body["untracked"], 1);
  auto package = call("GET", "/api/git/package?cwd=" + q(repo.path().string()));
  ASSERT_EQ(package.status, 200);
  EXPECT_EQ(package.body["branch"], "main");
  Folder clone_parent;
  const auto clone = clone_parent / "clone";
  Json apply = apply_to_clone(repo, clone_parent, package.body);
  EXPECT_EQ(test::read_text(clone / "src/main.rs"), "fn main() { run(); }\n");
  EXPECT_EQ(test::read_text(clone / "src/new.txt"), "old\n");
  EXPECT_FALSE(std::filesystem::exists(clone / "src/old.txt"));
  EXPECT_EQ(test::read_text(clone / "notes/todo.md"), "untracked\n");

  // Again, without the patch: the untracked file is there now.
  apply["patch"] = "";
  auto again = call("POST", "/api/git/apply", apply);
  EXPECT_EQ(again.body, Json({{"ok", false}, {"conflicts", {"notes/todo.md"}}, {"message", ""}}));
}

// Untracked files whose names are not UTF-8 go into the package with their
// escapedPath beside the shown path, and the applying machine writes them
// under their own bytes.
TEST_F(HostFiles, APackageCarriesUntrackedNamesThatAreNotUtf8ByteForByte) {
  Folder repo;
  repo.init_repo();
  repo.write("plain.txt", "plain");
  repo.commit_all();
  repo.write("caf\xe9.txt", "latin");
  repo.write("d\xff/in.txt", "inside");
  repo.write("new.txt", "new");
  auto summary = call("GET", "/api/git?cwd=" + q(repo.path().string()));
  EXPECT_EQ(summary.body["untracked"], 3) << summary.body;
  auto package = call("GET", "/api/git/package?cwd=" + q(repo.path().string()));
  ASSERT_EQ(package.status, 200);
  std::map<std::string, std::string> listed;
  for (const auto& f : package.body["untracked"]) listed[f.value("path", "")] = f.value("escapedPath", "");
  EXPECT_EQ(listed, (std::map<std::string, std::string>{
                        {"caf\xEF\xBF\xBD.txt", "caf%E9.txt"}, {"d\xEF\xBF\xBD/in.txt", "d%FF/in.txt"}, {"new.txt", ""}}))
      << package.body;

  Folder clone_parent;
  const auto clone = clone_parent / "clone";
  Json apply = apply_to_clone(repo, clone_parent, package.body);
  EXPECT_EQ(test::read_text(clone / "caf\xe9.txt"), "latin");
  EXPECT_EQ(test::read_text(clone / "d\xff" / "in.txt"), "inside");
  EXPECT_EQ(test::read_text(clone / "new.txt"), "new");
  EXPECT_FALSE(std::filesystem::exists(clone / "caf\xEF\xBF\xBD.txt"));

  // Again: the files are there now, named by their shown paths; an escape
  // that does not decode writes nothing.
  apply["patch"] = "";
  apply["untracked"].push_back(Json{{"path", "odd"}, {"escapedPath", "odd%E"}, {"data", ""}});
  auto again = call("POST", "/api/git/apply", apply);
  EXPECT_EQ(again.body["conflicts"], Json::array({"caf\xEF\xBF\xBD.txt", "d\xEF\xBF\xBD/in.txt", "new.txt", "odd"}))
      << again.body;
  EXPECT_FALSE(std::filesystem::exists(clone / "odd"));
}

// A package writes only the files of the folder's own tree: an entry
// inside the repository's .git, outside the folder or whose name holds a
// NUL byte is named among the conflicts and nothing of it is written (no
// file, no folder), beside an entry that is written. Before, .git entries
// were written, those outside were passed over with "ok", and a NUL cut
// the name where the system call met it.
TEST_F(HostFiles, APackageWritesNothingOutsideTheFoldersOwnTree) {
  Folder top;
  const auto repo = top / "repo";
  std::filesystem::create_directories(repo);
  test::git_in(repo, {"init", "-q"});
  auto entry = [](std::string path, std::string escaped = "") {
    Json e{{"path", std::move(path)}, {"data", base64_encode(as_bytes(std::string_view("#!/bin/sh\n")))}};
    if (!escaped.empty()) e["escapedPath"] = std::move(escaped);
    return e;
  };
  const std::string absolute = (top / "absolute.txt").string();
  // A link in the folder to its repository's own folder leads no entry there.
  std::filesystem::create_directory_symlink(".git", repo / "x");
  struct Case {
    Json entry;
    std::string named;
  } cases[] = {
      {entry(".git/hooks/post-checkout"), ".git/hooks/post-checkout"},
      {entry("", ".git%2Fhooks%2Fpre-commit"), ".git/hooks/pre-commit"},
      {entry("sub/../.GIT/hooks/pre-push"), "sub/../.GIT/hooks/pre-push"},
      {entry("inner/.git/config"), "inner/.git/config"},
      {entry("../outside.txt"), "../outside.txt"},
      {entry("", "..%2Fescaped.txt"), "../escaped.txt"},
      {entry(absolute), absolute},
      {entry("a.txt", "a.txt%00..%2F..%2Fnul.txt"), "a.txt"},
      {entry("", "sub%00x%2Fb.txt"), "sub%00x%2Fb.txt"},
      {entry(std::string("c\0..", 4) + "/d.txt"), std::string("c\0..", 4) + "/d.txt"},
      {entry("x/hooks/pre-merge-commit"), "x/hooks/pre-merge-commit"},
  };
  Json untracked = Json::array();
  Json named = Json::array();
  for (const auto& c : cases) {
    untracked.push_back(c.entry);
    named.push_back(c.named);
  }
  untracked.push_back(entry("kept/fine.txt"));
  auto applied = call("POST", "/api/git/apply", Json{{"cwd", repo.string()}, {"untracked", untracked}});
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.body, Json({{"ok", false}, {"conflicts", named}, {"message", ""}}));
  EXPECT_EQ(test::read_text(repo / "kept/fine.txt"), "#!/bin/sh\n");
  for (const auto& gone : {repo / ".git/hooks/post-checkout", repo / ".git/hooks/pre-commit",
                           repo / ".git/hooks/pre-push", repo / "inner", top / "outside.txt", top / "escaped.txt",
                           top / "absolute.txt", repo / ".GIT", repo / "a.txt", repo / "nul.txt", top / "nul.txt", repo / "sub",
                           repo / "c", repo / "d.txt", repo / ".git/hooks/pre-merge-commit"})
    EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
}

// The folder browser lists a folder whose name is not UTF-8 with its
// escapedPath, which it takes back in place of `path`.
TEST_F(HostFiles, TheFolderBrowserTakesBackTheEscapedPathsItLists) {
  Folder top;
  std::filesystem::create_directories(top / "caf\xe9" / "inner");
  std::filesystem::create_directories(top / "plain");
  auto listed = call("GET", "/api/fs?path=" + q(top.path().string()));
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::map<std::string, std::string> escaped;
  for (const auto& e : listed.body["entries"]) escaped[e.value("path", "")] = e.value("escapedPath", "");
  const std::string shown = (top / "caf\xEF\xBF\xBD").string();
  const std::string form = top.path().string() + "/caf%E9";  // the folder above is plain ASCII
  EXPECT_EQ(escaped, (std::map<std::string, std::string>{{shown, form}, {(top / "plain").string(), ""}}))
      << listed.body;
  EXPECT_FALSE(listed.body.contains("escapedPath")) << listed.body;

  auto inside = call("GET", "/api/fs?escapedPath=" + q(form));
  ASSERT_EQ(inside.status, 200) << inside.body;
  EXPECT_EQ(inside.body["path"], shown);
  EXPECT_EQ(inside.body["escapedPath"], form);
  EXPECT_EQ(inside.body["parent"], top.path().string());
  ASSERT_EQ(inside.body["entries"].size(), 1u) << inside.body;
  EXPECT_EQ(inside.body["entries"][0]["name"], "inner");
  EXPECT_EQ(inside.body["entries"][0]["escapedPath"], form + "/inner");
  // Neither the shown path nor a text that is no escape is such a folder.
  EXPECT_EQ(call("GET", "/api/fs?path=" + q(shown)).status, 404);
  auto bad = call("GET", "/api/fs?escapedPath=" + q(top.path().string() + "/caf%E"));
  EXPECT_EQ(bad.status, 404) << bad.body;
  EXPECT_EQ(bad.body["error"], "not_found") << bad.body;
  // Nor is an escape holding a NUL byte, where the folder's name would end
  // for the system (before, this listed caf\xe9 itself).
  auto cut = call("GET", "/api/fs?escapedPath=" + q(form + "%00/inner"));
  EXPECT_EQ(cut.status, 404) << cut.body;
  EXPECT_EQ(cut.body["error"], "not_found") << cut.body;
  // A plain path holding one is refused with the same sentence (before, it
  // listed plain itself).
  const std::string plain_cut = (top / "plain").string() + std::string(1, '\0') + "/x";
  auto plain = call("GET", "/api/fs?path=" + q(plain_cut));
  EXPECT_EQ(plain.status, 404) << plain.body;
  EXPECT_EQ(plain.body, Json({{"error", "not_found"}, {"message", plain_cut + ": no such folder"}}));
}

// The folder browser's file route takes a file whose name is not UTF-8 by
// its escapedPath too, and opens the file's own bytes (a name with blanks
// at its ends as it is). Before, it passed over escapedPath and answered
// 404 "<home> is not a file.".
TEST_F(HostFiles, TheFolderBrowsersFileRouteTakesEscapedPaths) {
  Folder top;
  test::write_text(top / "caf\xe9.txt", "latin\n");
  test::write_text(top / " caf\xe9 .txt", "blanks\n");
  test::write_text(top / "cafe.txt", "plain\n");
  const std::string form = top.path().string() + "/caf%E9.txt";
  struct Case {
    std::string query, text, escaped;
  } cases[] = {
      {"escapedPath=" + q(form), "latin\n", form},
      {"escapedPath=" + q(top.path().string() + "/ caf%E9 .txt"), "blanks\n", top.path().string() + "/ caf%E9 .txt"},
      // escapedPath stands in for path, as on every other file route.
      {"path=" + q((top / "cafe.txt").string()) + "&escapedPath=" + q(form), "latin\n", form},
      {"path=" + q((top / "cafe.txt").string()), "plain\n", ""},
  };
  for (const auto& c : cases) {
    auto got = call("GET", "/api/fs/file?" + c.query);
    ASSERT_EQ(got.status, 200) << c.query << ": " << got.body;
    auto data = base64_decode_lenient(got.body.value("data", ""));
    EXPECT_EQ(data ? std::string(as_text(*data)) : std::string(), c.text) << c.query;
    EXPECT_EQ(got.body.value("escapedPath", ""), c.escaped) << got.body;
  }
  // A text that is no escape, or one holding a NUL, is a file that is not there.
  for (const std::string& bad : {top.path().string() + "/caf%E", form + "%00"}) {
    auto got = call("GET", "/api/fs/file?escapedPath=" + q(bad));
    EXPECT_EQ(got.status, 404) << bad << ": " << got.body;
    EXPECT_EQ(got.body.value("error", ""), "not_found") << got.body;
  }
}

// Every route that takes a path from a screen answers one holding a NUL
// byte as it answers a path that is not there, where the system call would
// have taken the path as cut at the NUL and worked on the folder or file
// before it (listed it, ran git in it, applied a package to it, made it,
// kept it as the program to run). The MCP and doctor routes:
// HostileInput.AFolderHoldingANulReadsNothingThere.
TEST_F(HostFiles, APathHoldingANulNamesNothing) {
  Folder work;
  work.init_repo();
  work.write("a.txt", "a\n");
  work.commit_all();
  work.write("a.txt", "changed\n");
  const std::string nul(1, '\0');
  const std::string dir = work.path().string(), cut = dir + nul + "x", gone = dir + "/gone";
  const std::string made = dir + "/made", made_cut = made + nul + "/x";
  struct Case {
    std::string method, target;
    Json body;
    // The same request naming a path that is not there (or a folder that
    // is not absolute, where a missing one is taken).
    std::string like_target;
    Json like_body;
  } cases[] = {
      {"GET", "/api/fs?path=" + q(cut), nullptr, "/api/fs?path=" + q(gone), nullptr},
      {"GET", "/api/fs/file?path=" + q(dir + "/a.txt" + nul + "x"), nullptr, "/api/fs/file?path=" + q(gone), nullptr},
      {"GET", "/api/git?cwd=" + q(cut), nullptr, "/api/git?cwd=" + q(gone), nullptr},
      {"GET", "/api/git/package?cwd=" + q(cut), nullptr, "/api/git/package?cwd=" + q(gone), nullptr},
      {"POST", "/api/git/apply", Json{{"cwd", cut}, {"patch", ""}}, "/api/git/apply", Json{{"cwd", gone}, {"patch", ""}}},
      {"GET", "/api/files/list?root=" + q(cut) + "&path=", nullptr, "/api/files/list?root=" + q(gone) + "&path=", nullptr},
      {"GET", "/api/mcp/folder?folder=" + q(cut), nullptr, "/api/mcp/folder?folder=relative", nullptr},
      {"POST", "/api/sessions", Json{{"cwd", cut}, {"prompt", "hi"}}, "/api/sessions",
       Json{{"cwd", gone}, {"prompt", "hi"}}},
      {"POST", "/api/sessions/import", Json{{"cwd", made_cut}, {"jsonl", "{}"}}, "/api/sessions/import",
       Json{{"cwd", "relative"}, {"jsonl", "{}"}}},
      {"PUT", "/api/models/settings", Json{{"claudePath", "/bin/false" + nul + "x"}}, "/api/models/settings",
       Json{{"claudePath", gone}}},
  };
  for (const auto& c : cases) {
    auto got = call(c.method, c.target, c.body);
    auto like = call(c.method, c.like_target, c.like_body);
    EXPECT_EQ(got.status, like.status) << c.target << ": " << got.body;
    if (like.status == 200) EXPECT_EQ(got.body, like.body) << c.target;
    else EXPECT_EQ(got.body.value("error", ""), like.body.value("error", "")) << c.target << ": " << got.body;
  }
  EXPECT_EQ(test::read_text(work / "a.txt"), "changed\n");
  EXPECT_FALSE(std::filesystem::exists(made));

  // An ssh key file holding one is none: ssh would be given another.
  auto machine = call("POST", "/api/vq/machines", Json{{"target", "ann@box"}, {"identityFile", "~/.ssh/id" + nul + "x"}});
  EXPECT_EQ(machine.status, 400) << machine.body;
  EXPECT_EQ(machine.body.value("message", ""), "There is no key file at that path.") << machine.body;
}

// A package whose change meets the folder's own change of the same lines:
// git merges it three ways, leaves the markers, and the answer names the
// file (git says so in its "U" lines, in any language).
TEST_F(HostFiles, APackageOverConflictingChangesNamesTheConflictedFiles) {
  Folder repo;
  repo.init_repo();
  repo.write("a.txt", "one\ntwo\nthree\n");
  repo.write("b.txt", "x\n");
  repo.commit_all();
  Folder clone_parent;
  auto clone = clone_parent / "clone";
  test::git_in(clone_parent.path(), {"clone", "-q", repo.path().string(), clone.string()});
  repo.write("a.txt", "one\nours\nthree\n");
  repo.write("b.txt", "y\n");
  test::write_text(clone / "a.txt", "one\ntheirs\nthree\n");
  test::git_in(clone, {"commit", "-q", "-am", "local"});

  auto package = call("GET", "/api/git/package?cwd=" + q(repo.path().string()));
  ASSERT_EQ(package.status, 200);
  auto applied = call("POST", "/api/git/apply", Json{{"cwd", clone.string()}, {"patch", package.body["patch"]}});
  EXPECT_EQ(applied.body["ok"], false) << applied.body;
  EXPECT_EQ(applied.body["conflicts"], Json::array({"a.txt"})) << applied.body;
  EXPECT_NE(test::read_text(clone / "a.txt").find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(test::read_text(clone / "b.txt"), "y\n");
}

// A save answers the watch that waits for it at once: before a watch of a
// quiet folder asked after it with a shorter wait (the 25 s default
// against 30 s) runs out.
TEST_F(HostFiles, WatchAnswersSoonAfterASave) {
  Folder work, quiet;
  const auto watch_of = [&](const Folder& folder) {
    return "/api/files/watch?root=" + q(folder.path().string()) + "&dirs=" + q(R"([""])");
  };
  const std::string watch = watch_of(work), quiet_watch = watch_of(quiet);
  auto first = call("GET", watch);
  ASSERT_EQ(first.status, 200);
  const std::int64_t seq = first.body["seq"].get<std::int64_t>();
  const std::int64_t quiet_seq = call("GET", quiet_watch).body["seq"].get<std::int64_t>();
  Got changed;
  std::atomic<bool> quiet_answered{false};
  std::thread changing([&] { changed = call("GET", watch + "&since=" + std::to_string(seq) + "&wait=30000"); });
  std::thread waiting([&] {
    call("GET", quiet_watch + "&since=" + std::to_string(quiet_seq));
    quiet_answered = true;
  });
  test::write_text(work / "saved.txt", "x");
  changing.join();
  const bool quiet_still_waited = !quiet_answered;
  test::write_text(quiet / "woken.txt", "x");  // lets the quiet watch go
  waiting.join();
  EXPECT_EQ(changed.body["seq"], seq + 1);
  EXPECT_TRUE(quiet_still_waited) << "the saved folder's watch ran to its end";
}

// A folder whose bytes are not UTF-8 is watched by the escaped path its
// listing gives, in `escapedDirs` beside `dirs`.
TEST_F(HostFiles, WatchTakesFoldersByTheirEscapedPaths) {
  Folder work;
  work.write("d\xff/old.txt", "x");
  std::string watch = "/api/files/watch?root=" + q(work.path().string()) + "&dirs=" + q("[]") +
                      "&escapedDirs=" + q(R"(["d%FF"])");
  std::int64_t seq = call("GET", watch).body["seq"].get<std::int64_t>();
  test::write_text(work / "d\xff" / "saved.txt", "x");
  auto changed = call("GET", watch + "&since=" + std::to_string(seq) + "&wait=30000");
  EXPECT_EQ(changed.body["seq"], seq + 1) << changed.body;
}

// A screen may ask for any wait: the host waits 30 s at most.
TEST_F(HostFiles, WatchWaitsThirtySecondsAtMost) {
  Folder work;
  std::string watch = "/api/files/watch?root=" + q(work.path().string()) + "&dirs=" + q(R"([""])");
  std::int64_t seq = call("GET", watch).body["seq"].get<std::int64_t>();
  auto start = std::chrono::steady_clock::now();
  auto quiet = call("GET", watch + "&since=" + std::to_string(seq) + "&wait=600000", nullptr, 240s);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(quiet.body["seq"], seq);
  EXPECT_GE(waited, 29s);
  EXPECT_LT(waited, 200s);
}

}  // namespace
}  // namespace ax
