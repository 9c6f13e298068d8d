/*
 * Opens, reuses and retires the Links to other computers, and turns what those Links report into
 * changes of trust.json and the removal notes. Requests and pipes go through get_or_open_link on
 * the blocking pool, which reuses a table entry that is not closed or builds a new Link from the
 * stored key and starts introduce_to_host. A pairing runs on a Link of its own, and its success
 * writes the key that get_or_open_link needs. The table locks cover lookups and swaps; file work,
 * disconnects and listener calls happen after they are released. Link callbacks hold the registry
 * weakly and lock it when they run.
 */
#include "agent/agent_hosts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "account/account_file.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/relay_address.hpp"
#include "common/time_text.hpp"
#include "runner/pairing_code.hpp"
#include "server/screen_identity.hpp"

namespace ax {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace rk = remote_kit;
using rk::Link;
using rk::LinkError;
using rk::LinkResult;

namespace {

constexpr std::string_view kNotPaired = "Pair this screen with that computer first.";

// Strips every slash at the end, so that appending a path that begins with "/" gives a single one:
// "relay//" becomes "relay", and a text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

// Built once in the constructor; every Link of the registry then shares this one object.
std::shared_ptr<const rk::LinkIdentity> link_identity_of(const ScreenIdentity& identity) {
  return std::make_shared<const rk::LinkIdentity>(rk::LinkIdentity{identity.id, identity.platform, identity.key});
}

// Takes the job by value so the coroutine frame owns it: on_blocking_pool returns before the job
// has run.
Task<void> run_job(std::function<void()> job) { co_await run_blocking(std::move(job)); }

// File work of a notification, off the reader's thread.
void on_blocking_pool(const std::shared_ptr<AgentHosts>& hosts, std::function<void()> job) {
  // Only the executor is taken from `hosts` here. The job must itself keep alive whatever it uses,
  // which is why the callbacks below capture the registry's shared pointer in it.
  asio::co_spawn(hosts->executor, run_job(std::move(job)), asio::detached);
}

// Reads the token from the data folder for each ticket, so a Link made before a change of sign-in
// uses the account that is signed in when it asks.
Task<LinkResult<std::string>> link_ticket(std::weak_ptr<AgentHosts> weak) {
  auto hosts = weak.lock();
  if (!hosts) co_return rk::link_fail("closed", "Pelorcast stopped.");
  auto job = [dir = hosts->data_dir] { return require_account_token(dir); };
  co_return co_await run_blocking(std::move(job));
}

// The source goes into a Link's settings and the registry's table holds that Link, so a strong
// pointer here could keep both alive for good.
rk::LinkTicketSource link_token_source(std::weak_ptr<AgentHosts> weak) {
  return [weak] { return link_ticket(weak); };
}

// The name the computer last greeted this link with, else `fallback`.
std::string latest_computer_name(Link& link, const std::string& fallback) {
  auto lock = rk::lock_link_state(link);
  return link.state.computer_name.empty() ? fallback : link.state.computer_name;
}

Task<void> introduce_in_background(std::weak_ptr<AgentHosts> weak, std::string host_id, std::shared_ptr<Link> link) {
  (void)co_await introduce_to_host(std::move(weak), std::move(host_id), std::move(link));
}

// Call it before the Link enters the table or carries its first request, so that no notification
// is missed. The Link is captured weakly because its own callbacks would otherwise keep it alive.
void install_callbacks(const std::shared_ptr<AgentHosts>& hosts, const std::string& host_id,
                       const std::shared_ptr<Link>& link) {
  std::weak_ptr<AgentHosts> weak = hosts;
  std::weak_ptr<Link> weak_link = link;
  // Runs directly on the notifying thread, since on_link_closed does table work only; the other
  // two callbacks touch files and go to the pool.
  link->set_closed_callback([weak, host_id, weak_link](const std::string&) { on_link_closed(weak, host_id, weak_link); });
  // Greetings can overtake each other on the pool; each job stores the name
  // the link holds when it runs, so the latest one is what stays.
  link->set_renamed_callback([weak, host_id, weak_link](const std::string& name) {
    if (auto h = weak.lock())
      on_blocking_pool(h, [h, host_id, name, weak_link] {
        // With the Link already gone, the name that came with this notification is the best one
        // left.
        auto current = weak_link.lock();
        on_host_renamed(*h, host_id, current ? latest_computer_name(*current, name) : name);
      });
  });
  link->set_removed_callback([weak, host_id](const std::optional<std::string>& by, const std::string& source) {
    if (auto h = weak.lock())
      on_blocking_pool(h, [h, host_id, by, source] { on_screen_revoked(*h, host_id, by, source); });
  });
}

// Drives one attempt from the first contact to "done" or "failed". The frame owns the private Link
// and the status, so both last as long as the run even when the attempt has left the pairings
// table.
Task<void> run_pairing(std::weak_ptr<AgentHosts> weak, std::string host_id, std::string name,
                       std::shared_ptr<Link> link, std::shared_ptr<PairStatus> status) {
  std::function<void(const std::string&)> on_code = set_pairing_code(status);
  auto outcome = co_await rk::pair_link_as_screen(link, status->signal, on_code);
  if (!outcome) {
    // status->mu is taken only for short writes and never across a co_await: a suspended run would
    // block the routes reading the status, and it could resume on a thread that does not own the
    // mutex.
    std::lock_guard lock(status->mu);
    status->status = "failed";
    status->error = outcome.error().message;
    co_return;
  }
  {
    std::lock_guard lock(status->mu);
    status->status = "linking";
  }
  if (auto hosts = weak.lock()) {
    TrustedHost host;
    // The name given by the caller wins, then the one the computer sent, then the id: "" and
    // "Desk" give "Desk", while two empty names for host "h7" give "h7".
    host.name = !name.empty() ? name : !outcome->name.empty() ? outcome->name : host_id;
    // Stored as base64url text; get_or_open_link decodes it again and checks its length before
    // using it.
    host.pub = rk::encode_base64url(outcome->key);
    host.paired_at = format_ms_as_utc_datetime(now_ms());
    auto save = [hosts, host_id, host]() -> Status {
      auto saved = save_agent_host(*hosts, host_id, host);
      // Must follow the save, because get_or_open_link reads the peer's key from trust.json. A
      // Link that cannot be made does not undo the pairing: the next request to this computer
      // tries again.
      if (saved) (void)get_or_open_link(*hosts, host_id);
      return saved;
    };
    // A pairing this computer could not keep is no pairing: the next start
    // would not know the other computer.
    if (auto saved = co_await run_blocking(std::move(save)); !saved) {
      std::lock_guard lock(status->mu);
      status->status = "failed";
      status->error = "This computer could not keep the pairing: " + saved.error().message;
      co_return;
    }
  }
  std::lock_guard lock(status->mu);
  status->status = "done";
}

// Gives a shared copy, so the status stays valid after its table entry is replaced or erased; null
// when there is no attempt. pairings_mu is released on return, so callers that then take
// status->mu never hold both locks.
std::shared_ptr<PairStatus> pairing_of(AgentHosts& hosts, const std::string& host_id) {
  std::lock_guard lock(hosts.pairings_mu);
  auto it = hosts.pairings.find(host_id);
  return it == hosts.pairings.end() ? nullptr : it->second;
}

}  // namespace

// Both "status" and "state" carry the same word. A fresh attempt gives "connecting" twice and a
// null code; with_error adds the "error" key even when there is none, as null.
Json pair_status_json(PairStatus& status, bool with_error) {
  std::lock_guard lock(status.mu);
  Json out{{"status", status.status}, {"state", status.status}, {"code", status.code ? Json(*status.code) : Json(nullptr)}};
  if (with_error) out["error"] = status.error ? Json(*status.error) : Json(nullptr);
  return out;
}

// Members are initialised in the order the class declares them, and later ones read earlier ones:
// `mount` needs the trimmed `relay`, and `link_identity` needs `identity`. Keep that order in the
// class. `identity` must not be null, as it is dereferenced here.
AgentHosts::AgentHosts(AgentHostsSettings settings)
    : data_dir(std::move(settings.data_dir)),
      relay(without_trailing_slashes(std::move(settings.relay))),
      mount(relay_remote_url(relay)),
      identity(std::move(settings.identity)),
      link_identity(link_identity_of(*identity)),
      executor(std::move(settings.executor)),
      clock(settings.clock ? std::move(settings.clock) : rk::steady_relay_clock()),
      own_host_id_source(std::move(settings.own_host_id)) {}

// Create the registry here: get_or_open_link and start_agent_pairing call shared_from_this, which
// throws for an object that no shared_ptr owns.
std::shared_ptr<AgentHosts> AgentHosts::make(AgentHostsSettings settings) {
  return std::make_shared<AgentHosts>(std::move(settings));
}

// The callback is kept behind a shared pointer so host_added can copy it cheaply under the lock.
// An empty function clears the listener; a call already under way still finishes with the old one.
void AgentHosts::set_host_added(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(callbacks_mu_);
  on_added_ = callback ? std::make_shared<std::function<void(const std::string&)>>(std::move(callback)) : nullptr;
}

void AgentHosts::set_host_removed(std::function<void(const std::string&, const RemovedNote&)> callback) {
  std::lock_guard lock(callbacks_mu_);
  on_removed_ = callback ? std::make_shared<std::function<void(const std::string&, const RemovedNote&)>>(std::move(callback))
                         : nullptr;
}

void AgentHosts::host_added(const std::string& host_id) {
  std::shared_ptr<std::function<void(const std::string&)>> callback;
  {
    std::lock_guard lock(callbacks_mu_);
    callback = on_added_;
  }
  // Called without callbacks_mu_, so a listener may set a new listener without deadlocking. It
  // runs on the caller's thread.
  if (callback) (*callback)(host_id);
}

void AgentHosts::host_removed(const std::string& host_id, const RemovedNote& note) {
  std::shared_ptr<std::function<void(const std::string&, const RemovedNote&)>> callback;
  {
    std::lock_guard lock(callbacks_mu_);
    callback = on_removed_;
  }
  if (callback) (*callback)(host_id, note);
}

LinkResult<std::shared_ptr<Link>> get_or_open_link(AgentHosts& hosts, const std::string& host_id) {
  {
    std::lock_guard lock(hosts.links_mu);
    auto it = hosts.links.find(host_id);
    // A Link that is still connecting counts as usable and is shared. A closed one may still be in
    // the table when on_link_closed has not yet run, hence the phase check.
    if (it != hosts.links.end() && rk::link_phase(*it->second) != rk::LinkPhase::closed) return it->second;
  }
  auto not_paired = [] { return std::unexpected(LinkError{std::string(kNotPaired), "not_paired", 409}); };
  // A trust.json that did not read says so: this computer may well be
  // paired with that one.
  auto trust = read_trust_file(hosts.data_dir);
  if (!trust) return std::unexpected(LinkError{trust.error().message, trust.error().code, 500});
  const std::optional<TrustedHost> trusted = get_trusted_host(*trust, host_id);
  if (!trusted) return not_paired();
  auto key = rk::decode_base64url(trusted->pub);
  // A key that does not decode to exactly kPublicKeySize bytes is treated as no pairing. The check
  // also protects the copy below, which would otherwise run past the fixed-size `peer`.
  if (!key || key->size() != rk::kPublicKeySize) return not_paired();
  rk::PublicKeyBytes peer{};
  std::copy(key->begin(), key->end(), peer.begin());

  std::shared_ptr<AgentHosts> self = hosts.shared_from_this();
  auto link = rk::create_link(rk::LinkSettings{hosts.mount, host_id, hosts.link_identity, link_token_source(self),
                                               peer, hosts.executor, hosts.clock});
  // Comes before the table entry and the introduction, so whoever gets this Link from the table
  // gets one that already reports.
  install_callbacks(self, host_id, link);
  std::shared_ptr<Link> replaced;
  {
    std::lock_guard lock(hosts.links_mu);
    auto& slot = hosts.links[host_id];
    replaced = std::exchange(slot, link);
  }
  // Released only after links_mu is unlocked, so that a Link whose last reference this is does not
  // get destroyed under the lock.
  replaced.reset();
  // The caller gets the Link without waiting for the introduction, whose result is dropped: a
  // failed one leaves the stored name and `registered` as they were.
  asio::co_spawn(hosts.executor, introduce_in_background(self, host_id, link), asio::detached);
  return link;
}

std::optional<std::shared_ptr<Link>> link_for_host(AgentHosts& hosts, const std::string& host_id) {
  auto link = get_or_open_link(hosts, host_id);
  if (!link) return std::nullopt;
  return std::move(*link);
}

Task<LinkResult<rk::LinkAnswer>> request_host_via_link(std::shared_ptr<AgentHosts> hosts, std::string host_id,
                                                        rk::LinkRequest request) {
  auto find = [hosts, host_id] { return get_or_open_link(*hosts, host_id); };
  auto link = co_await run_blocking(std::move(find));
  if (!link) co_return std::unexpected(std::move(link.error()));
  // Lets go of this coroutine's hold on the registry before the network wait, so a slow request
  // does not keep the registry alive.
  hosts.reset();
  co_return co_await rk::request_over_link(std::move(*link), std::move(request));
}

Task<LinkResult<rk::OpenedPipe>> open_pipe_to_host(std::shared_ptr<AgentHosts> hosts, std::string host_id,
                                                   std::string path) {
  auto find = [hosts, host_id] { return get_or_open_link(*hosts, host_id); };
  auto link = co_await run_blocking(std::move(find));
  if (!link) co_return std::unexpected(std::move(link.error()));
  co_return rk::open_link_pipe(**link, path);
}

namespace {

// The strong pointer is moved on rather than copied, so the reset in request_host_via_link really
// drops the hold taken here.
Task<LinkResult<rk::LinkAnswer>> request_if_running(std::weak_ptr<AgentHosts> weak, std::string host_id,
                                                    rk::LinkRequest request) {
  auto hosts = weak.lock();
  if (!hosts) co_return rk::link_fail("closed", "Pelorcast stopped.");
  co_return co_await request_host_via_link(std::move(hosts), std::move(host_id), std::move(request));
}

Task<LinkResult<rk::OpenedPipe>> pipe_if_running(std::weak_ptr<AgentHosts> weak, std::string host_id,
                                                 std::string path) {
  auto hosts = weak.lock();
  if (!hosts) co_return rk::link_fail("closed", "Pelorcast stopped.");
  co_return co_await open_pipe_to_host(std::move(hosts), std::move(host_id), std::move(path));
}

}  // namespace

// The callables only start the coroutines: nothing of theirs lives in the
// coroutine frames.
LinkCallbacks agent_link_callbacks(std::weak_ptr<AgentHosts> weak) {
  LinkCallbacks out;
  out.request_host = [weak](std::string host_id, rk::LinkRequest request) {
    return request_if_running(weak, std::move(host_id), std::move(request));
  };
  out.open_pipe = [weak](std::string host_id, std::string path) {
    return pipe_if_running(weak, std::move(host_id), std::move(path));
  };
  return out;
}

void drop_host_link(AgentHosts& hosts, const std::string& host_id) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(hosts.links_mu);
    auto it = hosts.links.find(host_id);
    if (it == hosts.links.end()) return;
    link = std::move(it->second);
    hosts.links.erase(it);
  }
  // Disconnected after the unlock: on_link_closed takes links_mu, which is not recursive, so a
  // closed callback fired from within the call would deadlock under the lock.
  rk::disconnect_link(*link);
}

