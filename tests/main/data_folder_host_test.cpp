// The built host's own data folder: made the person's alone at the start,
// and nothing below it written or read through a link put in place of one
// of its subfolders while the host was stopped.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/text.hpp"
#include "support/running_host.hpp"
#include "support/test_support.hpp"
#include "vq/claude_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string link_sentence(const fs::path& link) {
  return link.string() + " is a link: Pelorcast writes nothing through a link in its data folder.";
}

// Every file below `folder`, with its text.
std::map<fs::path, std::string> files_below(const fs::path& folder) {
  std::map<fs::path, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[fs::relative(e.path(), folder)] = test::read_text(e.path());
  return out;
}

// A change that writes below one of the data folder's subfolders (`name`),
// and the answer it gets while that subfolder is a link: the whole answer,
// or a text its message holds (its error "not_saved").
struct LinkedWrite {
  std::string name;
  std::string method, target;
  Json body;
  Json answer;
};

std::vector<LinkedWrite> linked_writes(const fs::path& data) {
  const Json upload{{"attachments", Json::array({Json{{"name", "note.txt"},
                                                      {"data", base64_encode(as_bytes(std::string("through")))}}})}};
  return {
      {"attachments", "POST", "/api/attachments/chat_7", upload,
       Json{{"error", "attach_failed"}, {"message", link_sentence(data / "attachments")}}},
      {"connectors", "PUT", "/api/connectors/settings", Json{{"ostrinadbPort", 4001}},
       Json{{"error", "not_saved"},
            {"message", "The connectors' settings could not be saved: " + link_sentence(data / "connectors")}}},
      {"connections", "POST", "/api/connections/personal/add",
       Json{{"service", "api"}, {"secret", "API_TOKEN"}, {"domains", {"api.example.com"}}, {"name", "first"}},
       Json(without_full_stops(link_sentence(data / "connections")))},
      {"browser", "DELETE", "/api/browser/profiles", Json::object(),
       Json{{"error", "not_saved"},
            {"message", "The browser profiles' removal could not be saved: " + link_sentence(data / "browser")}}},
      // The relay library's remote.json.
      {"remote", "PUT", "/api/relay", Json{{"enabled", false}}, Json(link_sentence(data / "remote"))},
  };
}

// Each change of linked_writes is refused 500 with its answer.
void expect_writes_refused(test::RunningHost& h) {
  for (const LinkedWrite& c : linked_writes(h.data)) {
    SCOPED_TRACE(c.name);
    auto a = h.call_json(c.method, c.target, c.body);
    EXPECT_EQ(a.status, 500) << a.body;
    if (c.answer.is_object()) {
      EXPECT_EQ(a.body, c.answer);
    } else {
      EXPECT_EQ(a.body.value("error", Json()), Json("not_saved")) << a.body;
      const Json message = a.body.value("message", Json());
      EXPECT_TRUE(message.is_string() && message.get<std::string>().find(c.answer.get<std::string>()) != std::string::npos)
          << a.body;
    }
  }
}

TEST(DataFolder, LinksInPlaceOfItsSubfoldersAreNeitherWrittenNorReadThrough) {
  test::RunningHost h(test::RunningHost::Later{});
  // Each subfolder is a link to a folder of its own outside the data folder.
  const std::vector<std::string> subfolders{"attachments", "connectors", "connections", "remote", "runs",
                                            "browser",     "client",     "mcp",         "files"};
  const std::string kept = "an attachment kept where the link leads";
  const std::string kept_name = sha256_hex(kept).substr(0, 16) + "-kept.txt";
  const fs::path elsewhere = h.dir / "elsewhere";
  test::put_text(elsewhere / "attachments" / "chat_7" / kept_name, kept);
  test::put_text(elsewhere / "browser" / "sessions" / "s-1" / "Default" / "Preferences", "{}");
  // Where each link leads, files of another program that the start's
  // sweeps would take in a folder of the host's own: what is no runs
  // record, an MCP file no process names, history copies no record names,
  // a history older than it keeps, temporary files of a writer long gone.
  test::put_text(elsewhere / "runs" / "package.json", "{}");
  test::put_text(elsewhere / "mcp" / "0123456789abcdef.json", "{}");
  test::put_text(elsewhere / "files" / "blobs" / std::string(64, 'a'), "a copy");
  test::put_text(elsewhere / "files" / "old.jsonl",
                 R"({"tool":"t","kind":"edit","path":"a.txt","existed":true,"copy":null,"at":1})" "\n");
  const std::string dead_writer = std::to_string(test::dead_pid());
  for (const std::string& name : subfolders)
    test::put_text(elsewhere / name / (".state.json." + dead_writer + ".1.tmp"), "half");
  test::put_text(elsewhere / "attachments" / "chat_7" / (".note.txt." + dead_writer + ".1.tmp"), "half");
  fs::create_directories(h.data);
  for (const std::string& name : subfolders) fs::create_symlink(elsewhere / name, h.data / name);
  const auto before = files_below(elsewhere);
  ASSERT_TRUE(h.start_host()) << h.host->err();
  // The sweeps left each linked folder alone, saying so once.
  for (const char* swept : {"runs", "mcp", "files"}) {
    const std::string said = link_sentence(h.data / swept);
    const std::string err = h.host->err();
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find(said), err.rfind(said)) << err;
  }

  expect_writes_refused(h);
  // Nor is anything read through them: the attachment where the link
  // leads is not served, and the remote access settings say why they are
  // kept in memory.
  EXPECT_EQ(h.call("GET", "/api/attachments/chat_7/" + sha256_hex(kept)).status, 404);
  EXPECT_NE(h.host->err().find(link_sentence(h.data / "remote")), std::string::npos) << h.host->err();
  h.host->signal(SIGTERM);
  ASSERT_TRUE(h.host->wait_exit(60s).has_value());
  EXPECT_EQ(files_below(elsewhere), before);
  // The next start's sweeps, and the file history's clean-up, leave them too.
  ASSERT_TRUE(h.start_host()) << h.host->err();
  h.host->signal(SIGTERM);
  ASSERT_TRUE(h.host->wait_exit(60s).has_value());
  EXPECT_EQ(files_below(elsewhere), before);
  for (const std::string& name : subfolders) EXPECT_TRUE(fs::is_symlink(h.data / name)) << name;
}

