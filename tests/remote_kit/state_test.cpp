/*
 * Checks how the host's state and its screen log are kept: JSON read into records, records written
 * as exact text, and both stored in files or in memory. The record tests call the conversion
 * functions directly and pin defaults, error texts and stored forms. The file tests go through a
 * FileStore in a temporary folder and look at what is left on disk: contents, modes, file names
 * and reports. The expected texts are compared byte for byte, so a changed member order, indent or
 * null shows up as a failure here.
 */
#include "remote_kit/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "support/test_support.hpp"

namespace ax::remote_kit {
namespace {

namespace fs = std::filesystem;

// Dereferences the result unchecked, so the text must be one the strict parser takes. Malformed
// JSON is tested through files instead, in UnreadableFilesAreMovedAsideAndReported.
Json parse(std::string_view text) { return *parse_strict(text); }

// The state file's exact form: two-space indent, members in this order, empty optional members
// written as null, and one newline at the end.
constexpr std::string_view kFullStateText = R"({
  "version": 3,
  "key": {
    "jwk": {
      "kty": "EC",
      "d": "D"
    },
    "pub": "K"
  },
  "registration": {
    "relay": "https://relay.test",
    "hostId": "h-1",
    "secret": "sec",
    "owner": "u-1"
  },
  "screens": [
    {
      "id": "s1",
      "name": "Phone",
      "platform": "ios",
      "pub": "P",
      "signingKey": "SK",
      "pairedAt": 7,
      "lastSeen": 9,
      "push": {
        "platform": "apns",
        "token": "tok",
        "sandbox": true
      }
    },
    {
      "id": "s2",
      "name": "Pad",
      "platform": "android",
      "pub": "Q",
      "signingKey": null,
      "pairedAt": 8,
      "lastSeen": null,
      "push": null
    }
  ],
  "seen": [
    {
      "key": "s1:n",
      "exp": 99
    }
  ],
  "disabled": true
}
)";
// Only the permission bits, so results compare with values such as 0600. For a path that can't be
// examined the zeroed struct gives 0, which matches none of the modes expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
// The stream is a temporary and closes at the end of its statement. The mode is set after that,
// explicitly, so the process's umask has no say in it.
void put(const fs::path& p, std::string_view text, unsigned mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, static_cast<fs::perms>(mode));
}

TEST(HostStateRecord, DefaultsAndRequiredKeys) {
  // Only "version" and "key" are required. An unknown member such as "extra" is passed over, and
  // the absent ones take their empty or false defaults.
  auto minimal = host_state_from_json(parse(R"({"version":1,"key":{"pub":"x"},"extra":5})"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->registration);
  EXPECT_TRUE(minimal->screens.empty());
  EXPECT_TRUE(minimal->seen.empty());
  EXPECT_FALSE(minimal->disabled);
  EXPECT_EQ(minimal->key.value(), parse(R"({"pub":"x"})"));

  // Faults inside a nested record carry its place, such as "screens[0]", before the member's name.
  // The last row gives the records as lists, with values taken by position: the screen's list
  // stops after its sixth value, 5, which is pairedAt, and the members after it stay empty.
  struct Case {
    const char* text;
    const char* error;  // nullptr: loads
  } cases[] = {
      {R"({"key":{}})", "the host state: \"version\" is missing"},
      {R"({"version":1})", "the host state: \"key\" is missing"},
      {R"({"version":"1","key":{}})", "the host state: \"version\" is not a version number"},
      {R"({"version":1,"key":null,"disabled":"no"})", "the host state: \"disabled\" is not true or false"},
      {R"({"version":1,"key":1,"screens":[{"id":"a","name":"n","platform":"ios","pairedAt":1}]})",
       "screens[0]: \"pub\" is missing"},
      {R"({"version":1,"key":1,"registration":{"relay":"r","hostId":"h","secret":"s"}})",
       "registration: \"owner\" is missing"},
      {R"({"version":1,"key":1,"seen":[{"key":"a:b","exp":1.5}]})", "seen[0]: \"exp\" is not an integer"},
      {R"([1,{"pub":"p"},["r","h","s","o"],[["a","n","ios","p",null,5]],[["a:n",9]],true])", nullptr},
  };
  for (const auto& c : cases) {
    auto r = host_state_from_json(parse(c.text));
    if (c.error) {
      EXPECT_EQ(r ? "<ok>" : r.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->registration->secret.text(), "s");
      EXPECT_EQ(r->screens.at(0).paired_at, 5);
      EXPECT_EQ(r->seen.at(0).exp, 9);
      EXPECT_TRUE(r->disabled);
    }
  }
}

TEST(HostStateRecord, ScreenOptionalMembersWrittenAsNull) {
  auto state = host_state_from_json(parse(
      R"({"version":1,"key":{},"screens":[{"id":"s1","name":"Phone","platform":"ios","pub":"P","pairedAt":7},
          {"id":"s2","name":"Pad","platform":"ios","pub":"Q","pairedAt":8,"push":{"platform":"apns"}}]})"));
  ASSERT_TRUE(state) << state.error();
  const Screen& bare = state->screens[0];
  EXPECT_FALSE(bare.signing_key || bare.last_seen || bare.push);
  // A push registration needs only its platform; an absent token reads as empty text and an absent
  // sandbox as false.
  EXPECT_EQ(state->screens[1].push, (PushRegistration{"apns", "", false}));
  EXPECT_EQ(dump_compact(screen_to_json(bare)),
            R"({"id":"s1","name":"Phone","platform":"ios","pub":"P","signingKey":null,"pairedAt":7,"lastSeen":null,"push":null})");
  std::string text = host_state_file_text(*state);
  EXPECT_EQ(text.back(), '\n');
  // An absent registration is written as null instead of being left out. Reading takes null as
  // absent again, which the equality below relies on.
  EXPECT_NE(text.find("\n  \"registration\": null,\n"), std::string::npos);
  EXPECT_EQ(*host_state_from_json(parse(text)), *state);
}

