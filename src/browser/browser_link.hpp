// The host's side of a session browser's child: the browser MCP server,
// started through npx, speaking JSON-RPC as one compact JSON object per
// line on its standard input and output.
//
// `open_playwright_link` starts the child as the leader of a process group
// of its own and two detached readers: standard output hands each answer to
// the request waiting for its id and answers the child's own requests
// ("roots/list" with no roots, anything else -32601 "not supported");
// standard error keeps a tail of at most 4000 bytes for the stopped message.
// A line of standard output longer than 64 MiB, one that is not UTF-8, a
// read error or the end of the output all count as the child stopping: the
// link is then no longer alive and every waiting request fails with the
// stopped message, once the child's standard error has ended too (at most
// 5 s later), so the message holds the child's last words.
//
// `stop_browser_child` closes the child's input, waits 4 s, sends SIGTERM
// to its group, waits 3 s, sends SIGKILL, waits for the exit; then ends the
// browsers of the profile that outlived it (processes of this user with one
// argument exactly "--user-data-dir=<profile>": TERM, up to 3 s, KILL) and
// tidies the profile's history and caches.
//
// Thread safety: requests of one link are made by one holder at a time
// (the session browser's lock); the readers run beside them. The stdin
// slot is behind an asynchronous lock, the pending table and the tail
// behind short-held mutexes, the alive flag is atomic.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"

namespace ax {

struct PlaywrightLinkParts;  // pipes, pending requests, tail (browser_link.cpp)

struct PlaywrightLink {
  std::shared_ptr<PlaywrightLinkParts> parts;
  std::filesystem::path profile;  // the child's --user-data-dir
  std::uint64_t next_id = 0;
  pid_t pid = -1;

  bool alive() const;
  std::string stderr_tail() const;
  ~PlaywrightLink();  // a child never stopped is killed with its group
};

inline constexpr std::size_t kBrowserStderrTail = 4000;
inline constexpr std::size_t kBrowserLineLimit = std::size_t{64} << 20;

struct BrowserChildSpec {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> environment;  // exactly this
  std::filesystem::path folder;
  std::filesystem::path profile;
};

// The started link, or the start error's text.
Task<std::expected<std::shared_ptr<PlaywrightLink>, std::string>> open_playwright_link(BrowserChildSpec spec);

// The answer's `result` (null when it has none), or the failure text:
// the stopped message, "The browser didn't answer within N s.", the
// answer's error message.
Task<std::expected<Json, std::string>> browser_rpc_request(PlaywrightLink& link, std::string method, Json params,
                                                           std::uint64_t limit_ms);

// One line to the child's input: "Playwright MCP has stopped." when the
// input is closed, "Playwright MCP has stopped (<error>)." on a write error.
Task<std::expected<void, std::string>> write_browser_child_line(PlaywrightLink& link, Json message);

// "Playwright MCP stopped: " and the last 3 non-blank lines of the tail
// joined by " · ", or "Playwright MCP stopped.".
std::string browser_stopped_message(std::string_view tail);

// The tail after appending one line: at most 4000 bytes, starting on a
// character boundary.
void append_stderr_tail(std::string& tail, std::string_view line);

// Stops the child as described above; never fails.
Task<void> stop_browser_child(std::shared_ptr<PlaywrightLink> link);

// The link no longer alive and every request waiting on it failed with the
// stopped message, at once; the child runs on until it is stopped. For the
// host's stop, which must not wait out a call in flight.
void interrupt_playwright_link(PlaywrightLink& link);

// Processes of this user (other than the host) with one argument exactly
// "--user-data-dir=<profile>". Blocks (reads /proc).
std::vector<pid_t> find_profile_browsers(const std::filesystem::path& profile);

// Ends them: TERM, up to `grace` for them to go, then KILL.
Task<void> end_profile_browsers(std::filesystem::path profile, std::chrono::milliseconds grace);

// What browsers of an earlier run of the host on this data folder left:
// processes of this user whose user data folder (one argument exactly
// "--user-data-dir=<profile>", or "--user-data-dir" followed by exactly
// "<profile>", as the child itself is given it) is a profile folder of
// <data>/browser/sessions, and which no running host has among its
// ancestors (another host on the same data folder keeps its browsers).
// Blocks (reads /proc).
std::vector<pid_t> find_leftover_browsers(const std::filesystem::path& data_dir);

// At start-up: ends them with their trees and groups (TERM, 2 s, KILL);
// gives how many there were.
Task<std::size_t> sweep_leftover_browsers(std::filesystem::path data_dir);
// "ended N browser process(es) left by the previous start"; empty for 0.
std::string browser_sweep_message(std::size_t count);

// Deletes the session-restore, history and cache files of <profile>/Default.
void tidy_browser_profile(const std::filesystem::path& profile);

}  // namespace ax
