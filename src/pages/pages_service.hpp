// The pages side of the host as the rest of it reaches it: the pages store
// opened at start, shared for the whole run, with what publishing and the
// page sync need around it: the publish lock (one publish at a time for the
// whole host), the sync lock (page sync runs never overlap), the flag of a
// scheduled pass, the last pass's failure, the pages whose key hand-out was
// incomplete, the presence list, the renderer's stop (set once by the
// host's stop: a page render still in flight then ends and nothing of its
// page is written), and the host's services it reaches
// (`PagesDeps`: the signed-in person, the team service's token, the notice
// channel, the sessions store, this device's key pair, the person's sync
// log).
//
// Thread safety: the store does its own locking; the deps are set before
// the service is shared and never change; every list has its own mutex,
// held only while it is read or changed, never across a request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async_signal.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/team_service.hpp"
#include "page_ds/vellichord_client.hpp"
#include "page_store/page_store.hpp"
#include "pages/page_user.hpp"
#include "remote_kit/crypto.hpp"

namespace ax {

class SessionStore;

// One batch of publish requests waiting in another machine's page outbox.
struct PageRequestBatch {
  std::string key;  // whom to answer: the machine's id
  Json items;       // the requests, an array
};

// The outboxes of the person's other machines (set by start-up once the
// machines are reachable; until then sync runs skip them).
struct PageRequestSource {
  std::function<Task<std::vector<PageRequestBatch>>()> take;
  // Removes the request from the outbox it came from.
  std::function<Task<void>(std::string key, std::string req)> answer;
};

// What the session hook answers: an HTTP status and a JSON body.
struct PageHookAnswer {
  int status = 200;
  Json body;
};

// Puts a prompt into a session as its next turn on behalf of an actor (the
// request's {"device","deviceName"}), wherever the session runs.
using PageSessionHook =
    std::function<Task<PageHookAnswer>(std::string session_id, std::string prompt, Json actor)>;

// The person's teams and their people as sharing a page needs them.
struct PageTeamClient {
  // The person's teams in their order, each {"id","name"}; [] on failure.
  std::function<Task<Json>()> teams;
  // A team's members as the team service lists them ({"user","name",
  // "email","products","devices":[{"id","pk",...}]}); none on failure.
  std::function<Task<std::optional<Json>>(std::string team)> members;
  // A team's device directory as the screens show it ({"user","name",
  // "email","devices":[{"id","name","platform","code","verified",
  // "changed"}]}); [] on failure.
  std::function<Task<Json>(std::string team)> directory;
};

struct PagesDeps {
  // The person for pages ("me"); id "" when nobody is signed in. May read
  // small files: call it from the blocking pool.
  std::function<PageUser()> me;
  // The team service's bearer token (team_service_request); empty: signed
  // out.
  TeamAccessToken access;
  // The screens' notice channel; empty: notices are dropped.
  std::function<void(const Json&)> notice;
  // The sessions store (sessions a page names, their titles and status);
  // null: no session is known.
  std::shared_ptr<SessionStore> sessions;
  // This device: its id (for ?device=), its key pair and public key (for
  // key envelopes).
  std::string device_id;
  std::optional<remote_kit::KeyPair> device_key;
  std::string device_pub;
  // The person's own sync log; empty: nothing is sent there (and keys stay
  // unsynced).
  std::function<Task<Result<void>>(std::string key, Json record)> put_sync_record;
  std::function<Task<Result<void>>(std::string key)> delete_sync_record;
  // Carries the personal space's design choice to the person's other
  // devices; run as a task of its own, its result dropped. Empty: the
  // choice stays on this computer.
  std::function<Task<void>(Json choice)> upload_personal_design_choice;
  // True when the person verified another key for this user's device: no
  // page key is sealed to it; "not_read" when the marks did not read.
  // Empty: no device has been verified.
  std::function<Result<bool>(const std::string& user, const std::string& device, const std::string& pk)> key_changed;
  // The person's teams and teammates; empty members: nobody to share with.
  PageTeamClient team;
  // The design-system service's MCP endpoint for connections that name
  // none.
  std::string design_endpoint;
};

class PagesService {
 public:
  explicit PagesService(std::shared_ptr<PageStore> store)
      : store_(std::move(store)), designs_(std::make_shared<VellichordLink>(store_, std::string())) {}
  PagesService(std::shared_ptr<PageStore> store, PagesDeps deps, std::optional<boost::asio::any_io_executor> ex)
      : store_(std::move(store)),
        deps_(std::move(deps)),
        ex_(std::move(ex)),
        designs_(std::make_shared<VellichordLink>(store_, deps_.design_endpoint)) {}
  PageStore& store() const { return *store_; }
  const std::shared_ptr<PageStore>& store_handle() const { return store_; }
  const PagesDeps& deps() const { return deps_; }
  // The one link to the design-system service, over this store; start-up
  // installs its access lookup.
  const std::shared_ptr<VellichordLink>& designs() const { return designs_; }
  // Where scheduled passes run; none: schedule_page_sync does nothing.
  const std::optional<boost::asio::any_io_executor>& executor() const { return ex_; }