// Every member set, every optional one empty: the stored texts as they are
// written today, and read back the same; faults inside nested records.
TEST(HostStateRecord, StoredTextsStayAsTheyAre) {
  HostState full;
  // A version other than the default 1 shows that the number is carried through reading and
  // writing, not reset to the current one.
  full.version = 3;
  full.key = StoredKey(parse(R"({"jwk":{"kty":"EC","d":"D"},"pub":"K"})"));
  full.registration = Registration{"https://relay.test", "h-1", SecretText(std::string("sec")), "u-1"};
  full.screens.push_back(Screen{"s1", "Phone", "ios", "P", "SK", 7, 9, PushRegistration{"apns", "tok", true}});
  full.screens.push_back(Screen{"s2", "Pad", "android", "Q", std::nullopt, 8, std::nullopt, std::nullopt});
  full.seen.push_back(Seen{"s1:n", 99});
  full.disabled = true;
  const std::string text = host_state_file_text(full);
  EXPECT_EQ(text, kFullStateText);
  EXPECT_EQ(*host_state_from_json(parse(text)), full);
  // With nothing but a key set, the text shows each default: version 1, null for the registration,
  // empty lists and false.
  HostState bare;
  bare.key = StoredKey(parse("{}"));
  EXPECT_EQ(dump_compact(host_state_to_json(bare)),
            R"({"version":1,"key":{},"registration":null,"screens":[],"seen":[],"disabled":false})");
  // The secret is written out in full here, since the stored record must give it back. JSON made
  // by this function therefore must not go where the secret may not be seen.
  EXPECT_EQ(dump_compact(registration_to_json(*full.registration)),
            R"({"relay":"https://relay.test","hostId":"h-1","secret":"sec","owner":"u-1"})");
  EXPECT_EQ(dump_compact(screen_to_json(full.screens[0])),
            R"({"id":"s1","name":"Phone","platform":"ios","pub":"P","signingKey":"SK","pairedAt":7,"lastSeen":9,)"
            R"("push":{"platform":"apns","token":"tok","sandbox":true}})");
  // The wording tells two faults apart: a record of the wrong kind is named by its path alone
  // ("screens[0].push is not an object"), while a bad member is named after its record's path and
  // a colon. Optional members may be absent, but a value of the wrong type is still refused.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"version":1,"key":1,"screens":[{"id":"a","name":"n","platform":"ios","pub":"p","pairedAt":1,"push":{}}]})",
       "screens[0].push: \"platform\" is missing"},
      {R"({"version":1,"key":1,"screens":[{"id":"a","name":"n","platform":"ios","pub":"p","pairedAt":1,"push":{"platform":"x","token":5}}]})",
       "screens[0].push: \"token\" is not text"},
      {R"({"version":1,"key":1,"screens":[{"id":"a","name":"n","platform":"ios","pub":"p","pairedAt":1,"push":7}]})",
       "screens[0].push is not an object"},
      {R"({"version":1,"key":1,"screens":[{"id":"a","name":"n","platform":"ios","pub":"p","pairedAt":1,"lastSeen":"x"}]})",
       "screens[0]: \"lastSeen\" is not an integer"},
      {R"({"version":1,"key":1,"screens":[{"id":"a","name":"n","platform":"ios","pub":"p","pairedAt":1,"signingKey":3}]})",
       "screens[0]: \"signingKey\" is not text"},
      {R"({"version":1,"key":1,"screens":[7]})", "screens[0] is not an object"},
      {R"({"version":1,"key":1,"screens":{}})", "screens is not a list"},
      {R"({"version":1,"key":1,"registration":5})", "registration is not an object"},
      {R"({"version":1,"key":1,"registration":{"relay":1,"hostId":"h","secret":"s","owner":"o"}})",
       "registration: \"relay\" is not text"},
  };
  for (const auto& c : cases) {
    auto r = host_state_from_json(parse(c.text));
    EXPECT_EQ(r ? "<ok>" : r.error(), c.error) << c.text;
  }
  // A null token reads as empty text, just like an absent one, whereas the number 5 above is an
  // error. That this text loads also shows that the key may be any JSON value, here 1.
  auto null_token = host_state_from_json(parse(
      R"({"version":1,"key":1,"screens":[{"id":"a","name":"n","platform":"ios","pub":"p","pairedAt":1,"push":{"platform":"x","token":null}}]})"));
  ASSERT_TRUE(null_token) << null_token.error();
  EXPECT_EQ(null_token->screens[0].push->token, "");
  // The log follows the same rules, with entries named "log[0]" and so on. Ids are unsigned, so -1
  // is refused and not wrapped into a huge number.
  struct LogCase {
    const char* text;
    const char* error;
  } log_cases[] = {
      {R"([{"id":-1,"kind":"k","screen":"s","screenName":"n","connectedAt":3}])", "log[0]: \"id\" is not an unsigned integer"},
      {R"([{"kind":"k","screen":"s","screenName":"n","connectedAt":3}])", "log[0]: \"id\" is missing"},
      {R"([{"id":1,"kind":"k","screen":"s","screenName":"n"}])", "log[0]: \"connectedAt\" is missing"},
      {R"([{"id":1,"kind":"k","screen":"s","screenName":"n","connectedAt":3,"outcome":1}])", "log[0]: \"outcome\" is not text"},
      {R"([5])", "log[0] is not an object"},
      {R"({"id":1})", "the screen log is not a list"},
  };
  for (const auto& c : log_cases) {
    auto r = log_from_json(parse(c.text));
    EXPECT_EQ(r ? "<ok>" : r.error(), c.error) << c.text;
  }
}

