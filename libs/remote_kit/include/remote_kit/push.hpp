// Push notices to paired screens through the relay. The host never talks
// to a push service: it sends the relay {"op":"push","ref","kind","id",
// "targets"} with one target per screen that registered for pushes, and
// the relay answers {"op":"push-result","ref","results"|"error"}. Answers
// are matched to their waiter by `ref` alone, so they may come in any
// order; a waiter gives up after the host's push time-out (20 s) and is
// dropped when the relay connection ends or is stopped. A target the relay
// reports gone loses its registration (except the relay's own kind).
//
// Thread safety: any number of pushes may wait at once; the link lock is
// held only to register or remove a waiter and queue the request.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/blocking.hpp"
#include "remote_kit/host.hpp"

namespace ax::remote_kit {

struct PushOutcome {
  std::vector<std::string> ok;
  std::vector<std::pair<std::string, std::string>> failed;  // screen id, reason
  std::vector<std::string> gone;
};

// Which paired screens a push goes to.
struct ScreenFilter {
  enum class Kind { all, only, except };
  Kind kind = Kind::all;
  std::vector<std::string> ids;
  static ScreenFilter everyone() { return {}; }
  static ScreenFilter except_ids(std::vector<std::string> ids) { return {Kind::except, std::move(ids)}; }
  static ScreenFilter only_ids(std::vector<std::string> ids) { return {Kind::only, std::move(ids)}; }
};

std::vector<Screen> select_push_screens(const std::vector<Screen>& screens, const ScreenFilter& filter);
// {"screen","platform","token","sandbox"}; none without a registration.
std::optional<Json> push_target(const Screen& screen);

// Errors: "not connected to the relay", "the relay did not answer", "the
// relay connection closed", or the relay's own error text.
Task<KitResult<PushOutcome>> push_to_screens(std::shared_ptr<RemoteHost> host, std::string kind, std::string id,
                                             std::vector<Screen> screens);
// Pushes to the screens the filter admits, in a task of its own on the
// host's executor; the outcome is dropped. The library itself sends
// "remote.paired" to the other screens after a pairing is allowed and
// "remote.revoked" to every screen after a removal, when push
// notifications are on.
void notify_screens(RemoteHost& host, std::string kind, std::string id, const ScreenFilter& filter);
// A "push-result" from the relay: hands it to the waiter of its ref.
void deliver_push_result(RemoteHost& host, const Json& message);

}  // namespace ax::remote_kit
