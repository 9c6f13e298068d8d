// Opening a command line in a terminal window for the person (a sign-in
// that needs a keyboard), and quoting one word for a POSIX shell.
//
// `open_in_terminal` on Linux runs `sh -c` with x-terminal-emulator, then
// gnome-terminal, then xterm, each given the command as one quoted word;
// the shell is the leader of its own process group and is left running
// (the terminal stays as long as the person keeps it), reaped in the
// background. On macOS it runs `osascript -e` with a script that has the
// Terminal application run the command and come to the front, and waits
// for osascript to end. With PELORCAST_TERMINAL exactly "record" nothing
// is opened:
// the command line is appended to the log file (created 0600: the lines
// may name accounts and hosts), and the call counts as opened.
//
// Thread safety: free functions; the pattern is compiled once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "common/platform.hpp"

namespace ax {

// The text unchanged when it is one or more letters, digits, marks, "_"
// and @ % + = : , . / - (any script's letters); otherwise in apostrophes,
// each apostrophe inside written '\''. The empty text gives ''.
std::string shell_quote_word(std::string_view text);

// "x-terminal-emulator -e sh -c Q || gnome-terminal -- sh -c Q || xterm -e sh -c Q".
std::string terminal_opening_line(std::string_view command);

// The two-line script for osascript: `tell application "Terminal" to do
// script` and the command as a JSON string (quotes, backslashes and control
// characters escaped; "" when the command is not valid UTF-8), then `tell
// application "Terminal" to activate`.
std::string terminal_apple_script(std::string_view command);

// True when a terminal opened. Linux (`programs.terminal` is the shell):
// the shell still runs after 1.5 s, or it ended with 0 within them. macOS
// (`programs.terminal` is osascript): osascript ended with 0, however long
// it took. False when it could not start or failed. Standard streams on
// the null device.
Task<bool> open_in_terminal(std::string command, std::optional<std::filesystem::path> log_file,
                            DesktopPrograms programs = host_desktop_programs());

}  // namespace ax
