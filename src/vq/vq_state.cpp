/*
 * Makes the sessions service and puts it into the shared state's `vq` slot. The service points
 * back at the shared state weakly, so the two do not keep each other alive; the slot accessors
 * lock that pointer first and give null once the state is gone. The task-failed hook and the
 * option sources sit behind mutexes and are read as copies. Start-up fills the dependencies, lets
 * its caller prepare the service, fills the slot, and then connects the machine links and the
 * connections callback, in that order.
 */
#include "vq/vq_state.hpp"

#include <unistd.h>

#include "common/async_signal.hpp"
#include "common/env.hpp"
#include "models/key_store.hpp"
#include "service/data_dir.hpp"
#include "common/time_text.hpp"
#include "hubs/session_hubs.hpp"
#include "machine_test/test_registry.hpp"
#include "needs/needs.hpp"
#include "server/shared_state.hpp"
#include "vq/machine_link.hpp"
#include "vq/session_list.hpp"
#include "vq/session_mcp_refresh.hpp"
#include "vq/machine_reach.hpp"
#include "store/session_store.hpp"
#include "streams/session_list_item.hpp"
#include "tasks/stored_tasks.hpp"

namespace ax {

namespace {

// The process id keeps two running hosts out of each other's folder: process 4711 gets
// ax-machine-tests-4711.
std::filesystem::path machine_test_folder_of(const VqStateDeps& deps) {
  if (!deps.machine_test_folder.empty()) return deps.machine_test_folder;
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec) / ("ax-machine-tests-" + std::to_string(::getpid()));
}

}  // namespace

// `deps` has been moved from by the time the body runs, so the body reads `deps_`.
VqState::VqState(VqStateDeps deps) : deps_(std::move(deps)) {
  MachineTestRegistryDeps tests;
  tests.ex = deps_.ex;
  tests.work_folder = machine_test_folder_of(deps_);
  machine_tests_ = std::make_shared<MachineTestRegistry>(std::move(tests));
}

std::int64_t VqState::now_ms() const { return deps_.now ? deps_.now() : ax::now_ms(); }

std::shared_ptr<SessionHubs> VqState::hubs() const {
  auto s = shared();
  return s ? s->hub.get() : nullptr;
}

std::shared_ptr<NeedsBoard> VqState::needs() const {
  auto s = shared();
  return s ? s->needs.get() : nullptr;
}

std::shared_ptr<TaskStore> VqState::tasks() const {
  auto s = shared();
  return s ? s->tasks.get() : nullptr;
}

std::shared_ptr<SessionHub> VqState::find_session_hub(const std::string& session_id) const {
  auto table = hubs();
  return table ? table->find_session_hub(session_id) : nullptr;
}

AccountSnapshot VqState::read_account_snapshot() const {
  auto s = shared();
  return account_snapshot_of(s ? s->account.get() : nullptr);
}

SessionListDeps VqState::list_deps(AccountSnapshot account) const {
  SessionListDeps out;
  out.store = deps_.store;
  out.hubs = hubs();
  out.models = deps_.models;
  out.account = std::move(account);
  if (auto s = shared()) out.waits = s->waits.get();
  return out;
}

// Both the pointer and the function behind it are checked, because calling an empty std::function
// throws. Without a sink the answer is 0 screens.
std::size_t VqState::send_to_screens_sink(const Json& event) const {
  auto s = shared();
  auto sink = s ? s->screens_sink.get() : nullptr;
  return sink && *sink ? (*sink)(event) : 0;
}

// Puts a new function object in place and leaves the old one untouched, so a notice being sent
// through the old hook on another thread finishes undisturbed.
void VqState::set_task_failed_notice_hook(TaskFailedHook hook) {
  std::lock_guard lock(task_failed_mu_);
  task_failed_hook_ = std::make_shared<const TaskFailedHook>(std::move(hook));
}

void VqState::send_task_failed_notice(const Json& notice) const {
  std::shared_ptr<const TaskFailedHook> hook;
  {
    // The lock covers only the copy of the pointer. The hook runs after it is released, so a slow
    // hook holds up nobody and a hook may itself set another one.
    std::lock_guard lock(task_failed_mu_);
    hook = task_failed_hook_;
  }
  if (hook && *hook) (*hook)(notice);
  else send_to_screens_sink(notice);
}