void close_agent_links(AgentHosts& hosts) {
  std::map<std::string, std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(hosts.links_mu);
    links.swap(hosts.links);
  }
  for (auto& [id, link] : links) rk::disconnect_link(*link);
  std::map<std::string, std::shared_ptr<PairStatus>> pairings;
  {
    std::lock_guard lock(hosts.pairings_mu);
    pairings.swap(hosts.pairings);
  }
  for (auto& [id, status] : pairings) {
    std::lock_guard lock(status->mu);
    // The flag is set before the wake, so the run finds it when it looks again.
    status->signal->cancelled = true;
    status->signal->wake.raise();
  }
}

// An earlier attempt is cancelled but not erased here; its entry is overwritten below. Its run
// goes on writing to its own status object, so it cannot disturb the new attempt's status.
std::shared_ptr<PairStatus> start_agent_pairing(AgentHosts& hosts, const std::string& host_id, const std::string& name) {
  if (auto earlier = pairing_of(hosts, host_id)) {
    std::lock_guard lock(earlier->mu);
    earlier->signal->cancelled = true;
    earlier->signal->wake.raise();
  }
  drop_host_link(hosts, host_id);
  std::shared_ptr<AgentHosts> self = hosts.shared_from_this();
  // No peer key is passed, since it only becomes known through the pairing; get_or_open_link
  // passes the stored one.
  auto link = rk::create_link(rk::LinkSettings{hosts.mount, host_id, hosts.link_identity, link_token_source(self),
                                               std::nullopt, hosts.executor, hosts.clock});
  auto status = std::make_shared<PairStatus>();
  // Set before the status is in the table, while no other thread can see it, so it needs no lock.
  status->started_at = now_ms();
  {
    std::lock_guard lock(hosts.pairings_mu);
    hosts.pairings[host_id] = status;
  }
  asio::co_spawn(hosts.executor, run_pairing(self, host_id, name, link, status), asio::detached);
  return status;
}

