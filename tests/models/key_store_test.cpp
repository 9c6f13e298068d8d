#include "models/key_store.hpp"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using test::file_mode;
using test::read_text;
using test::run_task;
using test::TempDir;
using test::write_text;

std::optional<std::string> read_ok(const KeyStore& store, const std::string& name) {
  auto r = run_task(read_key(store, name));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : std::nullopt;
}

TEST(FileKeyStore, WriteReadHasDelete) {
  TempDir t;
  KeyStore store = FileKeyStore{t / "data" / "model-keys.json"};
  EXPECT_EQ(read_ok(store, "a"), std::nullopt);
  EXPECT_FALSE(run_task(has_key(store, "a")));

  ASSERT_TRUE(run_task(write_key(store, "a", "sk-1")));
  ASSERT_TRUE(run_task(write_key(store, "b", "quote \" and \\ and\nline")));
  EXPECT_EQ(read_ok(store, "a"), "sk-1");
  EXPECT_EQ(read_ok(store, "b"), "quote \" and \\ and\nline");
  EXPECT_TRUE(run_task(has_key(store, "a")));
  EXPECT_EQ(read_text(t / "data" / "model-keys.json"),
            "{\n  \"a\": \"sk-1\",\n  \"b\": \"quote \\\" and \\\\ and\\nline\"\n}\n");
  EXPECT_EQ(file_mode(t / "data" / "model-keys.json"), 0600u);
  EXPECT_EQ(file_mode(t / "data"), 0700u);

  run_task(delete_key(store, "a"));
  EXPECT_EQ(read_ok(store, "a"), std::nullopt);
  EXPECT_EQ(read_ok(store, "b"), "quote \" and \\ and\nline");
}

TEST(FileKeyStore, EmptyAndNonStringValuesReadAsAbsentAndSurviveRewrites) {
  TempDir t;
  auto path = t / "secrets-key.json";
  write_text(path, R"({"empty": "", "n": 5, "obj": {"x": 1}})");
  KeyStore store = FileKeyStore{path};
  for (const char* name : {"empty", "n", "obj", "missing"}) {
    EXPECT_EQ(read_ok(store, name), std::nullopt) << name;
    EXPECT_FALSE(run_task(has_key(store, name))) << name;
  }
  ASSERT_TRUE(run_task(write_key(store, "k", "v")));
  auto back = parse_strict(read_text(path));
  ASSERT_TRUE(back);
  EXPECT_EQ(dump_compact(*back), R"({"empty":"","n":5,"obj":{"x":1},"k":"v"})");
}

TEST(FileKeyStore, DeleteWritesNothingWithoutAFileAndRewritesAnExistingOne) {
  TempDir t;
  KeyStore missing = FileKeyStore{t / "none" / "keys.json"};
  run_task(delete_key(missing, "a"));
  EXPECT_FALSE(std::filesystem::exists(t / "none"));

  auto path = t / "keys.json";
  write_text(path, R"({"a":"1"})");
  run_task(delete_key(FileKeyStore{path}, "zzz"));
  EXPECT_EQ(read_text(path), "{\n  \"a\": \"1\"\n}\n");
}

