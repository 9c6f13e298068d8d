/*
 * Exercises the encrypted secrets vault against real files in a temporary folder, together with
 * the text of its usage rows, the masker built from its secrets and the scheduler of sync passes.
 * Loading reads or makes the key file, then opens the vault file with that key; changes run on the
 * contents in memory and are sealed back to disk. Most vault tests load, change and load again, so
 * that what they compare comes from the file. Others spoil one of the two files first and check
 * what is kept, what is reported and whether saving is still allowed.
 */
#include "secrets/secret_vault.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/random.hpp"
#include "remote_kit/seal.hpp"
#include "secrets/vault_masker.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

class Vault : public ::testing::Test {
 protected:
  test::TempDir t;
  // Must stay declared after `t`: members are built in the order of their declaration, and this
  // one needs the folder's path.
  KeyStore store = FileKeyStore{t / "secrets-key.json"};

  // Each call builds a vault from the files as they are at that moment, so a second call stands
  // for a restart. A failed load is recorded as a test failure and gives null.
  std::shared_ptr<SecretVault> load() {
    auto v = test::run_task(load_secrets_vault(t.path(), store));
    EXPECT_TRUE(v) << (v ? "" : v.error().message);
    return v ? *v : nullptr;
  }
  // The key as text, straight from the key file, or "" if that file is not readable as JSON.
  std::string key_text() {
    auto j = parse_lenient(test::read_text(t / "secrets-key.json"));
    return j ? (*j)[kVaultKeyName].get<std::string>() : "";
  }
  // Needs a key file with a valid key in it, so `load()` has to run first: the decoded result is
  // used without a check.
  Bytes key() { return *base64url_decode_strict(key_text()); }
  void write_vault_file(const Json& file) { test::write_text(t / "secrets.json", dump_compact(file)); }
  // Full paths, since the vault's notice names the kept file by its full path.
  std::vector<std::string> kept_aside() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(t.path()))
      if (e.path().filename().string().starts_with("secrets.unreadable-")) out.push_back(e.path().string());
    return out;
  }
  static bool add(VaultContents& c, std::string name, std::string value) {
    SecretRow r;
    // The id is made before `name` is moved away; the other way round it would be built from a
    // moved-from string.
    r.id = name + "-id";
    r.name = std::move(name);
    r.value = std::move(value);
    c.secrets.push_back(std::move(r));
    // Returning true lets a change callback end with `return add(...)`.
    return true;
  }
};

TEST_F(Vault, FirstStartThenSaveAndReopen) {
  auto v = load();
  // A 32-byte key is 256 bits; at 6 bits a character, unpadded base64url needs 43 characters.
  EXPECT_EQ(key_text().size(), 43u);
  // Loading makes only the key. The vault file appears with the first change.
  EXPECT_FALSE(fs::exists(t / "secrets.json"));
  EXPECT_TRUE(v->notice().empty());
  ASSERT_TRUE(v->change([](VaultContents& c) {
    c.meta["uses.dirty.x"] = "1";
    return add(c, "API_KEY", "sk-123");
  }));
  // Only the file's owner may read or write it.
  EXPECT_EQ(test::file_mode(t / "secrets.json"), 0600u);
  auto file = parse_strict(test::read_text(t / "secrets.json"), {JsonRoot::object});
  ASSERT_TRUE(file);
  std::vector<std::string> keys;
  for (auto& [k, _] : file->items()) keys.push_back(k);
  // The order counts as well as the names: the members are compared as they come in the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "kid", "data"}));
  EXPECT_EQ((*file)["kid"], compute_vault_key_id(key()));
  // The value must not be found in the file as clear text.
  EXPECT_EQ(test::read_text(t / "secrets.json").find("sk-123"), std::string::npos);

  std::string first_data = (*file)["data"];
  // This callback alters nothing and still leads to a save, which makes a new nonce visible: the
  // contents are equal, so the data could otherwise come out the same.
  ASSERT_TRUE(v->change([](VaultContents&) { return true; }));
  auto again = parse_lenient(test::read_text(t / "secrets.json"));
  EXPECT_NE((*again)["data"], first_data);  // a fresh nonce each save
  EXPECT_EQ((*again)["kid"], (*file)["kid"]);

  auto reopened = load()->snapshot();
  ASSERT_EQ(reopened.secrets.size(), 1u);
  EXPECT_EQ(reopened.secrets[0].value, "sk-123");
  EXPECT_EQ(reopened.meta.at("uses.dirty.x"), "1");
}

