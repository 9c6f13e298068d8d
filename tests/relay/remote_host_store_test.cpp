// The remote host's file store: remote/remote.json with the key kept in
// device.json, and the one-time build from relay.json and trust.json.
#include "relay/remote_host_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "remote_kit/host.hpp"
#include "server/screen_identity.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

// A P-256 public key in base64url that screens could send.
std::string some_screen_key() { return remote_kit::encode_base64url(remote_kit::generate_key_pair().pub); }

TEST(RemoteHostStore, FirstStartWritesTheStateWithTheIdentitysKey) {
  test::TempDir dir;
  auto store = std::make_shared<RemoteHostStore>(dir.path());
  remote_kit::RemoteHostConfig config;
  // The same store object serves both starts below, so the second one finds what the first one
  // saved.
  config.store = store;
  auto host = remote_kit::start_remote_host(config);
  ASSERT_TRUE(host) << host.error();
  auto identity = screen_identity(dir.path());
  // The host does not make a key of its own: it uses the identity that screen_identity() gives for
  // the same directory.
  EXPECT_EQ((*host)->key, identity->key);

  fs::path file = dir / "remote" / "remote.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must let only the owner
  // read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = test::read_text(file);
  EXPECT_TRUE(text.ends_with("}\n"));
  Json saved = Json::parse(text);
  EXPECT_EQ(saved["version"], 1);
  EXPECT_EQ(saved["key"], (Json{{"pub", identity->pub}, {"in", "device.json"}}));
  // With no older files there is nothing to take an owner from, and the key is still written, as
  // null.
  EXPECT_EQ(saved["registration"], nullptr);
  EXPECT_EQ(saved["screens"], Json::array());
  EXPECT_EQ(saved["disabled"], false);
  // The raw text is searched, not only the parsed key entry, so a member named "d" would be found
  // at any depth.
  EXPECT_EQ(text.find("\"d\""), std::string::npos);

  // The next start reads it back with the same key.
  auto again = remote_kit::start_remote_host(config);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->key, identity->key);
}

TEST(RemoteHostStore, BuildsTheStateOnceFromRelayAndTrustFiles) {
  const std::string good = some_screen_key();
  // Only phone-1 is complete. phone-2 lacks pairedAt and the pub of phone-3 is not a usable key,
  // so each is left out without failing the load. The owner here counts only when relay.json gives
  // none.
  const Json trust = {{"owner", "from-trust"},
                      {"clients",
                       {{"phone-1", {{"name", "Ann's phone"}, {"platform", "ios"}, {"pub", good},
                                     {"pairedAt", "2026-05-01T10:00:00Z"}}},
                        {"phone-2", {{"name", "No date"}, {"platform", "ios"}, {"pub", good}}},
                        {"phone-3", {{"name", "Bad key"}, {"platform", "android"}, {"pub", "bm90IGEga2V5"},
                                     {"pairedAt", "2026-05-01T10:00:00Z"}}}}}};
  // An empty relay means that no relay.json is written. Only a plain false disables: the string
  // "no" in the second case leaves remote access on, as does a file that is not JSON.
  struct Case {
    std::optional<std::string> relay;
    bool disabled;
    std::string owner;
  } cases[] = {
      {R"({"enabled":false,"owner":"x"})", true, "x"},
      {R"({"enabled":"no"})", false, "from-trust"},
      {"not json", false, "from-trust"},
      {std::nullopt, false, "from-trust"},
  };
  for (const auto& c : cases) {
    // Each case needs its own directory, because the build happens once and the saved remote.json
    // is used after that.
    test::TempDir dir;
    if (c.relay) test::write_text(dir / "relay.json", *c.relay);
    test::write_text(dir / "trust.json", dump_compact(trust));
    RemoteHostStore store(dir.path());
    auto loaded = store.load_state();
    // There are two layers to check: the load may fail with an error, or succeed and hold no
    // state, which the message shows as "none".
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error());
    const auto& state = **loaded;
    EXPECT_EQ(state.disabled, c.disabled) << c.relay.value_or("no relay.json");
    ASSERT_TRUE(state.registration);
    EXPECT_EQ(state.registration->owner, c.owner);
    // The older files supply only the owner. The host id and relay stay empty in a registration
    // built from them.
    EXPECT_EQ(state.registration->host_id, "");
    EXPECT_EQ(state.registration->relay, "");
    ASSERT_EQ(state.screens.size(), 1u);
    EXPECT_EQ(state.screens[0].id, "phone-1");
    EXPECT_EQ(state.screens[0].name, "Ann's phone");
    EXPECT_EQ(state.screens[0].pub, good);
    // Saved, and read back from remote.json from now on.
    Json saved = Json::parse(test::read_text(dir / "remote" / "remote.json"));
    EXPECT_EQ(saved["disabled"], c.disabled);
    EXPECT_EQ(saved["registration"]["owner"], c.owner);
    // relay.json now says the opposite of the first case, yet the second load must still give
    // disabled true and owner "x", since remote.json is what counts.
    test::write_text(dir / "relay.json", R"({"enabled":true,"owner":"changed"})");
    auto again = store.load_state();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->disabled, c.disabled);
    EXPECT_EQ((*again)->registration->owner, c.owner);
    // The build reads trust.json and leaves it in place.
    EXPECT_TRUE(fs::exists(dir / "trust.json"));
  }
}

