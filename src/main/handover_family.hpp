// The hand-over component on the host's account and device: the team's
// members through the share family's deps, the account token of
// account.json as the relay bearer, this computer's device identity
// (device.json) and the signed-in person's name and e-mail as the sender;
// once the cross-machine service is in its slot, the follow of the offers
// the person has out (`start_handover_follow`).
//
// Thread safety: the component may serve any number of requests at once.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "share/teammates.hpp"

namespace ax {

class HandoverService;
class SharedState;

std::shared_ptr<HandoverService> make_host_handover(std::shared_ptr<const ShareDeps> share,
                                                    const std::filesystem::path& data_dir);
// The senders' records follow their offers' states (follow_sent_handovers)
// from here on; nothing while the hand-over component or the cross-machine
// service is not in its slot.
void start_handover_follow(const std::shared_ptr<SharedState>& state, boost::asio::any_io_executor ex);

}  // namespace ax