// The vault's sealing as an independent AES-256-GCM opener reads it: the
// relay library's key-sealed form (nonce | ciphertext | tag) with the
// vault's label as associated data; any other label is refused.
TEST_F(Vault, PayloadTextIsTheRecordWritersJson) {
  VaultContents c;
  add(c, "K", "v\"1");
  UseRow row;
  row.secret = "K-id";
  row.name = "K";
  row.at = -5;
  row.tool = "secret_http";
  // Covers what a JSON writer has to escape and what it may pass through: quotes, backslash,
  // control characters, DEL and text beyond ASCII. The NUL is appended apart, as a string made
  // from a plain literal would end at it.
  row.detail = std::string("quote \" back \\ nl \n tab \t ctl \x01\x1f del \x7f é 😀 ") + std::string(1, '\0');
  row.session = "s-1";
  row.ok = true;
  row.why = "why";
  row.device = "dev";
  c.uses.push_back(row);
  // The second row is the first one without a session and with `ok` false, so both forms of these
  // members are written.
  row.session.reset();
  row.ok = false;
  c.uses.push_back(row);
  c.meta["uses.dirty.K-id"] = "1";
  // Built from the writers of single records. The payload text must equal it byte for byte, so the
  // order secrets, uses, meta matters too, and a member added to only one of the two ways of
  // writing shows up here.
  Json tree = Json::object();
  tree["secrets"] = Json::array({secret_record_json(c.secrets[0])});
  tree["uses"] = use_rows_json(c.uses);
  tree["meta"] = Json{{"uses.dirty.K-id", "1"}};
  const std::string text = vault_payload_text(c);
  EXPECT_EQ(text, dump_compact(tree));
  auto back = read_vault_payload(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->uses[0].detail, row.detail);
  EXPECT_EQ(back->uses[1].session, std::nullopt);
  EXPECT_EQ(back->uses[1].ok, false);

  // Bytes that are not UTF-8 are written as the JSON writer writes them.
  c.uses[0].detail = "bad \xff\xfe end";
  tree["uses"] = use_rows_json(c.uses);
  EXPECT_EQ(vault_payload_text(c), dump_compact(tree));
  // A detail that is not valid UTF-8 must not spoil the payload, or one such row would make the
  // whole vault unreadable.
  EXPECT_TRUE(read_vault_payload(vault_payload_text(c)));
}

TEST_F(Vault, KvEntriesAreSavedWithTheVault) {
  auto v = load();
  // A missing entry gives no value, which differs from an empty text.
  EXPECT_EQ(get_vault_kv(*v, "rooms.cursor"), std::nullopt);
  ASSERT_TRUE(set_vault_kv(*v, "rooms.cursor", "42"));
  ASSERT_TRUE(set_vault_kv(*v, "uses.dirty.a", "1"));
  ASSERT_TRUE(set_vault_kv(*v, "uses.dirty.a", ""));
  EXPECT_EQ(get_vault_kv(*v, "uses.dirty.a"), std::nullopt) << "an empty value removes the entry";
  auto reopened = load();
  // Read through a second vault, so the setter must have saved the entry by itself and not only
  // changed it in memory.
  EXPECT_EQ(get_vault_kv(*reopened, "rooms.cursor"), "42");
  EXPECT_FALSE(reopened->snapshot().meta.contains("uses.dirty.a"));
}

