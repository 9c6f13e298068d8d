// Handing a session to a teammate and taking one over.
//
// The sender packs the session (title, summary and note, its last 2000
// entries, Claude Code's transcript with the messages its host keeps for
// the session's next turn, the git state of its folder and the
// attachments that fit in about 24 MiB) into one JSON package (a stored
// entry the receiver could not read inside it, text another program wrote
// that is not a JSON object or nests too deep, is left out and counted in
// the note, so the package always opens), encrypts it
// once under a fresh content key with the label "vq-handover-v1 " + the
// offer id, seals that key to each chosen device of the receiver
// (`seal_to_device_key`) and posts the offer to the relay's team service,
// which never sees the package. The receiver lists the offers sealed to
// this device, opens them (cached, at most 64 MiB), suggests a folder on
// this computer and accepts one into a folder of a machine: the transcript
// is imported there with the sender's folder rewritten (the kept messages
// with it, handed to claude there with the session's next turn), or the session
// starts fresh from a seed prompt. The sender named in the new session is
// the member of the offer's team whose device key sealed it, never the
// package's own claim.
//
// Accepted offer ids stay in the store's kv table ("handover.accepted"),
// so a second accept answers 410 and an accept notice the relay missed is
// sent again at the next inbox listing. A mark the store does not take is
// logged and kept in memory until the next write (or the host's stop)
// stores it. The new session
// is stored with its entries, attachments and git patch in one
// transaction; when that fails the accept answers 500 "not_saved" ("The
// handed-over session could not be saved: <reason>.") before the relay
// hears of it, and the offer stays pending.
//
// Thread safety: every operation may run for many requests at once; the
// shared pieces (the cache, the accepted list) lock for each change.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/answer.hpp"
#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/team_service.hpp"
#include "handover/handover_helpers.hpp"
#include "server/screen_identity.hpp"
#include "share/teammates.hpp"
#include "vq/handover_service.hpp"

namespace ax {

class SessionStore;
class VqState;

struct HandoverDeps {
  std::shared_ptr<const ShareDeps> share;      // the team's members
  TeamAccessToken access;                      // the account token, none signed out
  std::shared_ptr<const ScreenIdentity> device;  // this device on the relay
  // The signed-in person {name, email} (each null when unknown); null
  // when nobody is signed in. May block.
  std::function<Json()> sender;
};

// A failure of a team-service call before any answer.
struct TeamCallFailure {
  int status = 0;
  std::string code;
  std::string message;
};
struct TeamCallAnswer {
  int status = 0;
  Json body;  // null unless the answer was JSON
};
using TeamCall = std::expected<TeamCallAnswer, TeamCallFailure>;

// <relay> + path with the account's bearer, a JSON body when given, at most
// 120 s. Signed out: 401 "Sign in to hand sessions over.".
Task<TeamCall> post_team_service_json(const HandoverDeps& deps, std::string method, std::string path,
                                      std::optional<Json> body = std::nullopt);

// A members look-up's failure: 401 signed_out, 409 no_relay, 500 not_read
// (the verified keys did not read), else "relay".
Answer answer_team_service_failure(const ShareError& failure);
// 400 bad_request with the message.
Answer answer_bad_request(std::string_view message);

class HostHandover final : public HandoverService, public std::enable_shared_from_this<HostHandover> {
 public:
  explicit HostHandover(HandoverDeps deps) : deps_(std::move(deps)) {}
  // Its accepted marks not saved yet are owed no more.
  ~HostHandover() override;
  Task<Answer> run(VqCall& call, const VqRoute& route) override;

  const HandoverDeps& deps() const { return deps_; }
  OfferCache& offers() { return offers_; }
  std::mutex& accepted_lock() { return accepted_mu_; }
  // Accepted offers whose mark the store has not taken yet, under
  // accepted_lock.
  Json& unsaved_accepted() { return unsaved_accepted_; }
  // The offers whose senders' records follow_sent_handovers follows.
  Watch<std::set<std::string>>& followed() { return followed_; }
  void follow_offer(const std::string& offer_id) {
    followed_.update([&](std::set<std::string>& ids) { ids.insert(offer_id); });
  }

