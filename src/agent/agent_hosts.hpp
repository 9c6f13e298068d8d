// The agent-host registry: the other computers this one reaches as their
// screen through the relay. It keeps at most one live `Link` per computer
// (`get_or_open_link`, made from the trusted hosts of trust.json), runs
// pairings with a status the routes show (`start_agent_pairing`), and wires
// every new Link to the notifications that keep trust.json and
// removed-hosts.json true: a new name from the computer, the computer
// dropping this screen, the link going down. It also publishes this
// computer as a device of the signed-in person (`publish_device`).
//
// A pairing's Link is private to the pairing (not in the links table, no
// notifications). When the pairing succeeds the computer is saved as a
// trusted host (`registered` false), its Link made with `get_or_open_link`,
// and, as for every Link made there, `introduce_to_host` runs in the
// background: this screen's name to the computer, its name and platform
// back into trust.json.
//
// Thread safety: the links table, the pairings table, each pairing's
// status and the last published user have their own locks, held for table
// work only. Functions marked "Blocks" read or write the files: call them
// on the blocking pool. The notifications a Link fires run their file work
// on the blocking pool themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "relay/trust_file.hpp"
#include "remote_kit/screen_link.hpp"
#include "server/link_callbacks.hpp"

namespace ax {

struct ScreenIdentity;

// One pairing attempt as the routes see it.
struct PairStatus {
  std::mutex mu;
  std::string status = "connecting";  // connecting, code, confirmed, linking, done, failed
  std::optional<std::string> code;
  std::optional<std::string> error;
  std::shared_ptr<remote_kit::PairingControl> signal = std::make_shared<remote_kit::PairingControl>();
  std::int64_t started_at = 0;
};
// {"status": w, "state": w, "code": c} and, when asked, "error".
Json pair_status_json(PairStatus& status, bool with_error);

struct AgentHostsSettings {
  std::filesystem::path data_dir;
  std::string relay;  // relay_base_url()
  std::shared_ptr<const ScreenIdentity> identity;
  boost::asio::any_io_executor executor;
  std::shared_ptr<remote_kit::RelayClock> clock;  // the links' (steady when empty)
  // This computer's own host id on the relay (its remote access's
  // registration); none when it has none. Empty: never any.
  std::function<std::optional<std::string>()> own_host_id;
};

class AgentHosts : public std::enable_shared_from_this<AgentHosts> {
 public:
  static std::shared_ptr<AgentHosts> make(AgentHostsSettings settings);

  const std::filesystem::path data_dir;
  const std::string relay;  // without trailing "/"
  const std::string mount;  // relay + "/v1/remote"
  const std::shared_ptr<const ScreenIdentity> identity;
  const std::shared_ptr<const remote_kit::LinkIdentity> link_identity;
  const boost::asio::any_io_executor executor;
  const std::shared_ptr<remote_kit::RelayClock> clock;
  const std::function<std::optional<std::string>()> own_host_id_source;

  std::optional<std::string> own_host_id() const { return own_host_id_source ? own_host_id_source() : std::nullopt; }

  void set_host_added(std::function<void(const std::string& host_id)> callback);
  void set_host_removed(std::function<void(const std::string& host_id, const RemovedNote& note)> callback);
  void host_added(const std::string& host_id);
  void host_removed(const std::string& host_id, const RemovedNote& note);

  std::mutex links_mu;
  std::map<std::string, std::shared_ptr<remote_kit::Link>> links;
  std::mutex pairings_mu;
  std::map<std::string, std::shared_ptr<PairStatus>> pairings;
  std::mutex published_mu;
  std::optional<std::string> last_published_user;

  explicit AgentHosts(AgentHostsSettings settings);

