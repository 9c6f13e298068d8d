// A session's folder through the host that runs it: the eight sub-paths
// of /api/vq/sessions/<id>/ (files, files/search, files/status,
// files/diff, files/raw, files/watch, files/open, details). Each files
// request becomes one request of the session's host's own /api/files/
// routes (this host over loopback for a session of this computer) whose
// answer comes back as it came; details counts the stored messages here,
// and a host too old for /api/files/status gets the reduced status built
// from the session's stored tool uses.
//
// Thread safety: one coroutine per request; store reads on the pool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "server/host_view.hpp"

namespace ax {

class VqState;

// {"id","name"[,"path"]} for every Bash, Edit, Write, MultiEdit and
// NotebookEdit tool use of the entries, in entry and block order; the
// path is input.file_path, else input.notebook_path.
std::vector<Json> session_tool_uses(const std::vector<Json>& entries);

// The path with the query for files, files/search, files/raw and
// files/watch; empty for any other sub-path.
std::string session_files_target(std::string_view sub_path, const std::string& root, const QueryMap& query);

// The whole route: never fails, every outcome is an answer. The request's
// body goes (ApiRequest::let_body_go) before the machine is asked.
Task<Answer> route_vq_session_files(std::shared_ptr<VqState> vq, ApiRequest& request, std::string session_id,
                                    std::string sub_path);

}  // namespace ax