TEST_F(Vault, SealedDataOpensElsewhereOnlyWithItsLabel) {
  auto v = load();
  ASSERT_TRUE(v->change([](VaultContents& c) { return add(c, "API_KEY", "sk-123"); }));
  auto file = parse_lenient(test::read_text(t / "secrets.json"));
  ASSERT_TRUE(file);
  auto data = base64url_decode_strict((*file)["data"].get<std::string>());
  ASSERT_TRUE(data);
  const Bytes k = key();
  // The label is authenticated but is not part of the sealed bytes, so whoever opens them has to
  // supply it. The result must be the exact payload text.
  auto opened = remote_kit::open_with_key(k, *data, as_bytes(std::string_view("vq-secrets-vault-v1")));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, vault_payload_text(v->snapshot()));
  // No label, another ending and one extra space at the end: the tag covers every byte of the
  // label, so a near match is refused like a wrong one.
  for (std::string_view other : {"", "vq-secrets-vault-v2", "vq-secrets-vault-v1 "})
    EXPECT_FALSE(remote_kit::open_with_key(k, *data, as_bytes(other))) << other;
  // And the other way: what the independent sealer makes with the label
  // opens as vault data.
  auto sealed = remote_kit::seal_with_key(k, as_bytes(std::string_view(R"({"secrets":[]})")),
                                          as_bytes(std::string_view("vq-secrets-vault-v1")));
  ASSERT_TRUE(sealed);
  // `value_or` turns a refusal into a readable mismatch.
  EXPECT_EQ(open_vault_data(k, as_bytes(*sealed)).value_or("<refused>"), R"({"secrets":[]})");
}

TEST_F(Vault, UnreadableFilesAreKeptAside) {
  load();  // makes the key
  Bytes k = key();
  std::string kid = compute_vault_key_id(k);
  // Seals with the vault's real key, so such a case fails because of its payload and not because
  // of the key.
  auto sealed = [&](std::string payload) { return base64url_encode(*seal_vault_data(k, payload)); };
  std::string good = sealed(R"({"secrets":[]})");
  std::string flipped = good;
  // Four characters hold three bytes, so character 20 starts byte 15, which lies past the 12-byte
  // nonce and inside the ciphertext. The new letter always differs from the old one, so the tag
  // check has to fail.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  // The reasons show the order of the checks: "{}" has neither `kid` nor `data` and is blamed on
  // the key, so `kid` is looked at first. The 27 random bytes are one short of the least possible
  // length, a 12-byte nonce plus a 16-byte tag, and are refused before decryption. The case with
  // `meta` twice decrypts well and fails only in the strict reading of the payload.
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"{}", "it was sealed with another key"},
      {"plain words", "not a secrets file"},
      {dump_compact(Json{{"v", 1}, {"kid", kid}}), "no data"},
      {dump_compact(Json{{"v", 1}, {"kid", kid}, {"data", "ab=c"}}), "no data"},
      {dump_compact(Json{{"v", 1}, {"kid", kid}, {"data", base64url_encode(make_random_bytes(27))}}), "short ciphertext"},
      {dump_compact(Json{{"v", 1}, {"kid", kid}, {"data", flipped}}), "The operation failed for an operation-specific reason"},
      {dump_compact(Json{{"v", 1}, {"kid", kid}, {"data", sealed(R"({"meta":{},"meta":{}})")}}), "duplicate member"},
      {"\xff\xfe not text", "it is not text"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, so the count of one below belongs to this case alone.
    for (auto& f : kept_aside()) fs::remove(f);
    test::write_text(t / "secrets.json", c.text);
    auto v = load();
    // The opening bracket ties the match to the start of the reason.
    EXPECT_NE(v->notice().find("(" + c.reason), std::string::npos) << c.text << " -> " << v->notice();
    auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u) << c.text;
    // The kept file holds the same bytes as before, even where they are not text.
    EXPECT_EQ(test::read_text(aside[0]), c.text);
    EXPECT_NE(v->notice().find("; the file was kept as " + aside[0] + "."), std::string::npos);
    // The file is moved, not copied. With the old bytes kept and its place free, saving stays
    // allowed.
    EXPECT_FALSE(fs::exists(t / "secrets.json"));
    EXPECT_TRUE(v->can_save());
  }
  // Payloads that do open: extra members are skipped, the array form reads.
  for (std::string payload : {R"({"secrets":[],"x":1})", R"([[],[],{}])"}) {
    for (auto& f : kept_aside()) fs::remove(f);
    write_vault_file(Json{{"v", 1}, {"kid", kid}, {"data", sealed(payload)}});
    EXPECT_TRUE(load()->notice().empty()) << payload;
  }
}

