// Sessions of this computer written straight into a data folder's store
// before a host starts on it, each a record as the host writes it (title,
// folder, choice, preview; the machine's row there), for tests and benches
// that need a long session list; and a Claude Code transcript of a
// finished conversation, for take-over tests.
#pragma once

#include <filesystem>
#include <string>

#include "common/time_text.hpp"
#include "store/machine_rows.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "support/test_support.hpp"

namespace ax::test {

// `count` sessions, the newest first, each active within the last hours
// (the retention sweep leaves them alone) and about 900 bytes of the
// screens' list. False when the store could not be opened or written.
inline bool seed_local_sessions(const std::filesystem::path& data, int count) {
  auto opened = open_session_store(data, "dev-seed");
  if (!opened) return false;
  SessionStore& store = **opened;
  Machine machine;
  machine.id = "m-seed";
  machine.name = "Seeded machine";
  machine.kind = "local";
  machine.device_id = "dev-seed";
  machine.created_at = 1'700'000'000'000;
  put_machine_row(store, machine, false);
  {
    auto c = store.lock_db();
    if (!c.db.exec("BEGIN")) return false;
  }
  const std::int64_t now = now_ms();
  for (int i = 0; i < count; ++i) {
    create_session_record(store, {{"title", "Session number " + std::to_string(i) + " about the build"},
                                  {"titleAuto", false},
                                  {"machineId", "m-seed"},
                                  {"folder", "/home/mia/work/project-" + std::to_string(i % 40)},
                                  {"choice",
                                   {{"profile", "default"},
                                    {"model", i % 3 == 0 ? "opus" : "default"},
                                    {"effort", "default"},
                                    {"permissionMode", "default"}}},
                                  {"identity", "Mia"},
                                  {"claudeSessionId", "9f0c5a52-6d1e-4c7b-8a43-" + std::to_string(100000000000 + i)},
                                  {"lastActivityAt", now - i * 1000},
                                  {"preview", "The last words of the session, about as long as a preview is: the "
                                              "build passed and the tests ran. " + std::to_string(i)}});
  }
  auto c = store.lock_db();
  return c.db.exec("COMMIT").has_value();
}

// A transcript of a finished conversation in `folder`, as Claude Code
// writes it, for take-over tests.
inline std::filesystem::path write_fixture_transcript(const std::filesystem::path& config, const std::string& id,
                                                      const std::string& cwd) {
  std::filesystem::path path = config / "projects" / "-fixture" / (id + ".jsonl");
  std::filesystem::create_directories(path.parent_path());
  write_text(path, R"({"type":"user","uuid":"u1","parentUuid":null,"sessionId":")" + id + R"(","cwd":")" + cwd +
                       R"(","timestamp":"2026-01-01T00:00:00.000Z","message":{"role":"user","content":"earlier question"}})" +
                       "\n" + R"({"type":"assistant","uuid":"a1","parentUuid":"u1","sessionId":")" + id + R"(","cwd":")" + cwd +
                       R"(","timestamp":"2026-01-01T00:00:01.000Z","message":{"role":"assistant","model":"claude-x","content":[{"type":"text","text":"earlier answer"}]}})" + "\n");
  return path;
}

}  // namespace ax::test
