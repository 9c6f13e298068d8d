// Drives the built ax-host binary.
#include <gtest/gtest.h>

#include "main/command_line.hpp"
#include "main/service_command.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using test::host_binary;
using test::run_program;

// The binary's output is compared with help_text() linked into this test, then that same text is
// pinned by size, line count and wording, so a deliberate change to the help has to update these
// numbers too.
TEST(CommandLine, HelpIsExactlySixLines) {
  for (const char* word : {"help", "--help"}) {
    auto r = run_program({host_binary().string(), word});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, help_text());
  }
  std::string_view h = help_text();
  // Bytes, not characters: the dash matched below takes three of the 396 in UTF-8.
  EXPECT_EQ(h.size(), 396u);
  EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 6);
  EXPECT_EQ(h.substr(44, 22), "run the Pelorcast host");
  EXPECT_NE(h.find("URL \u2014 development only"), std::string_view::npos);
}

TEST(CommandLine, Version) {
  for (const char* word : {"version", "--version"}) {
    auto r = run_program({host_binary().string(), word});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "0.8.4\n");
  }
}

TEST(CommandLine, ServiceUsageErrors) {
  const std::string usage =
      "usage: ax-host service install [--insecure-lan] [--port N] [--json] | uninstall | status [--json]\n";
  // A case needs at least one argument, since the failure messages read args.back(). The byte 0xff
  // and the 5 are separate literals because a hex escape would otherwise take the 5 as another
  // digit.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{"service"}, {}, usage},
      {{"service", "restart"}, {}, usage},
      {{"service", "--json"}, {}, usage},
      {{"service", "install", "--lan"}, {}, "--lan is now --insecure-lan"},
      {{"service", "unit", "--lan"}, {}, "--lan is now --insecure-lan"},
      {{"service", "install", "--port", "70000"}, {}, "--port: a number from 0 to 65535\n"},
      {{"service", "install", "--port", "abc"}, {}, "--port: a number from 0 to 65535\n"},
      {{"service", "install", "--port", "-1"}, {}, "--port: a number from 0 to 65535\n"},
      {{"service", "install"}, {{"PORT", "x"}}, "PORT: a number from 0 to 65535\n"},
      {{"service", "install"}, {{"PORT", "\xff" "5"}}, "PORT: a number from 0 to 65535\n"},
      {{"service", "unit"}, {{"PORT", "x"}}, "PORT: a number from 0 to 65535\n"},
      {{"service", "install"}, {{"PORT", "+5"}}, "PORT: a number from 0 to 65535\n"},
      {{"service", "unit"}, {{"PORT", "+5"}}, "PORT: a number from 0 to 65535\n"},
      // "--port" as the last word falls back to PORT, read the same way.
      {{"service", "unit", "--port"}, {{"PORT", "+5"}}, "PORT: a number from 0 to 65535\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{host_binary().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_program(argv, c.env);
    EXPECT_EQ(r.code, 2) << c.args.back();
    EXPECT_TRUE(r.out.empty());
    // Only the start of standard error is compared, so the --lan cases pass whatever follows the
    // quoted words.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.args.back() << ": " << r.err;
  }
}

// Calls the parser directly. Outer blanks are dropped, and a blank text gives 0, while nullopt
// means refused: "1 2" for its inner space, 65536 for being one past the range, and the
// twenty-digit number, which exceeds 64 bits, instead of wrapping round.
TEST(CommandLine, InstallPortReading) {
  struct Case {
    const char* text;
    std::optional<int> port;
  } cases[] = {
      {"8080", 8080}, {" 8080 ", 8080}, {"+80", 80}, {"-0", 0}, {"", 0}, {"\u3000", 0},
      {"65535", 65535}, {"65536", std::nullopt}, {"-1", std::nullopt}, {"abc", std::nullopt},
      {"+", std::nullopt}, {"1 2", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_install_port(c.text), c.port) << c.text;
}

TEST(CommandLine, ClosedStandardErrorIsHarmless) {
  // The word after the script becomes $0, so the binary's path needs no escaping inside it. The
  // echo puts the exit status on standard output; a death by signal would show there as a number
  // above 128.
  auto r = run_program({"sh", "-c", "\"$0\" service 2>&-; echo $?", host_binary().string()});
  EXPECT_EQ(r.out, "2\n");
}

}  // namespace
}  // namespace ax
