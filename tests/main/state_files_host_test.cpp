// The built host on a disk that fails reads: the slow-disk stand-in,
// preloaded, fails each open for reading of the files a test names, with
// EIO or EMFILE. A state file whose read did not finish is no damage: a
// change that needs it is refused with a sentence and nothing is written,
// a start that meets one leaves it as it is, and once the file reads again
// the next change works and keeps what the file held.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "common/time_text.hpp"
#include "files/touch_records.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "support/running_host.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The host with the stand-in preloaded and its lists of failing reads and
// refused renames.
struct FailingReadsHost {
  test::RunningHost h{test::RunningHost::Later{}};
  fs::path list = h.dir / "failing-reads";
  fs::path refused = h.dir / "refused-renames";

  FailingReadsHost() {
    test::write_text(list, "");
    test::write_text(refused, "");
  }
  bool start() {
    return h.start_host({{"LD_PRELOAD", AX_SLOW_DISK_LIB},
                         {"SLOW_DISK_MS", "0"},
                         {"DISK_FAIL_READS", list.string()},
                         {"DISK_REFUSE", refused.string()}});
  }
  void fail_reads(const std::string& lines) { test::write_text(list, lines); }
  void refuse_renames(const std::string& lines) { test::write_text(refused, lines); }
  void stop() {
    h.host->signal(SIGTERM);
    ASSERT_TRUE(h.host->wait_exit(60s).has_value()) << h.host->err();
  }
  fs::path accounts_file() const { return h.dir / ".ambrodyn" / "claude-accounts.json"; }
};

std::string refusal(const std::string& what, const fs::path& file, int err) {
  return what + " could not be saved: " + test::not_read_sentence(file, err);
}

bool has(const Json& list, const std::string& key, const std::string& value) {
  if (!list.is_array()) return false;
  for (const Json& item : list)
    if (item.is_object() && item.value(key, Json()) == value) return true;
  return false;
}

