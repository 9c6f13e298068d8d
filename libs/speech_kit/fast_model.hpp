// Short, self-contained questions to a fast model: a system prompt, one user
// message, one answer (tidy this dictation, which of these edits fix
// misheard words).
//
// `FastModelRunner` is what the speech code asks through. The runner made by
// `make_speech_claude_runner` answers with the outside `claude` program as a
// question-and-answer tool (no tools, no MCP servers, no settings files, no
// saved session). It keeps a small pool of warm processes, one per system
// prompt, each waiting on its standard input in stream-json mode; after each
// answer the process is told "/clear", so the next question starts with an
// empty conversation, and the next question first drains the answers the
// process still owes. A process that fails is replaced once within the same
// deadline; a process that times out is killed; a cancelled question leaves
// its process, which then owes two answers. A reaper thread stops processes
// idle past the idle limit. Dropping the runner's last reference stops every
// process (each gets 2 s after its standard input closes, then is killed).
//
// The dictation is untrusted text: the command line gives the model no
// tools, and callers judge every answer before they use it.
//
// Thread safety: `run` and `prewarm` may be called from any number of
// threads at once; both block (callers use blocking threads). Questions with
// one system prompt queue on its slot; different prompts run side by side.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "speech_kit/cancel.hpp"

namespace ax::speech {

struct FastModelRunError {
  enum class Kind { Cancelled, TimedOut, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // Failed: the text itself

  static FastModelRunError cancelled() { return {Kind::Cancelled, {}}; }
  static FastModelRunError timed_out() { return {Kind::TimedOut, {}}; }
  static FastModelRunError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  // "cancelled", "the fast model did not answer in time", or the message.
  std::string text() const;
  friend bool operator==(const FastModelRunError&, const FastModelRunError&) = default;
};

using FastModelAnswer = std::expected<std::string, FastModelRunError>;

class FastModelRunner {
 public:
  virtual ~FastModelRunner() = default;
  // The answer text, or why there is none. Blocks for at most about the
  // answer time limit once the prompt's slot is held; a token set before the
  // call answers Cancelled without starting anything.
  virtual FastModelAnswer run(std::string_view system_prompt, std::string_view user_text,
                              CancelToken& cancel) = 0;
  // Starts the prompt's warm process unless it has one; blocks while it
  // starts. A failure to start is dropped (the next run reports it).
  virtual void prewarm(std::string_view system_prompt) = 0;
};

using FastModelHandle = std::shared_ptr<FastModelRunner>;

using SteadyClock = std::chrono::steady_clock;

struct SpeechClaudeConfig {
  std::string command;  // the `claude` program
  // The whole environment of every process, set exactly (the caller has
  // already left out what must not reach `claude`).
  std::vector<std::pair<std::string, std::string>> environment;
  std::filesystem::path folder;  // current folder of every process
  std::string model;             // --model
  std::chrono::milliseconds answer_limit{30'000};
  std::chrono::milliseconds idle_limit{600'000};
  bool single_run = false;  // every question starts and ends its own process
  // How often the reaper looks for idle processes.
  std::chrono::milliseconds reaper_period{30'000};
  // The clock of last uses and the idle limit; the steady clock when empty.
  // Deadlines of answers always use the steady clock.
  std::function<SteadyClock::time_point()> idle_clock;
};

inline constexpr std::size_t kFastModelPoolSize = 4;

// The command line after the program name: "-p", the stream or single-run
// output form, --model, --no-session-persistence, --tools "",
// --strict-mcp-config, --setting-sources "", --system-prompt.
std::vector<std::string> speech_claude_arguments(std::string_view model, std::string_view system_prompt,
                                                 bool single_run);

// One stream-json user message line (with its line feed), keys in the order
// type, message{role, content[{type, text}]}.
std::string user_message_line(std::string_view text);

// A result record's answer: "result" trimmed (the empty text when it is not
// a string); with "is_error" true the error Failed with its first 200
// characters, or "Claude Code answered with an error" when it is empty.
FastModelAnswer parse_result(const Json& record);

// The pool runner on `claude` with the reaper thread started. Never fails:
// a program that cannot start is reported by each run.
std::shared_ptr<FastModelRunner> make_speech_claude_runner(SpeechClaudeConfig config);

// What a pool runner holds, for tests and the host's status: the number of
// slots and of live processes.
struct FastModelPoolView {
  std::size_t slots = 0;
  std::size_t processes = 0;
};
FastModelPoolView fast_model_pool_view(FastModelRunner& runner);
// One pass of the reaper now (the thread does the same every period).
void reap_idle_fast_models(FastModelRunner& runner);

}  // namespace ax::speech