// A key file that is there but cannot be used is never replaced: the key in
// it may be the only copy of a vault's key.
TEST(FileKeyStore, DamagedFileIsReportedAndLeftAsItIs) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: a folder in the file's place
  };
  const Case cases[] = {
      {"not JSON", "{\"secrets-vault\": \"abc"},
      {"an array", "[\"secrets-vault\"]"},
      {"a string", "\"x\""},
      {"unreadable", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto path = t / "secrets-key.json";
    if (c.text) write_text(path, c.text);
    else std::filesystem::create_directory(path);
    KeyStore store = FileKeyStore{path};

    auto r = run_task(read_key(store, "secrets-vault"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "key_file_unreadable");
    EXPECT_NE(r.error().message.find(path.string()), std::string::npos) << r.error().message;
    EXPECT_FALSE(run_task(has_key(store, "secrets-vault")));

    auto w = run_task(write_key(store, "secrets-vault", "new"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().code, "key_file_unreadable");
    EXPECT_NE(w.error().message.find(path.string()), std::string::npos) << w.error().message;

    run_task(delete_key(store, "secrets-vault"));
    if (c.text) EXPECT_EQ(read_text(path), c.text);
    else EXPECT_TRUE(std::filesystem::is_directory(path));
    // No temporary file left beside it either.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(t.path())) ++entries;
    EXPECT_EQ(entries, 1);
  }
}

TEST(FileKeyStore, ConcurrentWritesOfDifferentKeysKeepEveryEntry) {
  TempDir t;
  KeyStore store = FileKeyStore{t / "data" / "model-keys.json"};
  constexpr int kWrites = 50;
  auto all = [&]() -> Task<std::vector<bool>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::future<Status>> pending;
    for (int i = 0; i < kWrites; ++i) {
      pending.push_back(boost::asio::co_spawn(
          ex, write_key(store, "key-" + std::to_string(i), "value-" + std::to_string(i)), boost::asio::use_future));
    }
    std::vector<bool> out;
    co_await run_blocking([&] {
      for (auto& p : pending) out.push_back(p.get().has_value());
    });
    co_return out;
  };
  auto outcomes = run_task(all(), 4);
  for (bool ok : outcomes) EXPECT_TRUE(ok);
  auto back = parse_strict(read_text(t / "data" / "model-keys.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), static_cast<std::size_t>(kWrites));
  for (int i = 0; i < kWrites; ++i) EXPECT_EQ(read_ok(store, "key-" + std::to_string(i)), "value-" + std::to_string(i));
  EXPECT_EQ(file_mode(t / "data" / "model-keys.json"), 0600u);
  EXPECT_EQ(file_mode(t / "data"), 0700u);
}

TEST(KeyStoreChoice, LinuxAlwaysFilesMacosKeychainUnlessExactlyFile) {
  struct Case {
    bool macos;
    std::optional<std::string> setting;
    bool file;
  };
  const Case cases[] = {
      {false, std::nullopt, true}, {false, "keychain", true}, {true, std::nullopt, false},
      {true, "file", true},        {true, "File", false},     {true, " file", false},
      {true, "", false},
  };
  for (const auto& c : cases) {
    auto s = choose_key_store(c.macos, c.setting, "svc", "/d/k.json");
    EXPECT_EQ(std::holds_alternative<FileKeyStore>(s), c.file) << c.macos << " " << c.setting.value_or("(unset)");
  }
  auto host = make_host_key_stores("/d");
  EXPECT_EQ(std::get<FileKeyStore>(host.models).path, "/d/model-keys.json");
  EXPECT_EQ(std::get<FileKeyStore>(host.sessions).path, "/d/sessions-key.json");
  EXPECT_EQ(std::get<FileKeyStore>(host.connections).path, "/d/connections-key.json");
  EXPECT_EQ(std::get<FileKeyStore>(host.secrets).path, "/d/secrets-key.json");
  auto mac = choose_key_store(true, std::nullopt, std::string(kKeychainServicePrefix) + ".models", "/d/m.json");
  EXPECT_EQ(std::get<KeychainKeyStore>(mac).service, "com.ambrodyn.pelorcast.models");
}

// The Keychain form against a stand-in for `security` that records its calls.
class KeychainStore : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_ / "calls.log";
    ::setenv("FAKE_SECURITY_LOG", log_.c_str(), 1);
    answer("", "", 0);
  }
  void TearDown() override {
    for (const char* n : {"FAKE_SECURITY_LOG", "FAKE_SECURITY_STDOUT", "FAKE_SECURITY_STDERR", "FAKE_SECURITY_EXIT"})
      ::unsetenv(n);
  }
  void answer(const char* out, const char* err, int code) {
    ::setenv("FAKE_SECURITY_STDOUT", out, 1);
    ::setenv("FAKE_SECURITY_STDERR", err, 1);
    ::setenv("FAKE_SECURITY_EXIT", std::to_string(code).c_str(), 1);
  }
  std::string calls() { return std::filesystem::exists(log_) ? read_text(log_) : ""; }
  KeyStore store() {
    return KeychainKeyStore{"svc.models", (test::source_dir() / "tests/fakes/fake-security").string()};
  }

  TempDir dir_;
  std::filesystem::path log_;
};

TEST_F(KeychainStore, ReadStripsOneLineFeed) {
  answer("sk-1\\n\\n", "", 0);
  EXPECT_EQ(read_ok(store(), "p1"), "sk-1\n");
  EXPECT_EQ(calls(), "args:find-generic-password|-s|svc.models|-a|p1|-w\nstdin:");
  answer("whatever", "", 44);
  EXPECT_EQ(read_ok(store(), "p1"), std::nullopt);
}

TEST_F(KeychainStore, HasAskWithoutThePassword) {
  EXPECT_TRUE(run_task(has_key(store(), "p1")));
  EXPECT_EQ(calls(), "args:find-generic-password|-s|svc.models|-a|p1\nstdin:");
  answer("", "", 44);
  EXPECT_FALSE(run_task(has_key(store(), "p1")));
}

TEST_F(KeychainStore, WriteQuotesOnStandardInputAndChecksTheAnswer) {
  ASSERT_TRUE(run_task(write_key(store(), "p\"1", "a\\b\"c")));
  EXPECT_EQ(calls(),
            "args:-i\nstdin:add-generic-password -U -s \"svc.models\" -a \"p\\\"1\" -w \"a\\\\b\\\"c\"\n");

  answer("", "security: SecKeychainItemCreateFromContent: error -25308", 0);
  auto refused = run_task(write_key(store(), "p1", "v"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The keychain did not take the key.");
  answer("", "", 1);
  EXPECT_FALSE(run_task(write_key(store(), "p1", "v")));

  std::filesystem::remove(log_);
  for (auto [name, value] : {std::pair{"a\nb", "v"}, std::pair{"a", "v\r"}}) {
    auto r = run_task(write_key(store(), name, value));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "A key cannot contain line breaks.");
  }
  EXPECT_EQ(calls(), "");  // refused before asking
}

TEST_F(KeychainStore, DeleteIgnoresTheOutcome) {
  answer("", "not found", 44);
  run_task(delete_key(store(), "p1"));
  EXPECT_EQ(calls(), "args:delete-generic-password|-s|svc.models|-a|p1\nstdin:");
}

}  // namespace
}  // namespace ax