// The same subfolders made links while the host runs, after it has read
// and written what they hold: each change is refused with the link's
// sentence as above, and what the links lead to is as it was, through the
// host's stop too.
TEST(DataFolder, LinksPutInPlaceWhileTheHostRunsAreNotWrittenThrough) {
  test::RunningHost h;
  const fs::path elsewhere = h.dir / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(fs::exists(h.data / "remote" / "remote.json"));
  for (const LinkedWrite& c : linked_writes(h.data)) {
    const fs::path folder = h.data / c.name;
    if (fs::exists(folder)) fs::rename(folder, elsewhere / c.name);
    else fs::create_directories(elsewhere / c.name);
    fs::create_symlink(elsewhere / c.name, folder);
  }
  const auto before = files_below(elsewhere);
  expect_writes_refused(h);
  EXPECT_EQ(files_below(elsewhere), before);
  h.host->signal(SIGTERM);
  ASSERT_TRUE(h.host->wait_exit(60s).has_value());
  EXPECT_EQ(files_below(elsewhere), before);
  for (const LinkedWrite& c : linked_writes(h.data)) EXPECT_TRUE(fs::is_symlink(h.data / c.name)) << c.name;
}

// A run's file history (the copy of a file before an edit, the record of
// the edit) and its runs record are kept in no folder a link in the data
// folder leads to: the run goes on, and what is there is as it was.
TEST(DataFolder, ARunWritesNoHistoryThroughALinkedFolder) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::ClaudeHost h(Json{{"turns", Json::parse(R"([
    {"tool":"Edit","input":{"file_path":"app.txt","old_string":"before","new_string":"after"},"then":"Edited."}
  ])")}});
  const fs::path elsewhere = h.dir / "elsewhere";
  test::put_text(elsewhere / "files" / "blobs" / std::string(64, 'b'), "another program's");
  test::put_text(elsewhere / "runs" / "notes.txt", "another program's");
  for (const char* name : {"files", "runs"}) fs::create_symlink(elsewhere / name, h.data / name);
  test::write_text(h.work / "app.txt", "before the edit");
  const auto before = files_below(elsewhere);
  h.start();
  auto [id, host_id] = h.start_session("Edit the file", "laptop-1234");
  ASSERT_FALSE(host_id.empty()) << h.host->err();
  EXPECT_EQ(test::read_text(h.work / "app.txt"), "after the edit");
  h.host->signal(SIGTERM);
  ASSERT_TRUE(h.host->wait_exit(60s).has_value());
  EXPECT_EQ(files_below(elsewhere), before);
  EXPECT_NE(h.host->err().find(link_sentence(h.data / "files")), std::string::npos) << h.host->err();
}

// A data folder named relative to the folder the host is started in is
// that folder's: the host takes it so once, at its start, so a session's
// claude, which runs in the session's own folder, finds the files the host
// made for it, and what the host names of it is a whole path. Claude
// Code's folder named so is that folder's too: the session's claude keeps
// its transcript where the host reads it.
TEST(DataFolder, ARelativeOneIsTakenAgainstTheFolderTheHostStartedIn) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::ClaudeHost h(Json{{"turns", Json::parse(R"([{"text":["Done."]}])")}});
  h.start({{"PELORCAST_DATA_DIR", "data"}, {"CLAUDE_CONFIG_DIR", "claude"}},
          test::HostLauncher{{"env", "-C", h.dir.path().string()}});
  EXPECT_TRUE(fs::exists(h.data / "runtime.json"));
  auto [id, host_id] = h.start_session("First words", "laptop-1234");
  ASSERT_FALSE(host_id.empty()) << h.host->err();
  EXPECT_NE(h.row(id)->status, "failed");
  EXPECT_TRUE(h.api_got("First words"));
  auto transcript_there = [&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator e(h.dir / "claude" / "projects", ec), end; !ec && e != end; e.increment(ec))
      if (e->path().filename() == host_id + ".jsonl") return true;
    return false;
  };
  EXPECT_TRUE(test::poll_until(transcript_there, 60s)) << h.host->err();
  EXPECT_FALSE(fs::exists(h.work / "claude"));
  const Json upload{{"attachments", Json::array({Json{{"name", "note.txt"},
                                                      {"data", base64_encode(as_bytes(std::string("kept")))}}})}};
  auto saved = h.call_json("POST", "/api/attachments/chat_7", upload);
  EXPECT_EQ(saved.body, (Json{{"dir", (h.data / "attachments" / "chat_7").string()}, {"saved", 1}}));
}