TEST_F(Vault, DamagedKeyFileIsNeverReplaced) {
  auto v = load();
  ASSERT_TRUE(v->change([](VaultContents& c) { return add(c, "K", "v"); }));
  std::string vault_before = test::read_text(t / "secrets.json");
  // The key file is no longer JSON, so the key in it can't be read. Making a new one would leave
  // the existing vault file without the key that opens it.
  test::write_text(t / "secrets-key.json", "{ not json");
  auto broken = load();
  EXPECT_FALSE(broken->can_save());
  EXPECT_NE(broken->notice().find("secrets-key.json"), std::string::npos) << broken->notice();
  bool ran = false;
  // The comma sets `ran` first and then returns what `add` returns, so `ran` shows whether the
  // callback was entered at all.
  auto st = broken->change([&](VaultContents& c) { return ran = true, add(c, "NEW", "x"); });
  EXPECT_FALSE(st);
  EXPECT_EQ(st.error().code, "vault_read_only");
  EXPECT_FALSE(ran);  // checked before the change
  EXPECT_TRUE(broken->snapshot().secrets.empty());  // nothing usable that was never saved
  EXPECT_EQ(test::read_text(t / "secrets-key.json"), "{ not json");
  EXPECT_EQ(test::read_text(t / "secrets.json"), vault_before);
  // The vault file is not moved either: without its key nothing can be said about it, and it must
  // still be in place if the key comes back.
  EXPECT_TRUE(kept_aside().empty());
}

// A save that fails (here the vault file's place is taken by a folder)
// leaves the contents as they were before the change.
TEST_F(Vault, FailedSaveLeavesTheContentsUnchanged) {
  auto v = load();
  ASSERT_TRUE(v->change([](VaultContents& c) { return add(c, "KEPT", "v"); }));
  fs::remove(t / "secrets.json");
  fs::create_directory(t / "secrets.json");
  // An empty folder could be deleted like a file. One with an entry in it can't, so the save has
  // no simple way to clear the place.
  fs::create_directory(t / "secrets.json" / "inside");
  EXPECT_FALSE(v->change([](VaultContents& c) { return add(c, "LOST", "x"); }));
  // Taken from the same vault object, so this is about the contents in memory: "LOST" must not
  // stay there when it never reached the disk.
  auto now = v->snapshot();
  ASSERT_EQ(now.secrets.size(), 1u);
  EXPECT_EQ(now.secrets[0].name, "KEPT");
}

TEST_F(Vault, UnusableKeyTextIsKeptBeforeANewKey) {
  load();
  // Valid JSON and valid base64url, but 31 bytes, one short of a key. Unlike a key file that can't
  // be parsed, this one can be rewritten with the old text kept beside the new key.
  test::write_text(t / "secrets-key.json", dump_compact(Json{{kVaultKeyName, base64url_encode(make_random_bytes(31))}}));
  std::string old_text = parse_lenient(test::read_text(t / "secrets-key.json")).value()[kVaultKeyName];
  load();
  auto j = parse_lenient(test::read_text(t / "secrets-key.json")).value();
  EXPECT_EQ(j[kVaultKeyName].get<std::string>().size(), 43u);
  bool kept = false;
  // Only the start of the member's name is compared, since its ending is not fixed; the old text
  // must be its value.
  for (auto& [k, v] : j.items())
    if (k.starts_with(std::string(kVaultKeyName) + ".unusable-") && v == old_text) kept = true;
  EXPECT_TRUE(kept) << j.dump();
}

