// Handing sessions over between two built hosts on the stand-in relay,
// each with its own device identity, signed in as two people of one team:
// A sends, B lists, accepts and carries on through the real `claude`.
#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/random.hpp"
#include "files/git.hpp"
#include "handover/handover_helpers.hpp"
#include "remote_kit/crypto.hpp"
#include "remote_kit/seal.hpp"
#include "store/machine_rows.hpp"
#include "store/session_blobs.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"
#include "support/failing_disk.hpp"
#include "support/loopback_sshd.hpp"
#include "vq/claude_host.hpp"
#include "vq/loopback_machine.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
namespace rk = remote_kit;
using namespace std::chrono_literals;

Json script() {
  return Json{{"turns", Json::array({Json{{"text", {"Done."}}}})},
              {"plain", Json::array({Json{{"when", "Summarise"}, {"reply", "Summed up."}}})}};
}

// The answer to a hand-over to oneself while the person has no other computer. The refusals test
// expects it first, then adds a second computer of Ann's and expects another sentence under the
// same error code.
constexpr const char* kToSelfAlone =
    "You can't hand a session over to yourself. To carry on with it on another of your computers, pair that "
    "computer with this one (Settings \u2192 Devices): the session is then in your list there too.";

// The one team Ann and Bo share. start() gives Bo's host this list, and Ann's a copy with t2
// added.
const Json kTeams = Json::array({Json{{"id", "t1"}, {"name", "Team One"}, {"slug", "t1"}}});

void sign_in(test::VqHost& h, const std::string& token, const std::string& user, const std::string& name,
             const Json& teams = kTeams) {
  test::put_text(h.data / "account.json",
                 dump_compact(Json{{"token", token},
                                   {"user", {{"id", user}, {"name", name}, {"email", user + "@example.com"}}}}));
  test::put_text(h.data / "teams.json", dump_compact(Json{{"sub", user}, {"teams", teams}}));
}

// A host's device as the others know it: its id, and its public key as base64url text.
struct Device {
  std::string id, pub;
};
// Reads the identity from the host's data folder. start() calls it once both hosts are up; until
// then a_dev and b_dev of the fixture are empty.
Device device_of(test::VqHost& h) {
  const Json d = Json::parse(test::read_text(h.data / "device.json"));
  return {d["id"].get<std::string>(), d["pub"].get<std::string>()};
}
// The safety code that two people compare. It is worked out from the public key alone, so the test
// can get it for either side without asking a host. The key has to be valid base64url.
std::string code_of(const std::string& pub) { return rk::fingerprint_groups(*rk::decode_base64url(pub)); }

// Passes a name and an email with each command, so commits work on a computer whose git has no
// identity set. args must not be empty, since the failure message names its first item. A failed
// ASSERT in here leaves this helper, not the test that called it.
void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> all{"-c", "user.email=a@example.com", "-c", "user.name=A"};
  all.insert(all.end(), args.begin(), args.end());
  ASSERT_TRUE(files::run_git(dir, all)) << args[0];
}

// Two people of team t1 on one relay: Ann on A, Bo on B (Cy only in the
// fixture, with a device key the test holds).
struct TwoHosts {
  // Members are destroyed in reverse order, so the hosts go before the sign-in sites and the relay
  // they talk to.
  test::FakeRelay relay;
  // Each person's own sign-in site: its tickets name them and team t1.
  test::FakeTeamService site_a, site_b;
  test::ClaudeHost a, b{script()};
  // With the private half in hand the test can act as Cy's device: open_for_cy opens what A sealed
  // to it, and put_offer can seal as if Cy had sent the offer.
  rk::KeyPair cy = rk::generate_key_pair();
  Device a_dev, b_dev;

  // `a_script`: the stand-in API's script of A's sessions.
  explicit TwoHosts(const Json& a_script = script()) : a(a_script) {}

  // A started again (its data kept), as start() started it.
  void start_a_again() { a.start({{"PELORCAST_RELAY", relay.url()}, {"AMBRODYN_SITE", site_a.url()}}); }

  // `a_env`: more of A's environment (the failing disk's); `b_env`: of B's.
  void start(const std::map<std::string, std::string>& a_env = {}, std::map<std::string, std::string> b_env = {}) {
    // These pairs tie the tokens that sign_in writes to user ids, so they have to agree with the
    // sign_in calls below.
    relay.set_people(Json{{"acct-1", "user-1"}, {"acct-2", "user-2"}});
    // The members stand for the cases a hand-over meets. user-3 has a device whose key AAAA
    // decodes to just three bytes, user-4 has neither a name nor a device, and Cy has a usable
    // key. Team t3 holds Cy alone, so an offer for it comes to Bo from a team he isn't in. Ann and
    // Bo have no device listed here: theirs appear after the hosts start, which the wait at the
    // end of start() is for.
    relay.set_teams(Json{
        {"t1",
         {{"name", "Team One"},
          {"members", Json::array({Json{{"user", "user-1"}, {"name", "Ann"}, {"email", "ann@example.com"}},
                                   Json{{"user", "user-2"}, {"name", "Bo"}},
                                   Json{{"user", "user-5"},
                                        {"name", "Cy"},
                                        {"devices", Json::array({Json{{"id", "cy-1"},
                                                                      {"name", "Cy's laptop"},
                                                                      {"pk", rk::encode_base64url(cy.pub)}}})}},
                                   Json{{"user", "user-3"},
                                        {"devices", Json::array({Json{{"id", "d-bad"}, {"name", "Odd"}, {"pk", "AAAA"}}})}},
                                   Json{{"user", "user-4"}}})}}},
        {"t3", {{"name", "Other"}, {"members", Json::array({Json{{"user", "user-5"}}})}}}});
    // Ann is in a second team that Bo is not in, and a session in that team's space can't be
    // handed over to t1. Her sign-in site and her teams.json get the same list.
    Json a_teams = kTeams;
    a_teams.push_back(Json{{"id", "t2"}, {"name", "Two"}, {"slug", "t2"}});
    site_a.configure(Json{{"sub", "user-1"}, {"teams", a_teams}});
    site_b.configure(Json{{"sub", "user-2"}, {"teams", kTeams}});
    sign_in(a, "acct-1", "user-1", "Ann", a_teams);
    sign_in(b, "acct-2", "user-2", "Bo");
    // emplace keeps an entry that is already there, so a value that a test passes in its own
    // environment wins over the fixture's.
    std::map<std::string, std::string> a_all = a_env;
    a_all.emplace("PELORCAST_RELAY", relay.url());
    a_all.emplace("AMBRODYN_SITE", site_a.url());
    a.start(a_all);
    b_env.emplace("PELORCAST_RELAY", relay.url());
    b_env.emplace("AMBRODYN_SITE", site_b.url());
    b.start(b_env);
    a_dev = device_of(a);
    b_dev = device_of(b);
    // A host's device reaches the team's list some time after the host starts. This asks host h
    // for t1's recipients until the given person shows with at least one device; a hand-over sent
    // sooner could be refused with no_devices.
    auto published = [&](test::VqHost& h, const std::string& user) {
      return test::poll_until([&] {
        auto m = h.call("GET", "/api/vq/handover/recipients?team=t1");
        for (const Json& p : m.body.value("people", Json::array()))
          if (p.value("user", "") == user && !p.value("devices", Json::array()).empty()) return true;
        return false;
      });
    };
    // Waited for both ways: A must see Bo's device to seal to it, and B must see Ann's, since an
    // offer whose sender key is not found in its team is refused as unreadable.
    ASSERT_TRUE(published(a, "user-2")) << a.host->err();
    ASSERT_TRUE(published(b, "user-1")) << b.host->err();
  }

