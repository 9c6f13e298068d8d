// Page sync runs take the publishes waiting in a machine's page outbox,
// through that machine's SSH tunnel: each request is published once and
// answered there; one without a request id is neither.
#include <gtest/gtest.h>

#include "main/host_hooks.hpp"
#include "pages/page_sync.hpp"
#include "pages/pages_world.hpp"
#include "vq/host_script.hpp"

namespace ax {
namespace {

using test::MachineRig;

TEST(PageRequests, AMachinesOutboxIsPublishedOnceAndAnsweredThere) {
  MachineRig rig;
  // Nobody signed in: the run still publishes the outbox. Only the test's
  // own passes run (none of those a publish asks for), so each is counted.
  test::PagesWorld w("", "", "dev-me", false);
  const std::string session = create_session_record(*w.sessions, Json{{"title", "On the box"},
                                                                       {"claudeSessionId", "claude-1"}}).id;
  const Json args = Json::parse(R"({"format":"md","text":"# Box notes\n\nFrom the box.","slug":"box-notes"})");
  Json items = Json::array({Json{{"req", "r-1"}, {"at", 1}, {"claudeSessionId", "claude-1"}, {"args", args}},
                            Json{{"req", "r-1"}, {"at", 2}, {"claudeSessionId", "claude-1"}, {"args", args}},
                            Json{{"at", 3}, {"claudeSessionId", "claude-1"}, {"args", args}},
                            Json{{"req", "r-2"}, {"at", 4}, {"claudeSessionId", "unknown"},
                                 {"args", Json{{"text", "# Other"}, {"format", "md"}}}}});
  rig.script->set("GET /api/pages/outbox ", {test::reply(200, Json{{"items", items}})});
  rig.script->set("DELETE /api/pages/outbox/", {test::reply(200, Json{{"ok", true}})});
  w.pages->set_request_source(machines_outbox_hook(rig.vq));
  w.io.run(sync_pages(w.pages));

  std::vector<Page> pages = list_pages(w.store());
  ASSERT_EQ(pages.size(), 2u);
  const Page& box = pages[0].slug == "box-notes" ? pages[0] : pages[1];
  const Page& other = pages[0].slug == "box-notes" ? pages[1] : pages[0];
  EXPECT_EQ(box.latest, 1);
  EXPECT_EQ(box.session_id, session);
  EXPECT_EQ(get_page_version(w.store(), box.id, 1)->author["session"], session);
  EXPECT_EQ(get_page_version(w.store(), other.id, 1)->author["session"], nullptr);
  EXPECT_TRUE(is_page_request_seen(w.store(), "r-1"));
  ASSERT_EQ(w.notices_of("page-published").size(), 2u);
  EXPECT_EQ(w.notices_of("page-published")[0]["id"], "page-up-" + box.id + "-1");
  // Both copies of r-1 and r-2 are answered; the request without an id is not.
  EXPECT_EQ(rig.lines("DELETE /api/pages/outbox/"),
            (std::vector<std::string>{"DELETE /api/pages/outbox/r-1", "DELETE /api/pages/outbox/r-1",
                                      "DELETE /api/pages/outbox/r-2"}));
  // A second run finds the same requests taken in: nothing new, answered again.
  w.io.run(sync_pages(w.pages));
  EXPECT_EQ(list_page_versions(w.store(), box.id).size(), 1u);
  EXPECT_EQ(rig.lines("DELETE /api/pages/outbox/").size(), 6u);
  EXPECT_EQ(w.notices_of("page-published").size(), 2u);
}

TEST(PageRequests, AMachineNotReachedYetHasItsTunnelStartedAndIsAskedOnceItIsUp) {
  MachineRig rig;
  Machine later = test::box_machine("ssh-later");
  later.name = "Later";
  put_machine_row(*rig.store, later, false);
  rig.script->set("GET /api/pages/outbox ",
                  {test::reply(200, Json{{"items", Json::array({Json{{"req", "r-9"}, {"at", 1}}})}})});
  auto source = machines_outbox_hook(rig.vq);
  std::vector<PageRequestBatch> first = rig.wait(source->take());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].key, test::kBox);
  EXPECT_EQ(rig.lines("GET /api/pages/outbox ").size(), 1u);
  // The pass started the tunnel it lacked; the next pass asks that machine too.
  EXPECT_NE(find_machine_tunnel(*rig.vq, "ssh-later"), nullptr);
  ASSERT_TRUE(test::bring_tunnel_up(*rig.vq, "ssh-later", *rig.clock));
  std::vector<PageRequestBatch> second = rig.wait(source->take());
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].key, "ssh-later");
}

}  // namespace
}  // namespace ax
