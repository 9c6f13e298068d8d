// The agent-host registry in this process: links made from trust.json,
// pairing through the routes' steps, the notifications that keep
// trust.json and removed-hosts.json true, and the device publication,
// against the library's own computer side through the stand-in relay.
#include "agent/agent_hosts.hpp"

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "remote_kit/channel.hpp"
#include "remote_kit/relay_rig.hpp"
#include "server/screen_identity.hpp"

namespace ax {
namespace {

namespace rk = remote_kit;
using rk::eventually;

// The shared rig of these tests: one real computer side, connected through the relay, and one
// registry that keeps its files in a temporary directory. A test drives the registry, changes the
// computer's side directly where it has to, and reads the outcome from the files, the link table
// or the two callback lists.
struct Registry : rk::RelayRig {
  test::TempDir dir;
  std::shared_ptr<rk::ScriptedRequests> requests = std::make_shared<rk::ScriptedRequests>();
  std::shared_ptr<rk::RemoteHost> computer;
  std::string host_id;
  std::shared_ptr<AgentHosts> agents;
  // Guards added and removed, which the registry's callbacks fill while a test may be reading
  // them.
  std::mutex mu;
  std::vector<std::string> added;
  std::vector<std::pair<std::string, RemovedNote>> removed;

  Registry() {
    sign_in("user-1");
    auto with_handler = config();
    requests->set_answer([](const rk::RelayedRequest&) { return rk::text_answer("ok"); });
    // The handler has to be in the settings before they are moved into start_remote_host.
    with_handler.handler = requests;
    auto made = rk::start_remote_host(std::move(with_handler));
    // Failures are thrown here because gtest's ASSERT macros return a value expression, which a
    // constructor does not allow.
    if (!made) throw std::runtime_error(made.error());
    computer = *made;
    rk::start_relay_connection(computer, io.io.get_executor());
    hosts.push_back(computer);
    rk::resume_relay_link(*computer);
    // The host id below is dereferenced unchecked, so it is read only once the relay link is
    // ready.
    if (!eventually([&] { return rk::relay_link_view(*computer).ready; })) throw std::runtime_error("not ready");
    host_id = *rk::host_id(*computer);
    agents = AgentHosts::make(
        AgentHostsSettings{dir.path(), relay.url() + "/", screen_identity(dir.path()), io.io.get_executor(), clock});
    agents->set_host_added([this](const std::string& id) {
      std::lock_guard lock(mu);
      added.push_back(id);
    });
    agents->set_host_removed([this](const std::string& id, const RemovedNote& note) {
      std::lock_guard lock(mu);
      removed.emplace_back(id, note);
    });
  }
  // This body runs before any member is destroyed. Left to the members' reverse order, agents
  // would go after added, removed and mu, which its callbacks use through this.
  ~Registry() { agents.reset(); }

  void sign_in(const std::string& user) {
    // A second call replaces the account, so the bearer expected by the publication test goes from
    // acct-user-1 to acct-user-2.
    test::put_text(dir / "account.json", dump_compact(Json{{"token", "acct-" + user}, {"user", {{"id", user}, {"email", user + "@example.com"}}}}));
  }
  void trust(const std::string& id, const std::string& pub) {
    // Writes the trust entry without any pairing, so a test can give a malformed key or one that
    // no running computer holds.
    save_agent_host(*agents, id, TrustedHost{"studio", pub, "2026-01-01T00:00:00.000Z", std::nullopt, false});
  }
  std::string status_of(PairStatus& status) {
    // The pairing changes the status from the event loop, so it is read under the status's own
    // lock.
    std::lock_guard lock(status.mu);
    return status.status;
  }
  // Pairs through the registry up to "done".
  void pair() {
    auto status = start_agent_pairing(*agents, host_id, "");
    std::optional<std::string> id;
    // The computer allows a pairing by its pending id, which is known only on its side, so it is
    // taken from there once the entry has a code.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(computer->link.mutex);
      for (auto& p : computer->link.value.pending)
        if (p.code) id = p.id;
      return id.has_value();
    }));
    // A code on the computer does not mean it has reached this screen. Both sides must be at the
    // code before one allows and the other confirms.
    ASSERT_TRUE(eventually([&] { return status_of(*status) == "code"; }));
    ASSERT_TRUE(rk::allow_pairing(*computer, *id));
    ASSERT_TRUE(confirm_pairing(*agents, host_id));
    ASSERT_TRUE(eventually([&] { return status_of(*status) == "done"; })) << dump_compact(pair_status_json(*status, true));
  }
  // Reads trust.json anew on each call, so the tests check what was saved and not what the
  // registry holds in memory.
  std::optional<TrustedHost> trusted() { return get_trusted_host(read_trust_file(dir.path()).value(), host_id); }
  // A request over the host's link, as the front door would send it.
  rk::LinkResult<rk::LinkAnswer> request() {
    auto link = get_or_open_link(*agents, host_id);
    // A link that cannot be opened and a request that fails on an open link come back as the same
    // error type, so a test checks both alike.
    if (!link) return std::unexpected(link.error());
    return io.run(rk::request_over_link(*link, rk::LinkRequest{"GET", "/api/x", std::nullopt, std::nullopt}));
  }
};