  // The package of the offer A posted as Cy's device opens it; none when
  // it is not posted, not sealed to Cy or does not read.
  std::optional<Json> open_for_cy(const std::string& offer_id) {
    Json offer;
    for (const Json& posted : relay.handovers())
      if (posted.value("id", "") == offer_id) offer = posted;
    if (!offer.is_object()) return std::nullopt;
    std::string env;
    for (const Json& k : offer["keys"])
      if (k.value("device", "") == "cy-1") env = k.value("env", "");
    // The offer opens in two steps. The envelope for cy-1, opened with Cy's private key and the
    // sender's public key, gives the package key; that key then opens the package. Both steps take
    // the label made from the offer's id, so the id here has to be the one the sender sealed with.
    const std::vector<std::uint8_t> label = handover_label(offer_id);
    auto key = rk::open_sealed_message(cy, *rk::decode_base64url(offer["fromPk"].get<std::string>()), env, label);
    if (!key) return std::nullopt;
    auto plain = rk::open_with_key(*key, *rk::decode_base64url(offer["package"].get<std::string>()), label);
    if (!plain) return std::nullopt;
    return parse_lenient(*plain);
  }

  // An offer to B's device made here, sealed with `from` (not through A).
  std::string put_offer(const rk::KeyPair& from, const std::string& team, const Json& package,
                        const std::string& sender = "user-5", bool with_key = true) {
    // The id comes first because the label for both seals is made from it. The package is sealed
    // with a fresh 32-byte key, and that key is sealed to B's device, so start() must have filled
    // in b_dev before this is called.
    const std::string id = uuid_v4();
    const Bytes key = make_random_bytes(32);
    const std::vector<std::uint8_t> label = handover_label(id);
    const std::string text = dump_compact(package);
    auto sealed = rk::seal_with_key(key, as_bytes(text), label);
    auto env = rk::seal_to_device_key(from, *rk::decode_base64url(b_dev.pub), key, label);
    Json k{{"device", b_dev.id}};
    // Without "env" the offer still names B's device but gives it no key: B lists such an offer as
    // not readable and refuses to accept it.
    if (with_key) k["env"] = *env;
    // sender is who the relay says posted the offer, apart from the key in fromPk. A test can pass
    // user-1 with a key that is not Ann's, and so make an offer whose two claims disagree.
    relay.put_handover(Json{{"id", id},
                            {"to", "user-2"},
                            {"team", team},
                            {"keys", Json::array({k})},
                            {"fromPk", rk::encode_base64url(from.pub)},
                            {"package", rk::encode_base64url(as_bytes(*sealed))}},
                       sender);
    return id;
  }
};

// The transcript file of a Claude Code session under a configuration
// folder, or an empty path.
fs::path transcript_file(const fs::path& config, const std::string& id) {
  std::error_code ec;
  // The search goes down the tree at any depth and matches on the file name, the session id plus
  // .jsonl, so callers need not know the folder in between. A configuration folder without
  // projects simply has no transcript.
  if (!fs::is_directory(config / "projects", ec)) return {};
  for (const auto& p : fs::recursive_directory_iterator(config / "projects", ec))
    if (p.path().filename() == id + ".jsonl") return p.path();
  return {};
}

Json offer_in(const Json& inbox, const std::string& id) {
  for (const Json& o : inbox.value("offers", Json::array()))
    if (o.value("id", "") == id) return o;
  // A missing offer gives null, so a field asked of it is null as well, and the caller's
  // expectation fails instead of stopping the run.
  return nullptr;
}

