// The runner of shell commands whose environment holds secret values (a
// session's secret_run, its AWS commands): `/bin/sh -c` with exactly the
// given environment, standard input from /dev/null, in a process group of
// its own that is killed whole at the deadline and when the caller goes
// away. What the command prints comes back as one text in which every form
// of every protected value is "[secret NAME]".
//
// Thread safety: each call is independent; the masker is only read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "secrets/secret_masker.hpp"

namespace ax {

// What is read of each stream; the rest is read and dropped.
inline constexpr std::size_t kSecretCommandCapture = 2097152;  // 2 MiB

struct SecretCommandRequest {
  std::string command;
  std::filesystem::path folder;
  std::map<std::string, std::string> environment;  // all the command sees
  int time_limit_s = 120;
  SecretMasker masker;  // the values that must not be shown
};

// Never fails: "exit code <n|a signal>\n--- stdout\n<out>\n--- stderr\n<err>",
// "The command did not finish within <n> s and was stopped." or "The
// command could not start: <why>".
Task<std::string> run_secret_command(SecretCommandRequest request);

// One stream's shown text: masked; when the capture cut it, a value's
// beginning at its very end masked too; at most 102,400 bytes, with
// "\n(… the rest is not shown)" when something was cut off.
std::string redact_command_output(std::string_view text, bool capture_cut, const SecretMasker& masker);

}  // namespace ax
