// Small model sets the speech tests build: files of a few bytes, with a
// manifest whose digests are those of the files.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/digest.hpp"
#include "speech_kit/models.hpp"
#include "support/test_support.hpp"

namespace ax::speech::test {

inline Manifest small_manifest(const std::string& set, const std::vector<std::pair<std::string, std::string>>& files) {
  Manifest m;
  m.set = set;
  m.created = "2026-01-02T03:04:05Z";
  int index = 0;
  for (const auto& [path, content] : files) {
    SetFile f{path, content.size(), sha256_hex(content), {}};
    f.parts.push_back(Part{std::to_string(index) + "-00.gz", 0, content.size(), sha256_hex(content), 10,
                           sha256_hex("packed"), std::nullopt});
    m.size += content.size();
    m.packed += 10;
    m.files.push_back(std::move(f));
    ++index;
  }
  return m;
}

// Writes the files under folder/<path>.
inline void write_set_files(const std::filesystem::path& folder,
                            const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories((folder / path).parent_path());
    ax::test::write_text(folder / path, content);
  }
}

}  // namespace ax::speech::test
