// Starting a run's `claude` process and serving it until it ends.
//
// `start_claude_run` builds the stream-json command line, starts the
// process in the run's folder with exactly the run's environment, in a
// process group of its own, records it in the runs record and starts the
// three tasks that serve it: the input writer, the standard-error tail and
// the reader of its output, which hands every line to the stream handler
// and, when the output ends, winds the run down (`finish_claude_run`).
// A start that fails reports its error and leaves the run "exited". A run
// the host's stop has closed (close_run_for_stop) does not start: it fails
// so at once with "stopping" / "Pelorcast is stopping.", writing nothing;
// one closed while its process starts, which can have taken no message,
// gets no input: the process reads the end of it and ends.
//
// Thread safety: call from any thread; the tasks run on the run's executor.
// `start_claude_run` blocks (it writes the settings file and starts the
// process): the host calls it on the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/session_run.hpp"

namespace ax {

// The command line after the program name; `settings_path` is the file the
// settings were written to (absent: no settings to pass).
std::vector<std::string> claude_command_args(const SessionRunConfig& config,
                                             const std::optional<std::string>& settings_path);

void start_claude_run(const std::shared_ptr<SessionRun>& run);

// Winds the run down after its process has exited (the code counts only
// when `exited_normally`).
void finish_claude_run(const std::shared_ptr<SessionRun>& run, bool exited_normally, int exit_code);

}  // namespace ax