// A store of the data folder (its file, or a companion SQLite writes beside
// it) that is a link put in place while the host was stopped: the start
// says so in the link's sentence and ends, and what the link leads to is
// as it was (byte for byte, its mode too), where the start opened the
// store through it and the next change was written there.
TEST(DataFolder, AStoreThatIsALinkIsNotOpenedThroughIt) {
  struct Case {
    std::string name;  // the link's name in the data folder
    bool moved;        // the store's own file moved where the link leads, else an empty file there
  };
  for (const Case& c : {Case{"sessions.db", true}, Case{"pages.db", true}, Case{"sessions.db-wal", false}}) {
    SCOPED_TRACE(c.name);
    test::RunningHost h(test::RunningHost::Later{});
    ASSERT_TRUE(h.start_host()) << h.host->err();
    h.host->signal(SIGTERM);
    ASSERT_TRUE(h.host->wait_exit(60s).has_value());
    const fs::path link = h.data / c.name;
    const fs::path elsewhere = h.dir / "elsewhere" / c.name;
    fs::create_directories(elsewhere.parent_path());
    if (c.moved) fs::rename(link, elsewhere);
    else test::write_text(elsewhere, "");
    fs::permissions(elsewhere, fs::perms(0644), fs::perm_options::replace);
    fs::create_symlink(elsewhere, link);
    const auto before = files_below(elsewhere.parent_path());

    EXPECT_FALSE(h.start_host(std::map<std::string, std::string>{}, 60s));
    auto code = h.host->wait_exit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_NE(h.host->err().find("Error: " + link_sentence(link) + "\n"), std::string::npos) << h.host->err();
    EXPECT_EQ(files_below(elsewhere.parent_path()), before);
    EXPECT_EQ(test::file_mode(elsewhere), 0644u);
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// A data folder the person made (their umask's 0755) is the person's alone
// from the first start on, said once in the log.
TEST(DataFolder, AFolderMadeBeforeTheFirstStartIsMadePrivate) {
  test::RunningHost h(test::RunningHost::Later{});
  fs::create_directories(h.data);
  fs::permissions(h.data, fs::perms(0755), fs::perm_options::replace);
  const std::string said = "The data folder " + h.data.string() + " had mode 0755: it is now 0700, for you alone.";
  ASSERT_TRUE(h.start_host()) << h.host->err();
  struct stat st {};
  ASSERT_EQ(::stat(h.data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string first = h.host->err();
  EXPECT_NE(first.find(said), std::string::npos) << first;
  EXPECT_EQ(first.find(said), first.rfind(said)) << first;
  h.host->signal(SIGTERM);
  ASSERT_TRUE(h.host->wait_exit(60s).has_value());
  ASSERT_TRUE(h.start_host()) << h.host->err();
  EXPECT_EQ(h.host->err().find("The data folder "), std::string::npos) << h.host->err();
}

// The host's log a login service's manager made under its own umask is
// made the person's alone at the start, said in the log; a log that is a
// link is left as it is, and so is the file it leads to.
TEST(DataFolder, TheHostsLogIsMadePrivateButNotThroughALink) {
  for (const bool linked : {false, true}) {
    test::RunningHost h(test::RunningHost::Later{});
    const fs::path log = h.data / "logs" / "host.log";
    const fs::path elsewhere = h.data.parent_path() / "another-log";
    test::put_text(linked ? elsewhere : log, "--- start\n");
    if (linked) {
      fs::create_directories(log.parent_path());
      fs::create_symlink(elsewhere, log);
    }
    fs::permissions(linked ? elsewhere : log, fs::perms(0644), fs::perm_options::replace);
    ASSERT_TRUE(h.start_host()) << h.host->err();
    const std::string said = "The host's log " + log.string() + " had mode 0644: it is now 0600, for you alone.";
    if (linked) {
      EXPECT_TRUE(fs::is_symlink(log));
      EXPECT_EQ(test::file_mode(elsewhere), 0644u);
      EXPECT_EQ(h.host->err().find("The host's log " + log.string()), std::string::npos) << h.host->err();
    } else {
      EXPECT_EQ(test::file_mode(log), 0600u);
      EXPECT_NE(h.host->err().find(said), std::string::npos) << h.host->err();
    }
    EXPECT_EQ(test::file_mode(h.data / "logs"), 0700u) << linked;
  }
}

}  // namespace
}  // namespace ax
