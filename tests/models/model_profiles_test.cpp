/*
 * Checks the models file from raw text to stored bytes: how damaged or odd JSON is read, what a
 * save tidies or refuses, and what ends up on disk beside the key store. Most cases share a
 * fixture with a temporary folder: put() plants a file, the code under test loads or saves through
 * one store object, and stored() parses the result straight from disk, so a lenient loader cannot
 * hide a bad write. The ReadProfiles cases need no disk and hand parsed entries to the readers.
 * Profile saves and key reads are tasks that run_task drives to their end, so the assertions after
 * them see finished results.
 */
#include "models/model_profiles.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

using test::file_mode;
using test::read_text;
using test::run_task;
using test::TempDir;
using test::write_text;

// Holds one store per test, rooted in a folder of its own. Planting text bypasses the writer and
// reading back bypasses the loader, so each side can be tested without trusting the other.
class ModelsFileTest : public ::testing::Test {
 protected:
  ModelsFileTest() : store_(make_models_store(dir_ / "data", FileKeyStore{dir_ / "data" / "model-keys.json"})) {}

  // Takes text, not Json, so that input which does not parse can be planted too. The parent folder
  // is made first because a test may call this before any save has run.
  void put(std::string_view json) {
    std::filesystem::create_directories(store_.file.parent_path());
    write_text(store_.file, json);
  }
  // Reads the disk again on each call, so a value taken before a save does not show what the save
  // changed.
  Json stored() { return Json::parse(read_text(store_.file)); }
  Json stored_entry(const std::string& id) {
    // The document is kept in a local: looping over stored()["profiles"] directly would iterate
    // into a temporary that is already destroyed.
    Json all = stored();
    // Entries that are not objects are legal in the file and are skipped before a member is looked
    // up. The first match wins, and null means that no entry has the id.
    for (const auto& e : all["profiles"])
      if (e.is_object() && e.value("id", "") == id) return e;
    return nullptr;
  }
  // Leaves the key alone unless a test passes a change, so a plain save exercises the entry only.
  Result<std::string> save(std::string_view body, KeyChange key = KeyChange::keep()) {
    return run_task(save_profile(store_, Json::parse(body), std::move(key)));
  }
  // A failed read and a missing key both come back as nullopt. A test that must tell them apart
  // has to look at the key file itself.
  std::optional<std::string> stored_key(const std::string& id) {
    auto r = run_task(read_key(store_.keys, id));
    return r ? *r : std::nullopt;
  }

  // Must stay declared before store_: members are initialised in declaration order, and the
  // store's paths are built from this folder.
  TempDir dir_;
  ModelsStore store_;
};

TEST_F(ModelsFileTest, MissingOrDamagedFileReadsAsDefaults) {
  // The null pointer stands for "no file" and has to come first, because put() leaves a file
  // behind for the rounds after it.
  for (const char* text : {static_cast<const char*>(nullptr), "[1,2]", "not json", "\"x\""}) {
    if (text) put(text);
    ModelsFile f = load_models_file(store_).value();
    EXPECT_TRUE(f.profiles.empty());
    EXPECT_FALSE(f.claude_path);
    EXPECT_TRUE(f.claude_env.empty());
    EXPECT_TRUE(f.space_defaults.empty());
    EXPECT_TRUE(f.account_map.empty());
    EXPECT_FALSE(f.team_links);
    EXPECT_EQ(f.defaults, default_agent_choice());
    // Even an empty list yields one record: the built-in profile is supplied by read_profiles and
    // not by the file.
    auto list = read_profiles(f.profiles);
    ASSERT_EQ(list.profiles.size(), 1u);
    EXPECT_EQ(list.profiles[0], builtin_profile());
    EXPECT_TRUE(list.problems.empty());
  }
  // The next save writes a valid object.
  ASSERT_TRUE(save_claude_settings(store_, Json("/bin/sh"), std::nullopt));
  EXPECT_EQ(stored()["claudePath"], "/bin/sh");
}

