/*
 * Finds skills by looking for a SKILL.md in each entry of the user's and the project's skills
 * folders, and makes a JSON object of its front matter. list_skills joins the two lists that
 * list_skill_folder builds from the file heads and the parser. Nothing is kept between calls, and
 * a folder or file that cannot be opened adds nothing instead of failing the whole list.
 */
#include "extensions/skills.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include "common/text.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// The front matter sits at the top: more of a huge file is never read.
constexpr std::streamsize kSkillFileHead = 1 << 20;
constexpr std::size_t kDescriptionChars = 400;

std::optional<std::string> read_file_head(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(kSkillFileHead), '\0');
  in.read(text.data(), kSkillFileHead);
  if (in.bad()) return std::nullopt;
  // A file shorter than the head sets the end and fail bits but not bad; gcount then gives the
  // bytes really read.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string front_matter_value(std::string_view rest) {
  // Quotes are stripped from both ends without being paired, so "it's" in double quotes keeps its
  // inner apostrophe.
  std::string_view value = trim_unicode(rest);
  while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

SkillFrontMatter read_skill_front_matter(std::string_view text) {
  SkillFrontMatter out;
  auto lines = split_keeping_empty(text, '\n');
  if (lines.empty() || without_cr(lines.front()) != "---") return out;
  // Keys count only at the very start of a line, a repeated key replaces the earlier value, and
  // without a closing "---" the lines are read to the end of the text.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = without_cr(lines[i]);
    if (line == "---") break;
    if (line.starts_with("name:"))
      out.name = front_matter_value(line.substr(5));
    else if (line.starts_with("description:"))
      out.description = front_matter_value(line.substr(12));
  }
  return out;
}

Json list_skill_folder(const fs::path& folder, std::string_view source) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // With the error code a missing folder ends the loop at once instead of throwing, and gives an
  // empty list.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  // The folder's own order is whatever the file system gives: a fixed one
  // keeps the answer the same from one listing to the next.
  std::sort(entries.begin(), entries.end());
  struct Skill {
    std::string name;
    Json object;
  };
  std::vector<Skill> skills;
  for (const fs::path& entry : entries) {
    auto text = read_file_head(entry / "SKILL.md");
    if (!text) continue;
    SkillFrontMatter front = read_skill_front_matter(*text);
    // Without a name in the front matter the entry's own file name stands in.
    std::string name = front.name ? decode_utf8_lossy(*front.name) : decode_utf8_lossy(entry.filename().string());
    std::string description = front.description ? decode_utf8_lossy(*front.description) : std::string();
    Json skill = Json::object();
    skill["name"] = name;
    skill["description"] = std::string(cut_chars(description, kDescriptionChars));
    skill["source"] = std::string(source);
    skill["path"] = decode_utf8_lossy(entry.string());
    skills.push_back({std::move(name), std::move(skill)});
  }
  // Skills of the same name keep the path order set above. Names compare by bytes, so "Zed" comes
  // before "ant".
  std::stable_sort(skills.begin(), skills.end(), [](const Skill& a, const Skill& b) { return a.name < b.name; });
  Json list = Json::array();
  for (Skill& s : skills) list.push_back(std::move(s.object));
  return list;
}

Json list_skills(const fs::path& config_folder, const fs::path& project) {
  Json all = list_skill_folder(config_folder / "skills", "user");
  // A project skill does not replace a user skill of the same name: both are listed, the user's
  // first.
  for (Json& skill : list_skill_folder(project / ".claude" / "skills", "project")) all.push_back(std::move(skill));
  return all;
}

}  // namespace ax
