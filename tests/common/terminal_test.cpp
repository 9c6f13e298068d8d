// Opening a command in a terminal, against the fake terminal programs of
// tests/fakes/terminal linked into a folder that stands first on PATH.
#include "common/terminal.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// An empty text must become '' or the word would vanish from the command line. A single quote
// cannot stand inside single quotes, so it's closes them, adds \' and opens them again: 'it'\''s'.
// Letters outside ASCII stay bare.
TEST(ShellQuoteWord, PlainWordsStayAndOthersAreQuoted) {
  struct Case {
    const char* text;
    const char* word;
  } cases[] = {
      {"/home/ann/.local/bin/claude", "/home/ann/.local/bin/claude"},
      {"ann@box:2222,x=y+1%", "ann@box:2222,x=y+1%"},
      {"é", "é"},
      {"名前_1", "名前_1"},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"$(id) `id` $HOME", "'$(id) `id` $HOME'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote_word(c.text), c.word) << c.text;
}

// A PATH whose first folder holds the fake under the given names only.
struct Terminals {
  test::TempDir dir;
  // Optional because their values need dir, which the constructor body fills first. Declared after
  // dir, they are destroyed before it.
  std::optional<ScopedEnv> path, log, mode, record;
  Terminals(std::initializer_list<const char*> names, const char* how) {
    fs::create_directories(dir / "bin");
    // One fake stands behind each name. Its log starts with the name it was run under, which tells
    // a test which terminal was picked.
    for (const char* n : names) fs::create_symlink(test::source_dir() / "tests/fakes/terminal/terminal", dir / "bin" / n);
    // The fakes come first; the system folders stay behind them so that sh is still found.
    path.emplace("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    log.emplace("FAKE_TERMINAL_LOG", (dir / "log").string());
    mode.emplace("FAKE_TERMINAL_MODE", how);
    // Cleared, or a value set outside the tests could turn opening into recording.
    record.emplace("PELORCAST_TERMINAL", std::nullopt);
  }
  // A missing log reads as empty, so comparing with "" means that no fake ran.
  std::string seen() { return fs::exists(dir / "log") ? test::read_text(dir / "log") : ""; }
};

TEST(OpenInTerminal, TheChainAndWhatCountsAsOpened) {
  // Quotes, $(id) and $HOME would change if a shell expanded the command on its way to the
  // terminal, so finding it unchanged in the log shows that none did.
  const std::string command = R"~(ssh -t ann@box 'claude "$(id)" $HOME')~";
  {
    Terminals t({"gnome-terminal", "xterm"}, "ok");
    EXPECT_TRUE(test::run_task(open_in_terminal(command, std::nullopt)));
    // No x-terminal-emulator: gnome-terminal got the command as one word.
    EXPECT_EQ(t.seen(), "gnome-terminal\narg: --\narg: sh\narg: -c\narg: " + command + "\n");
  }
  {
    // A terminal that stays open until the test's end: one still running
    // counts as opened, so the call ends without waiting for it.
    Terminals t({"x-terminal-emulator", "gnome-terminal", "xterm"}, "stay");
    EXPECT_TRUE(test::run_task(open_in_terminal(command, std::nullopt)));
    // This terminal takes its command after -e where gnome-terminal takes --. Both then get sh, -c
    // and the whole command as a single argument.
    EXPECT_EQ(t.seen(), "x-terminal-emulator\narg: -e\narg: sh\narg: -c\narg: " + command + "\n");
  }
  {
    Terminals t({"x-terminal-emulator", "gnome-terminal", "xterm"}, "fail");
    EXPECT_FALSE(test::run_task(open_in_terminal(command, std::nullopt)));
    EXPECT_NE(t.seen().find("xterm\n"), std::string::npos);  // every one was tried
  }
  {
    Terminals t({}, "ok");
    // Hides the PATH set by Terminals, which still has the system folders.
    ScopedEnv path("PATH", (t.dir / "bin").string());  // no terminal, no sh either
    EXPECT_FALSE(test::run_task(open_in_terminal(command, std::nullopt)));
  }
}

// In record mode the command is written to the file as one line instead of being run. With no file
// given the call still succeeds and writes nothing.
TEST(OpenInTerminal, RecordModeAppendsInCallOrderToAPrivateFile) {
  Terminals t({"x-terminal-emulator"}, "ok");
  ScopedEnv record("PELORCAST_TERMINAL", "record");
  const fs::path file = t.dir / "terminal.log";
  EXPECT_TRUE(test::run_task(open_in_terminal("first 'one'", file)));
  EXPECT_TRUE(test::run_task(open_in_terminal("second", file)));
  EXPECT_TRUE(test::run_task(open_in_terminal("no file", std::nullopt)));
  EXPECT_EQ(test::read_text(file), "first 'one'\nsecond\n");
  // The mask leaves the permission bits: read and write for the owner, nothing for others.
  EXPECT_EQ(test::file_mode(file) & 0777, 0600u);
  EXPECT_EQ(t.seen(), "");  // nothing opened
  ScopedEnv other("PELORCAST_TERMINAL", "Record");  // only the exact word records
  EXPECT_TRUE(test::run_task(open_in_terminal("opened", file)));
  // Still two lines: with "Record" the command went to the fake terminal, not to the file.
  EXPECT_EQ(test::read_text(file), "first 'one'\nsecond\n");
}

TEST(TerminalAppleScript, CommandAsAJsonString) {
  // Quotes, backslashes, newlines and tabs are escaped so that the command stays one string on one
  // script line; $HOME is left for the shell in the terminal.
  EXPECT_EQ(terminal_apple_script(R"(echo "hi" \ there)" "\nnext\t$HOME"),
            R"(tell application "Terminal" to do script "echo \"hi\" \\ there\nnext\t$HOME")"
            "\ntell application \"Terminal\" to activate");
  EXPECT_EQ(terminal_apple_script("caf\xc3\xa9 \x01"),
            "tell application \"Terminal\" to do script \"caf\xc3\xa9 \\u0001\"\ntell application \"Terminal\" to activate");
  // A command that is not valid UTF-8 becomes an empty string; the script around it stays whole.
  EXPECT_EQ(terminal_apple_script("bad \xff"),
            "tell application \"Terminal\" to do script \"\"\ntell application \"Terminal\" to activate");
}

// The macOS form with tests/fakes/terminal as osascript.
TEST(OpenInTerminal, MacosRunsOsascriptAndWaitsForIt) {
  Terminals t({}, "ok");
  // Handing in the macOS set with only its terminal program swapped runs this path on other hosts
  // too.
  DesktopPrograms mac = desktop_programs(HostPlatform::macos);
  mac.terminal = (test::source_dir() / "tests/fakes/terminal/osascript").string();
  const std::string command = "ssh -t \"ann@box\" 'a\\b'\nclaude";
  EXPECT_TRUE(test::run_task(open_in_terminal(command, std::nullopt, mac)));
  EXPECT_EQ(t.seen(), "osascript\narg: -e\narg: " + terminal_apple_script(command) + "\n");
  // The check above builds its expected text with the same function as the call, so the escaped
  // form is also spelled out here.
  EXPECT_NE(t.seen().find(R"(do script "ssh -t \"ann@box\" 'a\\b'\nclaude")"), std::string::npos) << t.seen();
  {
    ScopedEnv failing("FAKE_TERMINAL_MODE", "fail");
    // The same call now returns false, so osascript's own failure is passed on and not just a
    // failure to start it.
    EXPECT_FALSE(test::run_task(open_in_terminal(command, std::nullopt, mac)));
  }
  {
    ScopedEnv slow("FAKE_TERMINAL_MODE", "sleep");  // osascript that takes long: waited for, no limit
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::run_task(open_in_terminal(command, std::nullopt, mac)));
    // The lower bound shows that the call waited for the program to end, unlike the terminals
    // above, which count as opened while still running. It makes this test take at least nine
    // seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
  }
  // A program that does not exist gives false as well.
  mac.terminal = (t.dir / "no-osascript").string();
  EXPECT_FALSE(test::run_task(open_in_terminal(command, std::nullopt, mac)));

  ScopedEnv record("PELORCAST_TERMINAL", "record");
  const fs::path file = t.dir / "terminal.log";
  mac.terminal = (test::source_dir() / "tests/fakes/terminal/osascript").string();
  // The earlier calls filled the log; without removing it, the empty check at the end could not
  // show that recording ran nothing.
  fs::remove(t.dir / "log");
  EXPECT_TRUE(test::run_task(open_in_terminal("one", file, mac)));
  EXPECT_TRUE(test::run_task(open_in_terminal("two", file, mac)));
  EXPECT_TRUE(test::run_task(open_in_terminal("three", std::nullopt, mac)));
  EXPECT_EQ(test::read_text(file), "one\ntwo\n");
  EXPECT_EQ(t.seen(), "");
}

}  // namespace
}  // namespace ax
