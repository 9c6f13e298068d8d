// The stand-in Messages API (tests/fakes/fake_messages_api.js) for tests
// that run the real `claude`: started with its scripted turns, ended when
// dropped; the requests it got are read back as JSON.
#pragma once

#include <cstdint>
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
  std::uint16_t port() const { return node_.port(); }
  std::vector<Json> requests() const { return read_json_lines(record_); }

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
