/*
 * Tests the encrypted vault file and the key it depends on, from first opening to recovery after
 * damage. A vault is opened on a temporary folder, changed through store_connection, and waited on
 * with wait_saved before its file is examined, damaged or opened again. Two kinds of trouble are
 * kept apart: a vault file that can't be read is moved aside and replaced, while an unreadable key
 * file blocks every change and leaves both files as they were. A failed save is different again,
 * since the change stays in memory for the next save to write.
 */
#include "connections/connection_vault.hpp"

#include <gtest/gtest.h>

#include "connections/connection_store.hpp"
#include "models/vault_file.hpp"
#include "common/text.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

// The members are public because the damage functions reach them through a ConnVault reference,
// which a derived test class can't do with protected ones.
class ConnVault : public ::testing::Test {
 public:
  test::TempDir t;
  // Must stay below t, as members are initialised in the order they are declared and this one uses
  // the folder's path.
  KeyStore store = FileKeyStore{t / "connections-key.json"};
  fs::path vault_path() { return t / "connections" / "vault.json"; }

  // Each call makes a new vault from what is on disk, which is how the tests imitate a restart. On
  // failure it records the error and returns null.
  std::shared_ptr<ConnectionVault> open() {
    auto v = test::run_task(open_connection_vault(t.path(), store));
    EXPECT_TRUE(v) << (v ? "" : v.error().message);
    return v ? *v : nullptr;
  }
  Json key_file() { return Json::parse(test::read_text(t / "connections-key.json")); }
  std::vector<fs::path> kept_aside() {
    std::vector<fs::path> out;
    // The folder must exist, as this iterator throws when it doesn't.
    for (auto& e : fs::directory_iterator(t / "connections"))
      if (e.path().filename().string().starts_with("vault.unreadable-")) out.push_back(e.path());
    return out;
  }
  static Conn conn(std::string id, std::string name) {
    Conn c;
    c.id = std::move(id);
    c.space = "personal";
    c.owner = "u";
    c.name = std::move(name);
    return c;
  }
  // The vault file written with the current key around `plaintext`.
  void seal_into_file(std::string_view plaintext) {
    // Using the real key, label and key id gets the file past decryption, so that the text inside
    // is what gets refused.
    auto key = base64url_decode_strict(key_file()[kConnectionsKeyName].get<std::string>());
    auto sealed = seal_with_label(*key, plaintext, "vq-connections-vault-v1");
    test::put_text(vault_path(), sealed_vault_file_text(compute_connections_vault_key_id(*key), *sealed));
  }
};

TEST_F(ConnVault, FreshFolderMakesAKeyAndNoFileUntilTheFirstChange) {
  auto v = open();
  ASSERT_TRUE(v);
  const std::string key = key_file()[kConnectionsKeyName].get<std::string>();
  // A 32-byte key takes 43 characters in base64url without padding.
  EXPECT_EQ(key.size(), 43u);
  EXPECT_FALSE(fs::exists(t / "connections"));
  EXPECT_FALSE(v->problem());
  EXPECT_EQ(vault_text(Vault{}), R"({"connections":[],"sso":[],"issued":{}})");

  store_connection(*v, conn("cn_1", "a"));
  // The file is only certain to be written once this returns.
  v->wait_saved();
  // Only the owner may enter the folder or read the file.
  EXPECT_EQ(test::file_mode(t / "connections"), 0700u);
  EXPECT_EQ(test::file_mode(vault_path()), 0600u);
  const std::string first = test::read_text(vault_path());
  auto file = parse_strict(first, {JsonRoot::object});
  ASSERT_TRUE(file);
  // The file is compact JSON, and v comes first among its three members.
  EXPECT_EQ(first.find(' '), std::string::npos);
  ASSERT_EQ(file->size(), 3u);
  EXPECT_EQ(file->begin().key(), "v");
  EXPECT_EQ((*file)["v"], 1);
  EXPECT_EQ((*file)["kid"], v->key_id());
  EXPECT_EQ(v->key_id().size(), 8u);

  // The same content saved again: a fresh nonce, the same key id.
  v->change([](Vault&) { return true; });
  v->wait_saved();
  auto again = parse_strict(test::read_text(vault_path()), {JsonRoot::object});
  EXPECT_NE((*again)["data"], (*file)["data"]);
  EXPECT_EQ((*again)["kid"], (*file)["kid"]);

  // Reopened: the same records, the same key.
  auto reopened = open();
  EXPECT_EQ(reopened->snapshot(), v->snapshot());
  EXPECT_EQ(key_file()[kConnectionsKeyName].get<std::string>(), key);
  EXPECT_FALSE(reopened->problem());
}