TEST_F(ModelsFileTest, FieldsAreReadByTheirRulesAndWrittenInOrder) {
  // The keys are planted in exactly the reverse of the order they are written in, so the order
  // check below cannot pass by copying the input.
  put(R"({
    "zzz": 1,
    "teamLinks": {"done": true},
    "accountMap": {"work": "acct:1", "n": 5},
    "spaceDefaults": {"t2": {"profile": "x", "effort": ""}, "personal": 7},
    "defaults": {"effort": 3, "model": "", "permissionMode": "plan"},
    "claudeEnv": {"1BAD": "x", "GOOD_1": "y", "NUM": 1, "A": "z"},
    "claudePath": "  /opt/claude  ",
    "profiles": [{"id": "p", "keep": "me"}, 5]
  })");
  ModelsFile f = load_models_file(store_).value();
  EXPECT_EQ(f.claude_path, "/opt/claude");
  // 1BAD starts with a digit and NUM is not a text, so both are dropped while their neighbours
  // survive: one bad variable does not cost the whole map.
  EXPECT_EQ(f.claude_env, (std::map<std::string, std::string>{{"A", "z"}, {"GOOD_1", "y"}}));
  // A number is no effort, so the field takes its default. The empty model in the same object is a
  // text and stays empty, which keeps "empty" distinct from "missing".
  EXPECT_EQ(f.defaults.effort, "default");
  EXPECT_EQ(f.defaults.model, "");
  EXPECT_EQ(f.defaults.permission_mode, "plan");
  EXPECT_EQ(f.space_defaults.at("t2").profile, "x");
  EXPECT_EQ(f.space_defaults.at("t2").effort, "");
  // The value 7 is unreadable, yet the space keeps its place with a full default choice. The
  // account map treats its bad value differently: "n": 5 vanishes, key and all.
  EXPECT_EQ(f.space_defaults.at("personal"), default_agent_choice());
  EXPECT_EQ(f.account_map, (std::map<std::string, std::string>{{"work", "acct:1"}}));

  ASSERT_TRUE(save_models_file(store_, f));
  EXPECT_EQ(file_mode(store_.file), 0600u);
  Json back = stored();
  std::vector<std::string> keys;
  // This check depends on Json objects keeping insertion order. A type that sorts its keys would
  // list accountMap first whatever the writer did.
  for (const auto& [k, v] : back.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"profiles", "claudePath", "claudeEnv", "defaults", "spaceDefaults",
                                            "accountMap", "teamLinks"}));
  // Unknown top-level keys go; unknown keys inside an entry (and unreadable
  // entries) stay.
  EXPECT_EQ(dump_compact(back["profiles"]), R"([{"id":"p","keep":"me"},5])");
  // The stored object had no profile; the loader filled in "claude", and the save makes that
  // default explicit.
  EXPECT_EQ(dump_compact(back["defaults"]),
            R"({"profile":"claude","model":"","effort":"default","permissionMode":"plan"})");
  EXPECT_EQ(dump_compact(back["spaceDefaults"]["personal"]),
            R"({"profile":"claude","model":"default","effort":"default","permissionMode":"bypassPermissions"})");
  EXPECT_EQ(dump_compact(back["teamLinks"]), R"({"done":true})");
  EXPECT_EQ(read_text(store_.file).back(), '\n');
}