std::shared_ptr<PairStatus> find_pairing(AgentHosts& hosts, const std::string& host_id) {
  return pairing_of(hosts, host_id);
}

// Only the word "code" is changed, so a late confirmation cannot turn "linking" or "failed" back
// into "confirmed"; the flag and the wake are given in every case. Null when the host has no
// attempt.
std::shared_ptr<PairStatus> confirm_pairing(AgentHosts& hosts, const std::string& host_id) {
  auto status = pairing_of(hosts, host_id);
  if (!status) return nullptr;
  std::lock_guard lock(status->mu);
  if (status->status == "code") status->status = "confirmed";
  status->signal->confirmed = true;
  status->signal->wake.raise();
  return status;
}

// Leaves the status word alone: run_pairing writes "failed" once the pairing returns its error.
// The returned status stays usable although it has left the table.
std::shared_ptr<PairStatus> cancel_pairing(AgentHosts& hosts, const std::string& host_id) {
  auto status = pairing_of(hosts, host_id);
  if (!status) return nullptr;
  {
    std::lock_guard lock(status->mu);
    status->signal->cancelled = true;
    status->signal->wake.raise();
  }
  std::lock_guard lock(hosts.pairings_mu);
  auto it = hosts.pairings.find(host_id);
  // Between the two locks a new attempt may have taken the slot. Comparing the pointers erases
  // only the attempt cancelled here, not its successor.
  if (it != hosts.pairings.end() && it->second == status) hosts.pairings.erase(it);
  return status;
}

