// One request to another computer of the person over its paired link, as
// the parts that hand work to that computer see it (a connector's grant, a
// connection's connect and finish): the start-up gives them a callable
// that carries the request to that computer's host and brings its answer
// back.
//
// Thread safety: the callable may be called from any thread, at once.
#pragma once

#include <functional>
#include <string>

#include "common/blocking.hpp"
#include "common/error.hpp"

namespace ax {

// What another computer answered over the paired link.
struct LinkAnswer {
  int status = 0;
  std::string body;
};
// Sends one request to a paired computer (by its relay host id); fails
// with the link's sentence (not paired, offline, no answer in time).
using HostLinkRequest =
    std::function<Task<Result<LinkAnswer>>(std::string host, std::string method, std::string path, std::string body)>;
// Whether a request could go to that computer now: this computer is paired
// with it, so the link such a request takes is there or can be made.
using HostLinkFinder = std::function<Task<bool>(std::string host)>;

}  // namespace ax
