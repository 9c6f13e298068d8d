// The cross-machine sessions service (`VqState`), in the `vq` slot of the
// shared state once the sessions store is open: what the /api/vq routes,
// the session list and the session checks share. It holds the sessions
// store, this computer's device id and the session-list refresh; it reaches
// the other services (session hubs, needs table, task store, account
// provider, screens sink, waits) through the shared state's slots at the
// moment of each call, so a service that starts later is seen as soon as
// its slot is filled.
//
// Until the slot is filled every /api/vq route answers 503 "starting".
//
// Thread safety: every member may be used from any thread. Calls that read
// the store or the account provider block (the blocking pool).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "account/account_provider.hpp"
#include "common/blocking.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "common/kept_texts.hpp"
#include "machines/machine_tunnel.hpp"
#include "models/model_profiles.hpp"
#include "vq/machine_asks.hpp"
#include "vq/run_options.hpp"
#include "vq/sent_messages.hpp"

namespace ax {

// How many tunnel runs (readying a machine, starting its ssh) go at once:
// a person's machines come up at once, while thousands whose ssh fails are
// tried again in turn, their ssh starting no faster than the host's pace
// (machines/ssh_command.hpp, PELORCAST_TUNNEL_RUNS_PER_SECOND).
inline constexpr std::size_t kTunnelRunsAtOnce = 4;

class SharedState;
class SessionStore;
class SessionHubs;
class SessionHub;
class NeedsBoard;
class TaskStore;
class MachineTestRegistry;
struct SessionListDeps;

using VqClock = std::function<std::int64_t()>;
// Sleeps on the calling coroutine's executor; tests give a clock they drive.
using VqSleep = std::function<Task<void>(std::chrono::milliseconds)>;

inline constexpr std::chrono::milliseconds kListRefreshDelay{300};

// Generations by name for debounced work: each request raises its name's,
// and the task it started acts only while the generation is still its own.
class NamedGenerations {
 public:
  // Gives the new generation.
  std::uint64_t raise(const std::string& name);
  bool is_current(const std::string& name, std::uint64_t generation) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t> generations_;
};

struct VqStateDeps {
  std::shared_ptr<SessionStore> store;
  std::string device_id;
  std::weak_ptr<SharedState> shared;  // the slots the service reads
  std::optional<ModelsStore> models;  // none: no model profile is resolved
  boost::asio::any_io_executor ex;    // where background refreshes run
  bool test_mode = false;             // PELORCAST_TEST is exactly "1"
  VqClock now;                        // none: the wall clock
  VqSleep sleep;                      // none: a timer
  // The session-list refresh itself (none: a "session" store notice under
  // the name, which every screen's list follows).
  std::function<void(const std::string& name)> refresh_lists;
  // What new tunnels are made with (tests drive their clock and stand-ins
  // here); the executor and change callback are filled in.
  TunnelDeps tunnel;
  // Where machine tests keep their temporary and pinned known_hosts files
  // (empty: a folder of this process under the system's temporary folder).
  std::filesystem::path machine_test_folder;
};

class VqState {
 public:
  explicit VqState(VqStateDeps deps);

  SessionStore& store() const { return *deps_.store; }
  const std::shared_ptr<SessionStore>& store_handle() const { return deps_.store; }
  const std::string& device_id() const { return deps_.device_id; }
  // "dev-" + the device id: this computer as a machine.
  std::string this_machine_id() const { return "dev-" + deps_.device_id; }
  bool test_mode() const { return deps_.test_mode; }
  std::int64_t now_ms() const;
  const boost::asio::any_io_executor& executor() const { return deps_.ex; }
  const std::optional<ModelsStore>& models() const { return deps_.models; }

  // The slots of the shared state; null while empty or once the host's
  // state is gone.
  std::shared_ptr<SharedState> shared() const { return deps_.shared.lock(); }
  std::shared_ptr<SessionHubs> hubs() const;
  std::shared_ptr<NeedsBoard> needs() const;
  std::shared_ptr<TaskStore> tasks() const;
  std::shared_ptr<SessionHub> find_session_hub(const std::string& session_id) const;