// The vault's kept masker, step by step: each change of the vault, the
// masking of one text after it, and whether the masker was built again.
// A use recorded (the usage log) keeps it; a secret added, given another
// value, renamed or removed builds it again, so no masking shows a new
// value or masks one that is gone.
TEST_F(Vault, TheKeptMaskerIsBuiltAgainOnlyWhenTheSecretsChange) {
  auto v = load();
  ASSERT_TRUE(v->change([](VaultContents& c) {
    add(c, "ALPHA", "alpha-value-one");
    add(c, "BETA", "beta-value-two");
    // A secret without a value has nothing to mask, so it must not show up in any text until a
    // later step gives it one.
    return add(c, "EMPTY", "");
  }));
  // Gives a reference into the contents so that a step can change the record in place. The name
  // must exist: the result of the search is used unchecked.
  auto secret = [](VaultContents& c, const std::string& name) -> SecretRow& {
    return *std::find_if(c.secrets.begin(), c.secrets.end(), [&](const SecretRow& r) { return r.name == name; });
  };
  const std::string text = "alpha-value-one beta-value-two gamma-value-three delta-value-four";
  // The steps build on each other: each runs on the vault as the one before left it, so their
  // order is part of the test. `want` is the masked text after the step, and `built` tells whether
  // a different masker is expected.
  struct Step {
    std::string what;
    std::function<bool(VaultContents&)> change;
    std::string want;
    bool built;
  };
  const std::vector<Step> steps = {
      {"a use recorded",
       [](VaultContents& c) {
         // Touches only the usage rows. Names and values stay as they were, so the masker is kept.
         c.uses.push_back(UseRow{.secret = "ALPHA-id", .name = "ALPHA", .at = 1, .tool = "secret_http"});
         return true;
       },
       "[secret ALPHA] [secret BETA] gamma-value-three delta-value-four", false},
      {"a secret added", [](VaultContents& c) { return add(c, "GAMMA", "gamma-value-three"); },
       "[secret ALPHA] [secret BETA] [secret GAMMA] delta-value-four", true},
      {"a value changed",
       [&](VaultContents& c) {
         // The old value shows again in clear and the new one is masked as ALPHA. A masker kept
         // from before would get both wrong.
         secret(c, "ALPHA").value = "delta-value-four";
         return true;
       },
       "alpha-value-one [secret BETA] [secret GAMMA] [secret ALPHA]", true},
      {"a secret renamed",
       [&](VaultContents& c) {
         // The value stays the same, but the mask prints the name, so a rename alone also needs a
         // new masker.
         secret(c, "BETA").name = "BETA_RENAMED";
         return true;
       },
       "alpha-value-one [secret BETA_RENAMED] [secret GAMMA] [secret ALPHA]", true},
      {"a secret removed",
       [](VaultContents& c) {
         std::erase_if(c.secrets, [](const SecretRow& r) { return r.name == "GAMMA"; });
         return true;
       },
       "alpha-value-one [secret BETA_RENAMED] gamma-value-three [secret ALPHA]", true},
      {"an empty value given one", [&](VaultContents& c) {
         // ALPHA gave this value up two changes of value ago, so the text is now masked under the
         // name EMPTY.
         secret(c, "EMPTY").value = "alpha-value-one";
         return true;
       },
       "[secret EMPTY] [secret BETA_RENAMED] gamma-value-three [secret ALPHA]", true},
      {"every value emptied",
       [](VaultContents& c) {
         // The records stay but no value is left to look for, so the text comes back unmasked and
         // there is no masker at all.
         for (SecretRow& r : c.secrets) r.value.clear();
         return true;
       },
       text, true},
  };
  VaultMasker kept;
  auto before = kept.current(*v);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(kept.mask(*v, text), "[secret ALPHA] [secret BETA] gamma-value-three delta-value-four");
  EXPECT_EQ(kept.current(*v), before) << "unchanged";
  for (const Step& step : steps) {
    ASSERT_TRUE(v->change(step.change)) << step.what;
    // Masking comes before `current`, so it is the masking itself that has to notice the change.
    EXPECT_EQ(kept.mask(*v, text), step.want) << step.what;
    auto now = kept.current(*v);
    EXPECT_EQ(now != before, step.built) << step.what;
    EXPECT_EQ(kept.current(*v), now) << step.what << ": kept once built";
    before = now;
  }
  EXPECT_EQ(kept.current(*v), nullptr) << "no value left";
}

