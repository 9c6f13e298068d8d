// The session family's stand-alone routes (attachments, transcript export,
// import and removal, title and summary, listening ports) on the host's
// services: the data folder, the models settings and the `claude` probe for
// one-shot runs and imports, and the team look-ups for a request's space.
// The session family calls this first and goes on with its own routes when
// it gives nullopt.
//
// Thread safety: any number of requests at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/host_view.hpp"
#include "server/request_space.hpp"

namespace ax {

struct RunModelDeps;  // sessions/run_model.hpp

struct SessionExtrasDeps {
  std::filesystem::path data_dir;
  // None: title and summary answer that the agent cannot be prepared, and
  // imports go to the default configuration folder.
  std::shared_ptr<const RunModelDeps> models;
  TeamLookups teams;
  // Ends the session's running turn before its transcript is removed, and
  // waits a little for it; none: no session runs here.
  std::function<Task<void>(const std::string& id)> release_running_turn;
};

Task<std::optional<ApiAnswer>> route_session_extras_family(const ApiRequest& request, const HostView& host,
                                                           const SessionExtrasDeps& deps);

// The host's own deps for a data folder: `models` (the sessions' models
// settings and `claude` probe, shared), else its models settings with the
// model key store and a `claude` probe of its own.
SessionExtrasDeps host_session_extras_deps(const std::filesystem::path& data_dir,
                                           std::shared_ptr<const RunModelDeps> models = nullptr);

// The session folder routes (route_files_family) followed by these routes,
// as the session family asks them first (`SessionsContext::
// stand_alone_routes`); nullopt for every other request.
std::function<Task<std::optional<ApiAnswer>>(const ApiRequest&)> session_extras_routes(
    const HostView& view, std::shared_ptr<const SessionExtrasDeps> deps);

}  // namespace ax
