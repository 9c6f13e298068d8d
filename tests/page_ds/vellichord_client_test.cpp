// The design-system service client against the stand-in service: answers
// as JSON and as event streams, every way of failing with its kind and
// sentence, the bearer only where it may go, paged file reads, the kit
// fetch with its style-sheet families, and the kit re-check.
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "page_ds/vellichord_client.hpp"
#include "page_store/page_records.hpp"
#include "page_ds/vellichord_rig.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

using test::ScopedEnv;

DesignKit stored_kit(std::string design, std::int64_t version, std::int64_t checked_at) {
  DesignKit kit;
  kit.id = "vlch:" + design;
  kit.name = "Harbour";
  kit.css = ".hb{}";
  kit.design = design;
  kit.version = version;
  kit.fetched_at = checked_at;
  kit.checked_at = checked_at;
  return kit;
}

using VellichordClient = test::VellichordRig;

TEST(VellichordAnswers, DecodeJsonAndEventStreamsAndTheirFailures) {
  // The tool's value is JSON text inside a JSON string, so the decoder has to parse twice to reach
  // {"a":1}.
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"a\":1}"}]}})";
  struct Case {
    std::string body;
    std::optional<Json> value;
    DesignErrorKind kind = DesignErrorKind::Failed;
    std::string message;
  };
  // The split stream is cut after 20 characters, inside the "id" key, so its data lines must be
  // joined with nothing between them; the blank after "data:" is optional. Two events in one body
  // can't be read. An error beats a result, and isError beats structuredContent, which is used
  // when the text isn't JSON. Plain words without structuredContent become the message of a Gone
  // failure, and an empty result gives Gone with no sentence.
  const Case cases[] = {
      {ok, Json{{"a", 1}}},
      {" \n\t" + ok, Json{{"a", 1}}},
      {"event: message\ndata: " + ok + "\n\n", Json{{"a", 1}}},
      {"event: message\r\ndata: " + ok.substr(0, 20) + "\r\ndata:" + ok.substr(20) + "\r\n\r\n", Json{{"a", 1}}},
      {"data: {\"jsonrpc\":\"2.0\",\"method\":\"note\"}\n\ndata: " + ok + "\n\n", std::nullopt,
       DesignErrorKind::Failed, "Vellichord's answer could not be read."},
      {"   \n ", std::nullopt, DesignErrorKind::Failed, "Vellichord's answer could not be read."},
      {R"({"error":{"message":"No access."},"result":{"structuredContent":{"a":1}}})", std::nullopt,
       DesignErrorKind::Gone, "No access."},
      {R"({"result":{"content":[{"type":"text","text":"words"}],"structuredContent":{"b":2}}})", Json{{"b", 2}}},
      {R"({"result":{"isError":true,"content":[{"type":"image"},{"text":"Bad design."}],"structuredContent":{"b":2}}})",
       std::nullopt, DesignErrorKind::Gone, "Bad design."},
      {R"({"result":{"content":[{"type":"text","text":"Not ready for pages."}]}})", std::nullopt,
       DesignErrorKind::Gone, "Not ready for pages."},
      {R"({"result":{}})", std::nullopt, DesignErrorKind::Gone, ""},
  };
  for (const Case& c : cases) {
    auto got = decode_vellichord_answer(c.body);
    // A case with a value expects success; its kind and message are then not looked at.
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message;
      EXPECT_EQ(*got, *c.value) << c.body;
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(got.error().kind, c.kind) << c.body;
      EXPECT_EQ(got.error().message, c.message) << c.body;
    }
  }
}