TEST(SecretsSync, BurstGivesOnePass) {
  boost::asio::io_context io;
  std::atomic<int> passes{0};
  auto scheduler = std::make_shared<SecretsSyncScheduler>(io.get_executor(), [&]() -> Task<void> {
    ++passes;
    co_return;
  });
  // All ten are asked for before the context runs, so they are waiting together and must melt into
  // one pass.
  for (int i = 0; i < 10; ++i) scheduler->schedule_secrets_sync(50);
  io.run();
  EXPECT_EQ(passes, 1);
  // A context that ran out of work counts as stopped; without the restart the next `run` would
  // return at once. The second pass shows that the scheduler can be used again after a burst.
  io.restart();
  scheduler->schedule_secrets_sync(0);
  io.run();
  EXPECT_EQ(passes, 2);
}

TEST(UseRows, FixedMembersInListOrder) {
  // No rows give an empty array, not null.
  EXPECT_EQ(use_rows_json({}), Json::array());
  // Leaves the optional members unset. They are still written, as null, with `ok` as false and
  // `detail` as "", so every row has the same members in the same order.
  UseRow bare;
  bare.secret = "s1";
  bare.name = "GITHUB";
  bare.at = -5;
  bare.tool = "run";
  bare.device = "here";
  UseRow full = bare;
  full.secret = "s2";
  full.session = "abc";
  full.sessionTitle = "Fix the build";
  full.ok = true;
  full.why = "deploy";
  full.by = "ann";
  UseRow third = bare;
  third.secret = "s3";
  EXPECT_EQ(dump_compact(use_rows_json({bare, full, third})),
            R"([{"secret":"s1","name":"GITHUB","at":-5,"tool":"run","detail":"","session":null,"sessionTitle":null,)"
            R"("ok":false,"why":null,"by":null,"device":"here"},)"
            R"({"secret":"s2","name":"GITHUB","at":-5,"tool":"run","detail":"","session":"abc",)"
            R"("sessionTitle":"Fix the build","ok":true,"why":"deploy","by":"ann","device":"here"},)"
            R"({"secret":"s3","name":"GITHUB","at":-5,"tool":"run","detail":"","session":null,"sessionTitle":null,)"
            R"("ok":false,"why":null,"by":null,"device":"here"}])");
  auto back = read_use_row_json(use_row_json(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(dump_compact(use_row_json(*back)), dump_compact(use_row_json(full)));
  // The error names the member with the wrong type. `device` may not be null, while `session` may,
  // as the last read below shows.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[]", "a usage row is an object"},
      {R"({"at":"x"})", "invalid type for field `at`"},
      {R"({"ok":1})", "invalid type for field `ok`"},
      {R"({"session":1})", "invalid type for field `session`"},
      {R"({"by":false})", "invalid type for field `by`"},
      {R"({"device":null})", "invalid type for field `device`"},
  };
  for (const auto& c : cases) {
    auto bad = read_use_row_json(Json::parse(c.text));
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error().code, "bad_vault");
    EXPECT_EQ(bad.error().message, c.error) << c.text;
  }
  // Missing members keep their defaults, unknown ones are skipped, and a null session reads as
  // none.
  auto bare_read = read_use_row_json(Json::parse(R"({"secret":"s","extra":1,"session":null})"));
  ASSERT_TRUE(bare_read);
  EXPECT_EQ(bare_read->secret, "s");
  EXPECT_FALSE(bare_read->session);
}

}  // namespace
}  // namespace ax