  AsyncLock& publish_lock() { return publish_lock_; }
  AsyncLock& sync_lock() { return sync_lock_; }
  std::atomic<bool>& sync_scheduled() { return sync_scheduled_; }

  std::optional<std::string> last_sync_error() const;
  void set_last_sync_error(std::optional<std::string> error);

  // Page → time (ms) its key hand-out was first found incomplete.
  std::map<std::string, std::int64_t> pending_keys() const;
  void note_pending_keys(const std::string& page, bool incomplete, std::int64_t now);
  // The pages recorded more than `age_ms` before now, re-timed to now.
  std::vector<std::string> take_due_pending_keys(std::int64_t now, std::int64_t age_ms);

  // Page → time presence "on" was last told.
  std::mutex& presence_lock() { return presence_mu_; }
  std::map<std::string, std::int64_t>& presence() { return presence_; }

  void set_request_source(std::shared_ptr<const PageRequestSource> source);
  std::shared_ptr<const PageRequestSource> request_source() const;

  // Set by start-up once the sessions can take turns; empty until then.
  void set_session_hook(PageSessionHook hook);
  std::shared_ptr<const PageSessionHook> session_hook() const;

  // The renderer's stop. A render registers its watch (none once
  // stopped); stop_rendering sets every watch still `running` to
  // `stopped`, and its waiter gives up on the render.
  enum class RenderState { running, done, stopped };
  using RenderWatch = Watch<RenderState>;
  std::shared_ptr<RenderWatch> begin_render();
  void stop_rendering();
  bool rendering_stopped() const;

  // Sync passes started (for tests and diagnostics).
  std::atomic<std::uint64_t> passes{0};

 private:
  std::shared_ptr<PageStore> store_;
  PagesDeps deps_;
  std::optional<boost::asio::any_io_executor> ex_;
  std::shared_ptr<VellichordLink> designs_;
  AsyncLock publish_lock_;
  AsyncLock sync_lock_;
  std::atomic<bool> sync_scheduled_{false};
  mutable std::mutex status_mu_;
  std::optional<std::string> last_sync_error_;
  mutable std::mutex keys_mu_;
  std::map<std::string, std::int64_t> pending_keys_;
  std::mutex presence_mu_;
  std::map<std::string, std::int64_t> presence_;
  mutable std::mutex render_mu_;
  bool render_stopped_ = false;
  std::vector<std::weak_ptr<RenderWatch>> renders_;
  mutable std::mutex source_mu_;
  std::shared_ptr<const PageRequestSource> source_;
  std::shared_ptr<const PageSessionHook> hook_;
};

// The person for pages: the deps' `me`, or nobody. Blocks (small files).
PageUser current_page_user(const PagesService& pages);
// Hands the notice to the screens; dropped without a channel.
void emit_page_notice(const PagesService& pages, const Json& notice);

}  // namespace ax