// The bytes of models.json as stored files hold them, and such a file read
// back writes the same bytes.
TEST_F(ModelsFileTest, StoredTextIsKeptByteForByte) {
  ModelsFile f;
  // The label has a letter outside ASCII, which must reach the file as plain UTF-8 and not as an
  // escape. The bare 5 checks that an unreadable entry is written back in its place.
  f.profiles = {Json::parse(R"({"id":"p1","label":"Wörk","baseUrl":"http://127.0.0.1:9","models":{"opus":"o"}})"),
                Json(5)};
  f.claude_path = "/opt/claude";
  // Given as B then A, but the map sorts its keys, so the text below has A first. The same happens
  // to t2 and personal in the space defaults.
  f.claude_env = {{"B", "2"}, {"A", "1"}};
  f.defaults = AgentChoice{"p1", "opus", "high", "plan"};
  f.space_defaults = {{"t2", AgentChoice{}}, {"personal", AgentChoice{"claude", "", "default", "default"}}};
  f.account_map = {{"work", "acct:1"}};
  f.team_links = Json::parse(R"({"t2":["p1"]})");
  const std::string text = R"({
  "profiles": [
    {
      "id": "p1",
      "label": "Wörk",
      "baseUrl": "http://127.0.0.1:9",
      "models": {
        "opus": "o"
      }
    },
    5
  ],
  "claudePath": "/opt/claude",
  "claudeEnv": {
    "A": "1",
    "B": "2"
  },
  "defaults": {
    "profile": "p1",
    "model": "opus",
    "effort": "high",
    "permissionMode": "plan"
  },
  "spaceDefaults": {
    "personal": {
      "profile": "claude",
      "model": "",
      "effort": "default",
      "permissionMode": "default"
    },
    "t2": {
      "profile": "claude",
      "model": "default",
      "effort": "default",
      "permissionMode": "bypassPermissions"
    }
  },
  "accountMap": {
    "work": "acct:1"
  },
  "teamLinks": {
    "t2": [
      "p1"
    ]
  }
}
)";
  // The first check covers writing alone. The second loads the same text and writes it again, so a
  // field lost while loading shows up as a byte difference.
  EXPECT_EQ(models_file_text(f), text);
  put(text);
  EXPECT_EQ(models_file_text(load_models_file(store_).value()), text);
  // Empty fields are written out as [], {} or null and not left out, so a fresh file has the same
  // seven keys as a full one.
  EXPECT_EQ(models_file_text(ModelsFile{}), R"({
  "profiles": [],
  "claudePath": null,
  "claudeEnv": {},
  "defaults": {
    "profile": "claude",
    "model": "default",
    "effort": "default",
    "permissionMode": "bypassPermissions"
  },
  "spaceDefaults": {},
  "accountMap": {},
  "teamLinks": null
}
)");
  // Each value here is blank, null or of the wrong shape: a path of spaces, an object where a list
  // belongs, a list where a map belongs. All of them must load as if absent, giving the same text
  // as an empty ModelsFile.
  put(R"({"claudePath":"  ","teamLinks":null,"profiles":{"id":"x"},"accountMap":[1]})");
  EXPECT_EQ(models_file_text(load_models_file(store_).value()), models_file_text(ModelsFile{}));
}

