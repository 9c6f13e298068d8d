// The host's remote-access context: the relay library's remote host made
// once at start-up over `remote/remote.json` (RemoteHostStore), with the
// signed-in person's ticket as its ticket source, its relay connection task
// and the host-name refresh; kept in `SharedState::remote_link`.
//
// The relay connection runs only while remote access is on (`disabled` of
// the stored state is false) and somebody is signed in: it starts stopped,
// `resume_relay_if_signed_in` wakes it once after the start and at each
// sign-in, a sign-out stops it. A `remote.json` that does not load turns
// remote access off for the run ("Pelorcast: remote access is off — ..."
// on standard error): the remote host then keeps its state in memory, has
// no ticket and stays stopped; local screens are served as ever.
//
// Thread safety: the context's members are fixed after the start; what
// changes lives in the remote host behind its locks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/blocking.hpp"
#include "remote_kit/host.hpp"
#include "remote_kit/loopback.hpp"

namespace ax {

class Account;
class HostView;  // server/host_view.hpp
struct RelayEvent;  // relay/relay_events.hpp
using RelayListener = std::function<void(const RelayEvent&)>;

class RelayContext {
 public:
  std::filesystem::path data_dir;
  std::string relay_base;  // relay_base_url(), without a trailing "/"
  std::shared_ptr<remote_kit::RemoteHost> host;
  std::weak_ptr<Account> account;
  // remote.json did not load: the in-memory host that is never resumed,
  // and why, which refuses every change of remote access.
  bool in_memory = false;
  std::string not_loaded;
  // This computer's name as devices show it.
  std::function<std::string()> computer_name;

  // Who hears of paired and removed screens (relay_events.hpp), and who is
  // told that the screens changed; called in the order added.
  void add_relay_listener(RelayListener listener);
  void add_screen_change_listener(std::function<void()> listener);
  std::mutex listeners_mutex;
  std::vector<std::shared_ptr<RelayListener>> relay_listeners;
  std::vector<std::shared_ptr<std::function<void()>>> screen_listeners;
};

struct RemoteAccessSettings {
  std::filesystem::path data_dir;
  std::string relay_base;
  std::weak_ptr<Account> account;
  std::function<std::string()> computer_name;  // computer_name() when empty
  std::chrono::milliseconds name_refresh{30'000};
  std::shared_ptr<remote_kit::RelayClock> clock;  // the steady clock when empty
  // Where relayed sockets are opened (this host's own server and its
  // token), asked at each socket; none: they are refused 1011.
  std::function<remote_kit::LoopbackTarget()> loopback_target;
  // The front door relayed requests are answered through, asked at each
  // request; none: they are answered 502 "host".
  std::function<std::shared_ptr<HostView>()> front_door;
};

// Makes the context (the store's loads on the blocking pool), starts the
// relay connection task, the sign-in listener, the host-name refresh and
// the one start-up resume. Never fails.
Task<std::shared_ptr<RelayContext>> start_remote_access(RemoteAccessSettings settings, boost::asio::any_io_executor ex);

// The signed-in account's ticket; nothing when nobody is signed in or the
// account is gone; the account's sentence when no ticket could be had.
remote_kit::TicketSource account_ticket_source(std::weak_ptr<Account> account);
// Never a ticket.
remote_kit::TicketSource empty_ticket_source();

// Wakes the relay connection when remote access is on and somebody is
// signed in (account.json read afresh); otherwise nothing. Blocks.
void resume_relay_if_signed_in(RelayContext& context);
// The sign-in listener: in → resume_relay_if_signed_in, out → the link
// stopped. Blocks.
void on_sign_in_changed(RelayContext& context, bool signed_in);

// The name devices are told, refreshed every `period` (the first at once)
// from the context's computer-name provider while the context lives.
// An open channel is greeted again with a changed name.
Task<void> refresh_host_name(std::weak_ptr<RelayContext> context, std::chrono::milliseconds period);
// Ends the pairing requests whose time-out has come and closes the
// screens' channels not shaken by their time, every `period`.
Task<void> sweep_waiting_screens(std::weak_ptr<RelayContext> context, std::chrono::milliseconds period);

}  // namespace ax
