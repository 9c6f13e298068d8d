// The notes of sessions, the outcomes of deliveries and the lines that
// name a delivery.
#include <gtest/gtest.h>

#include "lumenpost/event_notes.hpp"
#include "lumenpost_rig.hpp"

namespace ax {
namespace {

// The bound holds per session and the oldest note goes first: of n1 to n21, n1 is dropped and n2
// leads.
TEST(EventNotes, TwentyNotesASessionAndTheirNotice) {
  test::LumenpostRig rig;
  // The fixed clock makes the `at` of every note 1000, so the whole record can be compared as
  // text.
  auto state = rig.open_state({}, [] { return std::int64_t{1000}; });
  for (int i = 1; i <= 21; ++i)
    rig.io.run(record_event_note(state, "s1", EventNote{"n" + std::to_string(i), "shown", "w", "t", "said", false}));
  auto lock = state->lock_tables();
  const auto& notes = state->tables().notes.at("s1");
  ASSERT_EQ(notes.size(), 20u);
  EXPECT_EQ(notes.front()["id"], "n2");
  // The saved form renames nothing but adds `at` from the clock; "w" arrives as `sub`, and
  // `carried` stays false as given.
  EXPECT_EQ(dump_compact(notes.back()),
            R"({"id":"n21","reason":"shown","at":1000,"text":"t","said":"said","sub":"w","carried":false})");
}

// The outbox is keyed by delivery id and holds the latest outcome, while the log gains a line for
// every outcome. Recording d1 twice therefore gives one outbox entry and two log lines.
TEST(EventNotes, OutcomesReplaceTheirOutboxEntryAndTheLogKeeps200) {
  test::LumenpostRig rig;
  auto state = rig.open_state();
  const Json d = Json::parse(R"({"id":"d1","subscription":"w1","session":{"id":"s1"},"space":"personal"})");
  rig.io.run(record_delivery_outcome(state, "personal", d, "handed", std::nullopt));
  rig.io.run(record_delivery_outcome(state, "personal", d, "failed", std::string("No.")));
  {
    auto lock = state->lock_tables();
    const auto& t = state->tables();
    // The second outcome has replaced "handed" entirely, with its reason beside it.
    EXPECT_EQ(dump_compact(t.outbox.at("d1")),
              R"({"space":"personal","sub":"w1","outcome":"failed","reason":"No.","session":"s1"})");
    ASSERT_EQ(t.log.size(), 2u);
    EXPECT_EQ(t.log[0]["outcome"], "handed");
    // An outcome without a reason is logged with a null reason.
    EXPECT_TRUE(t.log[0]["reason"].is_null());
    // This delivery has neither events nor a reason of its own, so its summary is the general
    // sentence.
    EXPECT_EQ(t.log[1]["summary"], "LumenPost woke this session");
  }
  // 199 more outcomes make 201 log lines, one past the bound. The oldest, "handed", goes, which
  // leaves "failed" in front.
  for (int i = 0; i < 199; ++i) {
    Json other = d;
    other["id"] = "e" + std::to_string(i);
    rig.io.run(record_delivery_outcome(state, "personal", other, "delivered", std::nullopt));
  }
  auto lock = state->lock_tables();
  ASSERT_EQ(state->tables().log.size(), 200u);
  EXPECT_EQ(state->tables().log.front()["outcome"], "failed");
}

TEST(EventNotes, TheTitleAndSummaryOfADelivery) {
  struct Case {
    const char* delivery;
    const char* summary;
  };
  // A plain title wins, even from the second event. Without one, a `ci` event gives a general
  // title, with GitHub named only for that source kind, and a delivery without events goes by its
  // reason. The subtitle joins the repo and run number; a run number of 4.5 or
  // 18446744073709551615, which is past the signed 64-bit range, is left out.
  const Case cases[] = {
      {R"({"fields":{"events":[{"type":"x"},{"plain":{"title":"CI passed","repo":"acme/app"},)"
       R"("subject":{"runNumber":42}}]}})",
       "CI passed · acme/app, run #42"},
      {R"({"fields":{"events":[{"type":"ci","sourceKind":"github","subject":{"repo":"acme/x"}}]}})",
       "Something happened on GitHub · acme/x"},
      {R"({"fields":{"events":[{"type":"ci","sourceKind":"gitea","subject":{"repo":""}}]}})", "Something happened · "},
      {R"({"fields":{"events":[{"type":"ci"}]}})", "Something happened"},
      {R"({"fields":{"events":[]},"reason":"expired"})", "A wait timed out"},
      {R"({"reason":"timer"})", "The time came"},
      {R"({"fields":{"events":[{"plain":{"repo":"r"}}]}})", "LumenPost woke this session"},
      {R"({"fields":{"events":[{"plain":{"title":"T"},"subject":{"runNumber":4.5}}]}})", "T"},
      {R"({"fields":{"events":[{"plain":{"title":"T"},"subject":{"runNumber":18446744073709551615}}]}})", "T"},
  };
  for (const Case& c : cases) EXPECT_EQ(event_delivery_summary(Json::parse(c.delivery)), c.summary) << c.delivery;
  const DeliveryTitle t = event_delivery_title(Json::parse(R"({"reason":"expired"})"));
  EXPECT_EQ(t.title, "A wait timed out");
  // No subtitle differs from an empty one: an empty repo still brings the " · " separator into the
  // summary, while a missing subtitle brings none.
  EXPECT_FALSE(t.subtitle);
}

}  // namespace
}  // namespace ax
