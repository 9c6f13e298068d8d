/*
 * Turns the process's arguments into one action and its exit status. The first argument picks the
 * branch: short texts are written directly, helper commands and the speech self-test run on the
 * blocking pool, and the other commands are awaited as coroutines.
 */
#include "main/command_line.hpp"

#include <unistd.h>

#include "common/log.hpp"
#include "common/version.hpp"
#include "helper/helper_commands.hpp"
#include "main/forward_command.hpp"
#include "main/host.hpp"
#include "main/service_command.hpp"
#if !defined(AX_WITHOUT_SPEECH)
#include "speech/speech_selftest.hpp"
#endif

namespace ax {

namespace {

constexpr std::string_view kHelp =
    "ax-host                                     run the Pelorcast host\n"
    "ax-host service install [--port N]          run it at login (launchd / systemd --user / Task Scheduler)\n"
    "ax-host service uninstall | status [--json]\n"
    "\n"
    "PELORCAST_INSECURE_LAN=1 / service install --insecure-lan: plain HTTP on every interface with the token in "
    "the\n"
    "URL — development only (tablets use the end-to-end encrypted link)\n";

// `write` may take only part of the text, so the loop goes on with the remainder: if 100 of 250
// bytes are taken, the next call offers 150. An error or a zero result drops the rest silently.
void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_stdout(std::string_view text) { write_fd(STDOUT_FILENO, text); }

}  // namespace

std::string_view help_text() { return kHelp; }

Task<int> run_command_line(std::vector<std::string> args) {
  if (args.size() < 2) co_return co_await run_host();
  // A reference into `args`, which lives in the coroutine's frame; `rest` holds copies, so moving
  // it away leaves `w` valid.
  const std::string& w = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (w == "help" || w == "--help") {
    write_stdout(kHelp);
    co_return 0;
  }
  if (w == "version" || w == "--version") {
    write_stdout(std::string(kVersion) + "\n");
    co_return 0;
  }
  if (w == "service") co_return co_await run_service_command(std::move(rest));
  if (is_helper_command(w)) {
    auto job = [w, rest = std::move(rest)] { return run_helper_command(w, rest); };
    co_return co_await run_blocking(std::move(job));
  }
#if !defined(AX_WITHOUT_SPEECH)
  if (w == "speech-selftest") {
    auto job = [rest] { return run_speech_selftest(rest); };
    SelftestOutput result = co_await run_blocking(std::move(job));
    write_stdout(result.out);
    write_fd(STDERR_FILENO, result.err);
    co_return result.status;
  }
#endif
  if (w == "forward") co_return co_await run_forward_command(std::move(rest));
  // Reached by a first argument that matched nothing above; it starts the host just as no argument
  // does.
  co_return co_await run_host();
}

}  // namespace ax
