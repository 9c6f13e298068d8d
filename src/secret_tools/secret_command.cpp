/*
 * Runs a shell command and folds its outcome into one text, passing both output streams through
 * the masker before they are joined.
 */
#include "secret_tools/secret_command.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/command.hpp"

namespace ax {

std::string redact_command_output(std::string_view text, bool capture_cut, const SecretMasker& masker) {
  auto [shown, cut] = mask_read_output(masker, text, capture_cut);
  if (cut) shown += "\n(… the rest is not shown)";
  return shown;
}

Task<std::string> run_secret_command(SecretCommandRequest request) {
  CommandOptions options;
  options.folder = request.folder;
  options.environment = std::move(request.environment);
  options.time_limit = std::chrono::seconds(request.time_limit_s);
  options.capture_limit = kSecretCommandCapture;
  // Command and environment are moved out here; the time limit and the masker are still read from
  // the request below.
  CommandOutput out = co_await run_command("/bin/sh", arg_list("-c", std::move(request.command)), std::move(options));
  if (out.error) co_return "The command could not start: " + *out.error;
  // A command stopped at its limit returns this sentence alone, without the output captured so
  // far.
  if (out.timed_out) co_return fmt::format("The command did not finish within {} s and was stopped.", request.time_limit_s);
  // A negative code stands for death by signal: -1 reads "exit code a signal", 0 reads "exit code
  // 0".
  std::string code = out.code < 0 ? std::string("a signal") : std::to_string(out.code);
  co_return "exit code " + code + "\n--- stdout\n" + redact_command_output(out.stdout, out.stdout_cut, request.masker) +
      "\n--- stderr\n" + redact_command_output(out.stderr, out.stderr_cut, request.masker);
}

}  // namespace ax