Status save_agent_host(AgentHosts& hosts, const std::string& host_id, const std::optional<TrustedHost>& host) {
  // The callback returns true to have its change stored and false, as in on_host_renamed, when
  // there is nothing to store.
  auto saved = change_trust_file(hosts.data_dir, [&](Trust& trust) {
    put_trusted_host(trust, host_id, host);
    return true;
  });
  if (!saved || !host) return saved;
  forget_removed_notes(hosts.data_dir, host_id, host->pub);
  // Announced last, so a listener that calls get_or_open_link already finds the host in
  // trust.json.
  hosts.host_added(host_id);
  return {};
}

// Works in two exchanges, the second asked only when the first was answered with 200. The registry
// is locked for a moment before them and again after them, so its stop need not wait for the
// network.
Task<rk::LinkStatus> introduce_to_host(std::weak_ptr<AgentHosts> weak, std::string host_id, std::shared_ptr<Link> link) {
  Json about;
  {
    auto hosts = weak.lock();
    if (!hosts) co_return rk::link_fail("closed", "Pelorcast stopped.");
    about = Json{{"name", hosts->identity->name}, {"platform", hosts->identity->platform}};
  }
  rk::LinkRequest naming{"PUT", "/_remote/screen", dump_compact(about), std::string("application/json")};
  auto named = co_await rk::request_over_link(link, std::move(naming));
  if (!named) co_return std::unexpected(std::move(named.error()));
  if (named->status != 200)
    co_return std::unexpected(LinkError{"The computer did not take this screen's name.", std::nullopt, named->status});
  rk::LinkRequest asking{"GET", "/_remote/info", std::nullopt, std::nullopt};
  auto info = co_await rk::request_over_link(link, std::move(asking));
  if (!info) co_return std::unexpected(std::move(info.error()));
  // A body that is not JSON becomes null: the store step then keeps the known name, clears the
  // platform and still marks the host registered.
  Json body = parse_lenient(info->body).value_or(Json(nullptr));
  auto hosts = weak.lock();
  // The computer has taken the name by now, so a registry that is gone is no failure; there is
  // just nothing left to update.
  if (!hosts) co_return rk::LinkStatus{};
  auto store = [hosts, host_id, body, link] {
    change_trust_file(hosts->data_dir, [&](Trust& trust) {
      auto host = get_trusted_host(trust, host_id);
      // The host may have been unpaired while the requests ran; storing it now would bring it
      // back.
      if (!host) return false;
      if (body.is_object()) {
        auto name = body.find("name");
        if (name != body.end() && name->is_string() && !name->get_ref<const std::string&>().empty())
          host->name = latest_computer_name(*link, name->get<std::string>());
        auto platform = body.find("platform");
        host->platform = platform != body.end() && platform->is_string() ? std::optional(platform->get<std::string>())
                                                                         : std::nullopt;
      } else {
        host->platform.reset();
      }
      host->registered = true;
      put_trusted_host(trust, host_id, host);
      return true;
    });
  };
  co_await run_blocking(std::move(store));
  co_return rk::LinkStatus{};
}