 private:
  std::mutex callbacks_mu_;
  std::shared_ptr<std::function<void(const std::string&)>> on_added_;
  std::shared_ptr<std::function<void(const std::string&, const RemovedNote&)>> on_removed_;
};

// The live Link of a trusted host, else a new one replacing a closed one
// (its `introduce_to_host` started in the background). Error: 409
// "not_paired" "Pair this screen with that computer first." Blocks.
remote_kit::LinkResult<std::shared_ptr<remote_kit::Link>> get_or_open_link(AgentHosts& hosts, const std::string& host_id);
// get_or_open_link with any failure as nothing. Blocks.
std::optional<std::shared_ptr<remote_kit::Link>> link_for_host(AgentHosts& hosts, const std::string& host_id);
// One request to the computer through its Link (made on the blocking pool
// when needed); the answer, or the Link's failure (409 "not_paired" for a
// computer not paired here).
Task<remote_kit::LinkResult<remote_kit::LinkAnswer>> request_host_via_link(std::shared_ptr<AgentHosts> hosts,
                                                                           std::string host_id,
                                                                           remote_kit::LinkRequest request);
// A pipe to the WebSocket at `path` on the computer through its Link: its
// two ends at once (the computer's refusal, or the Link's failure to
// open, arrives as the pipe's close), or 409 "not_paired".
Task<remote_kit::LinkResult<remote_kit::OpenedPipe>> open_pipe_to_host(std::shared_ptr<AgentHosts> hosts,
                                                                       std::string host_id, std::string path);
// request_host_via_link and open_pipe_to_host for the rest of the host,
// holding the registry weakly ("closed" "Pelorcast stopped." once it is
// gone).
LinkCallbacks agent_link_callbacks(std::weak_ptr<AgentHosts> hosts);
// The Link taken out of the table and disconnected, when there was one.
void drop_host_link(AgentHosts& hosts, const std::string& host_id);

// The host's stop: every Link taken out of the table and disconnected
// (1000 "bye"), then every pairing under way cancelled (its run woken) and
// the pairings table emptied.
void close_agent_links(AgentHosts& hosts);

// Cancels an earlier attempt of the host, disconnects its Link, and starts
// a pairing on a private Link; gives its status ("connecting").
std::shared_ptr<PairStatus> start_agent_pairing(AgentHosts& hosts, const std::string& host_id, const std::string& name);
std::shared_ptr<PairStatus> find_pairing(AgentHosts& hosts, const std::string& host_id);
// "code" becomes "confirmed"; the confirmed flag set and the run woken.
std::shared_ptr<PairStatus> confirm_pairing(AgentHosts& hosts, const std::string& host_id);
// The cancelled flag set, the run woken, the attempt removed.
std::shared_ptr<PairStatus> cancel_pairing(AgentHosts& hosts, const std::string& host_id);

// Puts (or with nothing removes) the host in trust.json; with a host also
// forgets its removed notes and tells the host-added listener. Fails, and
// does neither, when trust.json could not be written. Blocks.
Status save_agent_host(AgentHosts& hosts, const std::string& host_id, const std::optional<TrustedHost>& host);

// This screen's name and platform to the computer (PUT /_remote/screen),
// the computer's name and platform (GET /_remote/info) into its trusted
// host with `registered` true.
Task<remote_kit::LinkStatus> introduce_to_host(std::weak_ptr<AgentHosts> hosts, std::string host_id,
                                               std::shared_ptr<remote_kit::Link> link);

// The Link's notifications (each holds the registry weakly).
void on_link_closed(std::weak_ptr<AgentHosts> hosts, const std::string& host_id, std::weak_ptr<remote_kit::Link> link);
// Blocks.
void on_host_renamed(AgentHosts& hosts, const std::string& host_id, const std::string& name);
// The removal noted in client/removed-hosts.json, then the pairing dropped
// from trust.json and the removal announced; while either file does not
// read, the note is not kept or the pairing not dropped (the note is then
// taken back), nothing is changed but the link, which goes, and the log
// says why: the next link to that computer notes the removal. Blocks.
void on_screen_revoked(AgentHosts& hosts, const std::string& host_id, const std::optional<std::string>& by,
                       const std::string& source);

// The signed-in account's token for the relay: 401 "Sign in to reach your
// other computers." when nobody is. Blocks.
remote_kit::LinkResult<std::string> require_account_token(const std::filesystem::path& data_dir);
struct RelayApiAnswer {
  int status = 0;
  std::optional<Json> body;  // none when not JSON
};
// `base` + `path` with the account's token, 30 s; "The relay cannot be
// reached." when no answer came.
Task<remote_kit::LinkResult<RelayApiAnswer>> call_relay_api(std::filesystem::path data_dir, std::string base,
                                                            std::string method, std::string path,
                                                            std::optional<Json> body);

// This computer in the signed-in person's devices on the relay, once per
// person (PUT /v1/me/devices/<id> answered 200); other outcomes try again
// at the next call.
Task<void> publish_device(std::weak_ptr<AgentHosts> hosts);
// publish_device started in the background.
void ensure_device_published(std::weak_ptr<AgentHosts> hosts);

}  // namespace ax
