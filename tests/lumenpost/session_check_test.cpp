// The check before a session's waits are made, listed or cancelled.
#include <gtest/gtest.h>

#include "account/account_provider.hpp"
#include "lumenpost/session_check.hpp"
#include "server/shared_state.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(EventSessionCheck, TheHostTheSessionAndItsTeam) {
  test::TempDir dir;
  test::IoThreads io;
  auto shared = std::make_shared<SharedState>(StartSettings{}, "token");
  auto check = [&](const std::string& id) { return io.run(check_session_team_for_events(shared, id)); };
  EXPECT_EQ(check("s1").error().message, "Pelorcast is stopping.");  // no store yet

  auto store = open_session_store(dir.path(), "dev-test");
  ASSERT_TRUE(store);
  shared->sessions_store.set(*store);
  // Three kinds of session: s1 has no team and needs no membership, s2 belongs to a team in
  // teams.json below, and s3 to one that isn't listed there.
  create_session_record(**store, Json{{"id", "s1"}, {"title", "Mine"}});
  create_session_record(**store, Json{{"id", "s2"}, {"space", {{"id", "t-now"}, {"name", "Now"}}}});
  create_session_record(**store, Json{{"id", "s3"}, {"space", {{"id", "t-old"}, {"name", "Old"}}}});
  // The account's user id and the "sub" of the teams file are both u-1, so the list belongs to the
  // signed-in person.
  test::write_text(dir / "account.json", R"({"token":"t","user":{"id":"u-1","email":"ann@example.com"}})");
  test::write_text(dir / "teams.json", R"({"sub":"u-1","teams":[{"id":"t-now","name":"Now"}]})");
  shared->account.set(make_account_file_provider(dir.path()));

  auto mine = check("s1");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->session.title, "Mine");
  // The check hands back the shared state along with the session, so the caller needn't lock its
  // weak pointer again.
  EXPECT_EQ(mine->shared, shared);
  EXPECT_TRUE(check("s2"));
  ASSERT_FALSE(check("s3"));
  EXPECT_EQ(check("s3").error().message, "This session's team is no longer yours: it can't wait for events.");
  EXPECT_EQ(check("s9").error().message, "There is no such session here.");
  // From here even s1, which passed above, is refused: stopping counts before the session.
  shared->stop.request_stop();
  EXPECT_EQ(check("s1").error().message, "Pelorcast is stopping.");
  // A state that is already gone gets the same sentence as one that is stopping.
  std::weak_ptr<SharedState> gone;
  EXPECT_EQ(io.run(check_session_team_for_events(gone, "s1")).error().message, "Pelorcast is stopping.");
}

}  // namespace
}  // namespace ax
