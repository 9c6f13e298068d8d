/*
 * Starts, feeds and stops the tasks that serve the spaces' event streams, through a table guarded
 * by `links_mu`. Entries are looked up or changed under that lock, while pushing to a stream and
 * aborting a task happen after it is released.
 */
#include "lumenpost/space_links.hpp"

#include "lumenpost/lumenpost_client.hpp"

namespace ax {

namespace {

bool running(const SpaceLink& link) { return link.task && !link.task->ended(); }

}  // namespace

Task<void> ensure_space_link(std::shared_ptr<EventLinkState> state, std::string space) {
  if (!state || !co_await lumenpost_connected(state->connectors(), space)) co_return;
  // Nothing suspends between here and the insert, so two callers that both found the space
  // connected can't both start a task. An entry whose task has ended is replaced.
  std::lock_guard lock(state->links_mu);
  auto it = state->links.find(space);
  if (it != state->links.end() && running(it->second)) co_return;
  auto self = state->weak_from_this().lock();
  if (!self) co_return;
  SpaceLink link;
  link.task = spawn_task(state->executor(), state->link_runner()(std::move(self), space));
  state->links[space] = std::move(link);
}

bool send_to_space_link(EventLinkState& state, const std::string& space, const Json& message) {
  LinkSender sender;
  {
    std::lock_guard lock(state.links_mu);
    auto it = state.links.find(space);
    if (it == state.links.end() || !it->second.sender) return false;
    // Copied out so that the push runs without the lock, even if the entry is removed meanwhile.
    sender = it->second.sender;
  }
  return sender->push(LinkOutgoing{dump_compact(message), std::nullopt});
}

void stop_space_link(EventLinkState& state, const std::string& space) {
  SpaceLink link;
  {
    std::lock_guard lock(state.links_mu);
    auto it = state.links.find(space);
    if (it == state.links.end()) return;
    link = std::move(it->second);
    state.links.erase(it);
  }
  // The close is queued before the task is aborted.
  if (link.sender) link.sender->push(LinkOutgoing{"disconnected", 1000});
  if (link.task) link.task->abort();
}

void stop_space_links(EventLinkState& state) {
  std::vector<std::string> spaces;
  {
    // Names are copied first because `stop_space_link` takes the same lock and erases entries.
    std::lock_guard lock(state.links_mu);
    for (const auto& entry : state.links) spaces.push_back(entry.first);
  }
  for (const std::string& space : spaces) stop_space_link(state, space);
}

bool space_link_running(EventLinkState& state, const std::string& space) {
  std::lock_guard lock(state.links_mu);
  auto it = state.links.find(space);
  return it != state.links.end() && running(it->second);
}

}  // namespace ax