TEST(AgentHosts, LinksComeFromTrustedHostsAndAClosedOneIsReplaced) {
  Registry r;
  auto unknown = get_or_open_link(*r.agents, "host-none");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 409);
  EXPECT_EQ(unknown.error().code, "not_paired");
  EXPECT_EQ(unknown.error().message, "Pair this screen with that computer first.");
  r.trust("host-badkey", "not base64url!");
  EXPECT_FALSE(get_or_open_link(*r.agents, "host-badkey"));
  // The refused key has left no half-made link in the table.
  EXPECT_FALSE(link_for_host(*r.agents, "host-badkey"));

  // A well-formed key is enough for a link object: no computer called host-good is running, and
  // nothing here waits for one.
  r.trust("host-good", rk::encode_base64url(rk::generate_key_pair().pub));
  auto first = get_or_open_link(*r.agents, "host-good");
  ASSERT_TRUE(first);
  // Compares the links themselves: a second call hands out the same one while it is open.
  EXPECT_EQ(*get_or_open_link(*r.agents, "host-good"), *first);
  rk::close_link(**first, "gone");
  auto second = get_or_open_link(*r.agents, "host-good");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  // The old link's closing leaves the newer one in the table.
  on_link_closed(r.agents, "host-good", *first);
  EXPECT_EQ(*link_for_host(*r.agents, "host-good"), *second);
  // Now the closing link is the one in the table, so its entry goes.
  on_link_closed(r.agents, "host-good", *second);
  std::lock_guard lock(r.agents->links_mu);
  EXPECT_FALSE(r.agents->links.contains("host-good"));
}

TEST(AgentHosts, PairingSavesTheComputerAndItsLinkIntroducesThisScreen) {
  Registry r;
  // A note of an earlier removal goes when the computer is trusted again.
  change_removed_notes(r.dir.path(), [&](RemovedNotes& notes) {
    notes.emplace_back(r.host_id, RemovedNote{"studio", std::nullopt, "old", "computer", "host", 1});
    return true;
  });
  r.pair();
  auto host = r.trusted();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->pub, rk::encode_base64url(r.computer->key.pub));
  EXPECT_TRUE(parse_utc_datetime_ms(host->paired_at));
  EXPECT_TRUE(load_removed_notes(r.dir.path()).value().empty());
  {
    // The inner scope lets go of mu before the wait below, since the callbacks need it too.
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.added, (std::vector<std::string>{r.host_id}));
  }
  // The computer knows this screen by its device's name, and this screen
  // the computer by its own.
  ASSERT_TRUE(eventually([&] { return r.trusted() && r.trusted()->registered; }));
  EXPECT_EQ(r.trusted()->name, "studio");
  EXPECT_EQ(r.trusted()->platform, "linux");
  auto screen = rk::find_screen(*r.computer, r.agents->identity->id);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->pub, r.agents->identity->pub);
  EXPECT_EQ(screen->name, r.agents->identity->name);
}

TEST(AgentHosts, TheComputerDroppingThisScreenLeavesANoteAndForgetsIt) {
  Registry r;
  r.pair();
  // Makes sure a working link is open, over which the rename and the revocation can arrive.
  ASSERT_TRUE(r.request());
  // The introduction stores the name the computer gave then; the rename
  // comes after it, as a person's would.
  ASSERT_TRUE(eventually([&] { return r.trusted() && r.trusted()->registered; }));
  // A new name of the computer reaches trust.json.
  rk::set_computer_name(*r.computer, "attic");
  rk::greet_open_channels(*r.computer);
  ASSERT_TRUE(eventually([&] { return r.trusted() && r.trusted()->name == "attic"; }));

  ASSERT_TRUE(rk::revoke_screen(*r.computer, r.agents->identity->id, std::nullopt));
  ASSERT_TRUE(eventually([&] { return !r.trusted(); }));
  // Waited for separately: the entry leaving trust.json does not show that the callback has run
  // yet.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(r.mu);
    return !r.removed.empty();
  }));
  RemovedNotes notes = load_removed_notes(r.dir.path()).value();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, r.host_id);
  // The note carries the last name saved, attic, and not the studio of the pairing.
  EXPECT_EQ(notes[0].second.name, "attic");
  EXPECT_EQ(notes[0].second.by, "computer");
  EXPECT_EQ(notes[0].second.source, "host");
  EXPECT_EQ(notes[0].second.pub, rk::encode_base64url(r.computer->key.pub));
  {
    std::lock_guard lock(r.mu);
    // The callback was given the same note that was written to the file.
    EXPECT_EQ(r.removed[0].second, notes[0].second);
  }
  {
    std::lock_guard lock(r.agents->links_mu);
    EXPECT_TRUE(r.agents->links.empty());
  }
  // Told again for a host already gone: nothing is written.
  on_screen_revoked(*r.agents, r.host_id, std::string("computer"), "host");
  EXPECT_EQ(load_removed_notes(r.dir.path()).value(), notes);
}

