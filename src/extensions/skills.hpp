// The skills Claude Code finds for a folder: one sub-folder per skill with
// its SKILL.md, whose front matter gives the name and the description.
//
// Thread safety: free functions; they read the file system and block (call
// them from the blocking pool).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ax {

// What the front matter says: the lines between a first line "---" and the
// next "---"; "name:" and "description:" values trimmed and stripped of
// quotes at both ends, a later line winning.
struct SkillFrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};
SkillFrontMatter read_skill_front_matter(std::string_view text);

// The skills of one folder as the screens get them ({name, description,
// source, path}), sorted by name byte by byte (equal names in folder
// order); a folder that cannot be read gives [].
Json list_skill_folder(const std::filesystem::path& folder, std::string_view source);

// The user's skills (<config>/skills, source "user") then the project's
// (<folder>/.claude/skills, source "project").
Json list_skills(const std::filesystem::path& config_folder, const std::filesystem::path& project);

}  // namespace ax
