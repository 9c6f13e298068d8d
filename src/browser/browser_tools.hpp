// The tools of the session browser: the list a session sees (the recorded
// tool list of the pinned browser MCP server with the host's changes), the
// start of the session's child, and one tools/call: the checks, the calls
// the host answers itself (browser_find, secret typing), forwarding to the
// child, the clean-up after some calls, and the shaping of every answer
// (files of the output folder inlined, typed secrets masked).
//
// Thread safety: call_browser_tool and start_session_browser are called
// with the record's lock held; the list is built once and shared.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/session_browsers.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"

namespace ax {

// What the browser's tools reach of the host.
struct BrowserToolServices {
  std::string host_version;
  // This computer's name, in the setup sentences.
  std::function<std::string()> device_name;
  // A secret call of the run (secret_use, secret_log) answered for its
  // session: the answer object or the refusal sentence.
  std::function<Task<std::expected<Json, std::string>>(std::string call, Json args, std::shared_ptr<SessionRun> run)>
      secret_calls;
  // Time limits (tests shorten them).
  std::uint64_t call_limit_ms = 180000;
  std::uint64_t start_limit_ms = 180000;
};

// {"package", "tools"} as recorded from the pinned server's tools/list.
const Json& recorded_playwright_tools();
// The tools/list answer with the host's changes.
const Json& list_playwright_tools();
bool is_browser_tool(std::string_view name);

// Makes sure the record's child runs (a stopped one is replaced); the
// error text for the session otherwise.
Task<std::expected<void, std::string>> start_session_browser(SessionBrowser& browser,
                                                             const BrowserToolServices& services);

// The script hook marks the pages a session's script reached, so that no
// secret is typed there; while it is installed, the pages a call opens
// (browser_navigate's and browser_tabs' url) must have an address whose
// owner can be told: https, http on this machine, or about:blank. The
// refusal, or none.
std::optional<std::string> check_call_addresses(const BrowserState& state, std::string_view name, const Json& args);

// One tools/call; every failure is inside the result. Once values are
// typed (or reloaded to be masked), browser_wait_for with text or textGone
// is answered by the host on shaped snapshots, every 500 ms for `time`
// seconds (10, held between 0.5 and 30).
Task<Json> call_browser_tool(SessionBrowser& browser, const BrowserToolServices& services, std::string name, Json args);

// What the session may see of one answer text: console entries and files
// the answer links to read from the output folder (only files whose
// canonical path lies inside it), typed secrets masked. Blocks (reads and
// deletes files).
std::string shape_browser_answer(const SessionBrowser& browser, std::string_view text);

// The sections "### Page" and "### Open tabs" taken out: the snapshot that
// follows a page-changing call repeats them. Its "### Events" stay: the
// browser reports each console entry once, so the snapshot does not
// repeat them.
std::string drop_page_sections(std::string_view text);

// browser_find over a shaped snapshot answer.
Json find_in_snapshot(std::string_view snapshot_answer, const Json& args);

}  // namespace ax