// Each change whose file fails its read (or, for the Claude accounts, holds
// no registry the host may replace): refused with what was not kept, the
// file as it was; with the file readable again the same change is kept
// beside what the file held.
TEST(StateFiles, AChangeWhoseFileCannotBeReadIsRefusedAndTheNextOneWorks) {
  FailingReadsHost t;
  ASSERT_TRUE(t.start()) << t.h.host->err();
  auto& h = t.h;
  // What each file holds before its change.
  ASSERT_EQ(h.call_json("POST", "/api/models/profiles",
                        Json{{"label", "Mine"}, {"baseUrl", "https://mine.example/v1"}, {"model", "m"}})
                .status,
            201);
  ASSERT_EQ(h.call_json("PUT", "/api/browser", Json{{"window", "headed"}}).status, 200);
  ASSERT_EQ(h.call_json("PUT", "/api/connectors/settings", Json{{"ostrinadbPort", 4000}}).status, 200);
  ASSERT_EQ(h.call_json("POST", "/api/spaces/personal/accounts", Json{{"label", "Work"}}).status, 201);
  ASSERT_EQ(h.call_json("PUT", "/api/speech/vocabulary/my-words", Json{{"words", {"kafka"}}}).status, 200);

  struct Case {
    std::string list_line;  // the path end, and the errno when not EIO
    fs::path file;
    int err;
    std::string method, target;
    Json body, again;
    std::string what;
    // What the host shows once both the earlier state and the change are kept.
    std::function<bool()> both_kept;
    // Instead of a failed read: the file holds this (it reads, and is no
    // registry the host may replace) until the change is refused.
    std::optional<std::string> damaged = std::nullopt;
  };
  auto models = [&] { return h.call("GET", "/api/models").body; };
  const std::vector<Case> cases{
      {"models.json", h.data / "models.json", EIO, "PUT", "/api/models/settings", Json{{"claudeEnv", {{"A_B", "1"}}}},
       Json{{"claudeEnv", {{"A_B", "2"}}}}, "The Claude Code settings",
       [&] {
         const std::string text = test::read_text(h.data / "models.json");
         return text.find("mine.example") != std::string::npos && text.find("\"A_B\": \"2\"") != std::string::npos;
       }},
      {"models.json EMFILE", h.data / "models.json", EMFILE, "POST", "/api/models/profiles",
       Json{{"label", "Next"}, {"baseUrl", "https://next.example/v1"}, {"model", "n"}},
       Json{{"label", "Next"}, {"baseUrl", "https://next.example/v1"}, {"model", "n"}}, "The profile",
       [&] {
         const Json listed = models()["profiles"];
         return has(listed, "label", "Mine") && has(listed, "label", "Next");
       }},
      {"models.json EIO stat", h.data / "models.json", EIO, "PUT", "/api/models/settings",
       Json{{"claudeEnv", {{"A_B", "3"}}}}, Json{{"claudeEnv", {{"A_B", "4"}}}}, "The Claude Code settings",
       [&] {
         const std::string text = test::read_text(h.data / "models.json");
         return text.find("mine.example") != std::string::npos && text.find("\"A_B\": \"4\"") != std::string::npos;
       }},
      {"browser.json", h.data / "browser.json", EIO, "PUT", "/api/browser", Json{{"enabled", false}},
       Json{{"enabled", false}}, "The browser settings",
       [&] {
         const Json settings = h.call("GET", "/api/browser").body["settings"];
         return settings.value("window", "") == "headed" && settings.value("enabled", true) == false;
       }},
      {"connectors/settings.json EMFILE", h.data / "connectors" / "settings.json", EMFILE, "PUT",
       "/api/connectors/settings", Json{{"ostrinadbPort", nullptr}}, Json{{"ostrinadbPort", 4001}},
       "The connectors' settings",
       [&] { return Json::parse(test::read_text(h.data / "connectors" / "settings.json"))["ostrinadbPort"] == 4001; }},
      {"claude-accounts.json", t.accounts_file(), EIO, "POST", "/api/spaces/personal/accounts", Json{{"label", "Home"}},
       Json{{"label", "Home"}}, "The account",
       [&] {
         const Json listed = h.call("GET", "/api/spaces/personal/accounts").body["accounts"];
         return has(listed, "label", "Work") && has(listed, "label", "Home");
       }},
      {"claude-accounts.json damaged", t.accounts_file(), 0, "POST", "/api/spaces/personal/accounts",
       Json{{"label", "Away"}}, Json{{"label", "Away"}}, "The account",
       [&] {
         const Json listed = h.call("GET", "/api/spaces/personal/accounts").body["accounts"];
         return has(listed, "label", "Work") && has(listed, "label", "Away");
       },
       "[\"not\", \"a registry\"]"},
      {"speech-vocabulary.json", h.data / "speech-vocabulary.json", EIO, "PUT", "/api/speech/vocabulary/my-words",
       Json{{"words", {"kafka", "ninja"}}}, Json{{"words", {"kafka", "ninja"}}}, "The dictation words",
       [&] {
         const std::string text = test::read_text(h.data / "speech-vocabulary.json");
         return text.find("ninja") != std::string::npos;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list_line);
    const std::string kept = test::read_text(c.file);
    ASSERT_FALSE(kept.empty());
    if (c.damaged) test::write_text(c.file, *c.damaged);
    else t.fail_reads(c.list_line + "\n");
    const std::string before = test::read_text(c.file);
    auto refused = h.call_json(c.method, c.target, c.body);
    t.fail_reads("");
    EXPECT_EQ(refused.status, 500) << refused.body;
    const std::string message =
        c.damaged ? c.what + " could not be saved: " + c.file.string() + " isn't a registry this app can read: fix or "
                                                                          "remove it first."
                  : refusal(c.what, c.file, c.err);
    EXPECT_EQ(refused.body, (Json{{"error", "not_saved"}, {"message", message}}));
    EXPECT_EQ(test::read_text(c.file), before);
    if (c.damaged) test::write_text(c.file, kept);
    auto again = h.call_json(c.method, c.target, c.again);
    EXPECT_TRUE(again.status == 200 || again.status == 201) << again.body;
    EXPECT_TRUE(c.both_kept()) << test::read_text(c.file);
  }
  // Nothing was taken for damage.
  for (const auto& e : fs::recursive_directory_iterator(h.data))
    EXPECT_EQ(e.path().filename().string().find(".unreadable-"), std::string::npos) << e.path();
}

// A session's model changed while models.json does not read: the session
// takes the model (its record is kept) and the answer says the space's
// default could not be kept with it, models.json as it was; once the file
// reads again the next change keeps both.
TEST(StateFiles, AModelChangeWhoseSpaceDefaultCannotBeKeptSaysSo) {
  FailingReadsHost t;
  ASSERT_TRUE(t.start()) << t.h.host->err();
  auto& h = t.h;
  auto made = h.call_json("POST", "/api/models/profiles",
                          Json{{"label", "Mine"}, {"baseUrl", "https://mine.example/v1"}, {"model", "m"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string profile = made.body.value("id", "");
  std::string id;
  {
    auto store = open_session_store(h.data, "dev-test");
    ASSERT_TRUE(store.has_value());
    id = create_session_record(**store, Json{{"folder", h.dir.path().string()}, {"title", "Not started"}}).id;
  }
  const fs::path models = h.data / "models.json";
  const std::string before = test::read_text(models);
  const std::string agent = "/api/vq/sessions/" + id + "/agent";
  auto choice_of = [&] { return h.call("GET", "/api/vq/sessions/" + id).body["session"]["choice"]; };

  t.fail_reads("models.json\n");
  auto refused = h.call_json("POST", agent, Json{{"agent", {{"profile", "claude"}, {"model", "opus"}}}});
  t.fail_reads("");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(refused.body["error"], "not_saved") << refused.body;
  EXPECT_EQ(refused.body["message"],
            "The session's model is changed, but as the space's default it could not be saved: " +
                test::not_read_sentence(models, EIO))
      << refused.body;
  EXPECT_EQ(refused.body["session"]["choice"]["model"], "opus") << refused.body;
  EXPECT_EQ(choice_of()["model"], "opus");
  EXPECT_EQ(test::read_text(models), before);

  auto again = h.call_json("POST", agent, Json{{"agent", {{"profile", profile}, {"model", "m"}}}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(choice_of()["profile"], profile);
  const Json file = Json::parse(test::read_text(models));
  EXPECT_EQ(file["spaceDefaults"]["personal"]["profile"], profile) << file;
  EXPECT_NE(test::read_text(models).find("mine.example"), std::string::npos);
}

// A choice made from models.json or the Claude accounts while the file does
// not read: a new session with the space's default or with a profile named
// is refused with the read's sentence and none is made, where the usual
// login took the person's default, or a named profile was "not set up".
// The screens show what was last read whole and name the file among their
// problems, also after a start made while it does not read.
TEST(StateFiles, AChoiceFromAFileThatDoesNotReadIsRefusedAndTheScreenSaysWhy) {
  FailingReadsHost t;
  auto& h = t.h;
  test::put_text(h.data / "models.json",
                 dump_compact(Json{{"profiles", {{{"id", "mine"}, {"label", "Mine"},
                                                 {"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}}}},
                                   {"defaults", {{"profile", "mine"}, {"model", "default"}}}}));
  test::put_text(h.data / "model-keys.json", R"({"mine":"sk-mine"})");
  ASSERT_TRUE(t.start()) << h.host->err();
  auto shown = [&](const std::string& target) {
    auto a = h.call("GET", target);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body;
  };
  auto added = h.call_json("POST", "/api/spaces/personal/accounts", Json{{"label", "Work"}});
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string work = "acct:" + added.body["account"].value("id", "");
  ASSERT_TRUE(has(shown("/api/models")["profiles"], "label", "Mine"));

  struct Case {
    fs::path file;
    std::string named;  // a profile the session asks for
    std::string screen, list, label;  // what shows the file, the list there and a label in it
  };
  const std::vector<Case> cases{
      {h.data / "models.json", "mine", "/api/models", "profiles", "Mine"},
      {t.accounts_file(), work, "/api/spaces/personal/accounts", "accounts", "Work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const std::string sentence = test::not_read_sentence(c.file, EMFILE);
    t.fail_reads(c.file.filename().string() + " EMFILE\n");
    const Json refused{{"error", "not_read"}, {"message", "The session could not be started: " + sentence}};
    for (const Json& agent : {Json(nullptr), Json{{"profile", c.named}}}) {
      SCOPED_TRACE(agent.dump());
      Json body{{"folder", h.dir.path().string()}, {"text", "Hello"}};
      if (!agent.is_null()) body["agent"] = agent;
      test::HostAnswer made;
      ASSERT_TRUE(test::poll_until([&] { return (made = h.call_json("POST", "/api/vq/sessions", body)).status != 503; }));
      EXPECT_EQ(made.status, 500) << made.body;
      EXPECT_EQ(made.body, refused);
    }
    const Json screen = shown(c.screen);
    EXPECT_TRUE(has(screen[c.list], "label", c.label)) << screen;
    EXPECT_EQ(screen["problems"], Json::array({sentence})) << screen;
    const Json models = shown("/api/models");
    EXPECT_EQ(models["defaults"]["profile"], "mine") << models;
    EXPECT_NE(models["problems"].dump().find(sentence), std::string::npos) << models;
    t.fail_reads("");
    EXPECT_EQ(shown(c.screen)["problems"], Json::array());
  }
  {
    auto store = open_session_store(h.data, "dev-test");
    ASSERT_TRUE(store.has_value());
    EXPECT_TRUE(list_session_records(**store).empty());
  }

  // A start made while the file does not read has nothing read whole to
  // show, and says why; a run takes no browser settings it did not read
  // (where the browser the person turned off was on for every run).
  ASSERT_EQ(h.call_json("PUT", "/api/browser", Json{{"enabled", false}}).status, 200);
  t.stop();
  const fs::path models = h.data / "models.json";
  const fs::path browser = h.data / "browser.json";
  t.fail_reads("models.json EMFILE\nbrowser.json EMFILE\n");
  ASSERT_TRUE(t.start()) << h.host->err();
  EXPECT_EQ(shown("/api/models")["problems"], Json::array({test::not_read_sentence(models, EMFILE)}));
  EXPECT_EQ(shown("/api/browser")["notice"], test::not_read_sentence(browser, EMFILE));
  t.fail_reads("browser.json EMFILE\n");
  EXPECT_TRUE(has(shown("/api/models")["profiles"], "label", "Mine"));
  auto made = h.call_json("POST", "/api/vq/sessions", Json{{"folder", h.dir.path().string()}, {"text", "Hello"}});
  EXPECT_EQ(made.status, 500) << made.body;
  EXPECT_EQ(made.body.value("error", ""), "not_read") << made.body;
  EXPECT_EQ(made.body.value("message", ""),
            "The session could not be started: " + test::not_read_sentence(browser, EMFILE))
      << made.body;
  EXPECT_EQ(made.body["session"]["status"], "failed") << made.body;
  t.fail_reads("");
  EXPECT_EQ(shown("/api/browser")["settings"]["enabled"], false);
}

// Remote access whose state or this computer's identity did not read at
// the start (its open failed, or its stat: a new identity was written over
// device.json then): its status says why, a change of it is refused with
// that (where it was answered 200 and held in memory only, or made on an
// identity of that start alone), and so is pairing this computer with
// another; the next start that reads the files finds them as they were,
// and this computer as it was.
TEST(StateFiles, RemoteAccessWaitsForFilesThatDoNotRead) {
  FailingReadsHost t;
  auto& h = t.h;
  ASSERT_TRUE(t.start()) << h.host->err();
  const Json before = h.call("GET", "/api/relay").body;
  ASSERT_EQ(before.value("enabled", false), true) << before;
  t.stop();
  const fs::path remote = h.data / "remote" / "remote.json";
  const fs::path device = h.data / "device.json";
  const std::string remote_text = test::read_text(remote);
  const std::string device_text = test::read_text(device);
  struct Case {
    std::string line;
    std::string why;    // the status's error
    bool pairing;       // pairing this computer with another waits too
  };
  const std::vector<Case> cases{
      {"remote/remote.json",
       remote.string() + " could not be read (Could not read " + remote.string() + ": " + std::strerror(EIO) +
           "); it is left as it is",
       false},
      {"device.json", "Remote access waits for this computer's identity: " + test::not_read_sentence(device, EIO),
       true},
      {"device.json EIO stat",
       "Remote access waits for this computer's identity: " + test::not_read_sentence(device, EIO), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    t.fail_reads(c.line + "\n");
    ASSERT_TRUE(t.start()) << h.host->err();
    test::HostAnswer status;
    ASSERT_TRUE(test::poll_until([&] { return (status = h.call("GET", "/api/relay")).status != 503; }));
    EXPECT_EQ(status.body["error"], c.why) << status.body;
    auto off = h.call_json("PUT", "/api/relay", Json{{"enabled", false}});
    EXPECT_EQ(off.status, 500) << off.body;
    EXPECT_EQ(off.body, (Json{{"error", "not_saved"},
                              {"message", "The remote access settings could not be saved: " + c.why +
                                              (c.why.ends_with('.') ? "" : ".")}}));
    if (c.pairing) {
      test::HostAnswer paired;
      ASSERT_TRUE(test::poll_until([&] {
        return (paired = h.call_json("POST", "/api/agent/hosts/host-abcdef/pair", Json{{"name", "Desk"}})).status != 503;
      }));
      EXPECT_EQ(paired.status, 500) << paired.body;
      EXPECT_EQ(paired.body, (Json{{"error", "not_read"},
                                   {"message", "Pairing waits for this computer's identity: " +
                                                   test::not_read_sentence(device, EIO)}}));
    }
    t.stop();
    t.fail_reads("");
    EXPECT_EQ(test::read_text(remote), remote_text);
    EXPECT_EQ(test::read_text(device), device_text);
    ASSERT_TRUE(t.start()) << h.host->err();
    const Json after = h.call("GET", "/api/relay").body;
    EXPECT_EQ(after["enabled"], true) << after;
    EXPECT_EQ(after["fingerprint"], before["fingerprint"]) << after;
    EXPECT_EQ(after["error"], nullptr) << after;
    t.stop();
  }
}

// A device.json that holds no identity and cannot be moved aside (the
// rename fails): the start runs on an identity of its own and says why
// remote access waits, and the file is as it was, where a new identity was
// written over it; the next start that can move it aside keeps it there
// and makes a new identity.
TEST(StateFiles, ADamagedIdentityThatCannotBeMovedAsideIsKept) {
  FailingReadsHost t;
  auto& h = t.h;
  const fs::path device = h.data / "device.json";
  const std::string damaged = R"({"id":"kKept","jwk":)";
  test::put_text(device, damaged);
  t.refuse_renames("device.unreadable-*\n");
  ASSERT_TRUE(t.start()) << h.host->err();
  test::HostAnswer status;
  ASSERT_TRUE(test::poll_until([&] { return (status = h.call("GET", "/api/relay")).status != 503; }));
  const std::string why = "Could not move " + device.string() + " aside: " + std::strerror(EIO);
  EXPECT_EQ(status.body["error"], "Remote access waits for this computer's identity: " + why) << status.body;
  t.stop();
  EXPECT_EQ(test::read_text(device), damaged);
  EXPECT_NE(h.host->err().find("device.json could not be read (it holds no device identity) and could not be kept "
                               "aside (" + why + "): nothing is written over it."),
            std::string::npos)
      << h.host->err();

  t.refuse_renames("");
  ASSERT_TRUE(t.start()) << h.host->err();
  t.stop();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(h.data))
    if (e.path().filename().string().starts_with("device.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_text(aside[0]), damaged);
  EXPECT_NE(test::read_text(device), damaged);
}

// A first start whose new device.json the disk does not take (the write's
// rename fails): the identity it made is this start's alone, so remote
// access and pairing wait with the write's sentence, where that identity
// was registered and paired on as if stored and the next start, finding no
// file, made another; the next start whose write goes stores its identity
// and runs on it.
TEST(StateFiles, ANewIdentityThatIsNotStoredWaitsForTheNextStart) {
  FailingReadsHost t;
  auto& h = t.h;
  const fs::path device = h.data / "device.json";
  t.refuse_renames("device.json\n");
  ASSERT_TRUE(t.start()) << h.host->err();
  const std::string why = "Could not write " + device.string() + ": " + std::strerror(EIO);
  test::HostAnswer status;
  ASSERT_TRUE(test::poll_until([&] { return (status = h.call("GET", "/api/relay")).status != 503; }));
  EXPECT_EQ(status.body["error"], "Remote access waits for this computer's identity: " + why) << status.body;
  test::HostAnswer paired;
  ASSERT_TRUE(test::poll_until([&] {
    return (paired = h.call_json("POST", "/api/agent/hosts/host-abcdef/pair", Json{{"name", "Desk"}})).status != 503;
  }));
  EXPECT_EQ(paired.status, 500) << paired.body;
  EXPECT_EQ(paired.body,
            (Json{{"error", "not_read"}, {"message", "Pairing waits for this computer's identity: " + why}}));
  t.stop();
  EXPECT_FALSE(fs::exists(device));

  t.refuse_renames("");
  ASSERT_TRUE(t.start()) << h.host->err();
  const Json stored = h.call("GET", "/api/relay").body;
  EXPECT_EQ(stored["error"], nullptr) << stored;
  EXPECT_EQ(stored.value("enabled", false), true) << stored;
  t.stop();
  ASSERT_TRUE(fs::exists(device));
  ASSERT_TRUE(t.start()) << h.host->err();
  const Json again = h.call("GET", "/api/relay").body;
  EXPECT_EQ(again["fingerprint"], stored["fingerprint"]) << again;
  t.stop();
}
// The MCP servers the host keeps for runs, in a file that does not read: a
// run is refused with the read's sentence, and so is the check of the
// secrets they need, where the run started without them and the check
// found none; once the file reads, the check lists them again.
TEST(StateFiles, ARunIsGivenNoneInPlaceOfTheServersItsFileHolds) {
  FailingReadsHost t;
  auto& h = t.h;
  const fs::path file = h.data / "mcp-secret-servers.json";
  const std::string stored = dump_compact(
      Json{{"servers", {{{"account", "claude"}, {"name", "kept"}, {"scope", "user"}, {"url", "https://mcp.example/"},
                         {"secretHeaders", {{"Authorization", "Bearer ${KEPT_TOKEN}"}}}}}}});
  test::put_text(file, stored);
  test::put_text(h.data / "models.json", dump_compact(Json{{"claudePath", (test::npm_bin() / "claude").string()}}));
  t.fail_reads("mcp-secret-servers.json EMFILE\n");
  ASSERT_TRUE(t.start()) << h.host->err();
  const std::string sentence = test::not_read_sentence(file, EMFILE);
  const std::string needs = "/api/secrets/mcp-needs?folder=" + h.dir.path().string() + "&profile=claude";
  test::HostAnswer checked;
  ASSERT_TRUE(test::poll_until([&] { return (checked = h.call("GET", needs)).status != 503; }));
  EXPECT_EQ(checked.status, 500) << checked.body;
  EXPECT_EQ(checked.body, (Json{{"error", "not_read"}, {"message", sentence}}));
  auto started = h.call_json("POST", "/api/sessions", Json{{"cwd", h.dir.path().string()}, {"prompt", "Hello"}});
  EXPECT_EQ(started.status, 500) << started.body;
  EXPECT_EQ(started.body, (Json{{"error", "not_read"}, {"message", "The session could not be started: " + sentence}}));
  EXPECT_EQ(test::read_text(file), stored);

  t.fail_reads("");
  auto listed = h.call("GET", needs);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_TRUE(has(listed.body["servers"], "name", "kept")) << listed.body;
}

// The sign-in in a file that does not read: the account's status names it,
// where it showed nobody signed in and said nothing, and a sign-out leaves
// it as it is (its token is revoked by a sign-out that reads it), where the
// file was removed with the token never revoked.
TEST(StateFiles, ASignInThatDoesNotReadIsNamedAndNotForgotten) {
  FailingReadsHost t;
  auto& h = t.h;
  const fs::path file = h.data / "account.json";
  const std::string stored =
      dump_compact(Json{{"token", "acct-1"}, {"user", {{"id", "user-1"}, {"email", "pat@example.com"}}}});
  test::put_text(file, stored);
  t.fail_reads("account.json EMFILE\n");
  ASSERT_TRUE(t.start()) << h.host->err();
  const std::string sentence = test::not_read_sentence(file, EMFILE);
  test::HostAnswer status;
  ASSERT_TRUE(test::poll_until([&] { return (status = h.call("GET", "/api/account")).status != 503; }));
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body["error"], sentence) << status.body;
  auto out = h.call_json("POST", "/api/account/sign-out", Json::object());
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body["error"], sentence) << out.body;
  t.fail_reads("");
  EXPECT_EQ(test::read_text(file), stored);
}

// The person's teams in a teams.json that stops reading: the account's
// status names it and keeps the teams last read whole, where it showed
// none and said nothing; once the file reads it is named no more.
TEST(StateFiles, TeamsThatDoNotReadAreNamedAndTheLastReadKept) {
  FailingReadsHost t;
  auto& h = t.h;
  const fs::path file = h.data / "teams.json";
  test::put_text(h.data / "account.json",
                 dump_compact(Json{{"token", "acct-1"}, {"user", {{"id", "user-1"}, {"email", "pat@example.com"}}}}));
  const Json teams = Json::array({Json{{"id", "team-c"}, {"name", "Gamma"}, {"slug", "gamma"}}});
  test::put_text(file, dump_compact(Json{{"sub", "user-1"}, {"teams", teams}}));
  ASSERT_TRUE(t.start()) << h.host->err();
  const std::string sentence = test::not_read_sentence(file, EIO);
  test::HostAnswer status;
  ASSERT_TRUE(test::poll_until([&] { return (status = h.call("GET", "/api/account")).status != 503; }));
  ASSERT_EQ(status.body["teams"], teams) << status.body;
  t.fail_reads("teams.json\n");
  status = h.call("GET", "/api/account");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body["teams"], teams) << status.body;
  EXPECT_EQ(status.body["error"], sentence) << status.body;
  t.fail_reads("");
  status = h.call("GET", "/api/account");
  EXPECT_EQ(status.body["teams"], teams) << status.body;
  EXPECT_NE(status.body["error"], sentence) << status.body;
}

// Screens that show a state file while it does not read: each names it
// with the read's sentence, where it showed the file as empty and said
// nothing, and shows what was last read whole where the host keeps it;
// once the file reads, each shows what it holds.
TEST(StateFiles, AScreenThatShowsAFileThatDoesNotReadNamesIt) {
  FailingReadsHost t;
  auto& h = t.h;
  const fs::path work = fs::canonical(h.dir.path());
  const fs::path history = files::records_file(h.data / "files", work);
  test::put_text(history, files::record_line(files::Record{.tool = "t1", .kind = "edit", .path = "made.txt", .at = static_cast<std::uint64_t>(now_ms())}) + "\n");
  test::put_text(work / "made.txt", "new");
  test::put_text(h.data / "mcp-secret-servers.json",
                 dump_compact(Json{{"servers",
                                    {{{"account", "claude"}, {"name", "kept"}, {"scope", "user"},
                                      {"url", "https://mcp.example/"},
                                      {"secretHeaders", {{"Authorization", "Bearer ${KEPT_TOKEN}"}}}}}}}));
  test::put_text(h.data / "models.json", dump_compact(Json{{"claudePath", (test::npm_bin() / "claude").string()}}));
  test::put_text(h.data / "connections" / "apps.json", dump_compact(Json{{"github", {{"clientId", "app-1"}}}}));
  test::put_text(h.data / "page-outbox" / "r-1.json", dump_compact(Json{{"req", "r-1"}, {"at", 10}}));
  test::put_text(h.data / "connectors" / "settings.json", dump_compact(Json{{"ostrinadbPort", 4000}}));
  ASSERT_TRUE(t.start()) << h.host->err();
  auto github = [&](const Json& body) {
    for (const Json& s : body["catalog"]["services"])
      if (s.value("id", "") == "github") return s;
    return Json();
  };
  struct Row {
    std::string list_line;
    fs::path file;
    int err;
    // What the screen shows: the file's content when it reads, the
    // sentence (and what was last read whole) when it does not.
    std::function<void(const std::optional<std::string>& named)> shown;
  };
  const Json tools = Json::array({"t1"});
  const std::vector<Row> rows{
      {"files/" + history.filename().string(), history, EIO,
       [&](const std::optional<std::string>& named) {
         auto diff = h.call_json("POST", "/api/files/diff",
                                 Json{{"root", work.string()}, {"path", "made.txt"}, {"tools", tools}});
         ASSERT_EQ(diff.status, 200) << diff.body;
         EXPECT_EQ(diff.body.value("mode", ""), named ? "none" : "copy") << diff.body;
         EXPECT_EQ(diff.body.value("note", ""), named.value_or("")) << diff.body;
         auto status = h.call_json("POST", "/api/files/status",
                                   Json{{"root", work.string()}, {"tools", {{{"id", "t1"}, {"name", "Bash"}}}}});
         ASSERT_EQ(status.status, 200) << status.body;
         EXPECT_EQ(status.body["touched"], named ? Json::array() : Json::array({"made.txt"})) << status.body;
         EXPECT_EQ(status.body.value("problems", Json::array()), named ? Json::array({*named}) : Json::array())
             << status.body;
       }},
      {"mcp-secret-servers.json EMFILE", h.data / "mcp-secret-servers.json", EMFILE,
       [&](const std::optional<std::string>& named) {
         auto listed = h.call("GET", "/api/mcp");
         ASSERT_EQ(listed.status, 200) << listed.body;
         EXPECT_TRUE(has(listed.body["servers"], "name", "kept")) << listed.body;
         EXPECT_EQ(listed.body["problems"], named ? Json::array({*named}) : Json::array()) << listed.body;
       }},
      {"connections/apps.json", h.data / "connections" / "apps.json", EIO,
       [&](const std::optional<std::string>& named) {
         auto listed = h.call("GET", "/api/connections");
         ASSERT_EQ(listed.status, 200) << listed.body;
         const Json shown = github(listed.body);
         EXPECT_EQ(shown.value("oauth", true), !named) << shown;
         EXPECT_EQ(shown.value("oauthNote", ""), named.value_or("")) << shown;
       }},
      {"page-outbox/r-1.json EMFILE", h.data / "page-outbox" / "r-1.json", EMFILE,
       [&](const std::optional<std::string>& named) {
         auto listed = h.call("GET", "/api/pages/outbox");
         ASSERT_EQ(listed.status, 200) << listed.body;
         EXPECT_EQ(listed.body["items"].size(), named ? 0u : 1u) << listed.body;
         EXPECT_EQ(listed.body["problems"], named ? Json::array({*named}) : Json::array()) << listed.body;
       }},
      // Not a screen but what it starts: OstrinaDB is looked for on the
      // port the person chose, never on one that stands in for it.
      {"connectors/settings.json", h.data / "connectors" / "settings.json", EIO,
       [&](const std::optional<std::string>& named) {
         auto connect = h.call_json("POST", "/api/connectors/personal/ostrinadb/connect", Json::object());
         EXPECT_EQ(connect.status, named ? 500 : 409) << connect.body;
         EXPECT_EQ(connect.body.value("error", ""), named ? "not_read" : "connector") << connect.body;
         const std::string message = connect.body.value("message", "");
         if (named) EXPECT_EQ(message, "OstrinaDB could not be connected: " + *named) << connect.body;
         else EXPECT_NE(message.find("(looked on port 4000)"), std::string::npos) << connect.body;
       }},
  };
  ASSERT_TRUE(test::poll_until([&] { return h.call("GET", "/api/connections").status != 503; }));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list_line);
    const std::string kept = test::read_text(row.file);
    row.shown(std::nullopt);
    t.fail_reads(row.list_line + "\n");
    row.shown(test::not_read_sentence(row.file, row.err));
    t.fail_reads("");
    EXPECT_EQ(test::read_text(row.file), kept);
    row.shown(std::nullopt);
  }
}

// A start that meets files it cannot read leaves each as it is, and the
// host runs: the vaults say why they are not available and refuse changes
// with it, until their file reads again; then the next change lands beside
// what the file held. Nothing is set aside, and a start after it finds
// everything.
TEST(StateFiles, AStartThatCannotReadItsFilesLeavesThemAsTheyAre) {
  FailingReadsHost t;
  auto& h = t.h;
  test::put_text(h.data / "lumenpost.json",
                 R"({"subs":{"w1":{"session":"s1","space":"personal"}},"pending":{},"notes":{},"seen":["d1"],)"
                 R"("outbox":{},"log":[],"cards":[]})");
  ASSERT_TRUE(t.start()) << h.host->err();
  ASSERT_EQ(h.call_json("POST", "/api/models/profiles",
                        Json{{"label", "Mine"}, {"baseUrl", "https://mine.example/v1"}, {"model", "m"}})
                .status,
            201);
  ASSERT_EQ(h.call_json("PUT", "/api/browser", Json{{"window", "headed"}}).status, 200);
  ASSERT_TRUE(test::poll_until([&] {
    return h.call_json("POST", "/api/secrets", Json{{"name", "FIRST_KEY"}, {"value", "one"}}).status == 201;
  }));
  const Json api{{"service", "api"}, {"secret", "API_TOKEN"}, {"domains", {"api.example.com"}}};
  Json first = api;
  first["name"] = "first";
  ASSERT_EQ(h.call_json("POST", "/api/connections/personal/add", first).status, 200);
  t.stop();

  const std::vector<std::string> names{"models.json",  "browser.json EMFILE", "connectors/settings.json",
                                       "secrets.json", "connections/vault.json EMFILE", "remote/remote.json",
                                       "device.json",  "lumenpost.json"};
  std::map<fs::path, std::string> before;
  std::string lines;
  for (const std::string& line : names) {
    const fs::path file = h.data / line.substr(0, line.find(' '));
    if (fs::exists(file)) before[file] = test::read_text(file);
    lines += line + "\n";
  }
  ASSERT_GE(before.size(), 7u);
  t.fail_reads(lines);
  ASSERT_TRUE(t.start()) << h.host->err();
  for (const auto& [file, text] : before)
    EXPECT_TRUE(test::poll_until([&] { return h.host->err().find(file.string() + ": ") != std::string::npos; }, 30s))
        << file << "\n" << h.host->err();
  // The vaults say why, and refuse their changes with it.
  Json secrets;
  ASSERT_TRUE(test::poll_until([&] {
    auto r = h.call("GET", "/api/secrets");
    secrets = r.body;
    return r.status == 200;
  }));
  const std::string not_there = "Could not read " + (h.data / "secrets.json").string() + ": Input/output error";
  EXPECT_NE(secrets.value("problem", Json("")).dump().find(not_there), std::string::npos) << secrets;
  auto refused = h.call_json("POST", "/api/secrets", Json{{"name", "SECOND_KEY"}, {"value", "two"}});
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.dump().find(not_there), std::string::npos) << refused.body;
  Json second = api;
  second["name"] = "second";
  auto unsaved = h.call_json("POST", "/api/connections/personal/add", second);
  EXPECT_EQ(unsaved.status, 500) << unsaved.body;
  EXPECT_EQ(unsaved.body.value("error", ""), "not_saved") << unsaved.body;
  EXPECT_NE(unsaved.body.dump().find("Too many open files"), std::string::npos) << unsaved.body;
  for (const auto& [file, text] : before) EXPECT_EQ(test::read_text(file), text) << file;

  // The files read again: the vaults' next changes land beside what they held.
  t.fail_reads("");
  auto added = h.call_json("POST", "/api/secrets", Json{{"name", "SECOND_KEY"}, {"value", "two"}});
  EXPECT_EQ(added.status, 201) << added.body;
  Json third = api;
  third["name"] = "third";
  EXPECT_EQ(h.call_json("POST", "/api/connections/personal/add", third).status, 200);
  t.stop();
  for (const auto& e : fs::recursive_directory_iterator(h.data)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".unreadable-"), std::string::npos) << e.path();
    EXPECT_EQ(name.find(".broken-"), std::string::npos) << e.path();
  }
  for (const char* kept : {"models.json", "browser.json", "remote/remote.json", "device.json", "lumenpost.json"})
    EXPECT_EQ(test::read_text(h.data / kept), before[h.data / kept]) << kept;

  ASSERT_TRUE(t.start()) << h.host->err();
  EXPECT_TRUE(has(h.call("GET", "/api/models").body["profiles"], "label", "Mine"));
  EXPECT_EQ(h.call("GET", "/api/browser").body["settings"].value("window", ""), "headed");
  Json listed;
  ASSERT_TRUE(test::poll_until([&] {
    auto r = h.call("GET", "/api/secrets");
    listed = r.body;
    return r.status == 200;
  }));
  EXPECT_TRUE(has(listed["secrets"], "name", "FIRST_KEY")) << listed;
  EXPECT_TRUE(has(listed["secrets"], "name", "SECOND_KEY")) << listed;
  // The one made while the file could not be read was kept by the save
  // after it, as its answer said it would be.
  const Json connections = h.call("GET", "/api/connections").body["connections"];
  for (const char* name : {"first", "second", "third"})
    EXPECT_TRUE(has(connections, "name", name)) << name << connections;
}

// A dead start's runs record that cannot be read is no damage: the sweep
// leaves it (the processes it names are not known), and the next start
// that reads it ends its work and removes it.
TEST(StateFiles, ARunsRecordThatCannotBeReadIsKeptForTheNextStart) {
  FailingReadsHost t;
  const std::string pid = std::to_string(test::dead_pid());
  const fs::path file = t.h.data / "runs" / (pid + ".json");
  const std::string record = R"({"host":{"pid":)" + pid + R"(,"pgid":)" + pid + R"(,"start":1},"runs":[]})";
  test::put_text(file, record);
  t.fail_reads("runs/" + pid + ".json EMFILE\n");
  ASSERT_TRUE(t.start()) << t.h.host->err();
  t.stop();
  EXPECT_EQ(test::read_text(file), record);
  EXPECT_NE(t.h.host->err().find(test::not_read_sentence(file, EMFILE)), std::string::npos)
      << t.h.host->err();
  t.fail_reads("");
  ASSERT_TRUE(t.start()) << t.h.host->err();
  t.stop();
  EXPECT_FALSE(fs::exists(file));
}

// The access token's file that cannot be read ends the start: a new token
// written over it would shut out the programs that know the old one.
TEST(StateFiles, AnAccessTokenThatCannotBeReadEndsTheStartAndIsKept) {
  FailingReadsHost t;
  ASSERT_TRUE(t.start()) << t.h.host->err();
  t.stop();
  const fs::path file = t.h.data / "host.json";
  const std::string before = test::read_text(file);
  t.fail_reads("host.json\n");
  EXPECT_FALSE(t.start());
  auto code = t.h.host->wait_exit(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(t.h.host->err().find("The host's access token could not be read: " + test::not_read_sentence(file, EIO)),
            std::string::npos)
      << t.h.host->err();
  EXPECT_EQ(test::read_text(file), before);
}

// A profile's change whose key the key file cannot take (model-keys.json
// does not read: EIO, EMFILE, a failed stat) is kept whole or not at all:
// refused with the key file's sentence, models.json (the profile, and the
// default that chose it) and the key file as they were; once the file
// reads the same change is kept with its key.
TEST(StateFiles, AProfileChangeWhoseKeyCannotBeKeptKeepsNothing) {
  FailingReadsHost t;
  ASSERT_TRUE(t.start()) << t.h.host->err();
  auto& h = t.h;
  auto made = h.call_json("POST", "/api/models/profiles",
                          Json{{"label", "Mine"}, {"baseUrl", "https://mine.example/v1"}, {"model", "m"}, {"key", "sk-1"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string mine_id = made.body.value("id", "");
  const std::string mine = "/api/models/profiles/" + mine_id;
  const fs::path models = h.data / "models.json";
  const fs::path keys = h.data / "model-keys.json";
  {
    // The profile is the default choice.
    Json file = parse_lenient(test::read_text(models)).value_or(Json());
    ASSERT_TRUE(file.is_object());
    file["defaults"] = Json{{"profile", mine_id}, {"model", "m"}, {"effort", "default"}, {"permissionMode", "plan"}};
    test::write_text(models, dump_pretty(file) + "\n");
  }
  struct Change {
    std::string method, target;
    Json body;
    std::string what;
  };
  const std::vector<Change> changes{
      {"POST", "/api/models/profiles",
       Json{{"label", "Next"}, {"baseUrl", "https://next.example/v1"}, {"model", "n"}, {"key", "sk-2"}}, "The profile"},
      {"PUT", mine, Json{{"label", "Renamed"}, {"baseUrl", "https://mine.example/v1"}, {"key", "sk-3"}}, "The profile"},
      {"PUT", mine, Json{{"label", "Keyless"}, {"baseUrl", "https://mine.example/v1"}, {"key", nullptr}}, "The profile"},
      {"DELETE", mine, nullptr, "The profile's removal"},
  };
  for (const std::string line : {"model-keys.json", "model-keys.json EMFILE", "model-keys.json EIO stat"}) {
    for (const Change& c : changes) {
      SCOPED_TRACE(line + ": " + c.method + " " + dump_compact(c.body));
      const std::string models_before = test::read_text(models), keys_before = test::read_text(keys);
      t.fail_reads(line + "\n");
      auto refused = c.body.is_null() ? h.call(c.method, c.target) : h.call_json(c.method, c.target, c.body);
      t.fail_reads("");
      EXPECT_EQ(refused.status, 500) << refused.body;
      EXPECT_EQ(refused.body.value("error", ""), "not_saved") << refused.body;
      EXPECT_TRUE(refused.body.value("message", "").starts_with(c.what + " could not be saved: The key file " +
                                                                keys.string() + " cannot be read"))
          << refused.body;
      EXPECT_EQ(test::read_text(models), models_before);
      EXPECT_EQ(test::read_text(keys), keys_before);
    }
  }
  const Json overview = h.call("GET", "/api/models").body;
  const Json& listed = overview["profiles"];
  EXPECT_TRUE(has(listed, "label", "Mine")) << listed;
  EXPECT_FALSE(has(listed, "label", "Next")) << listed;
  EXPECT_EQ(overview["defaults"].value("profile", ""), mine_id) << overview["defaults"];
  auto again = h.call_json("POST", "/api/models/profiles", changes[0].body);
  EXPECT_EQ(again.status, 201) << again.body;
  for (const Json& p : h.call("GET", "/api/models").body["profiles"]) {
    if (p.value("label", "") == "Next" || p.value("label", "") == "Mine") {
      EXPECT_EQ(p.value("hasKey", false), true) << p;
    }
  }
  // Readable again, the removal takes the profile and its key.
  auto removed = h.call("DELETE", mine);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(has(removed.body["profiles"], "label", "Mine")) << removed.body;
  EXPECT_EQ(removed.body["defaults"].value("profile", ""), "claude") << removed.body;
  EXPECT_FALSE(parse_lenient(test::read_text(keys)).value_or(Json::object()).contains(mine_id));
}

// The models screen while model-keys.json does not read (EIO, EMFILE, a
// failed stat): each profile's key shows as last read whole or written,
// and the key file is named among the problems, where every profile showed
// no key and nothing was said; a test of a profile's endpoint with its
// stored key is refused with why, where it asked for the key. Once the
// file reads, as before. A start
// made while it does not read has nothing to show, and says why.
TEST(StateFiles, TheModelsScreenKeepsTheKeysWhileTheirFileDoesNotRead) {
  FailingReadsHost t;
  ASSERT_TRUE(t.start()) << t.h.host->err();
  auto& h = t.h;
  const fs::path keys = h.data / "model-keys.json";
  auto make = [&](const Json& body) {
    auto made = h.call_json("POST", "/api/models/profiles", body);
    EXPECT_EQ(made.status, 201) << made.body;
    return made.body.value("id", "");
  };
  const std::string mine = make(Json{{"label", "Mine"}, {"baseUrl", "https://mine.example/v1"}, {"key", "sk-1"}});
  const std::string later = make(Json{{"label", "Later"}, {"baseUrl", "https://later.example/v1"}});
  const std::string gone = make(Json{{"label", "Gone"}, {"baseUrl", "https://gone.example/v1"}, {"key", "sk-2"}});
  // What the screen last read, then changed by writes since.
  ASSERT_EQ(h.call("GET", "/api/models").status, 200);
  ASSERT_EQ(h.call_json("PUT", "/api/models/profiles/" + later,
                        Json{{"label", "Later"}, {"baseUrl", "https://later.example/v1"}, {"key", "sk-3"}})
                .status,
            200);
  ASSERT_EQ(h.call_json("PUT", "/api/models/profiles/" + gone,
                        Json{{"label", "Gone"}, {"baseUrl", "https://gone.example/v1"}, {"key", nullptr}})
                .status,
            200);
  const std::map<std::string, bool> held{{mine, true}, {later, true}, {gone, false}};
  // Both lists of the screen show each profile's key as `want`, and the
  // problems are `problems`.
  auto expect_shown = [&](const std::map<std::string, bool>& want, const Json& problems) {
    auto shown = h.call("GET", "/api/models");
    ASSERT_EQ(shown.status, 200) << shown.body;
    EXPECT_EQ(shown.body["problems"], problems) << shown.body;
    for (const char* list : {"profiles", "customModels"}) {
      std::map<std::string, bool> got;
      for (const Json& p : shown.body[list])
        if (want.contains(p.value("id", ""))) got[p.value("id", "")] = p.value("hasKey", false);
      EXPECT_EQ(got, want) << list << ": " << shown.body[list];
    }
  };
  expect_shown(held, Json::array());
  struct Row {
    std::string list_line;
    int err;
  };
  const std::vector<Row> rows{{"model-keys.json", EIO}, {"model-keys.json EMFILE", EMFILE}, {"model-keys.json EIO stat", EIO}};
  const std::string kept = test::read_text(keys);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list_line);
    t.fail_reads(row.list_line + "\n");
    expect_shown(held, Json::array({test::not_read_sentence(keys, row.err)}));
    // A test of the profile's endpoint with its stored key is refused.
    auto tested = h.call_json("POST", "/api/models/test", Json{{"id", mine}});
    EXPECT_EQ(tested.status, 500) << tested.body;
    EXPECT_EQ(tested.body.value("error", ""), "not_read") << tested.body;
    EXPECT_TRUE(tested.body.value("message", "").starts_with("The model could not be tested: The key file " +
                                                             keys.string() + " cannot be read"))
        << tested.body;
    t.fail_reads("");
    EXPECT_EQ(test::read_text(keys), kept);
    expect_shown(held, Json::array());
  }
  t.stop();
  t.fail_reads("model-keys.json EMFILE\n");
  ASSERT_TRUE(t.start()) << h.host->err();
  expect_shown({{mine, false}, {later, false}, {gone, false}}, Json::array({test::not_read_sentence(keys, EMFILE)}));
  t.fail_reads("");
  expect_shown(held, Json::array());
}

// A connection vault whose key file does not read at the start takes no
// change for the run: each is refused with why, nothing is listed that a
// restart would lose, and both files stay as they were.
TEST(StateFiles, AConnectionVaultWhoseKeyCannotBeReadRefusesEveryChange) {
  FailingReadsHost t;
  ASSERT_TRUE(t.start()) << t.h.host->err();
  auto& h = t.h;
  const Json api{{"service", "api"}, {"secret", "API_TOKEN"}, {"domains", {"api.example.com"}}, {"name", "first"}};
  ASSERT_EQ(h.call_json("POST", "/api/connections/personal/add", api).status, 200);
  t.stop();
  const fs::path key = h.data / "connections-key.json";
  const fs::path vault = h.data / "connections" / "vault.json";
  const std::string key_before = test::read_text(key), vault_before = test::read_text(vault);
  t.fail_reads("connections-key.json\n");
  ASSERT_TRUE(t.start()) << h.host->err();
  Json second = api;
  second["name"] = "second";
  auto refused = h.call_json("POST", "/api/connections/personal/add", second);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(refused.body.value("error", ""), "vault_read_only") << refused.body;
  EXPECT_NE(refused.body.value("message", "").find("The key file " + key.string() + " cannot be read"),
            std::string::npos)
      << refused.body;
  EXPECT_FALSE(has(h.call("GET", "/api/connections").body["connections"], "name", "second"));
  t.stop();
  EXPECT_EQ(test::read_text(key), key_before);
  EXPECT_EQ(test::read_text(vault), vault_before);
  t.fail_reads("");
  ASSERT_TRUE(t.start()) << h.host->err();
  const Json connections = h.call("GET", "/api/connections").body["connections"];
  EXPECT_TRUE(has(connections, "name", "first")) << connections;
  EXPECT_EQ(h.call_json("POST", "/api/connections/personal/add", second).status, 200);
}

// A host.json that reads whole but gives no token (cut short, not JSON,
// not UTF-8, past the 1 MiB bound) is kept aside, the log naming the copy,
// before the start writes a new token in its place.
TEST(StateFiles, AnAccessTokenFileThatGivesNoTokenIsKeptAsideBeforeANewOne) {
  struct Case {
    std::string name;
    std::string text;
    std::string problem;
  };
  const std::string token(43, 'a');
  const std::vector<Case> cases{
      {"cut short", "{\n  \"token\": \"" + token.substr(0, 20), "it is not JSON"},
      {"not JSON", "token = " + token + "\n", "it is not JSON"},
      {"not UTF-8", "{\"token\": \"" + token + "\xff\"}", "it is not JSON"},
      {"a token too short", "{\"token\": \"abc\"}", "it holds no usable token"},
      {"past the bound", "{\"token\": \"" + token + "\", \"pad\": \"" + std::string(1 << 20, 'x') + "\"}",
       "it is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingReadsHost t;
    const fs::path file = t.h.data / "host.json";
    test::put_text(file, c.text);
    ASSERT_TRUE(t.start()) << t.h.host->err();
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(t.h.data))
      if (e.path().filename().string().starts_with("host.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].extension(), ".json");
    EXPECT_EQ(test::read_text(aside[0]), c.text);
    EXPECT_NE(t.h.host->err().find("host.json could not be read: kept as " + aside[0].filename().string() + " (" +
                                   c.problem + ")."),
              std::string::npos)
        << t.h.host->err();
    EXPECT_EQ(Json::parse(test::read_text(file))["token"], t.h.token);
    EXPECT_EQ(t.h.call("GET", "/api/host").status, 200);
  }
}

// A named pipe in place of host.json or models.json holds nothing to read
// and is no file to write over: the start sets it aside as it sets aside
// one of these that does not read, names the copy, and writes the new file
// in its place; the models' screen names it too. Before, both were
// replaced without a word (host.json with a new token).
TEST(StateFiles, ANamedPipeInPlaceOfTheTokenOrTheModelsIsKeptAsideAndNamed) {
  for (const std::string name : {"host", "models"}) {
    SCOPED_TRACE(name);
    test::RunningHost h{test::RunningHost::Later{}};
    fs::create_directories(h.data);
    const fs::path file = h.data / (name + ".json");
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    ASSERT_TRUE(h.start_host()) << h.host->err();
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(h.data))
      if (e.path().filename().string().starts_with(name + ".unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << h.host->err();
    EXPECT_EQ(fs::symlink_status(aside[0]).type(), fs::file_type::fifo);
    const std::string named = name + ".json could not be read: kept as " + aside[0].filename().string() +
                              " (it is a named pipe, not a file).";
    EXPECT_NE(h.host->err().find(named), std::string::npos) << h.host->err();
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
    if (name == "host") {
      EXPECT_EQ(Json::parse(test::read_text(file))["token"], h.token);
    } else {
      auto models = h.call("GET", "/api/models");
      EXPECT_NE(models.body["problems"].dump().find(named), std::string::npos) << dump_compact(models.body);
    }
  }
}

}  // namespace
}  // namespace ax
