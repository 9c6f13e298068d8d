// The small callables the host hands the route families (pages, secrets,
// connectors, sessions, the session browser) so that they reach team
// members, print pages, the team service or the state without depending
// on those modules. Each holds a weak handle to the shared state or the
// few values it needs, swallows its failures as said, and answers no HTTP.
//
// Thread safety: every callable may be called from many tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/blocking.hpp"
#include "common/host_link.hpp"
#include "common/json.hpp"
#include "server/print_tickets.hpp"

namespace ax {

class SharedState;
struct ShareDeps;

// The members of a team from the team service: GET
// <base>/api/teams/<team, percent-encoded> with the bearer token, 15 s for
// the whole answer; the "members" list of a 2xx JSON answer, else none (no
// token, network failure, time-out, another status, not JSON, "members"
// missing or not a list).
using FetchTeamMembers = std::function<Task<std::optional<Json>>(std::string team_id)>;
FetchTeamMembers make_fetch_team_members(std::optional<std::string> token, std::string base_url);

// The same with the signed-in person's current token from the host's
// account (none when signed out).
FetchTeamMembers host_fetch_team_members(std::weak_ptr<SharedState> state);

// One request to another computer of the person through this computer's
// link to it (the shared state's link callbacks); "That computer can't be
// reached from here." while there are none.
HostLinkRequest host_link_request(std::weak_ptr<SharedState> state);
// Whether this computer is paired with that computer (the agent hosts'
// trusted hosts); false while the agent hosts are not there.
HostLinkFinder host_link_finder(std::weak_ptr<SharedState> state);

// The team members to share with, each with their devices' safety codes
// and verification marks, as the share operations list them (the devices
// listed are the ones the verification route will mark); an empty list on
// any share failure (signed out, no relay registration, the relay's
// refusal or silence).
using TeamMembersForSharing = std::function<Task<Json>(std::string team_id)>;
TeamMembersForSharing list_team_members_for_sharing(std::shared_ptr<const ShareDeps> share);

// A one-use print ticket for a page's version (32 base64url characters,
// valid for `lifetime_ms`, two minutes by default), and the print page's
// address on this host. While the host is stopping (or gone) nothing is put
// in, the address is still given.
using MakePrintTicket = std::function<std::string(std::string page_id, std::int64_t version)>;
MakePrintTicket make_print_ticket(std::weak_ptr<SharedState> state, std::int64_t lifetime_ms = kPrintTicketMs);
// VQ_PRINT_TICKET_MS (tests): the print tickets' lifetime in ms, 0 or more;
// two minutes when unset or not such a number.
std::int64_t print_ticket_lifetime_ms();

// The personal space's design choice put into the person's sync log under
// "ds.personal" (it needs a signed-in account); the result is dropped.
using UploadPersonalDesignChoice = std::function<Task<void>(Json choice)>;
UploadPersonalDesignChoice upload_personal_design_choice(std::weak_ptr<SharedState> state);

// The shared state while the host runs; none once it is stopping (the
// stop has begun or the state is gone). The host's hooks and background
// loops ask it before each piece of work.
using UpgradeStateHandle = std::function<std::shared_ptr<SharedState>()>;
UpgradeStateHandle upgrade_state_handle(std::weak_ptr<SharedState> state);
std::shared_ptr<SharedState> running_state(const std::weak_ptr<SharedState>& state);

}  // namespace ax
