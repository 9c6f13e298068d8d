// The route family of the model settings and the Claude accounts of a
// space, and the Claude Code check:
//
//   PUT    /api/models/settings             claudePath, claudeEnv
//   POST   /api/models/profiles             a new custom profile (201)
//   GET    /api/models                      the overview of the request's space
//   PUT    /api/models/profiles/<id>        a changed profile
//   DELETE /api/models/profiles/<id>        a removed profile
//   POST   /api/models/test                 one small request to an endpoint
//   any    /api/spaces/<space>/accounts[/<account>][/sign-in|sign-out|link]
//   any    /api/spaces/<space>/account[/sign-in|sign-out]
//   GET, POST /api/doctor                   the Claude Code report
//
// A request of none of these (another method, another path) is declined,
// and the dispatcher hands it to the sessions family.
//
// The endpoint test sends a profile's stored key only to that profile's own
// stored address: a screen naming another address must bring the key.
//
// Thread safety: any number of requests at once; nothing is kept between
// requests (models.json and claude-accounts.json are changed under their
// locks).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "claude/claude_probe.hpp"
#include "models/model_profiles.hpp"
#include "server/host_view.hpp"
#include "server/request_space.hpp"

namespace ax {

struct ModelRoutesDeps {
  ModelsStore models;
  std::shared_ptr<ClaudeProbeState> probe;
  TeamLookups teams;
  std::filesystem::path data_dir;  // where terminal.log is kept
  std::chrono::milliseconds test_limit{30000};
};

// nullopt: none of the family's routes.
// A profile's save takes the request's body.
Task<std::optional<ApiAnswer>> route_models_and_accounts_api(std::shared_ptr<const ModelRoutesDeps> deps,
                                                             ApiRequest& request);

void install_model_routes(HostView& view, std::shared_ptr<const ModelRoutesDeps> deps);

// The Messages address of a base URL: trailing "/" dropped, then "/v1/messages"
// kept, "/v1" + "/messages", or "/v1/messages" appended.
std::string messages_address(std::string_view base_url);

// The failure text of an endpoint's answer: "<status>: <message>", the
// message from its JSON error when there is one, else its first 300
// characters.
std::string endpoint_failure_text(int status, std::string_view body);

}  // namespace ax
