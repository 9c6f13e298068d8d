// What the stop does with resume.json when no session is working: an
// update's stop deletes a file left from before, a plain quit leaves it.
#include "main/stop_host.hpp"

#include <gtest/gtest.h>

#include "server/shared_state.hpp"
#include "store/session_store.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"
#include "vq/vq_state.hpp"

namespace ax {
namespace {

struct StopRig {
  test::TempDir dir;
  test::IoThreads io;
  std::shared_ptr<SharedState> state;

  explicit StopRig(bool shell) : state(std::make_shared<SharedState>(StartSettings{}, "token", shell)) {
    auto store = *open_session_store(dir.path(), "here");
    state->sessions_store.set(store);
    VqStateDeps deps;
    deps.store = store;
    deps.device_id = "here";
    deps.shared = state;
    deps.ex = io.executor();
    state->vq.set(std::make_shared<VqState>(std::move(deps)));
    test::write_text(dir / "resume.json", "{}");
  }
};

TEST(StopHost, AnUpdatesStopWithNobodyWorkingDeletesTheOldFile) {
  for (const char* update : {"installing", "restarting"}) {
    StopRig rig(true);
    rig.state->app_link().handle_app_line(std::string(R"(VQ_SHELL {"op":"update","update":{"state":")") + update +
                                          R"(","version":"2"}})");
    keep_working_sessions(*rig.state, rig.dir.path());
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "resume.json")) << update;
  }
  for (bool shell : {true, false}) {
    StopRig rig(shell);
    if (shell) rig.state->app_link().handle_app_line(R"(VQ_SHELL {"op":"update","update":{"state":"ready"}})");
    keep_working_sessions(*rig.state, rig.dir.path());
    EXPECT_EQ(test::read_text(rig.dir / "resume.json"), "{}") << shell;
  }
}

}  // namespace
}  // namespace ax
