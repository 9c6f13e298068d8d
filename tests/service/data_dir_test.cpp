#include "service/data_dir.hpp"

#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDir, Resolution) {
  EnvGuard d("PELORCAST_DATA_DIR"), h("HOME");
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("PELORCAST_DATA_DIR", "", 1);
  EXPECT_EQ(resolve_data_dir(), "/home/someone/.ambrodyn/pelorcast");
  ::setenv("PELORCAST_DATA_DIR", "~/x", 1);
  EXPECT_EQ(resolve_data_dir(), "~/x");
  ::unsetenv("PELORCAST_DATA_DIR");
  ::unsetenv("HOME");
  // The account's home from the user database.
  EXPECT_NE(resolve_data_dir().string().find("/.ambrodyn/pelorcast"), std::string::npos);
  EXPECT_NE(resolve_data_dir().string()[0], '~');
}

TEST(RuntimeFile, WrittenCompactAndRemovedOnlyWhenItNamesUs) {
  test::TempDir t;
  auto dir = t / "data";
  ASSERT_TRUE(write_runtime_json(dir, 4630));
  std::string expect = "{\"pid\":" + std::to_string(::getpid()) +
                       ",\"port\":4630,\"url\":\"http://127.0.0.1:4630/\",\"version\":\"0.8.4\"}\n";
  EXPECT_EQ(test::read_text(dir / "runtime.json"), expect);
  EXPECT_EQ(test::file_mode(dir / "runtime.json"), 0600u);
  EXPECT_EQ(test::file_mode(dir), 0700u);

  // Another host's file is left alone.
  test::write_text(dir / "runtime.json", runtime_json_text(1, 5000));
  remove_runtime_json(dir);
  EXPECT_TRUE(std::filesystem::exists(dir / "runtime.json"));
  test::write_text(dir / "runtime.json", "not json");
  remove_runtime_json(dir);
  EXPECT_TRUE(std::filesystem::exists(dir / "runtime.json"));

  ASSERT_TRUE(write_runtime_json(dir, 1));
  remove_runtime_json(dir);
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime.json"));
}

}  // namespace
}  // namespace ax