TEST_F(ConnVault, DamagedFilesAreKeptAsideWithTheReason) {
  struct Case {
    std::string name;
    std::function<void(ConnVault&)> damage;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"flipped byte",
       [](ConnVault& s) {
         auto j = Json::parse(test::read_text(s.vault_path()));
         std::string data = j["data"];
         // Swaps one base64 letter for another, so the text still decodes and the damage only
         // shows when it is decrypted.
         data[20] = data[20] == 'A' ? 'B' : 'A';
         j["data"] = data;
         test::write_text(s.vault_path(), dump_compact(j));
       },
       "The operation failed for an operation-specific reason"},
      {"not json", [](ConnVault& s) { test::write_text(s.vault_path(), "{nope"); }, "not a connections file"},
      {"upper-case kid",
       [](ConnVault& s) {
         auto j = Json::parse(test::read_text(s.vault_path()));
         const std::string kid = j["kid"].get<std::string>();
         // Key ids are compared with case, so the same id in capitals counts as another key.
         const std::string upper = to_upper_unicode(kid);
         j["kid"] = upper == kid ? kid + "X" : upper;  // a key id of digits only has no upper case
         test::write_text(s.vault_path(), dump_compact(j));
       },
       "it was sealed with another key"},
      {"no data",
       [](ConnVault& s) {
         auto j = Json::parse(test::read_text(s.vault_path()));
         // The = sign makes this text undecodable, which is reported as though there were no data.
         j["data"] = "a=b";
         test::write_text(s.vault_path(), dump_compact(j));
       },
       "no data"},
      {"27 bytes",
       [](ConnVault& s) {
         auto j = Json::parse(test::read_text(s.vault_path()));
         // This decodes properly, so it is refused for its length and not for its encoding.
         j["data"] = base64url_encode(Bytes(27, 7));
         test::write_text(s.vault_path(), dump_compact(j));
       },
       "short ciphertext"},
      {"repeated member", [](ConnVault& s) { s.seal_into_file(R"({"connections":[],"connections":[]})"); },
       "duplicate field `connections`"},
      {"a folder where the file was",
       [](ConnVault& s) {
         fs::remove(s.vault_path());
         // A folder can't be read as a file, yet it must be moved aside just as a damaged file is.
         fs::create_directories(s.vault_path() / "inside");
       },
       "it could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so exactly one kept file is expected each time. The key
    // file lies outside this folder, so every case uses the same key.
    fs::remove_all(t / "connections");
    auto v = open();
    store_connection(*v, conn("cn_1", "a"));
    v->wait_saved();
    // The first vault is still open, but its save has finished, so it won't write over the damage.
    c.damage(*this);
    auto reopened = open();
    ASSERT_TRUE(reopened);
    // The vault opens empty and usable; damage is reported through problem() and not as a failure
    // to open.
    EXPECT_TRUE(reopened->snapshot().connections.empty());
    auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    ASSERT_TRUE(reopened->problem());
    EXPECT_EQ(*reopened->problem(), "Your connections on this computer could not be read (" + c.reason +
                                        "); the file was kept as " + aside[0].string() + ". Connect them again.");
    // The old file was moved, not copied, which leaves the path free for the next save.
    EXPECT_FALSE(fs::exists(vault_path()));
    // It saves again, and the notice stays for the run.
    store_connection(*reopened, conn("cn_2", "b"));
    reopened->wait_saved();
    EXPECT_TRUE(fs::exists(vault_path()));
    EXPECT_TRUE(reopened->problem());
  }
}