// `link` and `hosts` are declared before the lock, so they are released after it: the erase cannot
// destroy the Link under links_mu, nor the registry while its mutex is held.
void on_link_closed(std::weak_ptr<AgentHosts> weak, const std::string& host_id, std::weak_ptr<Link> weak_link) {
  auto hosts = weak.lock();
  auto link = weak_link.lock();
  if (!hosts || !link) return;
  std::lock_guard lock(hosts->links_mu);
  auto it = hosts->links.find(host_id);
  // The slot may already hold a newer Link. If A was replaced by B and A's close arrives late, the
  // pointers differ and B stays.
  if (it != hosts->links.end() && it->second == link) hosts->links.erase(it);
}

void on_host_renamed(AgentHosts& hosts, const std::string& host_id, const std::string& name) {
  change_trust_file(hosts.data_dir, [&](Trust& trust) {
    auto host = get_trusted_host(trust, host_id);
    // An unknown host is not created by a rename, and an unchanged name causes no write.
    if (!host || host->name == name) return false;
    host->name = name;
    put_trusted_host(trust, host_id, host);
    return true;
  });
}

// Works in a fixed order: the note, the pairing, the Link, the listener. `note` still holding a
// value at the end means that both file changes succeeded, and only then is the removal announced.
void on_screen_revoked(AgentHosts& hosts, const std::string& host_id, const std::optional<std::string>& by,
                       const std::string& source) {
  // While trust.json or the removal notes do not read (or the note is not
  // kept), the pairing stays as trust.json holds it and only the link goes:
  // the next link to that computer finds this screen unknown there and
  // notes it then.
  auto not_noted = [&host_id](const Error& why) {
    log_line("The computer " + host_id + " removed this screen; that is not noted: " + why.message);
  };
  auto trust = read_trust_file(hosts.data_dir);
  std::optional<RemovedNote> note;
  if (!trust) {
    not_noted(trust.error());
  } else {
    auto host = get_trusted_host(*trust, host_id);
    // A repeated notification for a removal already handled ends here, so it makes no second note
    // and no second announcement.
    if (!host) return;
    // Copied out now, because dropping the pairing below erases the name, platform and key from
    // trust.json.
    note = RemovedNote{host->name, host->platform, host->pub, by, source, now_ms()};
    std::optional<RemovedNote> before;  // the note this one replaced
    auto noted = change_removed_notes(hosts.data_dir, [&](RemovedNotes& notes) {
      auto it = std::find_if(notes.begin(), notes.end(), [&](const auto& entry) { return entry.first == host_id; });
      if (it != notes.end()) {
        before = it->second;
        it->second = *note;
      } else {
        notes.emplace_back(host_id, *note);
      }
      return true;
    });
    // Then the pairing goes; while it stays (trust.json's write failed),
    // so does the note before it: nothing says this screen was removed
    // until the next link notes it.
    Status removed = noted;
    // `removed` starts as the outcome of the note, so a note that was not kept skips the change of
    // trust.json and reaches the same log line as a failed drop.
    if (removed) {
      removed = change_trust_file(hosts.data_dir, [&](Trust& trust) {
        put_trusted_host(trust, host_id, std::nullopt);
        return true;
      });
    }
    // Undoes the note only when it was written and the pairing stayed. With an earlier note for
    // this host that one is put back; without one the entry is erased.
    if (noted && !removed) {
      (void)change_removed_notes(hosts.data_dir, [&](RemovedNotes& notes) {
        auto it = std::find_if(notes.begin(), notes.end(), [&](const auto& entry) { return entry.first == host_id; });
        if (it == notes.end()) return false;
        if (before) it->second = *before;
        else notes.erase(it);
        return true;
      });
    }
    if (!removed) {
      not_noted(removed.error());
      // Without a note the announcement at the end is skipped, while the Link still goes.
      note.reset();
    }
  }
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(hosts.links_mu);
    auto it = hosts.links.find(host_id);
    if (it != hosts.links.end()) {
      link = std::move(it->second);
      hosts.links.erase(it);
    }
  }
  // A Link that is still connecting only loses its table entry and is not disconnected here; the
  // next get_or_open_link builds a new one if the pairing is still stored.
  if (link && rk::link_phase(*link) != rk::LinkPhase::connecting) rk::disconnect_link(*link);
  // Called with links_mu free and after the table and the files have changed, so a listener may
  // use the registry and finds the host gone.
  if (note) hosts.host_removed(host_id, *note);
}