// Follows one session all the way: made on A with two attachments and a changed git folder, sent,
// listed and accepted on B, carried on there, and its new state seen back on A. The steps build on
// one another, so what a later step needs is asserted, and the rest is merely expected.
TEST(HandoverHost, HandedOverAcceptedAndCarriedOn) {
  TwoHosts t;
  const fs::path app = t.a.dir / "app";
  fs::create_directories(app);
  test::write_text(app / "main.txt", "one\n");
  // The branch is named here, so the "trunk" expected in the offer doesn't hang on git's own
  // default. After the commit main.txt gets a second line and new.txt is left untracked, which
  // gives the patch something to carry.
  git(app, {"init", "-q", "-b", "trunk"});
  git(app, {"add", "main.txt"});
  git(app, {"commit", "-q", "-m", "first"});
  test::write_text(app / "main.txt", "one\ntwo\n");
  test::write_text(app / "new.txt", "fresh\n");
  // A folder of the same name under B's Projects is what B suggests for the offer. In the refusals
  // test an offer with the folder name "cy", which is not made on B, gets no suggestion.
  fs::create_directories(t.b.dir / "Projects" / "app");
  t.start();

  auto made = t.a.call(
      "POST", "/api/vq/sessions",
      dump_compact(Json{{"folder", app.string()},
                        {"text", "Start the app work"},
                        {"attachments", Json::array({Json{{"name", "notes.txt"}, {"type", "text/plain"},
                                                          {"data", base64_encode(as_bytes("first notes"))}},
                                                     Json{{"name", "data.csv"}, {"type", "text/csv"},
                                                          {"data", base64_encode(as_bytes("a,b\n1,2\n"))}}})}}));
  ASSERT_EQ(made.status, 201) << made.body << t.a.host->err();
  const std::string sid = made.body["session"]["id"].get<std::string>();
  std::string host_id;
  // Two things are waited for: claude's session id on the row, needed to ask for the run's state,
  // and the first stored entries. host_id is filled inside the poll, so it can be used only once
  // the poll has succeeded.
  ASSERT_TRUE(test::poll_until([&] {
    auto s = t.a.row(sid);
    if (s && s->claude_session_id) host_id = *s->claude_session_id;
    return !host_id.empty() && !load_last_session_entries(*t.a.store(), sid, 10).empty();
  }, 120s));
  ASSERT_TRUE(t.a.wait_run_state(host_id, "idle")) << t.a.host->err();
  // The session's entries follow claude's transcript, which can reach the
  // store after the run went idle: the offer is made once the reply is in.
  ASSERT_TRUE(test::poll_until([&] {
    return dump_compact(Json(load_last_session_entries(*t.a.store(), sid, 10))).find("Done.") != std::string::npos;
  }, 120s)) << dump_compact(Json(load_last_session_entries(*t.a.store(), sid, 10)));

  // With the "a" in front this makes 2501 characters, and the offer shows the first 2000: the "a"
  // and 1999 emoji, 1999 * 4 = 7996 bytes. Had bytes or UTF-16 units been counted, fewer emoji
  // would remain, and a cut by bytes could split one.
  std::string emoji;
  for (int i = 0; i < 2500; ++i) emoji += "\xF0\x9F\x98\x80";
  // codes holds the safety codes the sender saw, by device id. Bo's matches his key, so the send
  // goes through; the one for "not-chosen" belongs to no device the session goes to and does no
  // harm. A wrong code for a chosen device is refused with key_changed in the refusals test.
  auto sent = t.a.call("POST", "/api/vq/sessions/" + sid + "/handover",
                       dump_compact(Json{{"team", "t1"},
                                         {"to", "user-2"},
                                         {"includeGit", true},
                                         {"summary", "a" + emoji},
                                         {"note", "Mind the tests"},
                                         {"codes", {{t.b_dev.id, code_of(t.b_dev.pub)}, {"not-chosen", "x"}}}}));
  ASSERT_EQ(sent.status, 201) << sent.body;
  const std::string offer_id = sent.body["offer"]["id"].get<std::string>();
  // The same offer is "pending" in the answer and "sent" in A's own record; once Bo takes it, both
  // say "accepted".
  EXPECT_EQ(sent.body["offer"]["state"], "pending");
  // Reads the row afresh at each call, so the later checks see the state as it is by then.
  auto record = [&] { return t.a.row(sid)->handovers.value_or(std::vector<Json>{}); };
  ASSERT_EQ(record().size(), 1u);
  EXPECT_EQ(record()[0]["to"], "user-2");
  EXPECT_EQ(record()[0]["toName"], "Bo");
  EXPECT_EQ(record()[0]["state"], "sent");
  EXPECT_EQ(record()[0]["offerId"], offer_id);
  // The relay keeps only sealed bytes.
  const std::string posted = dump_compact(t.relay.handovers());
  EXPECT_EQ(posted.find("Start the app work"), std::string::npos);
  EXPECT_EQ(posted.find("Mind the tests"), std::string::npos);

  auto inbox = t.b.call("GET", "/api/vq/handovers");
  ASSERT_EQ(inbox.status, 200);
  const Json offer = offer_in(inbox.body, offer_id);
  ASSERT_TRUE(offer.is_object()) << inbox.body;
  EXPECT_EQ(inbox.body["pending"], 1);
  EXPECT_EQ(offer["readable"], true);
  EXPECT_EQ(offer["from"]["name"], "Ann");
  // Worked out here from A's public key, so Bo is shown the very code that Ann's key gives, and
  // the two can compare it.
  EXPECT_EQ(offer["from"]["code"], code_of(t.a_dev.pub));
  EXPECT_EQ(offer["summary"], "a" + emoji.substr(0, 1999 * 4));
  EXPECT_EQ(offer["note"], "Mind the tests");
  EXPECT_EQ(offer["folderName"], "app");
  EXPECT_EQ(offer["suggestedFolder"], (t.b.dir / "Projects" / "app").string());
  const Json& includes = offer["includes"];
  EXPECT_GT(includes["transcript"].get<int>(), 0);
  EXPECT_EQ(includes["jsonl"], true);
  EXPECT_EQ(includes["git"], true);
  EXPECT_EQ(includes["branch"], "trunk");
  EXPECT_EQ(includes["patch"], true);
  EXPECT_EQ(includes["attachments"], 2);

  const fs::path into = t.b.dir / "Projects" / "app";
  // The blanks around the folder are taken off: the new row is expected to hold the bare path.
  auto accepted = t.b.call("POST", "/api/vq/handovers/" + offer_id + "/accept",
                           dump_compact(Json{{"folder", "  " + into.string() + " "}}));
  ASSERT_EQ(accepted.status, 200) << accepted.body << t.b.host->err();
  EXPECT_EQ(accepted.body["resumed"], true);
  EXPECT_EQ(accepted.body["patch"], true);
  EXPECT_EQ(accepted.body["note"],
            "Its Claude Code transcript was copied there: your next message continues it with your model and account.");
  const std::string bid = accepted.body["session"]["id"].get<std::string>();
  auto row = t.b.row(bid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->folder, into.string());
  EXPECT_FALSE(row->space);  // no space asked: Personal
  ASSERT_TRUE(row->handed_over_by);
  EXPECT_EQ((*row->handed_over_by)["name"], "Ann");
  EXPECT_EQ((*row->handed_over_by)["email"], "ann@example.com");
  ASSERT_TRUE(row->seed);
  // The seed gives the summary first, then the note, then the recent turns, and ends by asking to
  // go on. It is kept on the row even though the transcript was copied as well.
  EXPECT_TRUE(row->seed->starts_with("This session was handed over to me by Ann. Their summary:\na")) << *row->seed;
  EXPECT_NE(row->seed->find("\n\nTheir note: Mind the tests\n\nThe recent turns:\n"), std::string::npos);
  EXPECT_TRUE(row->seed->ends_with("\n\nContinue from here."));
  EXPECT_TRUE(row->claude_session_id);
  // Both sides are loaded with the same limit, so entries that went missing or came twice on the
  // way would show as a different count.
  EXPECT_EQ(load_last_session_entries(*t.b.store(), bid, 2000).size(),
            load_last_session_entries(*t.a.store(), sid, 2000).size());
  // Compared as a set of digests: the order of the rows doesn't matter, the content does.
  std::set<std::string> shas;
  for (const auto& blob : list_session_blobs(*t.b.store(), bid)) shas.insert(blob.sha);
  EXPECT_EQ(shas, (std::set<std::string>{sha256_hex("first notes"), sha256_hex("a,b\n1,2\n")}));
  // What named A's folders names B's: the attachments where B's host saved
  // them, in the entries and in the imported transcript, and the working
  // folder in the transcript.
  const std::string a_files = (t.a.data / "attachments" / sid).string();
  const std::string b_files = (t.b.data / "attachments" / bid).string();
  const std::string a_entries = dump_compact(Json(load_last_session_entries(*t.a.store(), sid, 2000)));
  const std::string b_entries = dump_compact(Json(load_last_session_entries(*t.b.store(), bid, 2000)));
  // A's entries have to name its attachment folder to begin with. Otherwise the next check, that
  // B's entries don't, would pass without showing anything.
  ASSERT_NE(a_entries.find(a_files + "/"), std::string::npos) << a_entries;
  EXPECT_EQ(b_entries.find(a_files), std::string::npos) << b_entries;
  // A saved attachment is named by the first 16 hex digits of its digest, a dash and its own name,
  // so the test can work out the path on B.
  EXPECT_NE(b_entries.find(b_files + "/" + sha256_hex("first notes").substr(0, 16) + "-notes.txt"), std::string::npos)
      << b_entries;
  EXPECT_EQ(test::read_text(b_files + "/" + sha256_hex("a,b\n1,2\n").substr(0, 16) + "-data.csv"), "a,b\n1,2\n");
  const std::string imported = test::read_text(transcript_file(t.b.dir / "claude", *row->claude_session_id));
  EXPECT_EQ(imported.find(a_files), std::string::npos);
  EXPECT_EQ(imported.find(app.string()), std::string::npos);
  EXPECT_NE(imported.find(b_files + "/"), std::string::npos);
  // The patch is kept in B's store under the new session's id, as base64 inside JSON, so it is
  // decoded before the added line "two" is looked for. No "cwd" is kept with it, so A's folder
  // doesn't come along that way.
  auto patch = parse_lenient(get_store_kv(*t.b.store(), "patch." + bid).value_or(""));
  ASSERT_TRUE(patch && patch->is_object());
  auto diff = base64_decode_strict((*patch)["patch"].get<std::string>());
  ASSERT_TRUE(diff);
  EXPECT_NE(std::string(as_text(*diff)).find("+two"), std::string::npos) << patch->dump();
  EXPECT_FALSE(patch->contains("cwd"));

  // B's next message continues A's transcript on B's own claude.
  auto next = t.b.call("POST", "/api/vq/sessions/" + bid + "/messages", R"({"text":"Carry on please"})");
  ASSERT_EQ(next.status, 200) << next.body << t.b.host->err();
  ASSERT_TRUE(test::poll_until([&] { return t.b.api_got("Carry on please"); }, 120s)) << t.b.host->err();
  // Bo didn't type this sentence. It stands in his claude's request because Ann's conversation
  // came along with the session.
  EXPECT_NE(t.b.api_request_with("Carry on please").dump().find("Start the app work"), std::string::npos)
      << t.b.host->err();

  // A's record of the hand-over follows the service's state by itself,
  // nobody listing the hand-overs there; the list then shows the same.
  Json shown;
  EXPECT_TRUE(test::poll_until([&] {
    shown = t.a.call("GET", "/api/vq/sessions/" + sid).body["session"]["handovers"];
    return shown.is_array() && shown.size() == 1 && shown[0]["state"] == "accepted";
  })) << shown;
  auto listed = t.a.call("GET", "/api/vq/handovers");
  ASSERT_EQ(listed.body["sent"].size(), 1u) << listed.body;
  EXPECT_EQ(listed.body["sent"][0]["state"], "accepted");
  ASSERT_EQ(record().size(), 1u);
  EXPECT_EQ(record()[0]["state"], "accepted");
  // Listing again when nothing has changed must leave the session alone. Its whole JSON is
  // compared, so a rewritten field would show even if the state stayed the same.
  const auto before = get_session_json(*t.a.store(), sid);
  t.a.call("GET", "/api/vq/handovers");
  EXPECT_EQ(get_session_json(*t.a.store(), sid), before);

  auto again = t.b.call("POST", "/api/vq/handovers/" + offer_id + "/accept",
                        dump_compact(Json{{"folder", into.string()}}));
  // An offer can be accepted once. The second try gets 410 with the offer's state as its error,
  // just as an accept of a declined offer does.
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.body, (Json{{"error", "accepted"}, {"message", "This hand-over was accepted."}}));
}