TEST(LogRecord, FormAndDefaults) {
  // The second entry is in the list form and is written back as an object with named members, so
  // both input forms end in one stored form.
  auto log = log_from_json(parse(R"([{"id":1,"kind":"pairing","screen":"s","screenName":"n","connectedAt":3},
                                     [2,"channel","s","n",4,5,"revoked",{"ip":"x"}]])"));
  ASSERT_TRUE(log) << log.error();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_FALSE((*log)[0].disconnected_at || (*log)[0].outcome);
  // Info is plain JSON, not an optional: when absent it is JSON null, and it is written as null.
  EXPECT_TRUE((*log)[0].info.is_null());
  EXPECT_EQ(log_file_text(*log),
            R"([{"id":1,"kind":"pairing","screen":"s","screenName":"n","connectedAt":3,"disconnectedAt":null,"outcome":null,"info":null},)"
            R"({"id":2,"kind":"channel","screen":"s","screenName":"n","connectedAt":4,"disconnectedAt":5,"outcome":"revoked","info":{"ip":"x"}}])");
  EXPECT_FALSE(log_from_json(parse(R"([{"id":-1,"kind":"k","screen":"s","screenName":"n","connectedAt":3}])")));
  EXPECT_FALSE(log_from_json(parse(R"({"id":1})")));
}

