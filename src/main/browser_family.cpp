/*
 * Puts the session browsers on the running host: one function publishes the MCP service and the
 * API handlers, the other feeds the browser settings into the options runs are started with. Both
 * share one in-memory copy of the settings, filled at start-up, refreshed after a successful PUT
 * and consulted when a run starts. A run that finds no copy reads the file itself, so neither
 * function depends on the other having run first.
 */
#include "main/browser_family.hpp"

#include <mutex>

#include "browser/browser_mcp.hpp"
#include "browser/browser_routes.hpp"
#include "claude/claude_finder.hpp"
#include "common/env.hpp"
#include "common/host_name.hpp"
#include "common/version.hpp"
#include "main/host_hooks.hpp"
#include "server/mcp_endpoint.hpp"
#include "server/shared_state.hpp"
#include "service/data_dir.hpp"
#include "sessions/run_preparation.hpp"
#include "vq/run_options.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

// The settings runs are started with, kept in memory beside browser.json;
// none while it has not been read (a run then reads it first).
struct SettingsCache {
  // Guards `settings`, which blocking reads write while starting runs look at it.
  std::mutex mu;
  std::optional<BrowserSettings> settings;
};

// The settings read into the cache; the read's refusal as it is.
Result<BrowserSettings> read_into_cache(const std::shared_ptr<SettingsCache>& cache,
                                        const std::filesystem::path& data_dir) {
  // The file is read before the lock is taken, so a run looking at the cache never waits for the
  // disk.
  auto read = read_browser_settings(data_dir);
  std::lock_guard lock(cache->mu);
  // A failed read leaves the earlier settings in place; the caller still gets the error.
  if (read) cache->settings = *read;
  return read;
}

// One object for the whole process: the API handler refreshes the same cache that the run source
// reads.
std::shared_ptr<SettingsCache> settings_cache() {
  static auto cache = std::make_shared<SettingsCache>();
  return cache;
}

// The host's environment with the complete PATH, as browser children
// without a run get it.
Task<EnvMap> host_browser_environment() {
  EnvMap environment = read_host_env();
  auto login = co_await login_shell_path();
  // A host environment without PATH counts as an empty base, so the login shell's PATH can still
  // fill it.
  auto it = environment.find("PATH");
  const std::string base = it == environment.end() ? std::string() : it->second;
  environment["PATH"] = claude_child_path("", login, base, home_dir_or_root());
  co_return filter_browser_environment(environment);
}

}  // namespace

Task<void> install_browser_routes(HostView& view, std::shared_ptr<SharedState> state, const SessionsContext& sessions) {
  const std::filesystem::path data_dir = sessions.data_dir;
  auto cache = settings_cache();
  // The result is dropped on purpose: after a refused read the cache stays empty, and the first
  // run reads again and gets the error itself.
  auto read = [cache, data_dir] { return read_into_cache(cache, data_dir); };
  (void)co_await run_blocking(std::move(read));

  auto server = std::make_shared<BrowserMcpServer>();
  server->browsers = sessions.browsers;
  server->tools.host_version = kVersion;
  server->tools.device_name = [] { return computer_name(); };
  server->tools.secret_calls = secret_tool_hook(state);
  auto service = std::make_shared<BrowserMcpService>();
  service->serve = [server](std::string method, std::optional<std::string> authorization,
                            std::string body) -> Task<McpAnswer> {
    co_return co_await serve_browser_mcp_request(*server, std::move(method), std::move(authorization), std::move(body));
  };
  service->close_all = [browsers = sessions.browsers] { return browsers->close_all(); };
  // Published only once `serve` and `close_all` are set, since a request may use the service as
  // soon as the slot is filled.
  state->browser_mcp.set(service);

  auto deps = std::make_shared<BrowserRouteDeps>();
  deps->data_dir = data_dir;
  deps->environment = host_browser_environment;
  deps->device_name = [] { return computer_name(); };
  deps->with_browsers_stopped = [browsers = sessions.browsers](std::optional<std::string> session,
                                                               std::function<void()> removal) {
    return browsers->stop_browsers_while(std::move(session), std::move(removal));
  };
  view.api_handlers().install(
      ApiFamily::browser,
      [deps, cache](ApiRequest& request, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
        // The settings' change reads these; the install, the status and the
        // profiles' removal, which wait on programs, read nothing of it.
        request.keep_body_members({"enabled", "window"});
        Answer answer = co_await route_browser_api(*deps, request.method, request.path, std::move(request.body));
        // The reread finishes before the answer goes out, so a run started after the client sees
        // 200 gets the new settings.
        if (request.method == "PUT" && answer.status == 200) {
          auto reread = [cache, dir = deps->data_dir] { return read_into_cache(cache, dir); };
          (void)co_await run_blocking(std::move(reread));
        }
        co_return answer;
      });
}

void set_browser_run_source(SharedState& state) {
  auto vq = state.vq.get();
  if (!vq) return;
  auto cache = settings_cache();
  vq->change_run_sources([cache, data_dir = resolve_data_dir()](RunOptionSources& sources) {
    sources.browser = [cache, data_dir]() -> Task<Result<BrowserSettings>> {
      {
        // The inner block releases the mutex before the `co_await` below; a lock held across a
        // suspension could be released on another thread.
        std::lock_guard lock(cache->mu);
        if (cache->settings) co_return *cache->settings;
      }
      auto read = [cache, data_dir] { return read_into_cache(cache, data_dir); };
      co_return co_await run_blocking(std::move(read));
    };
  });
}

}  // namespace ax