// The package carries the session's newest 2000 entries as the store holds
// them, oldest first, whatever they hold: Cy's device (whose key the test
// holds) opens what A sealed for it.
TEST(HandoverHost, ThePackageCarriesTheNewestEntriesAsStored) {
  TwoHosts t;
  t.start();
  const std::string sid = "0b5e7a9c-0000-4000-8000-0000000000e1";
  {
    auto store = t.a.store();
    // The row and its entries are written straight into A's store, so no claude has to run for
    // thousands of turns. The owner is user-1, the person signed in on A.
    create_session_record(*store, Json{{"id", sid}, {"owner", "user-1"}, {"title", "Many entries"}, {"machineId", "local"},
                                       {"folder", t.a.work.string()}});
    std::vector<Json> events;
    // 2300 entries against a limit of 2000: e-0 to e-299 fall out, and e-300 is the oldest one
    // carried.
    for (int i = 0; i < 2300; ++i) {
      Json e{{"uuid", "e-" + std::to_string(i)}, {"type", i % 2 ? "assistant" : "user"}};
      // Four shapes that careless parsing or writing could change: plain text; quotes,
      // backslashes, control characters and text beyond ASCII; a nested block with a number as
      // large as 1.5e300; and an integer just past 2^53 in size, which would turn into
      // -9007199254740992 if it were taken through a double.
      switch (i % 4) {
        case 0: e["text"] = "plain " + std::to_string(i); break;
        case 1: e["text"] = "\"quoted\" \\ back\nline\ttab \xC3\xA9 \xF0\x9F\x98\x80 \u2028"; break;
        case 2: e["message"] = {{"content", Json::array({Json{{"type", "tool_use"}, {"input", {{"n", 1.5e300}}}}})}}; break;
        default: e["numbers"] = Json::array({-9007199254740993LL, 0, nullptr, true}); break;
      }
      events.push_back(std::move(e));
    }
    append_session_entry(*store, sid, std::move(events), true);
  }
  // Sent to Cy because the test holds that private key and can open the package itself, without
  // B's host taking part.
  auto sent = t.a.call("POST", "/api/vq/sessions/" + sid + "/handover",
                       dump_compact(Json{{"team", "t1"}, {"to", "user-5"}, {"summary", "All of it"}}));
  ASSERT_EQ(sent.status, 201) << sent.body << t.a.host->err();
  auto package = t.open_for_cy(sent.body["offer"]["id"].get<std::string>());
  ASSERT_TRUE(package && package->is_object());
  EXPECT_EQ((*package)["title"], "Many entries");
  EXPECT_EQ((*package)["summary"], "All of it");
  // The package is held against what the store loads, not against the events made above, so a
  // change the store makes on writing is not blamed on the package.
  const std::vector<Json> stored = load_last_session_entries(*t.a.store(), sid, 2000);
  ASSERT_EQ(stored.size(), 2000u);
  EXPECT_EQ(stored.front()["uuid"], "e-300");
  EXPECT_EQ((*package)["entries"], Json(stored));
}

// Stored entries another program wrote that do not read (cut short, nested
// past what the receiver reads inside a package) are left out of the
// package and counted in its note: the package Cy's device opens is whole
// and holds every other entry.
TEST(HandoverHost, EntriesThatDoNotReadAreLeftOutAndCountedInTheNote) {
  TwoHosts t;
  t.start();
  const std::string sid = "0b5e7a9c-0000-4000-8000-0000000000e2";
  {
    auto store = t.a.store();
    create_session_record(*store, Json{{"id", sid}, {"owner", "user-1"}, {"title", "Some damaged"}, {"machineId", "local"},
                                       {"folder", t.a.work.string()}});
    std::vector<Json> events;
    for (int i = 0; i < 4; ++i) events.push_back(Json{{"uuid", "e-" + std::to_string(i)}, {"text", "turn " + std::to_string(i)}});
    append_session_entry(*store, sid, std::move(events), true);
    // The damaged rows go in by SQL, since append_session_entry takes parsed values and can't be
    // given text that isn't JSON. The database stays locked to the end of this block and is let go
    // before the hand-over is asked for.
    auto c = store->lock_db();
    const std::string deep = R"({"uuid":"deep","x":)" + std::string(600, '[') + std::string(600, ']') + "}";
    // The first text ends inside a string, so it doesn't parse at all. The second is well formed,
    // but its arrays are nested 600 deep.
    const std::vector<std::string> damaged{R"({"uuid":"cut","text":"cut short})", deep};
    for (std::size_t i = 0; i < damaged.size(); ++i) {
      Statement w = c.db.prepare("INSERT INTO entries (session_id, uuid, seq, data, dirty) VALUES (?, ?, ?, ?, 0)");
      w.bind_all(sid, "bad-" + std::to_string(i), static_cast<std::int64_t>(10 + 10 * i), damaged[i]);
      ASSERT_TRUE(w.run());
    }
  }
  auto sent = t.a.call("POST", "/api/vq/sessions/" + sid + "/handover",
                       dump_compact(Json{{"team", "t1"}, {"to", "user-5"}, {"note", "Finish it."}}));
  ASSERT_EQ(sent.status, 201) << sent.body << t.a.host->err();
  auto package = t.open_for_cy(sent.body["offer"]["id"].get<std::string>());
  ASSERT_TRUE(package && package->is_object());
  // The count of entries left out follows the sender's own note after a blank line, so the note
  // itself stays whole.
  EXPECT_EQ((*package)["note"],
            "Finish it.\n\n2 stored entries of this session could not be read and are left out of this hand-over.");
  std::vector<std::string> uuids;
  for (const Json& e : (*package)["entries"]) uuids.push_back(e.value("uuid", ""));
  EXPECT_EQ(uuids, (std::vector<std::string>{"e-0", "e-1", "e-2", "e-3"}));
}

