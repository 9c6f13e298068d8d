// A stand-in server written for Node (tests/fakes/...): started with its
// arguments, its port read from the "listening PORT" line it prints, its
// whole process group ended when dropped.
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
#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax::test {

inline std::filesystem::path fakes_dir() { return source_dir() / "tests" / "fakes"; }

class NodeFake {
 public:
  NodeFake(const std::filesystem::path& script, std::vector<std::string> args) {
    args.insert(args.begin(), script.string());
    SpawnSpec spec{"node", std::move(args), std::nullopt, std::nullopt, true, true, false};
    auto child = spawn_child(spec);
    if (!child) throw std::runtime_error(child.error().message);
    child_ = *child;
    std::string line;
    char c;
    while (::read(child_.stdout_fd, &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("listening ")) throw std::runtime_error("the stand-in did not start: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.find(' ') + 1)));
  }
  ~NodeFake() {
    ::close(child_.stdin_fd);
    ::close(child_.stdout_fd);
    signal_group(child_.pid, SIGKILL);
    int st;
    ::waitpid(child_.pid, &st, 0);
  }
  NodeFake(const NodeFake&) = delete;
  NodeFake& operator=(const NodeFake&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return child_.pid; }
  // `sig` to the stand-in's process group (SIGSTOP, SIGCONT, ...).
  void signal(int sig) const { signal_group(child_.pid, sig); }

 private:
  SpawnedChild child_;
  std::uint16_t port_ = 0;
};

// The requests a stand-in with /_fake/ paths recorded ({method, path,
// query, headers, body, at}), all or those of one path.
inline std::vector<Json> recorded_requests(std::uint16_t port, std::string_view path = {}) {
  auto r = http_request(port, "GET", "/_fake/requests");
  std::vector<Json> out;
  if (!r) return out;
  for (Json& one : Json::parse(r->body)) {
    if (path.empty() || one["path"] == path) out.push_back(std::move(one));
  }
  return out;
}

// POSTs a steering body to one of a stand-in's /_fake/ paths.
inline void post_fake_control(std::uint16_t port, std::string_view target, const Json& body) {
  (void)http_request(port, "POST", target, dump_compact(body), "Content-Type: application/json\r\n");
}

// Queues scripted answers for a path at a stand-in's /_fake/answers.
inline void script_fake_answers(std::uint16_t port, std::string_view path, const Json& answers,
                                std::string_view method = {}) {
  Json body = Json::object();
  body["path"] = std::string(path);
  if (!method.empty()) body["method"] = std::string(method);
  body["answers"] = answers;
  post_fake_control(port, "/_fake/answers", body);
}

// The records of a file of one JSON value per line.
inline std::vector<Json> read_json_lines(const std::filesystem::path& path) {
  std::vector<Json> out;
  std::string all = read_text(path);
  std::size_t start = 0;
  for (auto nl = all.find('\n'); nl != std::string::npos; start = nl + 1, nl = all.find('\n', start))
    out.push_back(Json::parse(all.substr(start, nl - start)));
  return out;
}

// The records of such a file whose "event" is `event` (none while the file
// is missing): what a stand-in logged, such as tests/fakes/npx.
inline std::vector<Json> logged_events(const std::filesystem::path& path, const std::string& event) {
  std::vector<Json> out;
  if (!std::filesystem::exists(path)) return out;
  for (const Json& e : read_json_lines(path))
    if (e.is_object() && e.value("event", "") == event) out.push_back(e);
  return out;
}

}  // namespace ax::test