  // The account provider's snapshot at this moment (empty when the slot is
  // empty). May block.
  AccountSnapshot read_account_snapshot() const;

  // What the session list item reads, with the given snapshot.
  SessionListDeps list_deps(AccountSnapshot account) const;

  // Hands the event to the screens sink; dropped while it is empty. Gives
  // the number of screens reached.
  std::size_t send_to_screens_sink(const Json& event) const;

  // Where the notices of failed background tasks go (the host's attention
  // hook, which publishes them to the screens too); the screens sink while
  // none is set.
  using TaskFailedHook = std::function<void(const Json& notice)>;
  void set_task_failed_notice_hook(TaskFailedHook hook);
  void send_task_failed_notice(const Json& notice) const;

  // Raises the name's generation; gives the new one.
  std::uint64_t raise_list_generation(const std::string& name);
  bool is_list_generation(const std::string& name, std::uint64_t generation) const;
  Task<void> sleep(std::chrono::milliseconds d) const;
  void refresh_lists(const std::string& name) const;

  // The screens' list's answers, kept between lists (list_space_sessions).
  KeptTexts& list_texts() const { return list_texts_; }

  // The MCP refreshes of the spaces' running sessions, by space key.
  NamedGenerations& mcp_refresh_generations() const { return mcp_generations_; }

  // The ssh tunnels of the machines this device keeps.
  MachineTunnelTable& tunnels() const { return tunnels_; }
  // A tunnel's dependencies: the hooks of the deps, this service's
  // executor, a change callback that tells the store's listeners that the
  // machine changed, and the turns every tunnel of this service takes
  // (kTunnelRunsAtOnce runs at once, begun at the pace above) unless the
  // deps give their own.
  TunnelDeps tunnel_deps(const std::string& machine_id) const;

  // The services a session's run options draw on (run_options.hpp), as
  // a copy; each source is set by its subsystem once it starts.
  RunOptionSources run_sources() const;
  void change_run_sources(const std::function<void(RunOptionSources&)>& change);
  // The services that answer machine sessions' asks (machine_asks.hpp),
  // the same way.
  AskServices ask_services() const;
  void change_ask_services(const std::function<void(AskServices&)>& change);

  // The machine tests of this host (machine_test/test_registry.hpp).
  MachineTestRegistry& machine_tests() const { return *machine_tests_; }

  // What the person sent sessions that their hosts' streams have not
  // brought back yet (sent_messages.hpp).
  SentMessages& sent_messages() const { return sent_messages_; }

 private:
  VqStateDeps deps_;
  mutable NamedGenerations list_generations_;
  mutable NamedGenerations mcp_generations_;
  mutable KeptTexts list_texts_;
  mutable MachineTunnelTable tunnels_;
  mutable SentMessages sent_messages_;
  const std::shared_ptr<AsyncSlots> tunnel_runs_ = std::make_shared<AsyncSlots>(kTunnelRunsAtOnce);
  mutable std::mutex sources_mu_;
  RunOptionSources sources_;
  AskServices ask_services_;
  std::shared_ptr<MachineTestRegistry> machine_tests_;
  mutable std::mutex task_failed_mu_;
  std::shared_ptr<const TaskFailedHook> task_failed_hook_;
};

// At start-up, once the sessions store, the needs table and the session
// hubs are in their slots: fills the account provider slot with the
// account files' provider when the account service has not filled it, and
// the `vq` slot (the screens sink is the host's hook, installed before).
// `before_serving`, when given, runs on the blocking pool with the new
// service just before it goes into its slot: what the routes first answer
// is true by then. From then on the /api/vq routes answer.
Task<void> start_vq_service(std::shared_ptr<SharedState> state, boost::asio::any_io_executor ex,
                            std::function<void(VqState&)> before_serving = {});

}  // namespace ax