// Bad entries are reported in problems and skipped, while the good ones around them are still
// read.
TEST(ReadProfiles, EntriesToRecordsAndProblems) {
  struct Case {
    const char* name;
    const char* entries;
    std::vector<std::pair<std::string, std::string>> records;  // id, label
    std::vector<std::string> problems;
  };
  // Problem numbers count from 1 over the raw list: in the first case the empty id is at index 1
  // and is called profile 2. Repeats of an ordinary id keep the first and report the later one,
  // but a repeated "claude" overwrites the built-in record at the head without a report. An id
  // such as " s " is not trimmed, and a blank label falls back to the id.
  const Case cases[] = {
      {"ids a, empty, a", R"([{"id":"a"},{"id":""},{"id":"a","label":"second"}])",
       {{"claude", "Usual login"}, {"a", "a"}},
       {"profile 2 has no id and was ignored", "duplicate profile id \"a\"; the later one was ignored"}},
      {"claude replaces the head, the last one wins", R"([{"id":"b"},{"id":"claude","label":"One"},{"id":"claude","label":"Two"}])",
       {{"claude", "Two"}, {"b", "b"}},
       {}},
      {"blank ids and non-objects", R"([{"id":"  "},{"id":3},"x",{"id":" s ","label":"  "}])",
       {{"claude", "Usual login"}, {" s ", " s "}},
       {"profile 1 has no id and was ignored", "profile 2 has no id and was ignored",
        "profile 3 has no id and was ignored"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = Json::parse(c.entries);
    auto list = read_profiles(std::vector<Json>(entries.begin(), entries.end()));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : list.profiles) got.emplace_back(p.id, p.label);
    EXPECT_EQ(got, c.records);
    EXPECT_EQ(list.problems, c.problems);
  }
}

TEST(ReadProfiles, FieldsOfAnEntry) {
  // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards the
  // pointer is only compared with null, which tells an unset HOME from an empty one.
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/home/me", 1);
  auto read = [](const char* json) { return read_profile_entry(Json::parse(json)).value(); };

  // With oauth set and no folder given, the folder is built from HOME and the id: /home/me plus
  // /.claude- plus work. An explicit configDir wins over that.
  auto oauth = read(R"({"id":"work","oauth":true})");
  EXPECT_EQ(oauth.config_dir, "/home/me/.claude-work");
  EXPECT_EQ(read(R"({"id":"work","oauth":true,"configDir":"/c"})").config_dir, "/c");
  // A base URL makes the entry a custom endpoint, so no login folder is derived although oauth is
  // true.
  EXPECT_FALSE(read(R"({"id":"work","oauth":true,"baseUrl":"https://x"})").config_dir);

  EXPECT_FALSE(read(R"({"id":"a","authEnv":"OPENAI_API_KEY"})").auth_env);
  EXPECT_EQ(read(R"({"id":"a","authEnv":"ANTHROPIC_API_KEY"})").auth_env, "ANTHROPIC_API_KEY");

  // Empty texts are treated field by field: an empty baseUrl or configDir reads as absent, while
  // an empty model or alias stays as an empty text. The variable name 1X is kept here, although
  // the shared claudeEnv map drops names that start with a digit.
  auto full = read(R"({"id":"a","models":{"opus":"","haiku":"h","sonnet":4},"env":{"1X":"kept","N":2},
                       "baseUrl":"","model":"","configDir":""})");
  ASSERT_TRUE(full.models);
  EXPECT_EQ(full.models->opus, "");
  EXPECT_EQ(full.models->haiku, "h");
  EXPECT_FALSE(full.models->sonnet);
  EXPECT_EQ(full.env, (std::map<std::string, std::string>{{"1X", "kept"}}));
  EXPECT_FALSE(full.base_url);
  EXPECT_EQ(full.model, "");
  EXPECT_FALSE(full.config_dir);
  // A models value of the wrong type leaves the whole optional unset, not an object with three
  // empty aliases.
  EXPECT_FALSE(read(R"({"id":"a","models":"x"})").models);

  // HOME belongs to the whole process, so tests that run later would see the fake one. If it was
  // unset before, it is removed again and not set to an empty text.
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST_F(ModelsFileTest, NewProfileIds) {
  // The id comes from the label: lower case, with characters outside a-z and 0-9 turned into
  // single hyphens and none left at the ends, so "My Provider!!" gives my-provider. Saving the
  // same body twice makes a second profile, since a body without an id is a new one.
  const char* body = R"({"label":"My Provider!!","baseUrl":"https://api.example.com"})";
  EXPECT_EQ(save(body).value(), "my-provider");
  EXPECT_EQ(save(body).value(), "my-provider-2");
  // No usable character is left in "!!!", so the id falls back to "model", and the next such label
  // gets the suffix -2.
  EXPECT_EQ(save(R"({"label":"!!!","baseUrl":"https://x.example"})").value(), "model");
  EXPECT_EQ(save(R"({"label":"?","baseUrl":"https://x.example"})").value(), "model-2");
  // Only ASCII letters survive: Ü is dropped at the start, ï becomes a hyphen, and the spaces with
  // Ç are trimmed off the end, leaving n-code.
  EXPECT_EQ(save(R"({"label":"Ünïcode  Ç","baseUrl":"https://x.example"})").value(), "n-code");
  // The id "claude" counts as taken although no entry for it is in the file, because it belongs to
  // the built-in profile.
  EXPECT_EQ(save(R"({"label":"Claude","baseUrl":"https://x.example"})").value(), "claude-2");
  std::string long_label(100, 'a');
  auto id = save(R"({"label":")" + long_label + R"(","baseUrl":"https://x.example"})");
  // The label is cut to 80 of its 100 letters. The lookup uses the returned id, so the test makes
  // no claim about how long that id is.
  EXPECT_EQ(stored_entry(*id)["label"], std::string(80, 'a'));
}

TEST_F(ModelsFileTest, SaveRefusals) {
  // This entry has no base URL. It is present in the file, yet saving over its id is refused below
  // with the same words as an unknown id.
  put(R"({"profiles":[{"id":"login","label":"L"}]})");
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {R"({"kind":"account","label":"x"})",
       "Claude accounts are added in Settings \u2192 Models \u2192 Claude accounts, in the space they belong to."},
      {R"({"id":"acct:1","label":"x"})",
       "Claude accounts are added in Settings \u2192 Models \u2192 Claude accounts, in the space they belong to."},
      {R"({"label":"   ","baseUrl":"https://x"})", "Give it a name."},
      {R"({"label":"x","baseUrl":"ftp://x.example"})", "The base URL must start with http:// or https://"},
      {R"({"label":"x","baseUrl":"x.example/v1"})", "The base URL must start with http:// or https://"},
      {R"({"label":"x","baseUrl":"https://x","env":{"OK":"1","NO-PE":"2"}})", "\"NO-PE\" is not a valid variable name."},
      {R"({"id":"nope","label":"x","baseUrl":"https://x"})", "No such model."},
      {R"({"id":"login","label":"x","baseUrl":"https://x"})", "No such model."},
      {R"({"label":"x","baseUrl":"https://x","spaces":"personal"})", "Usable in is a list of spaces."},
      {R"({"label":"x","baseUrl":"https://x","spaces":["personal","bad space"]})", "\"bad space\" is not a space."},
  };
  // Taken after put(), so comparing it after the loop shows that no refused save rewrote the file,
  // not even with equivalent JSON in another layout.
  std::string before = read_text(store_.file);
  for (const auto& c : cases) {
    // A key goes along with each refused body. If a save stored the key before checking the body,
    // the key file would exist at the end.
    auto r = save(c.body, KeyChange::set("sk"));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
  EXPECT_EQ(read_text(store_.file), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "model-keys.json"));
}

TEST_F(ModelsFileTest, SaveCustomProfileEntryAndKey) {
  // Each field carries something to tidy: outer spaces, three trailing slashes on the URL, a blank
  // and a numeric alias, a numeric variable, and " t1 ", which equals the later "t1" only once
  // trimmed.
  auto id = save(R"({"label":" Relay ","baseUrl":" https://relay.example/v1/// ","model":" m1 ",
                     "authEnv":"ANTHROPIC_API_KEY","models":{"opus":" big ","sonnet":"  ","haiku":3},
                     "env":{"B":"2","A":"1","N":5},"spaces":[" t1 ","personal","t1"]})",
                 KeyChange::set("  sk-secret  "));
  ASSERT_EQ(id.value(), "relay");
  // Comparing the whole entry also shows that the key is not written into the models file. The
  // aliases shrink to opus alone, because blank and non-text ones are left out.
  EXPECT_EQ(dump_compact(stored_entry("relay")),
            R"({"id":"relay","label":"Relay","baseUrl":"https://relay.example/v1","model":"m1",)"
            R"("authEnv":"ANTHROPIC_API_KEY","models":{"opus":"big"},"env":{"A":"1","B":"2"},)"
            R"("spaces":["t1","personal"]})");
  EXPECT_EQ(stored_key("relay"), "sk-secret");
  EXPECT_EQ(file_mode(store_.file), 0600u);
  // put() is not called in this test, so the folder was made by the code under test, which has to
  // keep it closed to other users.
  EXPECT_EQ(file_mode(store_.file.parent_path()), 0700u);

  // An update without spaces keeps them; a blank key keeps the key; any
  // authEnv other than the API-key one is the token variable.
  ASSERT_TRUE(save(R"({"id":"relay","label":"Relay 2","baseUrl":"http://127.0.0.1:9","authEnv":"x"})",
                   KeyChange::set("   ")));
  // An update replaces the entry and does not merge it: model, models and env were not sent, so
  // they are gone. The space list is the exception.
  EXPECT_EQ(dump_compact(stored_entry("relay")),
            R"({"id":"relay","label":"Relay 2","baseUrl":"http://127.0.0.1:9","authEnv":"ANTHROPIC_AUTH_TOKEN",)"
            R"("spaces":["t1","personal"]})");
  EXPECT_EQ(stored_key("relay"), "sk-secret");

  // An empty list means usable nowhere; remove drops the key.
  ASSERT_TRUE(save(R"({"id":"relay","label":"R","baseUrl":"https://r","spaces":[]})", KeyChange::remove()));
  EXPECT_EQ(dump_compact(stored_entry("relay")["spaces"]), "[]");
  EXPECT_EQ(stored_key("relay"), std::nullopt);
  // Three saves with one id leave one entry, so updates replace in place and do not append.
  EXPECT_EQ(stored()["profiles"].size(), 1u);
}

TEST_F(ModelsFileTest, SaveBuiltinProfileLeavesTheKeyStoreAlone) {
  // The body sends more than the built-in entry may hold. Its own label, the base URL and the
  // spaces are dropped, while model and env are stored.
  ASSERT_EQ(save(R"({"id":"claude","label":"Mine","baseUrl":"https://x","model":"opus-x",
                     "env":{"E":"1"},"spaces":["t1"]})",
                 KeyChange::set("sk"))
                .value(),
            "claude");
  EXPECT_EQ(dump_compact(stored_entry("claude")), R"({"id":"claude","label":"Usual login","model":"opus-x","env":{"E":"1"}})");
  // The save succeeds although a key came with it. The key is ignored, so the key file is not even
  // created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "model-keys.json"));
}

// A key the key store refuses takes the entry back out: nothing is kept.
TEST_F(ModelsFileTest, AKeyTheKeyStoreRefusesKeepsNothing) {
  std::filesystem::create_directories(dir_ / "data");
  // Planted broken so that writing the entry can succeed while storing the key fails, which is the
  // path that has to undo the entry.
  write_text(dir_ / "data" / "model-keys.json", "{broken");
  auto r = save(R"({"label":"P","baseUrl":"https://p"})", KeyChange::set("sk"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "profile_not_saved");
  EXPECT_NE(r.error().message.find("model-keys.json cannot be read"), std::string::npos) << r.error().message;
  // The label "P" would give the id "p". Null means the file still parses but holds no such entry.
  EXPECT_TRUE(stored_entry("p").is_null());
  // The damaged key file must keep its bytes: replacing it with a fresh one would lose whatever
  // keys it still holds.
  EXPECT_EQ(read_text(dir_ / "data" / "model-keys.json"), "{broken");
}

TEST_F(ModelsFileTest, ClaudeSettings) {
  const std::string program = (dir_ / "bin" / "c").string();
  test::put_text(program, "#!/bin/sh\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ASSERT_TRUE(save_claude_settings(store_, Json("  " + program + "  "), Json::parse(R"({"B":"2","A":"1"})")));
  EXPECT_EQ(stored()["claudePath"], program);
  EXPECT_EQ(dump_compact(stored()["claudeEnv"]), R"({"A":"1","B":"2"})");

  // A null path alone would clear the stored one. Since the variables are refused, the path must
  // survive too: both parts are checked before anything is written.
  auto bad = save_claude_settings(store_, Json(nullptr), Json::parse(R"({"MY-VAR":"x"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "\"MY-VAR\" is not a valid variable name.");
  EXPECT_EQ(stored()["claudePath"], program);

  for (Json clear : {Json(nullptr), Json(""), Json("  ")}) {
    // The path is set again in each round, so the null seen afterwards comes from this round's
    // clear and not from the one before.
    ASSERT_TRUE(save_claude_settings(store_, Json(program), std::nullopt));
    ASSERT_TRUE(save_claude_settings(store_, clear, std::nullopt));
    EXPECT_TRUE(stored()["claudePath"].is_null()) << clear;
    EXPECT_EQ(dump_compact(stored()["claudeEnv"]), R"({"A":"1","B":"2"})");
  }
  // A value of another type is refused and changes nothing.
  ASSERT_TRUE(save_claude_settings(store_, Json(program), std::nullopt));
  // Both arguments are wrong here, and the error names the variables, so they are checked before
  // the path. The next call has no variables and reaches the path error.
  EXPECT_EQ(save_claude_settings(store_, Json(5), Json("nope")).error().code, "bad_env");
  EXPECT_EQ(save_claude_settings(store_, Json(5), std::nullopt).error().message, "The path of Claude Code is a text.");
  EXPECT_EQ(stored()["claudePath"], program);
  EXPECT_EQ(dump_compact(stored()["claudeEnv"]), R"({"A":"1","B":"2"})");
}

// A save reads the file, adds an entry and writes it back. Without a lock around all three steps,
// two savers could start from the same list and the later write would drop the earlier profile.
TEST_F(ModelsFileTest, OverlappingSavesKeepEveryProfile) {
  constexpr int kSavers = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kSavers; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Distinct
    // labels lead to distinct ids, so the final count measures lost saves and not name clashes.
    threads.emplace_back([&, i] {
      Json body = Json::parse(R"({"baseUrl":"https://p.example"})");
      body["label"] = "P" + std::to_string(i);
      EXPECT_TRUE(save_profile_entry(store_, body));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored()["profiles"].size(), static_cast<std::size_t>(kSavers));
}

}  // namespace
}  // namespace ax
