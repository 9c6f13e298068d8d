// The stand-in Messages API (tests/fakes/fake_messages_api.js) for tests
// that run the real `claude`: started with its scripted turns, ended when
// dropped; the requests it got are read back as JSON.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "support/test_support.hpp"

namespace ax::test {

inline std::filesystem::path fakes_dir() { return source_dir() / "tests" / "fakes"; }

class FakeApi {
 public:
  FakeApi(const std::filesystem::path& dir, const Json& turns) : record_(dir / "requests.jsonl") {
    write_text(dir / "turns.json", dump_compact(turns));
    SpawnSpec spec{"node",
                   {(fakes_dir() / "fake_messages_api.js").string(), (dir / "turns.json").string(), record_.string()},
                   std::nullopt,
                   std::nullopt,
                   true,
                   true,
                   false};
    auto child = spawn_child(spec);
    if (!child) throw std::runtime_error(child.error().message);
    child_ = *child;
    std::string line;
    char c;
    while (::read(child_.stdout_fd, &c, 1) == 1 && c != '\n') line += c;
    port_ = std::stoi(line.substr(line.find(' ') + 1));
  }
  ~FakeApi() {
    ::close(child_.stdin_fd);
    ::close(child_.stdout_fd);
    signal_group(child_.pid, SIGKILL);
    int st;
    ::waitpid(child_.pid, &st, 0);
  }
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::string all = read_text(record_);
    std::size_t start = 0;
    for (auto nl = all.find('\n'); nl != std::string::npos; start = nl + 1, nl = all.find('\n', start))
      out.push_back(Json::parse(all.substr(start, nl - start)));
    return out;
  }

 private:
  std::filesystem::path record_;
  SpawnedChild child_;
  int port_ = 0;
};

}  // namespace ax::test