// A new name starts from 0, so its first raise gives 1.
std::uint64_t NamedGenerations::raise(const std::string& name) {
  std::lock_guard lock(mu_);
  return ++generations_[name];
}

// After two raises of a name, generation 1 is stale and 2 is current. A name that was never raised
// has no current generation, not even 0, and asking does not add it.
bool NamedGenerations::is_current(const std::string& name, std::uint64_t generation) const {
  std::lock_guard lock(mu_);
  auto it = generations_.find(name);
  return it != generations_.end() && it->second == generation;
}

std::uint64_t VqState::raise_list_generation(const std::string& name) { return list_generations_.raise(name); }

bool VqState::is_list_generation(const std::string& name, std::uint64_t generation) const {
  return list_generations_.is_current(name, generation);
}

Task<void> VqState::sleep(std::chrono::milliseconds d) const {
  if (deps_.sleep) co_await deps_.sleep(d);
  else co_await sleep_for(d);
}

void VqState::refresh_lists(const std::string& name) const {
  if (deps_.refresh_lists) deps_.refresh_lists(name);
  else refresh_session_lists(*this, name);
}

// Works on a copy of the deps' tunnel settings. The executor and the run slots are filled in just
// where the deps left them empty, but `changed` is replaced in either case.
TunnelDeps VqState::tunnel_deps(const std::string& machine_id) const {
  TunnelDeps d = deps_.tunnel;
  if (!d.ex) d.ex = deps_.ex;
  if (!d.run_slots) d.run_slots = tunnel_runs_;
  // The screens' lists follow the host's machine-list signal; without a
  // host (a service made alone) a "machine" store notice stands in.
  if (auto shared = deps_.shared.lock()) {
    d.changed = [signal = change_signal_hook(shared->machines_changed())] { (void)signal(); };
    return d;
  }
  // Held weakly, so a tunnel's callback does not keep the store alive; a change after the store is
  // gone is dropped.
  std::weak_ptr<SessionStore> store = deps_.store;
  d.changed = [store, machine_id] {
    if (auto s = store.lock()) s->notify_change("machine", machine_id);
  };
  return d;
}

RunOptionSources VqState::run_sources() const {
  std::lock_guard lock(sources_mu_);
  return sources_;
}

// `change` runs while `sources_mu_` is held, and the same mutex guards the ask services. It must
// not call any of the four functions that read or change either set, or it would deadlock.
void VqState::change_run_sources(const std::function<void(RunOptionSources&)>& change) {
  std::lock_guard lock(sources_mu_);
  change(sources_);
}

AskServices VqState::ask_services() const {
  std::lock_guard lock(sources_mu_);
  return ask_services_;
}

void VqState::change_ask_services(const std::function<void(AskServices&)>& change) {
  std::lock_guard lock(sources_mu_);
  change(ask_services_);
}

Task<void> start_vq_service(std::shared_ptr<SharedState> state, boost::asio::any_io_executor ex,
                            std::function<void(VqState&)> before_serving) {
  auto store = state->sessions_store.get();
  if (!store || state->vq.is_set()) co_return;
  const auto data_dir = resolve_data_dir();
  if (!state->account.is_set()) state->account.set(make_account_file_provider(data_dir));
  VqStateDeps deps;
  deps.store = std::move(store);
  // The store has to be in `deps` by now: the argument of value_or is evaluated even when the
  // state has a device id, and the local `store` was moved from one line up.
  deps.device_id = state->device_id().value_or(deps.store->device());
  deps.shared = state;
  deps.models = make_models_store(data_dir, make_host_key_stores(data_dir).models);
  deps.ex = std::move(ex);
  deps.test_mode = env_flag("PELORCAST_TEST");
  deps.machine_test_folder = data_dir / "machine-tests";
  auto vq = std::make_shared<VqState>(std::move(deps));
  if (before_serving) {
    // Captures by reference are enough, since this coroutine's frame holds both objects until the
    // awaited call is done.
    auto settle = [&vq, &before_serving] { before_serving(*vq); };
    co_await run_blocking(settle);
  }
  state->vq.set(vq);
  // The session hubs' links to the hosts that run their sessions.
  install_machine_links(vq);
  std::weak_ptr<VqState> weak = vq;
  // A space's connections changed: its running sessions take them.
  state->connections_changed.set(std::make_shared<ConnectionsChanged>([weak](std::optional<std::string> space) {
    if (auto v = weak.lock()) note_space_connections_changed(v, space);
  }));
}

}  // namespace ax
