// Writes to a sessions store as fast as it can and prints one line per
// write after the write has returned: "e <uuid>" for an entry appended to
// session "crash", "s <id>" for a new session record, "k <key>" for a kv
// value. The crash test kills it with SIGKILL in the middle of this.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"

namespace {

void say(const std::string& line) {
  std::string out = line + "\n";
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) _exit(3);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto store = ax::open_session_store(argv[1], "crash-dev");
  if (!store) return 1;
  ax::create_session_record(**store, {{"id", "crash"}});
  for (long i = 0;; ++i) {
    std::string uuid = "u" + std::to_string(i);
    ax::Json event = {{"uuid", uuid}, {"type", "assistant"}, {"text", std::string(200, 'x')}};
    if (!ax::append_session_entry(**store, "crash", {event}, true).empty()) say("e " + uuid);
    if (i % 7 == 0) {
      std::string id = "s" + std::to_string(i);
      ax::create_session_record(**store, {{"id", id}, {"title", "burst"}});
      say("s " + id);
    }
    if (i % 5 == 0) {
      std::string key = "k" + std::to_string(i);
      ax::put_store_kv(**store, key, "v");
      say("k " + key);
    }
  }
}
