// The stand-in Messages API (tests/fakes/fake_messages_api.js) for tests
// that run the real `claude`: started with its scripted turns, ended when
// dropped; the requests it got are read back as JSON.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/node_fake.hpp"
#include "support/test_support.hpp"

namespace ax::test {

class FakeApi {
 public:
  FakeApi(const std::filesystem::path& dir, const Json& turns)
      : record_(dir / "requests.jsonl"), node_(prepared(dir, turns), {(dir / "turns.json").string(), record_.string()}) {}

  std::string url() const { return node_.url(); }
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::string all = read_text(record_);
    std::size_t start = 0;
    for (auto nl = all.find('\n'); nl != std::string::npos; start = nl + 1, nl = all.find('\n', start))
      out.push_back(Json::parse(all.substr(start, nl - start)));
    return out;
  }

 private:
  // Writes the turns before the stand-in starts; gives its script.
  static std::filesystem::path prepared(const std::filesystem::path& dir, const Json& turns) {
    write_text(dir / "turns.json", dump_compact(turns));
    return fakes_dir() / "fake_messages_api.js";
  }

  std::filesystem::path record_;
  NodeFake node_;
};

}  // namespace ax::test