// A token that cannot be had and an empty one both count as signed out and give 401.
LinkResult<std::string> require_account_token(const fs::path& data_dir) {
  auto token = read_account_token(data_dir);
  if (!token || token->empty())
    return std::unexpected(LinkError{"Sign in to reach your other computers.", std::nullopt, 401});
  return std::move(*token);
}

// Any HTTP status counts as an answer, so callers must check it themselves; errors are only a
// missing token or no answer at all. Arguments are taken by value because they must outlive the
// waits.
Task<LinkResult<RelayApiAnswer>> call_relay_api(fs::path data_dir, std::string base, std::string method,
                                                std::string path, std::optional<Json> body) {
  auto token_job = [data_dir] { return require_account_token(data_dir); };
  auto token = co_await run_blocking(std::move(token_job));
  if (!token) co_return std::unexpected(std::move(token.error()));
  HttpRequest request;
  request.method = std::move(method);
  // Joined as plain text: `base` must have no slash at its end and `path` must begin with one, as
  // with `relay` and "/v1/me/devices/".
  request.url = base + path;
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = dump_compact(*body);
  }
  request.timeout = std::chrono::seconds(30);
  auto answer = co_await shared_http_client().fetch(std::move(request));
  if (!answer) co_return std::unexpected(LinkError{"The relay cannot be reached.", std::nullopt, std::nullopt});
  co_return RelayApiAnswer{answer->status, parse_lenient(answer->body)};
}