// A session's claude transcript that is there but does not read is never
// handed over as no conversation: its export answers 500 with the file and
// the reason (or, when the read fails after the answer has begun, ends cut
// short), and a hand-over of it is refused with a sentence, nothing sent.
// A transcript that is not there still exports as not found, and the
// hand-over goes without it. Before, the failed open exported 200
// {"jsonl":""} and the hand-over was sent without the conversation.
TEST(HandoverHost, ATranscriptThatDoesNotReadIsNotHandedOverAsNone) {
  test::FailingDisk disk("");
  const fs::path failing_preads = disk.dir / "failing-preads";
  // The list starts empty, so no read fails while the hosts come up and the first session is made.
  // A's host is given its path in the environment, and the test rewrites the file while the host
  // runs.
  test::write_text(failing_preads, "");
  std::map<std::string, std::string> env = disk.env();
  env.emplace("DISK_FAIL_PREADS", failing_preads.string());
  TwoHosts t;
  t.start(env);
  auto first = t.a.call("POST", "/api/vq/sessions", dump_compact(Json{{"folder", t.a.work.string()}, {"text", "hi"}}));
  // The first session is made to learn the id this computer goes by. The session under test is
  // stored with the same machineId, so it counts as one of this computer's.
  const std::string here = first.body["session"].value("machineId", "");
  ASSERT_FALSE(here.empty()) << first.body;
  const std::string sid = "0b5e7a9c-0000-4000-8000-0000000000f1";
  const std::string cid = "5d1c0a77-0000-4000-8000-0000000000f1";
  // The transcript is written by hand. The export is asked for by cid alone, so the file has to
  // bear that id as its name.
  const fs::path file = t.a.dir / "claude" / "projects" / "-work" / (cid + ".jsonl");
  fs::create_directories(file.parent_path());
  test::write_text(file, dump_compact(Json{{"type", "user"},
                                           {"sessionId", cid},
                                           {"message", {{"role", "user"}, {"content", "Our long conversation"}}}}) +
                             "\n");
  // claudeSessionId links the stored session to the file above; without the link there would be no
  // transcript to fail on.
  create_session_record(*t.a.store(), Json{{"id", sid}, {"owner", "user-1"}, {"title", "Talked a lot"},
                                           {"machineId", here}, {"folder", t.a.work.string()},
                                           {"claudeSessionId", cid}});
  // The same request serves the refused sends and the ones that succeed. It goes to Cy, so the
  // packages that do get out can be opened here.
  auto send = [&] {
    return t.a.call("POST", "/api/vq/sessions/" + sid + "/handover",
                    dump_compact(Json{{"team", "t1"}, {"to", "user-5"}}));
  };
  const std::string refused = "The session's conversation could not be read, so it was not handed over: ";
  // One way of failing. A line in open_fails makes opening the named file fail; one in read_fails
  // lets it open and makes reading it fail. An empty reason marks the second kind, for which the
  // test expects just the beginning of the message.
  struct Case {
    const char* name;
    std::string open_fails, read_fails;  // DISK_FAIL_READS, DISK_FAIL_PREADS
    std::string reason;                  // of the failed open; empty: the read fails
  };
  // A file name alone gives an input/output error; with an error name after it, such as EMFILE, it
  // gives that error instead.
  for (const Case& c : {Case{"a disk error at the open", cid + ".jsonl\n", "", "Input/output error"},
                        Case{"no descriptors left", cid + ".jsonl EMFILE\n", "", "Too many open files"},
                        Case{"no permission", cid + ".jsonl EACCES\n", "", "Permission denied"},
                        Case{"a disk error once the answer began", "", cid + ".jsonl\n", ""}}) {
    SCOPED_TRACE(c.name);
    // Both lists are written anew for each case, the empty one included, so a failure set for the
    // case before doesn't linger.
    test::write_text(disk.failing_reads, c.open_fails);
    test::write_text(failing_preads, c.read_fails);
    auto exported = t.a.call("GET", "/api/sessions/" + cid + "/jsonl");
    std::string why;
    if (!c.reason.empty()) {
      // The export's message is put together here and expected again after the opening words of
      // the hand-over's refusal, so the sender learns which file could not be read and why.
      why = "The transcript could not be read: Could not read " + file.string() + ": " + c.reason + ".";
      EXPECT_EQ(exported.status, 500);
      EXPECT_EQ(exported.body, (Json{{"error", "read_failed"}, {"message", why}}));
    } else {
      // The head went out: the body ends without its last chunk, which no
      // reader takes for a whole answer.
      EXPECT_FALSE(exported.status == 200 && exported.body.is_object()) << exported.body;
    }
    auto sent = send();
    // The sender gets the same status and error code whether the transcript failed at the open or
    // midway through, so a body cut short is not mistaken for a short conversation.
    EXPECT_EQ(sent.status, 500) << sent.body;
    EXPECT_EQ(sent.body.value("error", ""), "read_failed") << sent.body;
    // The call's own reason when the body came cut short.
    if (!c.reason.empty()) EXPECT_EQ(sent.body.value("message", ""), refused + why);
    else EXPECT_TRUE(sent.body.value("message", "").starts_with(refused)) << sent.body;
    // Refused means that nothing left A: no offer at the relay, and no record of one on the
    // session.
    EXPECT_TRUE(t.relay.handovers().empty()) << t.relay.handovers();
    EXPECT_TRUE(t.a.row(sid)->handovers.value_or(std::vector<Json>{}).empty());
  }

  // Read again, the same transcript exports and goes whole.
  test::write_text(disk.failing_reads, "");
  test::write_text(failing_preads, "");
  // The host was not started again in between, so this also shows that the earlier failures were
  // not remembered.
  auto exported = t.a.call("GET", "/api/sessions/" + cid + "/jsonl");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_NE(exported.body.value("jsonl", "").find("Our long conversation"), std::string::npos) << exported.body;
  auto sent = send();
  ASSERT_EQ(sent.status, 201) << sent.body;
  auto package = t.open_for_cy(sent.body["offer"]["id"].get<std::string>());
  ASSERT_TRUE(package && package->is_object());
  EXPECT_NE((*package)["jsonl"].get<std::string>().find("Our long conversation"), std::string::npos);

  // A transcript that is not there: not found, as before, and the
  // hand-over goes without one.
  fs::remove(file);
  auto missing = t.a.call("GET", "/api/sessions/" + cid + "/jsonl");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, (Json{{"error", "not_found"}}));
  auto without = send();
  ASSERT_EQ(without.status, 201) << without.body;
  auto bare = t.open_for_cy(without.body["offer"]["id"].get<std::string>());
  ASSERT_TRUE(bare && bare->is_object());
  // The package says null rather than an empty text. An offer with a null transcript is accepted
  // as a fresh session, with "resumed" false, as the refusals test shows.
  EXPECT_TRUE((*bare)["jsonl"].is_null()) << (*bare)["jsonl"];
}

// Accepted into the team's space on a custom endpoint: the transcript goes
// to the folder that profile's runs use (not the team account's), so the
// next message resumes it.
TEST(HandoverHost, AcceptedIntoTheTeamOnACustomEndpoint) {
  TwoHosts t;
  // The first profile is opened to the personal space and to t1 before B starts, so the host comes
  // up with it usable in both.
  Json models = Json::parse(test::read_text(t.b.data / "models.json"));
  models["profiles"][0]["spaces"] = Json::array({"personal", "t1"});
  test::write_text(t.b.data / "models.json", dump_compact(models));
  t.start();
  auto [sid, host_id] = t.a.start_session("Start the team work", "");
  // host_id is claude's id for the session. An empty one means the session did not get going, and
  // there would be no transcript to hand over.
  ASSERT_FALSE(host_id.empty());
  auto sent = t.a.call("POST", "/api/vq/sessions/" + sid + "/handover",
                       dump_compact(Json{{"team", "t1"}, {"to", "user-2"}, {"summary", "Team work"}}));
  ASSERT_EQ(sent.status, 201) << sent.body;
  const std::string offer_id = sent.body["offer"]["id"].get<std::string>();

  // Unlike the folder in the first test, this one is not made beforehand: accept is given a path
  // that doesn't exist yet.
  const fs::path into = t.b.dir / "team-app";
  // The team's space has to be asked for by id; without a space the session lands in Personal, as
  // in the first test. The agent names the profile edited above.
  auto accepted = t.b.call("POST", "/api/vq/handovers/" + offer_id + "/accept",
                           dump_compact(Json{{"folder", into.string()},
                                             {"space", {{"id", "t1"}}},
                                             {"agent", {{"profile", "local"}}}}));
  ASSERT_EQ(accepted.status, 200) << accepted.body << t.b.host->err();
  EXPECT_EQ(accepted.body["resumed"], true);
  const std::string bid = accepted.body["session"]["id"].get<std::string>();
  auto row = t.b.row(bid);
  ASSERT_TRUE(row && row->space && row->claude_session_id);
  EXPECT_EQ(row->space->id, "t1");
  // This is the folder where the first test found the transcript of a personal session. The check
  // is that a session in the team's space has its own there too, when it runs on this profile.
  EXPECT_FALSE(transcript_file(t.b.dir / "claude", *row->claude_session_id).empty());

  auto next = t.b.call("POST", "/api/vq/sessions/" + bid + "/messages", R"({"text":"Carry on in the team"})");
  ASSERT_EQ(next.status, 200) << next.body << t.b.host->err();
  ASSERT_TRUE(test::poll_until([&] { return t.b.api_got("Carry on in the team"); }, 120s)) << t.b.host->err();
  EXPECT_NE(t.b.api_request_with("Carry on in the team").dump().find("Start the team work"), std::string::npos)
      << t.b.host->err();
}

