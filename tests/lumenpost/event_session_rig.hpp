// The event link's rig with sessions: a host's shared state holding a
// sessions store and the signed-in person's teams, a personal session and
// one of the team "t-1" ("Acme Web"), LumenPost connected in Personal, and
// the link state over them.
#pragma once

#include <memory>
#include <string>

#include "account/account_provider.hpp"
#include "lumenpost/event_link_state.hpp"
#include "lumenpost_rig.hpp"
#include "server/shared_state.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"

namespace ax::test {

inline constexpr const char* kMine = "s-mine";
inline constexpr const char* kTeams = "s-team";

struct EventSessionRig {
  LumenpostRig rig;
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>(StartSettings{}, "token");
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<EventLinkState> state;

  EventSessionRig() {
    auto opened = open_session_store(rig.data, "dev-test");
    EXPECT_TRUE(opened);
    store = *opened;
    shared->sessions_store.set(store);
    create_session_record(*store, Json{{"id", kMine}, {"title", "Mine"}});
    create_session_record(*store, Json{{"id", kTeams}, {"title", "Ours"}, {"space", {{"id", "t-1"}, {"name", "Acme Web"}}}});
    write_text(rig.data / "account.json", R"({"token":"t","user":{"id":"u-1","email":"ann@example.com"}})");
    write_text(rig.data / "teams.json", R"({"sub":"u-1","teams":[{"id":"t-1","name":"Acme Web"}]})");
    shared->account.set(make_account_file_provider(rig.data));
    rig.connect_personal();
    state = rig.io.run(open_event_link_state(EventLinkDeps{rig.data, rig.connectors, shared, rig.io.executor(), {}}));
  }

  Session session(const std::string& id) { return *get_session(*store, id); }
  Json sub(const std::string& id) {
    auto lock = state->lock_tables();
    auto it = state->tables().subs.find(id);
    return it == state->tables().subs.end() ? Json() : it->second;
  }
  void put_sub(const Json& record) {
    auto lock = state->lock_tables();
    state->tables().subs[record["id"].get<std::string>()] = record;
  }
  // lumenpost.json as it is now (an empty object before the first save).
  Json saved() {
    Json file = Json::parse(read_text(rig.data / "lumenpost.json"), nullptr, false);
    return file.is_discarded() ? Json::object() : file;
  }
};

}  // namespace ax::test
