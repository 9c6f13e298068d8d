// The operations behind the /api/vq/ route table (vq_routes.hpp): one case
// per `VqOp` in run_vq_operation. An operation whose work is not on this
// host yet has no case and gives none, which the table answers as no row
// matched.
//
// Thread safety: each call runs in its request's task; store work goes to
// the blocking pool.
#pragma once

#include <memory>
#include <optional>

#include "account/account_provider.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "server/host_view.hpp"
#include "vq/vq_routes.hpp"

namespace ax {

class VqState;

// One request on its way through the table.
struct VqCall {
  std::shared_ptr<VqState> vq;
  ApiRequest& request;
  Json context;            // vq_request_context
  AccountSnapshot account;  // as the access check read it (account_read)
  bool account_read = false;
};

Task<std::optional<Answer>> run_vq_operation(VqCall& call, const VqRoute& route);

}  // namespace ax