// The refusals of sending and accepting, and the routes that remain, on one
// pair of hosts.
TEST(HandoverHost, RefusalsAndTheOtherRoutes) {
  TwoHosts t;
  const fs::path leaky = t.a.dir / "leaky";
  fs::create_directories(leaky);
  test::write_text(leaky / "env.txt", "x\n");
  git(leaky, {"init", "-q"});
  git(leaky, {"add", "env.txt"});
  git(leaky, {"commit", "-q", "-m", "first"});
  // The branch name holds refreshToken, which the package guard takes for a token. A send of this
  // session with includeGit is therefore refused, while sends without it can be used for the other
  // refusals.
  git(leaky, {"checkout", "-q", "-b", "refreshToken-fix"});
  test::write_text(leaky / "env.txt", "y\n");
  // Fixed ids, so the tables below can name the sessions. One is in the space of another team, one
  // has the repository above as its folder, one has no entries, and one is on a machine that is
  // not set up here.
  const std::string s_team = "0b5e7a9c-0000-4000-8000-000000000001", s_leaky = "0b5e7a9c-0000-4000-8000-000000000002",
                    s_quiet = "0b5e7a9c-0000-4000-8000-000000000003", s_far = "0b5e7a9c-0000-4000-8000-000000000004";
  {
    auto store = t.b.store();
    Machine far;
    far.id = "ssh-box";
    far.name = "Box";
    far.kind = "ssh";
    far.target = "box";
    // With an empty list the machine is used in no space, Personal included, so accepting onto it
    // is refused with not_in_space.
    far.spaces = std::vector<std::string>{};
    put_machine_row(*store, far, false);
  }
  t.start();
  {
    auto store = t.a.store();
    // This computer's machine id, as a session started here has it.
    auto first = t.a.call("POST", "/api/vq/sessions", dump_compact(Json{{"folder", t.a.work.string()}, {"text", "hi"}}));
    const std::string here = first.body["session"].value("machineId", "");
    ASSERT_FALSE(here.empty()) << first.body;
    // Adds the id and Ann as the owner, so the calls below give just what sets the sessions apart.
    auto make = [&](const std::string& id, Json fields) {
      fields["id"] = id;
      fields["owner"] = "user-1";
      create_session_record(*store, fields);
    };
    make(s_team, Json{{"title", "In two"}, {"space", {{"id", "t2"}, {"name", "Two"}}}, {"machineId", here},
                      {"folder", t.a.work.string()}});
    make(s_leaky, Json{{"title", "Leaky"}, {"machineId", here}, {"folder", leaky.string()}});
    make(s_quiet, Json{{"title", "Quiet one"}, {"machineId", here}, {"folder", t.a.work.string()},
                       {"choice", {{"profile", "local"}}}});
    // Its machine can't be asked, so prepare has to make do with what the row holds: the preview
    // becomes the summary, and git is reported as no repository.
    make(s_far, Json{{"title", "Far"}, {"preview", "Earlier work"}, {"machineId", "ssh-gone"}, {"folder", "/x"}});
  }
  // With Bo's right code in the request the key check passes, and the refusal comes from the
  // package's content.
  const std::string bo_code = code_of(t.b_dev.pub);
  std::string bo_device_name;
  // The test doesn't choose the name of B's device, so it is looked up at the relay for the
  // sentence about a changed code, with "a device" to fall back on when it has none.
  for (const Json& d : t.relay.devices())
    if (d["id"] == t.b_dev.id) bo_device_name = d["body"].value("name", "");
  auto send = [&](const std::string& sid, Json body) {
    return t.a.call("POST", "/api/vq/sessions/" + sid + "/handover", dump_compact(body));
  };
  struct Refusal {
    std::string session;
    Json body;
    int status;
    std::string error, message;
  };
  // Each row breaks one rule, so the answer shows which check caught it. "0000 0000 0000" stands
  // for a code that no longer fits the device's key, and "nope" is no device of Bo's, so choosing
  // it leaves him with none. user-4 has no name in the team, which is why that sentence begins
  // with "They".
  const std::vector<Refusal> refusals{
      {s_team, Json{{"team", "t1"}, {"to", "user-2"}}, 409, "other_team",
       "This session is in Two: it can only be handed over to someone in Two."},
      {s_leaky, Json{{"to", "user-2"}}, 400, "no_team", "Choose the team of the person to hand it to."},
      {s_leaky, Json{{"team", "t1"}, {"to", "user-9"}}, 400, "not_member",
       "That person is not in the team (or has not opened Pelorcast yet)."},
      // Ann herself, who has no other computer yet.
      {s_leaky, Json{{"team", "t1"}, {"to", "user-1"}}, 400, "to_self", kToSelfAlone},
      {s_leaky, Json{{"team", "t1"}, {"to", "user-2"}, {"codes", {{t.b_dev.id, "0000 0000 0000"}}}}, 409, "key_changed",
       "The safety code of " + (bo_device_name.empty() ? std::string("a device") : bo_device_name) +
           " changed while this was open: look again before handing over."},
      {s_leaky, Json{{"team", "t1"}, {"to", "user-2"}, {"devices", {{"user-2", {"nope"}}}}}, 400, "no_devices",
       "Bo has no device with Pelorcast yet."},
      {s_leaky, Json{{"team", "t1"}, {"to", "user-4"}}, 400, "no_devices", "They has no device with Pelorcast yet."},
      {s_leaky, Json{{"team", "t1"}, {"to", "user-2"}, {"includeGit", true}, {"codes", {{t.b_dev.id, bo_code}}}}, 400,
       "bad_request", "A hand-over package can't carry a token."},
      {s_quiet, Json{{"team", "t1"}, {"to", "user-3"}}, 400, "bad_request", "A device of theirs has a bad key."},
  };
  for (const auto& r : refusals) {
    auto a = send(r.session, r.body);
    EXPECT_EQ(a.status, r.status) << r.body;
    // The whole body is compared, so a field too many fails the check as well as a wrong sentence.
    EXPECT_EQ(a.body, (Json{{"error", r.error}, {"message", r.message}})) << r.body;
  }
  // The body lacks both team and person, yet the answer is about the session: whether it exists is
  // settled before the rest of the request is looked at.
  EXPECT_EQ(send("0b5e7a9c-0000-4000-8000-00000000000f", Json::object()).body, (Json{{"error", "not_found"}}));
  {
    // Another computer of Ann's, its own record as sync brings it: the
    // session is in her list there.
    Machine other;
    other.id = "dev-anns-laptop";
    other.name = "Ann's laptop";
    other.kind = "local";
    other.device_id = "anns-laptop";
    other.host_id = "host-elsewhere";
    put_machine_row(*t.a.store(), other, false);
    // The request from the table now gets another sentence, because Ann's second computer has been
    // stored since. The host takes it in without being started again.
    auto a = send(s_leaky, Json{{"team", "t1"}, {"to", "user-1"}});
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body, (Json{{"error", "to_self"},
                            {"message", "You can't hand a session over to yourself. This session is already in your "
                                        "list on your other computers: open it there and press Drive."}}));
  }
  // None of the refusals above got as far as posting an offer or noting one on the session.
  EXPECT_TRUE(t.relay.handovers().empty());
  EXPECT_TRUE(t.a.row(s_leaky)->handovers.value_or(std::vector<Json>{}).empty());

  // A 409 of the relay without a body.
  t.relay.set_modes(Json::array({Json{{"method", "POST"}, {"path", "^/v1/handovers$"}, {"status", 409}, {"body", ""}}}));
  // The relay's status is passed on as it came. With no body to quote, the message is made from
  // the number alone.
  auto refused = send(s_quiet, Json{{"team", "t1"}, {"to", "user-2"}, {"includeGit", "true"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, (Json{{"error", "relay"}, {"message", "The relay answered 409"}}));
  // Cleared so that the later calls get the relay's ordinary answers again.
  t.relay.set_modes(Json::array());

  // Recipients (a team is needed: nobody is asked without one); prepare
  // with no entries, and on a host that doesn't answer.
  for (const char* target : {"/api/vq/handover/recipients", "/api/vq/handover/recipients?team=%20"}) {
    // %20 is a single blank, and a blank team counts as none.
    auto none = t.a.call("GET", target);
    EXPECT_EQ(none.status, 400) << target;
    EXPECT_EQ(none.body, (Json{{"error", "no_team"}, {"message", "Choose the team of the person to hand it to."}}))
        << target;
  }
  auto people = t.a.call("GET", "/api/vq/handover/recipients?team=t1");
  ASSERT_EQ(people.status, 200);
  // The answer can list other members too, so Bo is looked for instead of comparing the whole
  // list.
  bool bo_listed = false;
  for (const Json& p : people.body["people"]) bo_listed = bo_listed || p["user"] == "user-2";
  EXPECT_TRUE(bo_listed) << people.body;
  auto quiet = t.a.call("POST", "/api/vq/sessions/" + s_quiet + "/handover/prepare");
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  // This is the plain reply of script(), given for a request that holds "Summarise", so it shows
  // that a model was asked even for a session without entries.
  EXPECT_EQ(quiet.body["summary"], "Summed up.");
  EXPECT_EQ(quiet.body["git"]["repo"], false);
  // With no entries the message holds just the title. The line breaks are looked for as a
  // backslash and an n, the way they stand in a request written as JSON.
  EXPECT_TRUE(t.a.api_got("<message>\\nTitle: Quiet one\\n\\n\\n</message>")) << t.a.host->err();
  auto far = t.a.call("POST", "/api/vq/sessions/" + s_far + "/handover/prepare");
  EXPECT_EQ(far.body, (Json{{"summary", "Earlier work"}, {"git", {{"repo", false}}}}));

  // Offers made here: Cy's key (a member of t1), a key outside the team,
  // none sealed to B, one for a team B is not in.
  const Json package{{"v", 1}, {"title", "From Cy"}, {"summary", "s"}, {"note", ""}, {"sender", {{"name", "Mallory"}}},
                     {"at", 5}, {"folderName", "cy"}, {"branch", nullptr}, {"entries", Json::array()}, {"jsonl", nullptr},
                     {"git", nullptr},
                     {"attachments", Json::array({Json{{"sha", std::string(64, '0')}, {"name", "n.txt"}, {"type", nullptr},
                                                       {"size", 99}, {"at", 7}, {"data", base64_encode(as_bytes("hello"))}}})}};
  // The package makes claims that B does not take over: a sender named Mallory, a digest of zeros,
  // a size of 99 for five bytes, and no type. The checks after the accept show what stands in
  // their place.
  const std::string from_cy = t.put_offer(t.cy, "t1", package);
  // Posted in Ann's name, but sealed with a fresh key that belongs to no device of the team.
  const std::string outsider = t.put_offer(rk::generate_key_pair(), "t1", package, "user-1");
  const std::string unsealed = t.put_offer(t.cy, "t1", package, "user-5", false);
  const std::string elsewhere = t.put_offer(t.cy, "t3", package);
  const std::string declined = t.put_offer(t.cy, "t1", package);
  // Settled at the relay before B looks, so it doesn't count as waiting: five offers were put, and
  // four are pending.
  t.relay.change_handover(declined, Json{{"state", "declined"}});

  auto inbox = t.b.call("GET", "/api/vq/handovers").body;
  EXPECT_EQ(inbox["pending"], 4);
  // An offer that B has no key for is still listed, marked as not readable, and doesn't keep the
  // others from being shown.
  EXPECT_EQ(offer_in(inbox, unsealed)["readable"], false);
  EXPECT_EQ(offer_in(inbox, from_cy)["readable"], true);
  EXPECT_EQ(offer_in(inbox, from_cy)["includes"]["git"], false);
  EXPECT_EQ(offer_in(inbox, from_cy)["suggestedFolder"], nullptr);

  auto accept = [&](const std::string& id, Json body) {
    return t.b.call("POST", "/api/vq/handovers/" + id + "/accept", dump_compact(body));
  };
  const std::string into = (t.b.dir / "taken").string();
  struct Refused {
    std::string id;
    Json body;
    int status;
    std::string error, message;
  };
  // from_cy is refused here for its folder, its space and its machine, and is still accepted
  // afterwards: a refused accept leaves the offer as it was. The outsider's offer is refused
  // although the relay names Ann, a member, as its sender, because the key it was sealed with is
  // not found in the team.
  const std::vector<Refused> accepts{
      {declined, Json{{"folder", into}}, 410, "declined", "This hand-over was declined."},
      {unsealed, Json{{"folder", into}}, 409, "unreadable", "This offer was not sealed to this device."},
      {from_cy, Json{{"folder", "  "}}, 400, "bad_cwd", "Choose a folder on that machine."},
      {elsewhere, Json{{"folder", into}}, 409, "not_in_team",
       "This hand-over is for Other, and you're not in Other: ask the sender to hand it to someone there, or ask "
       "Other's admins to add you."},
      {from_cy, Json{{"folder", into}, {"space", {{"id", "t9"}}}}, 409, "other_team",
       "This hand-over is for Team One: it can only be accepted into Team One."},
      {from_cy, Json{{"folder", into}, {"machineId", "ssh-box"}}, 409, "not_in_space",
       "Box isn't used in Personal: add Personal to it in Settings → Machines (Used in), or choose another machine."},
      {outsider, Json{{"folder", into}}, 409, "unreadable", "The sender of this hand-over is not in its team."},
  };
  for (const auto& r : accepts) {
    auto a = accept(r.id, r.body);
    EXPECT_EQ(a.status, r.status) << r.body;
    EXPECT_EQ(a.body, (Json{{"error", r.error}, {"message", r.message}})) << r.body;
  }
  EXPECT_EQ(accept("0b5e7a9c-0000-4000-8000-00000000000e", Json{{"folder", into}}).status, 404);

  // Accepted fresh: the sender is Cy as the team lists them, not the
  // package's claim; the blob is kept under its own digest.
  auto taken = accept(from_cy, Json{{"folder", into}});
  ASSERT_EQ(taken.status, 200) << taken.body;
  // The package has null for both "jsonl" and "git", so there is no transcript to resume and no
  // patch to keep.
  EXPECT_EQ(taken.body["resumed"], false);
  EXPECT_EQ(taken.body["patch"], false);
  const std::string bid = taken.body["session"]["id"].get<std::string>();
  auto row = t.b.row(bid);
  ASSERT_TRUE(row && row->handed_over_by);
  EXPECT_EQ((*row->handed_over_by)["name"], "Cy");
  // The time is the package's own, the 5 set above, while the name comes from the team's list.
  EXPECT_EQ((*row->handed_over_by)["at"], 5);
  EXPECT_TRUE(row->seed->starts_with("This session was handed over to me by Cy. Their summary:\ns\n\nThe recent turns:"));
  auto blobs = list_session_blobs(*t.b.store(), bid);
  ASSERT_EQ(blobs.size(), 1u);
  // Digest and size are worked out from the five bytes that came, not copied from the package, and
  // the missing type becomes the general one.
  EXPECT_EQ(blobs[0].sha, sha256_hex("hello"));
  EXPECT_EQ(blobs[0].size, 5);
  EXPECT_EQ(blobs[0].type, "application/octet-stream");
  // from_cy was the first offer put, so it is the first one listed. Accepting it on B has settled
  // it at the relay as well.
  EXPECT_EQ(t.relay.handovers()[0]["state"], "accepted");

  // Declined, even when the relay no longer knows it.
  auto gone = t.b.call("POST", "/api/vq/handovers/0b5e7a9c-0000-4000-8000-00000000000d/decline");
  EXPECT_EQ(gone.status, 404);
  // An offer that can't be accepted can still be declined, so it need not stay pending.
  auto no = t.b.call("POST", "/api/vq/handovers/" + outsider + "/decline");
  EXPECT_EQ(no.status, 200);
  auto after = t.b.call("GET", "/api/vq/handovers").body;
  EXPECT_EQ(offer_in(after, outsider)["state"], "declined");
}

// The person's prompts in a session's history, as their texts.
std::vector<std::string> prompts_in(test::ClaudeHost& h, const std::string& id) {
  // Looks through the newest 500 entries and keeps the person's own that hold plain text, leaving
  // out those marked meta. Order and repeats are kept, since the test counts how often a message
  // shows.
  std::vector<std::string> out;
  for (const Json& e : load_last_session_entries(*h.store(), id, 500))
    if (e.value("kind", "") == "user" && !e.value("meta", false) && e["content"].is_string())
      out.push_back(e["content"].get<std::string>());
  return out;
}

// A message A's stop kept for the session's next turn goes with the
// session handed over, whether Bo takes it in on B itself or on a machine
// B reaches over SSH: B's history shows it once, and B's next message
// hands it to the claude there in front of it, once, its folders moved as
// the transcript's are, and nothing stays kept there. Before, B's history
// showed it and B's claude never got it.
TEST(HandoverHost, AKeptMessageGoesWithTheSessionToClaudeThere) {
  // Each pass has a relay and hosts of its own. The first runs the session on B, the second on a
  // machine behind a loopback SSH server; just the second can be skipped, when no such server is
  // to be had.
  for (const bool on_machine : {false, true}) {
    SCOPED_TRACE(on_machine ? "onto a machine of B's" : "onto B");
    std::optional<test::LoopbackSshd> sshd;
    std::map<std::string, std::string> b_env;
    if (on_machine) {
      sshd.emplace(std::map<std::string, std::string>{{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                                      {"CLAUDE_CODE_MAX_RETRIES", "0"}},
                   test::LoopbackSshd::Claude::give);
      if (!sshd->skip_reason().empty()) GTEST_SKIP() << sshd->skip_reason();
      ASSERT_TRUE(sshd->claude_problem().empty()) << sshd->claude_problem();
    }
    // A's turn is held open, so the session stays busy and a message sent meanwhile can't be taken
    // up at once. B keeps the ordinary script, whose turns end.
    TwoHosts t(Json{{"turns", Json::array({Json{{"text", {"Work"}}, {"hold", true}}})},
                    {"plain", Json::array({Json{{"reply", "Title"}}})}});
    if (sshd) b_env = {{"PELORCAST_SSH_CONFIG", sshd->client_config().string()},
                       {"PELORCAST_CACHE_DIR", (t.b.dir / "cache").string()}};
    // A failed ASSERT inside start() ends that function alone; the wrapper stops the test as well.
    ASSERT_NO_FATAL_FAILURE(t.start({}, b_env));
    const std::string machine = sshd ? test::add_connected_machine(t.b, sshd->target()) : std::string();
    if (sshd) {
      ASSERT_FALSE(machine.empty());
    }
    const fs::path into = sshd ? sshd->home() / "work" : t.b.dir / "Projects" / "work";
    if (sshd) sshd->give_to_user(into);
    else fs::create_directories(into);

    // The text names A's folder, so it shows whether the message was moved along with the
    // transcript: it has to arrive with B's folder in that place.
    const std::string kept = "Kept for Bo in " + t.a.work.string();
    auto made = t.a.call("POST", "/api/vq/sessions",
                         dump_compact(Json{{"folder", t.a.work.string()}, {"text", "Start the work"}}));
    ASSERT_EQ(made.status, 201) << made.body << t.a.host->err();
    const std::string sid = made.body["session"]["id"].get<std::string>();
    auto row = t.a.row(sid);
    ASSERT_TRUE(row && row->claude_session_id);
    // The order matters. The run must be busy before the message is sent, and the message taken in
    // before A is stopped; sent to an idle session, it could start a turn of its own instead of
    // being kept.
    ASSERT_TRUE(t.a.wait_run_state(*row->claude_session_id, "busy")) << t.a.host->err();
    auto sent = t.a.call("POST", "/api/vq/sessions/" + sid + "/messages", dump_compact(Json{{"text", kept}}));
    ASSERT_EQ(sent.status, 200) << sent.body << t.a.host->err();
    t.a.host->signal(SIGTERM);
    ASSERT_TRUE(t.a.host->wait_exit(120s)) << t.a.host->err();
    // Shows that the stop did keep the message, so what follows really is about a kept one.
    ASSERT_NE(test::read_text(t.a.data / "kept-messages.json").find("Kept for Bo"), std::string::npos);
    // A new process on the same data folder: the hand-over below is made by a host that knows the
    // message from its file alone.
    ASSERT_NO_FATAL_FAILURE(t.start_a_again());

    auto handed = t.a.call("POST", "/api/vq/sessions/" + sid + "/handover",
                           dump_compact(Json{{"team", "t1"},
                                             {"to", "user-2"},
                                             {"summary", "Work under way"},
                                             {"codes", {{t.b_dev.id, code_of(t.b_dev.pub)}}}}));
    ASSERT_EQ(handed.status, 201) << handed.body << t.a.host->err();
    Json accept{{"folder", into.string()}};
    // Without a machineId the session is taken in on B itself.
    if (sshd) accept["machineId"] = machine;
    auto accepted = t.b.call("POST", "/api/vq/handovers/" + handed.body["offer"]["id"].get<std::string>() + "/accept",
                             dump_compact(accept));
    ASSERT_EQ(accepted.status, 200) << accepted.body << t.b.host->err();
    ASSERT_EQ(accepted.body["resumed"], true);
    const std::string bid = accepted.body["session"]["id"].get<std::string>();
    if (sshd) {
      EXPECT_EQ(accepted.body["session"].value("machineId", ""), machine);
    }
    const std::string moved = "Kept for Bo in " + into.string();
    // The message could come both with the history and as a kept one, so it is counted rather than
    // just looked for.
    EXPECT_EQ(std::ranges::count(prompts_in(t.b, bid), moved), 1) << Json(prompts_in(t.b, bid)).dump();

    auto next = t.b.call("POST", "/api/vq/sessions/" + bid + "/messages", R"({"text":"Carry on please"})");
    ASSERT_EQ(next.status, 200) << next.body << t.b.host->err();
    ASSERT_TRUE(test::poll_until([&] { return t.b.api_got("Carry on please"); }, 120s)) << t.b.host->err();
    const Json asked = t.b.api_request_with("Carry on please");
    // newest is emptied at each user message, so in the end it holds the text blocks of the last
    // one, with reminders left out. The kept message and the new prompt must be its last two, in
    // that order. Content given as a plain string is first wrapped in one text block, so both
    // forms are read alike.
    std::vector<std::string> newest;
    for (const Json& message : asked["messages"]) {
      if (message["role"] != "user") continue;
      newest.clear();
      const Json blocks = message["content"].is_string()
                              ? Json::array({Json{{"type", "text"}, {"text", message["content"]}}})
                              : message["content"];
      for (const Json& block : blocks)
        if (block.value("type", "") == "text" && !block.value("text", "").starts_with("<system-reminder>"))
          newest.push_back(block["text"]);
    }
    if (newest.size() > 2) newest.erase(newest.begin(), newest.end() - 2);
    EXPECT_EQ(newest, (std::vector<std::string>{moved, "Carry on please"})) << asked["messages"].dump();
    // Looked for in the whole request, not just its messages: the wording with A's folder must not
    // be left anywhere.
    EXPECT_EQ(asked.dump().find("Kept for Bo in " + t.a.work.string()), std::string::npos);
    const std::string all = asked["messages"].dump();
    std::size_t times = 0;
    // Counted over the whole conversation. Were the message in the copied transcript and then
    // handed over again, it would be found twice.
    for (auto at = all.find(moved); at != std::string::npos; at = all.find(moved, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << all;
    // The turn's end reaches B's record, and its reply B's history.
    EXPECT_TRUE(test::poll_until([&] {
      // The status and the history are read in the same try, as either can be the first to catch
      // up with the end of the turn.
      const std::vector<std::string> prompts = prompts_in(t.b, bid);
      return t.b.row(bid)->status == "idle" && std::ranges::count(prompts, "Carry on please") == 1;
    }, 120s)) << t.b.row(bid)->status << t.b.host->err();
    const std::vector<std::string> prompts = prompts_in(t.b, bid);
    EXPECT_EQ(std::ranges::count(prompts, moved), 1) << Json(prompts).dump();
    // kept is the wording with A's folder; it must not have come into B's history beside the moved
    // one.
    EXPECT_EQ(std::ranges::count(prompts, kept), 0) << Json(prompts).dump();
    // The host that runs it there keeps nothing more for it.
    const fs::path there = sshd ? sshd->home() / ".ambrodyn" / "pelorcast" : t.b.data;
    // The file is searched for claude's session id, so that id has to be there: an empty text is
    // found in any string, and the poll below could never succeed.
    const std::string claude_id = t.b.row(bid)->claude_session_id.value_or("");
    ASSERT_FALSE(claude_id.empty());
    // The file has to exist, so that an entry cleared from it can be told from a look in the wrong
    // folder.
    ASSERT_TRUE(fs::exists(there / "kept-messages.json")) << there;
    EXPECT_TRUE(test::poll_until([&] {
      return test::read_text(there / "kept-messages.json").find(claude_id) == std::string::npos;
    }, 60s)) << test::read_text(there / "kept-messages.json");
  }
}

}  // namespace
}  // namespace ax