TEST(AgentHosts, AComputerThatForgotThisScreenMeanwhileIsNotedAsUnpaired) {
  Registry r;
  r.pair();
  // With the link dropped first, the revocation has no open channel to arrive on, so this screen
  // learns of it only from its next request.
  drop_host_link(*r.agents, r.host_id);
  ASSERT_TRUE(rk::revoke_screen(*r.computer, r.agents->identity->id, std::nullopt));
  auto outcome = r.request();
  ASSERT_FALSE(outcome);
  // The same code as for a host never trusted, but with a message of its own, as trust.json still
  // held the computer when the request began.
  EXPECT_EQ(outcome.error().code, "not_paired");
  EXPECT_EQ(outcome.error().message, "The computer does not know this screen any more. Pair again.");
  ASSERT_TRUE(eventually([&] { return !load_removed_notes(r.dir.path()).value().empty(); }));
  RemovedNote note = load_removed_notes(r.dir.path()).value()[0].second;
  EXPECT_EQ(note.source, "unpaired");
  // Nobody is named as the remover: the computer only said that it does not know this screen,
  // unlike the revocation in the test above, noted as by "computer" from "host".
  EXPECT_FALSE(note.by);
  EXPECT_TRUE(eventually([&] { return !r.trusted(); }));
}

TEST(AgentHosts, PairingStatusFollowsTheSteps) {
  Registry r;
  auto status = start_agent_pairing(*r.agents, "host-9999", "");
  // The pairing runs on the event loop, which on a busy machine may already
  // have found the host unknown by the time this reads it.
  const Json first = pair_status_json(*status, false);
  if (first["status"] != "failed") {
    EXPECT_EQ(first, (Json{{"status", "connecting"}, {"state", "connecting"}, {"code", nullptr}}));
  }
  ASSERT_TRUE(eventually([&] { return r.status_of(*status) == "failed"; }));
  EXPECT_EQ(pair_status_json(*status, true)["error"], "unknown host");
  // Confirming before the code leaves the word; the flag is set.
  auto again = start_agent_pairing(*r.agents, r.host_id, "my studio");
  confirm_pairing(*r.agents, r.host_id);
  EXPECT_TRUE(again->signal->confirmed.load());
  // A new pairing of the same host cancels the one under way.
  auto third = start_agent_pairing(*r.agents, r.host_id, "");
  // The flag is set by the time the new start returns. The old pairing reaches "failed" later, on
  // the event loop, so that is polled for.
  EXPECT_TRUE(again->signal->cancelled.load());
  ASSERT_TRUE(eventually([&] { return r.status_of(*again) == "failed"; }));
  // Checked after the old pairing has ended, which shows that its end does not take the newer one
  // out of the registry.
  EXPECT_EQ(find_pairing(*r.agents, r.host_id), third);
  ASSERT_TRUE(cancel_pairing(*r.agents, r.host_id));
  // Cancelling removes the entry at once, while the pointer kept in third still lets the test
  // follow the pairing to its end.
  EXPECT_FALSE(find_pairing(*r.agents, r.host_id));
  ASSERT_TRUE(eventually([&] { return r.status_of(*third) == "failed"; }));
  // Taken only after the wait, because status_of locks the same mutex and a std::mutex must not be
  // locked twice by one thread.
  std::lock_guard lock(third->mu);
  EXPECT_EQ(third->error, "Pairing cancelled.");
}

TEST(AgentHosts, ThisComputerIsPublishedOncePerPerson) {
  Registry r;
  auto published = [&] { return r.relay.devices().size(); };
  // The relay refuses the first PUT with 503 and takes later ones. The count of published devices
  // then runs 0, 1, 1, 2 over the four calls: refused, published, already done for user-1,
  // published for user-2.
  r.relay.set_modes(Json::array({{{"method", "PUT"}, {"path", "^/v1/me/devices/"}, {"status", 503}, {"times", 1}}}));
  r.io.run(publish_device(r.agents));
  EXPECT_EQ(published(), 0u);
  // A refused attempt does not count as published, so the next call sends it again.
  r.io.run(publish_device(r.agents));
  ASSERT_EQ(published(), 1u);
  Json device = r.relay.devices()[0];
  EXPECT_EQ(device["id"], r.agents->identity->id);
  EXPECT_EQ(device["bearer"], "acct-user-1");
  EXPECT_EQ(device["body"], (Json{{"name", "Linux computer"}, {"platform", "linux"}, {"pk", r.agents->identity->pub}}));
  r.io.run(publish_device(r.agents));
  EXPECT_EQ(published(), 1u);
  // What was published is remembered per account, so another person signing in on the same device
  // causes a new publication under their own bearer.
  r.sign_in("user-2");
  r.io.run(publish_device(r.agents));
  ASSERT_EQ(published(), 2u);
  EXPECT_EQ(r.relay.devices()[1]["bearer"], "acct-user-2");
}

}  // namespace
}  // namespace ax
