// The data folder, where every state file of the host lives, and
// runtime.json, by which a running host makes itself known to other programs
// of the same user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include "common/error.hpp"

namespace ax {

// PELORCAST_DATA_DIR when set, valid and not empty (taken unchanged, no "~"
// expansion); else <home>/.ambrodyn/pelorcast. Resolved anew at each call;
// never touches the disk.
std::filesystem::path resolve_data_dir();

// Makes a relative PELORCAST_DATA_DIR or CLAUDE_CONFIG_DIR absolute
// against the current folder, in the environment itself. Called once at
// the host's start, before it starts threads of its own: every later
// resolve_data_dir, every path below the data folder that the host hands
// to a child that runs in another folder (a session's claude, its MCP
// helpers), and the Claude Code folder the host reads while a session's
// claude, which inherits the setting, writes there, then name the same
// folder. A value that is absolute, unset, empty or not valid text is left
// as it is, and so is any when the current folder cannot be found. (The
// sub-commands keep the value as given: a login service's unit refuses a
// relative one.)
void make_folder_settings_absolute();

// Makes the data folder (0700) when it is missing, and makes one that is
// there 0700 (a folder a person made keeps their umask's mode otherwise).
// The sentence for the log when it changed or could not be changed:
// "The data folder <path> had mode 0755: it is now 0700, for you alone." or
// "... could not be made 0700: <reason>". None when it was as it should be.
std::optional<std::string> make_data_folder_private(const std::filesystem::path& data_dir);

// The host's log, <data>/logs/host.log, made 0600 and its folder 0700
// whatever umask made them (a login service's manager makes the log it
// appends the host's output to): the log holds session titles, folders and
// machine names. A link in either place, or a log that is not there, is
// left alone. The sentence for the log when a mode changed ("The host's
// log <path> had mode 0644: it is now 0600, for you alone.") or could not
// be changed ("... could not be made 0600: <reason>"); none otherwise.
std::optional<std::string> make_host_log_private(const std::filesystem::path& data_dir);

// The compact runtime.json text, newline-terminated:
// {"pid":<pid>,"port":<port>,"url":"http://127.0.0.1:<port>/","version":"0.8.4"}
std::string runtime_json_text(std::uint32_t pid, std::uint16_t port);

// Creates the data folder (0700) and writes runtime.json (0600) in one
// rename. Failures are returned for the caller to ignore or log.
Status write_runtime_json(const std::filesystem::path& data_dir, std::uint16_t port);

// Deletes runtime.json only when it parses and names this process's pid:
// a later host on the same data folder keeps its file.
void remove_runtime_json(const std::filesystem::path& data_dir);

}  // namespace ax
