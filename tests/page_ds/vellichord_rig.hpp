// A pages store and the design-system service's link to the stand-in
// service (tests/fakes/vellichord) with an access lookup the test switches
// on and off; the stand-in holds the designs "abc" (Harbour, version 3, a
// wren style sheet and example) and "bare" (no style sheet).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "page_ds/vellichord_client.hpp"
#include "page_store/page_store.hpp"
#include "support/io_threads.hpp"
#include "support/node_fake.hpp"
#include "support/test_support.hpp"

namespace ax::test {

class VellichordRig : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = open_pages_store(dir.path());
    ASSERT_TRUE(opened.has_value());
    store = *opened;
    link = std::make_shared<VellichordLink>(store, vellichord.url() + "/mcp/");
    configure(R"({
      "designs": [{"id": "abc", "name": "Harbour", "space": "Studio", "team": "t1"}],
      "guides": {"abc": {"name": "Harbour", "version": 3, "guide": "Use hb-page.", "example": "wren/example.html"},
                 "bare": {"name": "Bare", "version": 1}},
      "files": {"abc": {"wren/artifact.css": ".hb{color:red}", "vellichord/artifact.css": ".old{}",
                        "wren/example.html": "<main class=\" hb-page wide\">x</main>"}}})");
  }
  // The lookup answers `resource` and a token while `connected`.
  void connect(std::string resource = {}) {
    link->install_access(
        [resource, this](std::string space) -> Task<std::expected<std::optional<VellichordAccess>, std::string>> {
          asked.push_back(space);
          if (!connected) co_return std::optional<VellichordAccess>();
          co_return std::optional<VellichordAccess>(VellichordAccess{resource, "tok-1"});
        });
  }
  void configure(const char* config) { post_fake_control(vellichord.port(), "/_fake/configure", Json::parse(config)); }
  void modes(const char* rules) { post_fake_control(vellichord.port(), "/_fake/modes", Json::parse(rules)); }
  // The tool calls the stand-in got, all or those of one tool.
  std::vector<Json> calls(std::string_view tool = {}) {
    std::vector<Json> out;
    for (Json& r : recorded_requests(vellichord.port()))
      if (!r["tool"].is_null() && (tool.empty() || r["tool"] == tool)) out.push_back(std::move(r));
    return out;
  }
  DesignResult<Json> call(std::string tool, Json args) {
    return io.run(call_vellichord_mcp(link, "personal", std::move(tool), std::move(args)));
  }
  DesignResult<DesignKit> kit(std::string design) { return io.run(page_design_kit(link, "personal", std::move(design))); }

  TempDir dir;
  NodeFake vellichord{fakes_dir() / "vellichord" / "server.js", {"401"}};
  IoThreads io;
  std::shared_ptr<PageStore> store;
  std::shared_ptr<VellichordLink> link;
  std::vector<std::string> asked;
  bool connected = true;
};

}  // namespace ax::test
