// The hand-over component on the host's account and device: the team's
// members through the share family's deps, the account token of
// account.json as the relay bearer, this computer's device identity
// (device.json) and the signed-in person's name and e-mail as the sender.
//
// Thread safety: the component may serve any number of requests at once.
#pragma once

#include <filesystem>
#include <memory>

#include "share/teammates.hpp"

namespace ax {

class HandoverService;

std::shared_ptr<HandoverService> make_host_handover(std::shared_ptr<const ShareDeps> share,
                                                    const std::filesystem::path& data_dir);

}  // namespace ax