TEST(VellichordAnswers, ReCheckIntervalFromTheEnvironment) {
  // The whole value must be one integer with at most one sign; anything else, including a number
  // too large for 64 bits, falls back to 120000. Zero and negative values are accepted as they
  // are, down to the smallest 64-bit number.
  const std::pair<const char*, std::int64_t> cases[] = {
      {nullptr, 120000}, {"+5000", 5000}, {"5000x", 120000}, {"", 120000},  {"-1", -1},
      {"-", 120000},     {"+", 120000},   {"+-5", 120000},   {"0", 0},      {"99999999999999999999", 120000},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
  for (auto [value, expected] : cases) {
    // The variable is set for one pass of the loop; the null case runs with it unset, so the
    // default applies.
    ScopedEnv env("PELORCAST_DS_RECHECK_MS", value ? std::optional<std::string>(value) : std::nullopt);
    EXPECT_EQ(design_recheck_ms(), expected) << (value ? value : "(unset)");
  }
}

TEST_F(VellichordClient, AnswersInEveryFormAndFailsWithTheKindAndSentenceOfEachWay) {
  // A resource in the access answer takes the place of the link's own endpoint, which the path
  // check at the end relies on.
  connect(vellichord.url() + "/mcp/personal");
  struct Case {
    const char* rules;
    bool ok;
    DesignErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {R"([])", true, {}, ""},
      {R"([{"stream":"sse"}])", true, {}, ""},
      {R"([{"stream":"split"}])", true, {}, ""},
      {R"([{"structured":true}])", true, {}, ""},
      {R"([{"stream":"two"}])", false, DesignErrorKind::Failed, "Vellichord's answer could not be read."},
      {R"([{"status":401}])", false, DesignErrorKind::NotConnected,
       "Vellichord refused the connection: connect it again in Settings \u2192 Connectors."},
      {R"([{"status":403}])", false, DesignErrorKind::NotConnected,
       "Vellichord refused the connection: connect it again in Settings \u2192 Connectors."},
      {R"([{"status":404}])", false, DesignErrorKind::Failed, "Vellichord answered 404."},
      {R"([{"rpcError":"Unknown tool."}])", false, DesignErrorKind::Gone, "Unknown tool."},
      {R"([{"isError":"You can't open it."}])", false, DesignErrorKind::Gone, "You can't open it."},
      {R"([{"plain":"Nothing here yet."}])", false, DesignErrorKind::Gone, "Nothing here yet."},
  };
  for (const Case& c : cases) {
    // Posted rules replace the earlier ones, so a case doesn't inherit the failure of the case
    // before it.
    modes(c.rules);
    auto got = call("design_guide", Json{{"design", "abc"}});
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.rules << ": " << got.error().message;
      EXPECT_EQ((*got)["name"], "Harbour") << c.rules;
      EXPECT_EQ((*got)["version"], 3) << c.rules;
    } else {
      ASSERT_FALSE(got.has_value()) << c.rules;
      // Refused credentials give NotConnected, which asks the user to connect again; another HTTP
      // status or an unreadable body gives Failed. Gone is kept for a readable answer in which the
      // service itself says no.
      EXPECT_EQ(got.error().kind, c.kind) << c.rules;
      EXPECT_EQ(got.error().message, c.message) << c.rules;
    }
  }
  // Every call stood alone, to the connection's own address, with its token.
  const auto sent = test::recorded_requests(vellichord.port());
  // One request per case: no handshake goes ahead of a call, and a failure isn't tried again.
  ASSERT_EQ(sent.size(), std::size(cases));
  for (const Json& r : sent) {
    EXPECT_EQ(r["path"], "/mcp/personal");
    EXPECT_EQ(r["authorization"], "Bearer tok-1");
    EXPECT_EQ(r["tool"], "design_guide");
    EXPECT_EQ(r["arguments"], Json({{"design", "abc"}}));
  }
}

TEST_F(VellichordClient, SendsNothingBeforeTheLookupIsInstalledOrWhereTheTokenIsNotSafe) {
  // SetUp builds the link but installs no lookup, so this call has nobody to ask for a token.
  auto got = call("design_list", Json{{"kind", "system"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, DesignErrorKind::NotConnected);
  EXPECT_EQ(got.error().message, "Vellichord isn't connected.");

  connected = false;
  connect();
  got = call("design_list", Json{{"kind", "system"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, DesignErrorKind::NotConnected);
  EXPECT_EQ(got.error().message, "Vellichord isn't connected in this space.");
  // A single entry shows that the first call never reached a lookup and the second asked once, for
  // the space it was given.
  EXPECT_EQ(asked, std::vector<std::string>{"personal"});
  EXPECT_TRUE(test::recorded_requests(vellichord.port()).empty());

  // A connection without a resource goes to the configured endpoint; one of
  // plain http off this computer gets no request, so no token.
  auto far = std::make_shared<VellichordLink>(store, "http://10.255.255.1/mcp");
  far->install_access([](std::string) -> Task<std::expected<std::optional<VellichordAccess>, std::string>> {
    co_return std::optional<VellichordAccess>(VellichordAccess{"", "tok-1"});
  });
  // The access has an empty resource, so the far address given to the link is used. The refusal is
  // Failed, not NotConnected, since a token was found but may not be sent there.
  auto refused = io.run(call_vellichord_mcp(far, "personal", "design_list", Json::object()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, DesignErrorKind::Failed);
  // The counter proves that no request was attempted; an error alone could also come from an
  // address that doesn't answer.
  EXPECT_EQ(far->requests_sent(), 0u);

  // A lookup that fails passes its sentence on.
  auto broken = std::make_shared<VellichordLink>(store, vellichord.url() + "/mcp");
  broken->install_access([](std::string) -> Task<std::expected<std::optional<VellichordAccess>, std::string>> {
    co_return std::unexpected(std::string("The connection's key store can't be read."));
  });
  auto failed = io.run(call_vellichord_mcp(broken, "personal", "design_list", Json::object()));
  ASSERT_FALSE(failed.has_value());
  // A lookup that breaks is Failed, unlike one that answers with no access, which is NotConnected.
  EXPECT_EQ(failed.error().kind, DesignErrorKind::Failed);
  EXPECT_EQ(failed.error().message, "The connection's key store can't be read.");

  // The endpoint answers once connected: the plain /mcp without a resource.
  connected = true;
  // The lookup installed earlier reads the flag when it runs, so switching the flag is enough and
  // connect() isn't needed again.
  EXPECT_TRUE(call("design_list", Json{{"kind", "system"}}).has_value());
  // The link was built with "/mcp/"; the final slash is dropped from the request path.
  EXPECT_EQ(calls().back()["path"], "/mcp");
}

TEST_F(VellichordClient, ReadsAFileInPagesOfAtMostTwelveCalls) {
  connect();
  // Setting one key leaves the designs and files from SetUp in place.
  configure(R"({"pageSize": 4})");
  auto whole = io.run(read_design_file(link, "personal", "abc", "wren/artifact.css", 3));
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(*whole, ".hb{color:red}");
  auto reads = calls("design_read");
  // The sheet has 14 characters, so pages of 4 take four calls: 4 + 4 + 4 + 2.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(dump_compact(reads[1]["arguments"]), R"({"design":"abc","path":"wren/artifact.css","version":3,"offset":4})");

  modes(R"([{"tool":"design_read","endless":true}])");
  auto endless = io.run(read_design_file(link, "personal", "abc", "x.css", 1));
  ASSERT_TRUE(endless.has_value());
  EXPECT_EQ(*endless, "0;1;2;3;4;5;6;7;8;9;10;11;");
  // The record covers the whole test, so the counts add up: 4 from the first read and 12 from this
  // one.
  EXPECT_EQ(calls("design_read").size(), 4u + 12u);

  modes(R"([{"tool":"design_read","value":{"text":"same","nextOffset":0}}])");
  auto once = io.run(read_design_file(link, "personal", "abc", "x.css", 1));
  ASSERT_TRUE(once.has_value());
  // A next offset of 0 doesn't lie beyond the page just read, so the reader stops instead of
  // asking for the same page again.
  EXPECT_EQ(*once, "same");
  EXPECT_EQ(calls("design_read").size(), 4u + 12u + 1u);
}

TEST_F(VellichordClient, FetchesAKitWithItsFamilysStyleSheetExampleAndWrapper) {
  connect();
  // The guide set up in the rig has no space or team; the kit takes them from the design's entry
  // in the list.
  link->put_design_list("personal", CachedDesignList{Json::parse(R"([{"id":"abc","space":"Studio","team":"t1"}])"), 1});
  auto got = io.run(fetch_page_design_guide(link, "personal", "abc"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->id, "vlch:abc");
  EXPECT_EQ(got->name, "Harbour");
  // The example's path starts with "wren/", so wren/artifact.css is read and the other family's
  // ".old{}" is not used.
  EXPECT_EQ(got->css, ".hb{color:red}");  // the example's family first
  EXPECT_EQ(got->guide, "Use hb-page.");
  // The wrapper is the first class name on the example's main element, " hb-page wide", with the
  // leading blank skipped.
  EXPECT_EQ(got->wrapper, "hb-page");
  EXPECT_EQ(got->space, "Studio");
  EXPECT_EQ(got->team, "t1");
  EXPECT_EQ(got->version, 3);
  EXPECT_GT(got->fetched_at, 0);
  auto kept = read_cached_design_kit(*store, "abc");
  ASSERT_TRUE(kept.has_value());
  // The fetch also stores the kit, under the design id without "vlch:", and the stored copy equals
  // the returned one down to its times.
  EXPECT_EQ(*kept, *got);

  // Both families gone: the design has no artifact CSS.
  auto bare = io.run(fetch_page_design_guide(link, "personal", "bare"));
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().kind, DesignErrorKind::Gone);
  EXPECT_EQ(bare.error().message, "\u201cBare\u201d has no artifact CSS.");
  // A failed fetch must leave nothing in the store, or later calls would take it for a usable kit.
  EXPECT_FALSE(read_cached_design_kit(*store, "bare").has_value());

  // The first family failing otherwise ends the fetch there.
  const std::size_t before = calls("design_read").size();
  modes(R"([{"tool":"design_read","path":"wren/artifact.css","status":500}])");
  auto stopped = io.run(fetch_page_design_guide(link, "personal", "abc"));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "Vellichord answered 500.");
  // A missing sheet leads on to the next family, but a 500 doesn't say that the sheet is missing,
  // so the other family isn't tried. The kit cached earlier in this test isn't used either: the
  // fallback belongs to page_design_kit().
  EXPECT_EQ(calls("design_read").size(), before + 1);
}

TEST_F(VellichordClient, AnswersTheCachedKitWithinTheIntervalAndChecksItAfter) {
  const std::int64_t now = now_ms();
  ASSERT_TRUE(put_page_kv(*store, "ds.kit.abc", dump_compact(design_kit_to_json(stored_kit("abc", 3, now)))).has_value());
  connected = false;
  connect();
  {
    // With the variable unset the interval is 120000 ms, and this kit was checked just now.
    ScopedEnv env("PELORCAST_DS_RECHECK_MS", std::nullopt);
    auto fresh = kit("abc");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->css, ".hb{}");
    // Within the interval not even the access lookup runs, so a space that isn't connected still
    // gets its kit.
    EXPECT_TRUE(asked.empty());
  }
  // A kit's age is at least 0, so an interval of -1 makes the check due on every call, even within
  // the same millisecond.
  ScopedEnv always("PELORCAST_DS_RECHECK_MS", "-1");
  // Not connected, or failing: the cached kit, unchanged.
  auto cached = kit("abc");
  ASSERT_TRUE(cached.has_value());
  // A check that got no answer doesn't count as one: the time stays as it was, so the next call
  // tries again.
  EXPECT_EQ(cached->checked_at, now);
  connected = true;
  modes(R"([{"status":500}])");
  cached = kit("abc");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->checked_at, now);
  // Gone fails although a kit is cached.
  modes(R"([{"isError":"Deleted."}])");
  auto deleted = kit("abc");
  // Gone is the service's own word that the design can't be had, so the cached copy must not hide
  // it, unlike the failures above.
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message, "Deleted.");
  // The same version renews checkedAt without a fetch.
  modes(R"([])");
  auto renewed = kit("abc");
  ASSERT_TRUE(renewed.has_value());
  EXPECT_GT(renewed->checked_at, now);
  EXPECT_EQ(renewed->css, ".hb{}");
  // The new check time must reach the store too; otherwise every later call would check again.
  EXPECT_EQ(read_cached_design_kit(*store, "abc")->checked_at, renewed->checked_at);
  // This counts from the start of the test, so none of the checks so far has read a file.
  EXPECT_TRUE(calls("design_read").empty());
  // A newer version fetches.
  configure(R"({"guides": {"abc": {"name": "Harbour", "version": 4, "example": "wren/example.html"}}})");
  auto newer = kit("abc");
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(newer->version, 4);
  EXPECT_EQ(newer->css, ".hb{color:red}");
  EXPECT_EQ(read_cached_design_kit(*store, "abc")->version, 4);
}

TEST_F(VellichordClient, ACheckSlowerThanEightSecondsAnswersTheCachedKitOrTooLong) {
  ScopedEnv always("PELORCAST_DS_RECHECK_MS", "-1");
  connect();
  // Answers come 12 s after each check started: the 8 s limit is first.
  modes(R"([{"tool":"design_guide","delayMs":12000}])");
  // Nothing is cached yet, so running out of time has no kit to fall back on and becomes the
  // caller's error.
  auto slow = kit("abc");
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, DesignErrorKind::Failed);
  EXPECT_EQ(slow.error().message, "Vellichord took too long.");

  // A check time of 5 lies far in the past, and it shows below that the slow check leaves it
  // alone.
  ASSERT_TRUE(put_page_kv(*store, "ds.kit.abc", dump_compact(design_kit_to_json(stored_kit("abc", 3, 5)))).has_value());
  auto cached = kit("abc");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->checked_at, 5);
}

}  // namespace
}  // namespace ax
