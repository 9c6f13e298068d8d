/*
 * Builds this computer's remote host from the settings and runs the tasks that keep it going. The
 * host is made stopped, over its files or, when those do not load, over memory; it is then placed
 * in a shared context, its events are subscribed to, and its connection is started. The link is
 * resumed last, and later sign-ins and sign-outs resume or stop it. The tasks and the sign-in
 * listener hold the context weakly, so they end or do nothing once its owners let it go.
 */
#include "relay/remote_access.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "account/account_file.hpp"
#include "account/team_account.hpp"
#include "common/async_signal.hpp"
#include "common/host_name.hpp"
#include "common/log.hpp"
#include "common/relay_address.hpp"
#include "common/web_address.hpp"
#include "relay/local_side.hpp"
#include "relay/relay_events.hpp"
#include "relay/remote_host_store.hpp"
#include "remote_kit/channel.hpp"
#include "remote_kit/relay.hpp"
#include "server/connection_threads.hpp"

namespace ax {

namespace asio = boost::asio;
using remote_kit::TicketAnswer;

namespace {

constexpr std::string_view kOffLine = "Pelorcast: remote access is off — ";

Task<TicketAnswer> ask_account_ticket(std::weak_ptr<Account> weak) {
  // Locked for the whole request, so the account cannot go away while the ticket is awaited. An
  // account already gone counts as having no ticket, not as an error.
  auto account = weak.lock();
  if (!account) co_return TicketAnswer::none();
  TicketOutcome outcome = co_await get_team_ticket(*account, false);
  if (auto* ticket = std::get_if<Ticket>(&outcome)) co_return TicketAnswer::ticket(ticket->jwt);
  if (auto* error = std::get_if<TicketError>(&outcome)) co_return TicketAnswer::error(error->text);
  co_return TicketAnswer::none();
}

Task<TicketAnswer> no_ticket() { co_return TicketAnswer::none(); }

// A plain-http relay that is not on this computer carries the person's
// ticket in clear.
void warn_about_plain_relay(const std::string& base) {
  auto address = parse_web_address(base);
  if (!address || address->scheme != "http") return;
  const std::string& host = address->host;
  // Just these three spellings count as this computer; any other name or address for it still
  // brings the warning. An address that does not parse was passed over above.
  if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return;
  log_line("Warning: the relay address " + base +
           " is plain http: the relay tickets of the signed-in person travel in clear.");
}

remote_kit::RemoteHostConfig host_config(const RemoteAccessSettings& settings, const std::string& name) {
  remote_kit::RemoteHostConfig config;
  config.relay_url = relay_remote_url(settings.relay_base);
  config.product = "pelorcast";
  config.computer_name = name;
  config.platform = "linux";
  config.pairing_timeout = std::chrono::seconds(300);
  // Ten minutes, in milliseconds, while the pairing timeout above is five minutes in seconds.
  config.decision_max_age_ms = 600'000;
  config.log_limit = 1000;
  config.pending_limit = 20;
  config.start_off = false;
  // Made stopped so that nothing connects before `start_remote_access` has its listeners in place;
  // the link is resumed there, once somebody is signed in.
  config.start_stopped = true;
  config.ticket_source = account_ticket_source(settings.account);
  config.store = std::make_shared<RemoteHostStore>(settings.data_dir);
  config.relay_clock = settings.clock;
  config.handler = std::make_shared<LocalSide>(host_loopback_config(settings.loopback_target), settings.front_door);
  config.request_executor = [] { return next_connection_executor(); };
  return config;
}

struct MadeHost {
  std::shared_ptr<remote_kit::RemoteHost> host;
  bool in_memory = false;
  std::string not_loaded;
};

// The remote host over the files, else the in-memory one that stays off.
MadeHost make_remote_host(const RemoteAccessSettings& settings, const std::string& name) {
  auto config = host_config(settings, name);
  // Passed as a copy, because the fallback below reuses the same config with another store and
  // ticket source.
  auto host = remote_kit::start_remote_host(config);
  if (host) return {std::move(*host), false, {}};
  log_line(std::string(kOffLine) + host.error());
  config.store = std::make_shared<remote_kit::MemoryStore>();
  // The in-memory host gets no tickets, and its `in_memory` flag also makes
  // `resume_relay_if_signed_in` return early.
  config.ticket_source = empty_ticket_source();
  auto fallback = remote_kit::start_remote_host(std::move(config));
  if (!fallback) {
    log_line("Error: an in-memory remote host: " + fallback.error());
    // The other functions use `context.host` without a null check, so there must be a host of some
    // kind after this point.
    std::abort();
  }
  return {std::move(*fallback), true, host.error()};
}

}  // namespace

void RelayContext::add_relay_listener(RelayListener listener) {
  std::lock_guard lock(listeners_mutex);
  // Held by shared pointer so that `notify_relay_listeners` can copy the list under the lock and
  // call outside it. A new listener is not told of earlier events.
  relay_listeners.push_back(std::make_shared<RelayListener>(std::move(listener)));
}

void RelayContext::add_screen_change_listener(std::function<void()> listener) {
  std::lock_guard lock(listeners_mutex);
  screen_listeners.push_back(std::make_shared<std::function<void()>>(std::move(listener)));
}

remote_kit::TicketSource account_ticket_source(std::weak_ptr<Account> account) {
  // The source keeps a weak pointer, so a host does not keep the account alive. It is passed by
  // value into a named coroutine, whose frame owns its copy; a coroutine lambda would depend on
  // its closure living until the task ends.
  return [account] { return ask_account_ticket(account); };
}

remote_kit::TicketSource empty_ticket_source() {
  return [] { return no_ticket(); };
}

void resume_relay_if_signed_in(RelayContext& context) {
  if (context.in_memory || remote_kit::remote_access_disabled(*context.host)) return;
  // Reads the data folder instead of relying on the caller, so the start and a sign-in go through
  // the same check.
  if (!read_signed_in_user(context.data_dir)) return;
  remote_kit::resume_relay_link(*context.host);
}

void on_sign_in_changed(RelayContext& context, bool signed_in) {
  if (signed_in) {
    resume_relay_if_signed_in(context);
  } else {
    remote_kit::stop_relay_link(*context.host);
  }
}

Task<void> refresh_host_name(std::weak_ptr<RelayContext> weak, std::chrono::milliseconds period) {
  for (;;) {
    {
      auto context = weak.lock();
      if (!context) co_return;
      std::string name = context->computer_name ? context->computer_name() : std::string();
      // An empty name means none could be found, and the old one stays. Comparing first keeps the
      // open channels from being greeted in every period when nothing changed.
      if (!name.empty() && name != remote_kit::current_computer_name(*context->host)) {
        remote_kit::set_computer_name(*context->host, std::move(name));
        remote_kit::greet_open_channels(*context->host);
      }
    }
    co_await sleep_for(period);
  }
}

Task<void> sweep_waiting_screens(std::weak_ptr<RelayContext> weak, std::chrono::milliseconds period) {
  for (;;) {
    co_await sleep_for(period);
    // Locked after the sleep and released at the end of the round, so the context is not kept
    // alive between rounds. The task ends at its first wake-up after the context is gone.
    auto context = weak.lock();
    if (!context) co_return;
    remote_kit::expire_pairings(*context->host);
    remote_kit::expire_unshaken_channels(*context->host);
  }
}

Task<std::shared_ptr<RelayContext>> start_remote_access(RemoteAccessSettings settings, asio::any_io_executor ex) {
  // Filled in before its first use, since the new host and, through the context,
  // `refresh_host_name` both take the name from it.
  if (!settings.computer_name) settings.computer_name = [] { return computer_name(); };
  warn_about_plain_relay(settings.relay_base);
  // Capturing `settings` by reference works because this coroutine stays suspended, with its frame
  // intact, until the job is done.
  auto make = [&settings] { return make_remote_host(settings, settings.computer_name()); };
  MadeHost made = co_await run_blocking(std::move(make));

  auto context = std::make_shared<RelayContext>();
  // Every member is set before a task or listener gets a pointer to the context, so none of them
  // sees it half filled.
  context->data_dir = settings.data_dir;
  context->relay_base = settings.relay_base;
  context->host = std::move(made.host);
  context->account = settings.account;
  context->in_memory = made.in_memory;
  context->not_loaded = std::move(made.not_loaded);
  context->computer_name = settings.computer_name;

  std::weak_ptr<RelayContext> weak = context;
  // Subscribed before the connection can publish anything.
  asio::co_spawn(ex, forward_relay_events(weak, context->host->events.subscribe(), context->host->renames.subscribe()),
                 asio::detached);
  // The relay connection, the screens' requests it brings and their
  // answers run on one connection thread, as an HTTP connection's do: a
  // request and its answer hand nothing to another thread.
  remote_kit::start_relay_connection(context->host, next_connection_executor());
  if (auto account = settings.account.lock()) {
    // A strong pointer in this listener would keep the context alive for as long as the account
    // holds the listener.
    account->add_sign_in_listener([weak](bool signed_in) {
      if (auto c = weak.lock()) on_sign_in_changed(*c, signed_in);
    });
  }
  asio::co_spawn(ex, refresh_host_name(weak, settings.name_refresh), asio::detached);
  asio::co_spawn(ex, sweep_waiting_screens(weak, std::chrono::seconds(1)), asio::detached);
  // Once after the start: the relay connection runs from here when remote
  // access is on and somebody is signed in.
  auto resume = [weak] {
    if (auto c = weak.lock()) resume_relay_if_signed_in(*c);
  };
  // Run after the listener is registered, so no sign-in slips between the two: an earlier one is
  // found in the data folder, a later one reaches the listener. The context is returned only after
  // this check.
  co_await run_blocking(std::move(resume));
  co_return context;
}

}  // namespace ax
