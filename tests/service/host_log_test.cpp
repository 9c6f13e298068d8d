#include "service/host_log.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

const std::string E = "\u2026";

TEST(Redaction, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"GET /?t=abc123&window=w3 ok", "GET /?t=" + E + "&window=w3 ok"},
      {"x?TOKEN=secret#frag", "x?TOKEN=" + E + "#frag"},
      {"a&key=v'q", "a&key=" + E + "'q"},
      {"?tk=keep&tokens=keep", "?tk=keep&tokens=keep"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer " + E},
      {"bearer    xyz", "bearer    " + E},
      {"ANTHROPIC_API_KEY=sk-1 ANTHROPIC_AUTH_TOKEN=\"t\"", "ANTHROPIC_API_KEY=" + E + " ANTHROPIC_AUTH_TOKEN=\"t\""},
      {"X_ANTHROPIC_API_KEY=sk-1", "X_ANTHROPIC_API_KEY=sk-1"},
      {"'ANTHROPIC_API_KEY=sk-1'", "'ANTHROPIC_API_KEY=" + E + "'"},
      {"Bearer http://h/?t=abc", "Bearer " + E},
      {"no secrets here", "no secrets here"},
      // JSON members whose name ends in token, secret, password or key.
      {R"({"token":"abc","port":1})", R"({"token":")" + E + R"(","port":1})"},
      {"{\n  \"token\": \"abc\"\n}", "{\n  \"token\": \"" + E + "\"\n}"},
      {R"({"refresh_token":"a\"b","accessToken":"c","apiKey":"d","SecretAccessKey":"e","client_secret":"f"})",
       R"({"refresh_token":")" + E + R"(","accessToken":")" + E + R"(","apiKey":")" + E + R"(","SecretAccessKey":")" + E +
           R"(","client_secret":")" + E + R"("})"},
      {R"({"password":"p w","tokens":["x"],"tokenizer":"keep","keyId":"keep"})",
       R"({"password":")" + E + R"(","tokens":["x"],"tokenizer":"keep","keyId":"keep"})"},
      {R"({"token":42})", R"({"token":42})"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_tokens_in_text(c.in), c.out) << c.in;
}

// A value kept out of the logs is masked wherever it stands, until it is
// let in again; short values are never kept.
TEST(Redaction, KeptValues) {
  const std::string value = "kept-value-0123456789";
  EXPECT_EQ(redact_tokens_in_text("a " + value + "b" + value), "a " + value + "b" + value);
  keep_out_of_logs(value);
  keep_out_of_logs("short");
  EXPECT_EQ(redact_tokens_in_text("a " + value + "b" + value), "a " + E + "b" + E);
  EXPECT_EQ(redact_tokens_in_text("a short word"), "a short word");
  let_into_logs(value);
  EXPECT_EQ(redact_tokens_in_text("a " + value), "a " + value);
}

TEST(RecentLogLines, MarkersNoiseAndLimit) {
  EXPECT_EQ(recent_log_lines("old\n--- start\na\nb\r\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(recent_log_lines("a\n--- start\n").empty());
  std::string noisy =
      "PELORCAST_READY http://127.0.0.1:1/?t=x\n  at foo (x.js:1)\nnohup: ignoring input\nat\nNode.js v20\nreal "
      "line\n";
  EXPECT_EQ(recent_log_lines(noisy), (std::vector<std::string>{"at", "real line"}));
  EXPECT_EQ(recent_log_lines("1\n2\n3\n4\n5\n6\n7\n"), (std::vector<std::string>{"3", "4", "5", "6", "7"}));
  EXPECT_EQ(journal_lines("-- No entries --\n"), std::vector<std::string>{});
  EXPECT_EQ(journal_lines("Hint: x\n ok \nFailed to resolve symlink a\n"), std::vector<std::string>{"ok"});
}

TEST(TailHostLog, WindowAndSince) {
  test::TempDir t;
  auto log = t / "host.log";
  EXPECT_TRUE(tail_host_log(log, std::nullopt).empty());
  test::write_text(log, "first\nsecond");
  EXPECT_EQ(tail_host_log(log, std::nullopt), (std::vector<std::string>{"first", "second"}));

  std::string big(20000, 'x');
  test::write_text(log, big + "\npartial-dropped\nkept\n");
  EXPECT_EQ(tail_host_log(log, std::nullopt), (std::vector<std::string>{"partial-dropped", "kept"}));
  test::write_text(log, std::string(20000, 'y'));
  EXPECT_TRUE(tail_host_log(log, std::nullopt).empty());

  test::write_text(log, "fresh\n");
  std::int64_t now = now_ms();
  struct utimbuf old {static_cast<time_t>(now / 1000 - 10), static_cast<time_t>(now / 1000 - 10)};
  ::utime(log.c_str(), &old);
  EXPECT_TRUE(tail_host_log(log, static_cast<std::uint64_t>(now)).empty());
  struct utimbuf recent {static_cast<time_t>(now / 1000 - 1), static_cast<time_t>(now / 1000 - 1)};
  ::utime(log.c_str(), &recent);
  EXPECT_EQ(tail_host_log(log, static_cast<std::uint64_t>(now)), std::vector<std::string>{"fresh"});
}

}  // namespace
}  // namespace ax
