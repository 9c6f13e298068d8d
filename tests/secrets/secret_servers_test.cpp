/*
 * Exercises the stored secret-server records from file to use: reading and changing the JSON file,
 * choosing the records that fit a run, building session entries, filling headers, and masking
 * header values for display. The records are plain JSON values, and many expectations compare
 * compact dumps, so key order counts as well as content. Choosing by profile and folder is covered
 * apart from matching by key, because the two treat folders differently. The file tests work in a
 * temporary directory, while most of the others pass records straight in memory.
 */
#include "secrets/secret_servers.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

using test::TempDir;

// Builds a complete http record whose one secret header needs TOKEN, so a case spells out only
// what it varies. A null folder stands for a record not tied to one.
Json record(std::string name, std::string account, std::string scope, Json folder, Json extra = Json::object()) {
  Json out = {{"name", std::move(name)}, {"account", std::move(account)}, {"scope", std::move(scope)},
              {"folder", std::move(folder)}, {"transport", "http"}, {"url", "https://mcp.example.com/"},
              {"headers", Json::object()}, {"secretHeaders", {{"Authorization", "Bearer {{secret:TOKEN}}"}}},
              {"at", 1}};
  // Replaces whole top-level values without merging. An extra with its own secretHeaders therefore
  // drops the default Authorization header, and an extra url changes the host that secrets are
  // checked against.
  for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

TEST(SecretServers, AFileMissingOrDamagedReadsAsNone) {
  TempDir dir;
  EXPECT_TRUE(read_secret_mcp_servers(dir.path()).value().empty());
  // Empty text, truncated JSON, a top-level array, servers as an object, and no servers key at
  // all. Each must give a successful result holding an empty list, not an error.
  for (const char* text : {"", "{", "[]", R"({"servers":{}})", R"({"other":[]})"}) {
    test::put_text(dir / "mcp-secret-servers.json", text);
    EXPECT_TRUE(read_secret_mcp_servers(dir.path()).value().empty()) << text;
  }
  // Elements of the array come back untouched: the unknown field x survives, and so does the bare
  // 7. Code that takes these records must therefore cope with entries that are not objects.
  test::put_text(dir / "mcp-secret-servers.json", R"({"servers":[{"name":"a","x":[1]},7]})");
  auto records = read_secret_mcp_servers(dir.path()).value();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(dump_compact(records[0]), R"({"name":"a","x":[1]})");
  EXPECT_EQ(secret_servers_file_path(dir.path()), dir / "mcp-secret-servers.json");
}

TEST(SecretServers, WhichRecordsApply) {
  struct Case {
    const char* what;
    Json record;
    const char* profile;
    const char* folder;
    bool applies;
  } cases[] = {
      {"user scope, same profile", record("a", "work", "user", nullptr), "work", "/anywhere", true},
      {"another profile, same folder", record("a", "claude", "local", "/p"), "work", "/p", false},
      {"local in its folder", record("a", "work", "local", "/home/a/proj"), "work", "/home/a/proj", true},
      {"local below its folder", record("a", "work", "local", "/home/a/proj/"), "work", "/home/a/proj/web", true},
      {"local beside its folder", record("a", "work", "local", "/home/a/proj"), "work", "/home/a/project2", false},
      {"local above its folder", record("a", "work", "local", "/home/a/proj"), "work", "/home/a", false},
      {"local without a folder", record("a", "work", "local", nullptr), "work", "/home/a", false},
      {"local with an empty folder", record("a", "work", "local", ""), "work", "/home/a", false},
      {"project scope", record("a", "work", "project", "/p"), "work", "/p", false},
      {"no scope", Json{{"name", "a"}, {"account", "work"}}, "work", "/p", false},
      {"no account", Json{{"name", "a"}, {"scope", "user"}}, "", "/p", false},
      {"not an object", Json::array(), "work", "/p", false},
  };
  // Folders compare by whole path components: /home/a/project2 begins with the characters of
  // /home/a/proj yet is outside it, while a trailing slash on the stored folder makes no
  // difference. A missing account is not equal to an empty profile, and a local record with a null
  // or empty folder applies nowhere.
  for (const auto& c : cases) EXPECT_EQ(secret_server_applies(c.record, c.profile, c.folder), c.applies) << c.what;
}

TEST(SecretServers, SessionEntries) {
  // Three of these five survive. The first docs record is local to another folder, so the user one
  // takes the name; other belongs to another profile; the last has no name, url or transport but
  // still applies.
  std::vector<Json> records = {
      record("docs", "work", "local", "/elsewhere", {{"url", "https://local.example/"}}),
      record("docs", "work", "user", nullptr, {{"headers", {{"X-Plain", "1"}}}}),
      record("o'brien", "work", "local", "/home/a/proj", {{"transport", "sse"}}),
      record("other", "claude", "user", nullptr),
      Json{{"account", "work"}, {"scope", "user"}},
  };
  SecretServerRun run{.profile = "work",
                      .folder = "/home/a/proj/web",
                      .data_dir = "/data/it's",
                      .run_reference = "tok'en",
                      .program = "/opt/ax-host"};
  auto entries = secret_server_session_entries(records, run);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "docs");
  // Plain headers are copied into the entry, while secret headers are left out and come from the
  // helper command. A single quote inside a value closes the quoting, adds an escaped quote and
  // reopens it, so it's becomes 'it'\''s'; the dump doubles that backslash.
  EXPECT_EQ(dump_compact(entries[0].second),
            R"({"type":"http","url":"https://mcp.example.com/","headersHelper":"'/opt/ax-host' mcp-headers '/data/it'\\''s' --secrets 'tok'\\''en' 'docs'","headers":{"X-Plain":"1"}})");
  EXPECT_EQ(entries[1].first, "o'brien");
  // An empty headers object is omitted from the entry.
  EXPECT_EQ(dump_compact(entries[1].second),
            R"({"type":"sse","url":"https://mcp.example.com/","headersHelper":"'/opt/ax-host' mcp-headers '/data/it'\\''s' --secrets 'tok'\\''en' 'o'\\''brien'"})");
  EXPECT_EQ(entries[2].first, "");
  // The missing name is still passed as '', so the command keeps its number of arguments.
  EXPECT_EQ(dump_compact(entries[2].second),
            R"({"type":null,"url":null,"headersHelper":"'/opt/ax-host' mcp-headers '/data/it'\\''s' --secrets 'tok'\\''en' ''"})");

  // The helper line is one command for a real shell: each value arrives as
  // one argument.
  TempDir dir;
  const auto script = dir / "host";
  test::put_text(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  // The shell runs the script by its path, which needs the execute bit.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  run.program = script.string();
  // Entries are built again because the program path has changed. Index 1 is o'brien, counted
  // among the resulting entries and not among the records.
  auto result = test::run_program({"sh", "-c", secret_server_session_entries(records, run)[1].second["headersHelper"].get<std::string>()});
  EXPECT_EQ(result.out, "[mcp-headers][/data/it's][--secrets][tok'en][o'brien]");

  EXPECT_TRUE(secret_server_session_entries({}, run).empty());
}

TEST(SecretServers, NamesTheHeadersNeed) {
  Json r = record("s", "claude", "user", nullptr,
                  {{"secretHeaders", {{"A", "{{secret:ONE}} and {{secret:TWO}}"},
                                      {"B", "{{secret:bad name}}"},
                                      {"C", 7},
                                      {"D", "{{secret:TWO}}{{secret:THREE}}"}}}});
  // Names come in order of first appearance, with the second TWO dropped. A name containing a
  // space is not taken as a placeholder, and the number 7 is skipped.
  EXPECT_EQ(secret_names_in_server_headers(r), (std::vector<std::string>{"ONE", "TWO", "THREE"}));
  EXPECT_TRUE(secret_names_in_server_headers(Json::object()).empty());
}

// Only the values the run holds for the server's own host fill its
// headers; every header that cannot be filled is named once.
TEST(SecretServers, HeadersFilledForARun) {
  std::vector<Json> records = {
      record("other", "claude", "user", nullptr),
      record("svc", "work", "user", nullptr),  // another profile's record of the same name
      record("svc", "claude", "user", nullptr,
             {{"url", "https://API.example.com./mcp"},
              {"secretHeaders", {{"Authorization", "Bearer {{secret:TOKEN}}"}, {"X-Team", "{{secret:TEAM}}"}, {"X-N", 1}}}}),
      // Plain http only to this computer, whatever the domains say.
      record("lan", "claude", "user", nullptr,
             {{"url", "http://10.0.0.7:3000/mcp"}, {"secretHeaders", {{"Authorization", "Bearer {{secret:LAN}}"}}}}),
      record("here", "claude", "user", nullptr,
             {{"url", "http://localhost:3000/mcp"}, {"secretHeaders", {{"Authorization", "Bearer {{secret:LAN}}"}}}}),
  };
  // Each value carries the hosts it may be sent to. TOKEN fits svc although the url says
  // API.example.com. with capitals and a final dot; TEAM is held for another host, so X-Team is
  // left out and reported.
  std::vector<RunSecretValue> values = {{"TOKEN", "t0k", {"api.example.com"}},
                                        {"TEAM", "blue", {"elsewhere.org"}},
                                        {"LAN", "l4n", {"10.0.0.7", "localhost"}}};
  struct Case {
    std::string server, profile;
    std::string headers;
    std::vector<std::string> missing;
  };
  std::vector<Case> cases = {
      {"svc", "claude", R"({"Authorization":"Bearer t0k","X-N":""})", {"TEAM has no value here."}},
      {"svc", "nobody", "{}", {"unknown server"}},
      {"nope", "claude", "{}", {"unknown server"}},
      {"lan", "claude", "{}", {"LAN has no value here."}},
      {"here", "claude", R"({"Authorization":"Bearer l4n"})", {}},
  };
  for (const Case& c : cases) {
    SecretServerHeaders got = resolve_secret_server_headers(records, c.server, c.profile, "/w", values);
    EXPECT_EQ(dump_compact(got.headers), c.headers) << c.server << " " << c.profile;
    EXPECT_EQ(got.missing, c.missing) << c.server << " " << c.profile;
  }
}

TEST(SecretServers, TheKeyMatch) {
  const Json user = record("svc", "claude", "user", Json());
  const Json local = record("svc", "claude", "local", "/home/a/proj");
  const Json no_folder = record("svc", "claude", "local", Json());
  struct Case {
    const Json* record;
    SecretServerKey key;
    bool match;
  };
  // A key names one stored record, so a local folder must be equal, not merely contain the key's
  // folder. A key without a folder matches only a local record whose folder is null; for user
  // scope the folder is ignored.
  const std::vector<Case> cases = {
      {&user, {"claude", "svc", "user", std::nullopt}, true},
      {&user, {"claude", "svc", "user", "/anywhere"}, true},
      {&user, {"work", "svc", "user", std::nullopt}, false},
      {&user, {"claude", "svc", "local", std::nullopt}, false},
      {&local, {"claude", "svc", "local", "/home/a/proj"}, true},
      {&local, {"claude", "svc", "local", "/home/a/proj/web"}, false},
      {&local, {"claude", "svc", "local", std::nullopt}, false},
      {&no_folder, {"claude", "svc", "local", std::nullopt}, true},
      {&no_folder, {"claude", "svc", "local", "/x"}, false},
      {&local, {"claude", "other", "local", "/home/a/proj"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(secret_server_matches_key(*c.record, c.key), c.match)
        << dump_compact(*c.record) << " " << c.key.scope << " " << c.key.folder.value_or("-");
  // Only the exact match goes; the others keep their order.
  auto kept = remove_matching_secret_servers({user, local, no_folder}, {"claude", "svc", "local", "/home/a/proj"});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], user);
  EXPECT_EQ(kept[1], no_folder);
}

TEST(SecretServers, ConcurrentChangesAreAllKept) {
  TempDir dir;
  std::vector<std::thread> threads;
  // Every thread reads, appends and writes the same file, so two overlapping changes would lose a
  // record unless each runs as a whole. The index is captured by value because the loop moves on
  // while threads run.
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      auto st = change_secret_servers(dir / "data", [i](std::vector<Json>& records) {
        records.push_back(record("svc" + std::to_string(i), "claude", "user", Json()));
        return true;
      });
      EXPECT_TRUE(st) << st.error().message;
    });
  for (auto& t : threads) t.join();
  auto records = read_secret_mcp_servers(dir / "data").value();
  std::set<std::string> names;
  for (const Json& r : records) names.insert(r["name"].get<std::string>());
  // Counting distinct names shows that no thread's record was overwritten.
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(test::file_mode(dir / "data" / "mcp-secret-servers.json"), 0600u);
  const std::string text = test::read_text(dir / "data" / "mcp-secret-servers.json");
  EXPECT_EQ(text, dump_compact(Json::parse(text))) << "compact";
  // A change that declines writes nothing.
  test::put_text(dir / "data" / "mcp-secret-servers.json", "not json");
  // Declining counts as success even over a damaged file. Since such a file reads as no records,
  // writing here would have replaced its text.
  EXPECT_TRUE(change_secret_servers(dir / "data", [](std::vector<Json>&) { return false; }));
  EXPECT_EQ(test::read_text(dir / "data" / "mcp-secret-servers.json"), "not json");
}

TEST(SecretServers, HeaderDisplayShowsNoValue) {
  Json headers = Json::parse(R"({"Authorization":"Bearer abc.def","X-Key":"raw-key","Auth2":"bot\ttok",)"
                             R"("Odd":5,"Bare":"Bearer","Close":"Tokenabc"})");
  // Only a scheme word followed by a space or tab stays visible, and the tab is shown as a space.
  // Bearer alone, Tokenabc and the number are hidden whole. The mask has six dots whether the
  // secret is abc.def or tok, so it does not reveal the length.
  EXPECT_EQ(dump_compact(secret_server_header_display(headers)),
            R"([{"name":"Authorization","value":"Bearer ••••••"},{"name":"X-Key","value":"••••••"},)"
            R"({"name":"Auth2","value":"bot ••••••"},{"name":"Odd","value":"••••••"},)"
            R"({"name":"Bare","value":"••••••"},{"name":"Close","value":"••••••"}])");
}

}  // namespace
}  // namespace ax