// Holds the registry strongly for the whole run, which keeps `me` below valid across the request.
Task<void> publish_device(std::weak_ptr<AgentHosts> weak) {
  auto hosts = weak.lock();
  if (!hosts) co_return;
  auto user_job = [dir = hosts->data_dir] { return signed_in_account_id(dir); };
  std::string user = co_await run_blocking(std::move(user_job));
  if (user.empty()) co_return;
  {
    std::lock_guard lock(hosts->published_mu);
    // Only the last person is remembered: signing in as A, then B, then A again publishes three
    // times, while repeated calls for A alone stop here after the first success.
    if (hosts->last_published_user == user) co_return;
  }
  const ScreenIdentity& me = *hosts->identity;
  if (me.not_stored) co_return;  // this start's own key is no device of the person's
  Json body{{"name", rk::device_name_for_platform(me.platform)}, {"platform", me.platform}, {"pk", me.pub}};
  // published_mu is not held during the request, so two overlapping calls can both send it; each
  // then puts the same device under the same id. The id is percent-encoded so that it stays one
  // path component.
  auto answer = co_await call_relay_api(hosts->data_dir, hosts->relay, "PUT",
                                        "/v1/me/devices/" + percent_encode_component(me.id), std::move(body));
  if (!answer || answer->status != 200) co_return;
  std::lock_guard lock(hosts->published_mu);
  hosts->last_published_user = user;
}

void ensure_device_published(std::weak_ptr<AgentHosts> weak) {
  auto hosts = weak.lock();
  if (!hosts) return;
  // The coroutine gets the weak pointer, so a registry that goes away before it starts simply ends
  // it.
  asio::co_spawn(hosts->executor, publish_device(weak), asio::detached);
}

}  // namespace ax
