// What the event-link tests of the built host share: LumenPost connected in
// a space through the connectors' routes (the stand-in site plays the
// OAuth round trip), and the frames the host sent on a space's streams.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/fake_lumenpost.hpp"
#include "support/fake_team_service.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax::test {

// Connects LumenPost in `space` ("personal" or a team id) and waits until
// the connectors' list shows it connected.
inline void connect_lumenpost(VqHost& h, FakeTeamService& site, const std::string& space) {
  Json claims = {{"email", "ann@example.com"}, {"teams", Json::array()}};
  if (space != "personal") claims["team"] = space;
  site.configure_oauth(Json{{"claims", claims}});
  auto started = h.call("POST", "/api/connectors/" + space + "/lumenpost/connect", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  auto page = FakeTeamService::browse(started.body["url"]);
  ASSERT_TRUE(page && page->status == 200) << h.host->err();
  ASSERT_TRUE(poll_until([&] {
    return h.call("GET", "/api/connectors?space=" + space).body.dump().find("\"connected\":true") != std::string::npos;
  })) << h.host->err();
}

// The frames the host sent on the space's streams, oldest first (of one
// `type` only when given).
inline std::vector<Json> sent_frames(const FakeLumenpost& events, std::string_view type = {},
                                     std::string_view space = "personal") {
  std::vector<Json> out;
  for (Json& f : events.frames(type, space)) out.push_back(std::move(f["frame"]));
  return out;
}

inline bool sent_frame(const FakeLumenpost& events, const Json& frame, std::string_view space = "personal") {
  for (const Json& f : sent_frames(events, frame.value("type", ""), space))
    if (f == frame) return true;
  return false;
}

}  // namespace ax::test