 private:
  HandoverDeps deps_;
  OfferCache offers_;
  std::mutex accepted_mu_;
  Json unsaved_accepted_ = Json::object();
  Watch<std::set<std::string>> followed_;
};

// The operations behind the rows. `run` answers the recipients
// ({"people": the team's members}), the prepare (the session machine's
// GET /api/git and POST /api/summary side by side: the summary, else the
// preview or title, and {"repo":false} when the host does not answer) and
// the decline (the offer forgotten here whatever the relay says).
//
// Sending refuses, in order: 409 other_team (a team session handed outside
// its team), 400 no_team, 400 to_self (the person themselves: the session
// is in their list on their other computers already, or, when the store
// holds no other computer of theirs, it would be once they pair one), 400
// not_member, 409
// key_changed (a device's safety code changed since the screen showed it),
// 400 no_devices, 500 read_failed ("The session's conversation could not
// be read, so it was not handed over: <why>": its claude transcript was
// there but did not come whole from its machine; one not there, or one of
// another device that gives no answer, is left out); then 201 {"offer":{"id","state":"pending"}} and a "sent"
// record in the session's `handovers`. What it reads of the body is taken
// first; the body and its room in the host's budget (`body_room`) go
// before anything is waited on.
Task<Answer> send_handover(HostHandover& h, std::shared_ptr<VqState> vq, std::string session_id, Json body,
                           TreeBudget::Lease body_room = {});
Task<Answer> list_handover_inbox(HostHandover& h, std::shared_ptr<VqState> vq);
// The sender's records of the offers the person has out take each offer's
// state once the team service says what became of it, whether or not
// anybody lists the hand-overs: the offers of the records the store holds
// as "sent" when it begins, and each one sent from then on, are asked after
// every kFollowSentEvery (this device's list, as the inbox asks it) while
// one is followed; an offer is followed no more once its state is other
// than "pending" (its records then take it), it has expired or the list no
// longer holds it. A list that fails is asked again at the next round. Ends
// with the host's stop.
inline constexpr std::chrono::seconds kFollowSentEvery{10};
Task<void> follow_sent_handovers(std::shared_ptr<HostHandover> h, std::weak_ptr<VqState> vq);
// Accepting refuses 410 for an offer accepted here or no longer pending,
// 409 unreadable (it does not open, or no member of its team holds the key
// that sealed it), 400 bad_cwd, 409 not_in_team, 409 other_team and 409
// not_in_space (the chosen machine is not used in the offer's space). The
// attachments go to the chosen machine first, then the transcript is
// imported there with the sender's folders moved to the chosen one. What
// it reads of the body is taken first; the body and its room in the
// host's budget (`body_room`) go before anything is waited on.
Task<Answer> accept_handover(HostHandover& h, std::shared_ptr<VqState> vq, std::string offer_id, Json body,
                             TreeBudget::Lease body_room = {});
// The opened package of an inbox offer, or why it does not open.
Task<std::expected<Json, std::string>> open_handover_offer(HostHandover& h, const Json& offer);

// The package guard: 400 for a non-object, a token word in sender, git or
// branch, or a key outside the package's thirteen.
std::optional<Answer> guard_handover_package(const Json& package);

// The session's blobs as package attachments, in stored order: each costs
// its name's UTF-16 length + 4 x ceil(size / 3) + 200 of the budget; one
// that doesn't fit is skipped and later, smaller ones may still go in.
// Blocks.
Json package_attachments(SessionStore& store, const std::string& session_id, std::int64_t budget);

// A string's content; the compact JSON text of any other value.
std::string json_value_text(const Json& value);

// The kv list of accepted offers {id: "sent"|"unsent"}.
inline constexpr std::string_view kAcceptedHandoversKey = "handover.accepted";

}  // namespace ax
