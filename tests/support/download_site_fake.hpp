// The stand-in download site (tests/fakes/download_site.js) started on
// loopback over a folder of its own: what it serves, the rules it misserves
// by, and the requests it recorded.
#pragma once

#include <filesystem>
#include <vector>

#include "common/json.hpp"
#include "support/node_fake.hpp"
#include "support/test_support.hpp"

namespace ax::test {

class DownloadSite {
 public:
  explicit DownloadSite(const std::filesystem::path& dir)
      : root_(dir / "site"), rules_(dir / "site-rules.json"), log_(dir / "site-log.jsonl"),
        fake_(prepare(root_, rules_, log_), {root_.string(), rules_.string(), log_.string()}) {}

  const std::filesystem::path& root() const { return root_; }
  std::uint16_t port() const { return fake_.port(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(fake_.port()) + "/"; }
  void set_rules(const Json& rules) { write_text(rules_, dump_compact(rules)); }
  // The requests so far: path, range (null without one) and agent.
  std::vector<Json> requests() const { return read_json_lines(log_); }

 private:
  static std::filesystem::path prepare(const std::filesystem::path& root, const std::filesystem::path& rules,
                             const std::filesystem::path& log) {
    std::filesystem::create_directories(root);
    write_text(rules, "{}");
    write_text(log, "");
    return fakes_dir() / "download_site.js";
  }
  std::filesystem::path root_, rules_, log_;
  NodeFake fake_;
};

}  // namespace ax::test