// A store on a folder of its own, with its reports collected. The order of the members matters:
// the store is built from dir and its hook writes to reports, so both come before it and outlive
// it. The hook holds this object's address, so a Files must stay where it was made.
struct Files {
  test::TempDir dir;
  std::vector<std::string> reports;
  FileStore store{{.state_path = dir / "remote" / "remote.json",
                   .log_path = dir / "remote" / "remote-log.json",
                   .report = [this](const std::string& s) { reports.push_back(s); }}};
  // Hidden files are listed too, so a temporary file left behind would show up. Sorting is needed
  // because a directory is read in no set order. The "remote" folder must exist by the time this
  // is called, or the iterator throws.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir / "remote")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A save replaces the file whole, owner-only, through a hidden temporary
// file that is gone once it is renamed; a folder it makes is owner-only,
// and a save the disk refuses leaves the file as it was.
TEST(FileStoreFiles, SavesReplaceTheFileWholeAndOwnerOnly) {
  Files f;
  HostState state;
  state.key = StoredKey(Json{{"jwk", Json::object()}, {"pub", "P"}});
  // The old file starts out readable by others, so the 0600 found below must come from the save
  // and not from the file it replaced.
  put(f.dir / "remote" / "remote.json", "old", 0644);
  ASSERT_TRUE(f.store.save_state(state));
  EXPECT_EQ(*read_file(f.dir / "remote" / "remote.json"), host_state_file_text(state));
  EXPECT_EQ(mode_of(f.dir / "remote" / "remote.json"), 0600u);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"remote.json"}));

  test::TempDir fresh;
  FileStore made({.state_path = fresh / "new" / "remote.json", .log_path = fresh / "new" / "remote-log.json"});
  ASSERT_TRUE(made.save_log({}));
  EXPECT_EQ(mode_of(fresh / "new"), 0700u);
  EXPECT_EQ(mode_of(fresh / "new" / "remote-log.json"), 0600u);

  // Root writes to a folder whatever its mode, so the refusal can't be provoked when the tests run
  // as root.
  if (::geteuid() != 0) {
    // The folder loses its write permission, not the file: a save creates and renames files in the
    // folder, and that is what has to be refused.
    fs::permissions(f.dir / "remote", fs::perms::owner_read | fs::perms::owner_exec);
    state.disabled = true;
    auto failed = f.store.save_state(state);
    // Restored before the assertions, because a failing ASSERT leaves the test at once and the
    // temporary folder could then not be emptied.
    fs::permissions(f.dir / "remote", fs::perms::owner_all);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Could not write " + (f.dir / "remote" / "remote.json").string() + ": "))
        << failed.error();
    EXPECT_EQ(f.names(), (std::vector<std::string>{"remote.json"}));
    // Back to the value of the first save, so that the text built from the state is again what the
    // file should still hold.
    state.disabled = false;
    EXPECT_EQ(*read_file(f.dir / "remote" / "remote.json"), host_state_file_text(state));
  }
}

TEST(FileStoreFiles, MissingFilesAndRoundTrip) {
  Files f;
  // A missing file is not an error: loading succeeds with an empty optional for the state and an
  // empty list for the log, and nothing is reported, as the end of this test checks.
  EXPECT_FALSE(f.store.load_state()->has_value());
  EXPECT_TRUE(f.store.load_log()->empty());
  HostState state;
  state.key = StoredKey(Json{{"jwk", Json::object()}, {"pub", "P"}});
  state.registration = Registration{"https://relay", "host-1", SecretText("c2VjcmV0"), "owner"};
  ASSERT_TRUE(f.store.save_state(state));
  LogEntry entry{1, "pairing", "s", "Phone", 5, std::nullopt, std::nullopt, nullptr};
  ASSERT_TRUE(f.store.save_log({entry}));
  // The first star takes the result of the load, the second the optional state inside it.
  EXPECT_EQ(**f.store.load_state(), state);
  EXPECT_EQ(*f.store.load_log(), std::vector<LogEntry>{entry});
  std::string state_text = *read_file(f.dir / "remote" / "remote.json");
  std::string log_text = *read_file(f.dir / "remote" / "remote-log.json");
  // The two files differ in form: the state is indented and ends with a newline, the log is
  // compact and has none.
  EXPECT_EQ(state_text.back(), '\n');
  EXPECT_NE(log_text.back(), '\n');
  EXPECT_EQ(mode_of(f.dir / "remote" / "remote-log.json"), 0600u);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"remote-log.json", "remote.json"}));
  EXPECT_TRUE(f.reports.empty());
}