// An older file whose read does not finish (here: past what is read of
// one) fails the load and nothing is saved, so what it holds is not lost;
// once it reads, the state is built from it.
TEST(RemoteHostStore, AnOlderFileThatCannotBeReadIsNotBuiltFrom) {
  const std::string key = some_screen_key();
  const std::string trust = dump_compact(Json{
      {"clients", {{"phone-1", {{"name", "Ann's phone"}, {"platform", "ios"}, {"pub", key},
                                {"pairedAt", "2026-05-01T10:00:00Z"}}}}}});
  const std::string relay = R"({"enabled":false,"owner":"x"})";
  for (const std::string name : {"trust.json", "relay.json"}) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    test::write_text(dir / "trust.json", trust);
    test::write_text(dir / "relay.json", relay);
    // 16u << 20 is 16,777,216 spaces in front of the JSON. Leading blanks are valid JSON, so the
    // content is sound and only its size stops the read.
    test::write_text(dir / name, std::string(16u << 20, ' ') + (name == "trust.json" ? trust : relay));
    RemoteHostStore store(dir.path());
    auto loaded = store.load_state();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find(name), std::string::npos) << loaded.error();
    // A state saved now would be the one read from then on, and the older file would not be looked
    // at again.
    EXPECT_FALSE(fs::exists(dir / "remote" / "remote.json"));

    // The same store is asked again after the file is put right, so a failed load must not be
    // remembered.
    test::write_text(dir / name, name == "trust.json" ? trust : relay);
    auto again = store.load_state();
    ASSERT_TRUE(again && *again) << (again ? "none" : again.error());
    ASSERT_EQ((*again)->screens.size(), 1u);
    EXPECT_EQ((*again)->screens[0].pub, key);
    // This value comes from relay.json and the screen above from trust.json, so together they show
    // that both files were used.
    EXPECT_TRUE((*again)->disabled);
  }
}

TEST(RemoteHostStore, StateWithoutAKeyDoesNotLoad) {
  test::TempDir dir;
  // Version and screens are there, so the missing key is the only thing that can fail the load,
  // and the error has to name it.
  test::put_text(dir / "remote" / "remote.json", R"({"version":1,"screens":[]})");
  RemoteHostStore store(dir.path());
  auto loaded = store.load_state();
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("key"), std::string::npos) << loaded.error();
}

}  // namespace
}  // namespace ax