TEST_F(ConnVault, AKeyTextOfTheWrongLengthIsKeptBeforeANewKey) {
  auto v = open();
  store_connection(*v, conn("cn_1", "a"));
  v->wait_saved();
  // One byte short of a full key, though still valid base64url.
  const std::string short_key = base64url_encode(Bytes(31, 1));
  Json keys = key_file();
  keys[kConnectionsKeyName] = short_key;
  // An unrelated entry, which must survive the rewriting of the key file.
  keys["other"] = "kept";
  test::write_text(t / "connections-key.json", dump_pretty(keys));
  auto reopened = open();
  Json after = key_file();
  EXPECT_NE(after[kConnectionsKeyName], short_key);
  EXPECT_EQ(after[kConnectionsKeyName].get<std::string>().size(), 43u);
  EXPECT_EQ(after["other"], "kept");
  // The old text is stored under a name whose ending varies, so it is searched for by prefix and
  // value.
  bool kept = false;
  for (auto it = after.begin(); it != after.end(); ++it)
    kept = kept || (it.key().starts_with("connections-vault.unreadable-") && it.value() == short_key);
  EXPECT_TRUE(kept) << after.dump();
  ASSERT_TRUE(reopened->problem());
  // The vault file was sealed with the first key, so the new key can't open it and it is reported
  // as well.
  EXPECT_NE(reopened->problem()->find("(it was sealed with another key)"), std::string::npos);
}

TEST_F(ConnVault, AnUnreadableKeyFileIsLeftAndNoChangeIsTaken) {
  auto v = open();
  store_connection(*v, conn("cn_1", "a"));
  v->wait_saved();
  const std::string vault_before = test::read_text(vault_path());
  // Unlike a key of the wrong length, this file can't be parsed, so adding a new key would mean
  // losing whatever else it holds.
  test::write_text(t / "connections-key.json", "{ not json");
  auto reopened = open();
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(reopened->problem());
  EXPECT_NE(reopened->problem()->find("connections-key.json"), std::string::npos) << *reopened->problem();
  store_connection(*reopened, conn("cn_2", "b"));
  // The refusal surfaces here, with the same text as the standing notice.
  Status saved = reopened->wait_saved();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "vault_read_only");
  EXPECT_EQ(saved.error().message, *reopened->problem());
  EXPECT_TRUE(reopened->snapshot().connections.empty());  // refused, not held
  EXPECT_EQ(test::read_text(t / "connections-key.json"), "{ not json");
  EXPECT_EQ(test::read_text(vault_path()), vault_before);
  // The vault file stays in place because it may still open once the key file can be read again.
  EXPECT_TRUE(kept_aside().empty());
}

TEST_F(ConnVault, AFailedSaveKeepsTheChangeAndCountsIt) {
  auto v = open();
  store_connection(*v, conn("cn_1", "a"));
  v->wait_saved();
  fs::remove_all(t / "connections");
  // A plain file at the folder's path stops the folder from being made, so the save must fail.
  test::write_text(t / "connections", "a file in the folder's place");
  store_connection(*v, conn("cn_2", "b"));
  Status saved = v->wait_saved();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "not_saved");
  EXPECT_EQ(v->failed_saves(), 1u);
  // Both connections stay in memory although the second never reached the disk.
  EXPECT_EQ(v->snapshot().connections.size(), 2u);
  // The disk takes it again: the next change stores both.
  fs::remove(t / "connections");
  store_connection(*v, conn("cn_3", "c"));
  EXPECT_TRUE(v->wait_saved());
  // Opening afresh reads from disk: the last save wrote the whole vault, including the change that
  // had failed earlier.
  EXPECT_EQ(open()->snapshot().connections.size(), 3u);
}

}  // namespace
}  // namespace ax