TEST(FileStoreFiles, UnreadableFilesAreMovedAsideAndReported) {
  // Three kinds of unreadable file: text that is not whole JSON, JSON with a repeated member,
  // which the strict parser refuses, and sound JSON that does not fit the record.
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"remote.json", "{\"version\":1,"},
      {"remote.json", R"({"version":1,"version":1,"key":{}})"},
      {"remote.json", R"({"version":1,"key":{},"screens":{}})"},
      {"remote-log.json", "[{\"id\":1}]"},
      {"remote-log.json", "not json"},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so the counts of reports and files below belong to that row alone.
    Files f;
    put(f.dir / "remote" / c.file, c.text);
    bool is_state = std::string_view(c.file) == "remote.json";
    // Loads exactly once. The failed load moves the file away, so a second one would find no file
    // and succeed with nothing.
    std::string error = is_state ? f.store.load_state().error() : f.store.load_log().error();
    ASSERT_EQ(f.reports.size(), 1u) << c.text;
    EXPECT_EQ(f.reports[0], error);
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
    auto names = f.names();
    ASSERT_EQ(names.size(), 1u);
    // The new name keeps the stem and the extension: "remote-log.json" becomes
    // "remote-log.unreadable-", some further text, then ".json". The contents are kept unchanged,
    // so they can still be recovered by hand.
    const std::string stem = fs::path(c.file).stem().string();
    EXPECT_TRUE(names[0].starts_with(stem + ".unreadable-") && names[0].ends_with(".json")) << names[0];
    EXPECT_NE(error.find("it was moved to " + names[0]), std::string::npos) << error;
    EXPECT_EQ(*read_file(f.dir / "remote" / names[0]), c.text);
  }
}

// The embedding host may keep the private key elsewhere and write only a
// pointer to it into the state file.
TEST(FileStoreFiles, KeyHooksKeepThePrivatePartOut) {
  test::TempDir dir;
  StoredKey full(export_key_pair_jwk(generate_key_pair()));
  // The hooks stand between the record and the file: key_to_file gives the JSON stored as "key",
  // and key_from_file gets that JSON back on loading and returns the whole key. The second hook
  // refers to full, which therefore has to outlive the store.
  FileStore store({.state_path = dir / "remote.json",
                   .log_path = dir / "remote-log.json",
                   .key_to_file = [](const StoredKey& k) { return Json{{"pub", k.value()["pub"]}, {"in", "device.json"}}; },
                   .key_from_file = [&](const Json& stored) -> KitResult<StoredKey> {
                     // Checks that the pointer written by the other hook is what comes back; a
                     // failure returned here stands for a key that can't be found.
                     if (stored.value("in", "") != "device.json") return kit_fail("no device key");
                     return full;
                   }});
  HostState state;
  state.key = full;
  ASSERT_TRUE(store.save_state(state));
  std::string text = *read_file(dir / "remote.json");
  // The private part of the key is its "d" member, so its value must appear nowhere in the file's
  // text.
  EXPECT_EQ(text.find(full.value()["jwk"]["d"].get<std::string>()), std::string::npos);
  EXPECT_NE(text.find(R"("in": "device.json")"), std::string::npos);
  EXPECT_EQ(**store.load_state(), state);
}

TEST(MemoryStoreCopies, KeepsLastSaved) {
  MemoryStore store;
  EXPECT_FALSE(store.load_state()->has_value());
  HostState a;
  a.disabled = true;
  ASSERT_TRUE(store.save_state(a));
  // Changed after the save to show that the store holds its own copy: what it loads is still the
  // state as saved, with disabled true.
  a.disabled = false;
  EXPECT_TRUE((*store.load_state())->disabled);
  EXPECT_TRUE(store.load_log()->empty());
}

}  // namespace
}  // namespace ax::remote_kit
