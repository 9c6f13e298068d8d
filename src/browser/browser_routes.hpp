// The /api/browser family: the person's browser settings (browser.json),
// whether Node.js, npx and the Playwright browsers are ready on this
// computer, the install of the Chromium build through npx (one install at
// a time; a second waits for the first), and the profiles' removal (the
// browsers running on a profile stopped first).
//
// Thread safety: any number of requests at once; installs run in turn.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "browser/browser_setup.hpp"
#include "common/answer.hpp"
#include "common/async_signal.hpp"

namespace ax {

struct BrowserRouteDeps {
  std::filesystem::path data_dir;
  // The environment of browser children without a run: the host's own,
  // with the complete PATH, filtered.
  std::function<Task<EnvMap>()> environment;
  std::function<std::string()> device_name;
  // Runs a profile's removal (`removal`, blocking) while the running
  // browsers of that profile (every profile when none) are stopped and
  // kept from starting again; without it the removal just runs.
  std::function<Task<void>(std::optional<std::string> session, std::function<void()> removal)> with_browsers_stopped;
  // Installs, one at a time.
  std::shared_ptr<AsyncLock> install_lock = std::make_shared<AsyncLock>();
  std::chrono::milliseconds install_limit{600000};
};

// The answer, or none for a path outside /api/browser.
Task<Answer> route_browser_api(const BrowserRouteDeps& deps, std::string method, std::string path, Json body);

// The last 4 non-blank lines of an installer's output, joined by line feeds.
std::string installer_output_text(std::string_view out, std::string_view err);

}  // namespace ax
