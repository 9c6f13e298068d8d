// What the event link's tests share: the stand-in event service, the
// stand-in site whose OAuth side gives the LumenPost connector its tokens,
// the real connectors registry over a temporary data folder, and a space
// connected the way a person's browser connects it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/query_string.hpp"
#include "connectors/connector_products.hpp"
#include "connectors/connector_state.hpp"
#include "connectors/oauth_flow.hpp"
#include "connectors/product_connect.hpp"
#include "lumenpost/event_link_state.hpp"
#include "server/shared_state.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "support/fake_lumenpost.hpp"
#include "support/fake_team_service.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"

namespace ax::test {

struct LumenpostRig {
  FakeTeamService site;
  FakeLumenpost events;
  ScopedEnv site_env{"AMBRODYN_SITE", site.url()};
  ScopedEnv oauth_site{"PELORCAST_OAUTH_SITE", std::nullopt};
  ScopedEnv oauth_client{"PELORCAST_OAUTH_CLIENT", std::nullopt};
  ScopedEnv events_env{"PELORCAST_LUMENPOST_URL", events.url()};
  TempDir dir;
  std::filesystem::path data = dir.path();
  IoThreads io{4};
  std::shared_ptr<ConnectorState> connectors = load_connector_oauth_settings(data, io.executor());

  // Connects LumenPost in the space: the authorization URL asked, the code
  // exchanged and the grant adopted, as the connect flow does (the site
  // binds a team's token to that team).
  void connect(const std::string& space) {
    Json claims = {{"email", "pat@example.com"}, {"teams", Json::array()}};
    if (space != "personal") claims["team"] = space;
    site.configure_oauth(Json{{"claims", claims}});
    const std::string file = "grant-lumenpost-" + std::to_string(++grants) + ".json";
    auto client = make_connector_client(*connectors, space, std::string(kLumenpostService), lumenpost_mcp_url(space),
                                        data / "connectors" / file);
    auto started = io.run(discover_and_register_oauth_client(*client, "http://127.0.0.1:9/oauth/callback", "pc"));
    ASSERT_TRUE(started) << started.error().message;
    auto answer = http_request(site.port(), "GET", started->url.substr(site.url().size()));
    ASSERT_TRUE(answer && answer->status == 302);
    const std::string& h = answer->headers;
    const std::size_t at = h.find("location: ");
    const std::string location = h.substr(at + 10, h.find("\r\n", at) - at - 10);
    auto grant = io.run(exchange_oauth_code(*client, parse_query_string(location.substr(location.find('?') + 1))));
    ASSERT_TRUE(grant) << grant.error().message;
    auto adopted = io.run(adopt_connection_grant(*connectors, space, std::string(kLumenpostService), *grant));
    ASSERT_TRUE(adopted) << adopted.error().message;
  }
  void connect_personal() { connect("personal"); }
  int grants = 0;

  // A running host's shared state with a sessions store over this data
  // folder, which the link state opened after it sees; without it the link
  // state counts the host as stopping.
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<SessionStore> with_sessions() {
    shared = std::make_shared<SharedState>(StartSettings{}, "token");
    auto store = open_session_store(data, "dev-test");
    EXPECT_TRUE(store);
    shared->sessions_store.set(*store);
    return *store;
  }

  // The link state over this data folder (its file read as it is now).
  std::shared_ptr<EventLinkState> open_state(SpaceLinkRunner run_link = {}, std::function<std::int64_t()> now = {}) {
    EventLinkDeps deps{data, connectors, shared, io.executor(), std::move(run_link), std::move(now)};
    return io.run(open_event_link_state(std::move(deps)));
  }
};

}  // namespace ax::test
