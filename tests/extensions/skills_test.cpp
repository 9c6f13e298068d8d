// The skills of a folder: their front matter, the folder's name without
// one, the cut description, and the order.
#include "extensions/skills.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

// A table of whole texts and the fields each must give, where std::nullopt means the key was not
// found, which differs from an empty value.
TEST(SkillFrontMatter, ReadsTheLinesBetweenTheMarkers) {
  struct Case {
    std::string text;
    std::optional<std::string> name, description;
  };
  // The second text mixes CRLF line ends, trailing spaces and one pair of quotes inside another,
  // and still gives a bare both. A repeated key takes its last value. The opening marker has to be
  // the very first line, so one blank line before it hides the name, and an indented key is not
  // read.
  const Case cases[] = {
      {"---\nname: 'Review'\ndescription: \"Checks code\"\n---\nbody", "Review", "Checks code"},
      {"---\r\nname:  \"'both'\"  \r\n---\r\n", "both", std::nullopt},
      {"---\nname: first\nname: second\n---\n", "second", std::nullopt},
      {"---\nname: inside\n---\nname: after the end\n", "inside", std::nullopt},
      {"name: no markers\n", std::nullopt, std::nullopt},
      {"\n---\nname: late marker\n---\n", std::nullopt, std::nullopt},
      {"---\n  name: indented\n---\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SkillFrontMatter got = read_skill_front_matter(c.text);
    EXPECT_EQ(got.name, c.name) << c.text;
    EXPECT_EQ(got.description, c.description) << c.text;
  }
}

TEST(SkillFolder, ListsEachSkillByNameUserOnesFirst) {
  test::TempDir dir;
  fs::path config = dir / "config";
  fs::path project = dir / "project";
  // The name differs from the folder's, so finding zulu in the list shows that the front matter
  // wins over zeta.
  test::put_text(config / "skills" / "zeta" / "SKILL.md", "---\nname: \"zulu\"\ndescription: last\n---\n");
  test::put_text(config / "skills" / "alpha" / "SKILL.md", "# no front matter\n");
  // Neither of these two may be listed: a folder counts through its SKILL.md, and a loose file is
  // no folder.
  test::put_text(config / "skills" / "broken" / "README.md", "no SKILL.md here");
  test::put_text(config / "skills" / "loose.md", "a file, not a skill");
  test::put_text(project / ".claude" / "skills" / "one" / "SKILL.md",
                 "---\nname: Aardvark\ndescription: " + std::string(1000, 'd') + "\n---\n");
  test::put_text(project / ".claude" / "skills" / "two" / "SKILL.md", "---\nname: Aardvark\n---\n");

  Json got = list_skills(config, project);
  // Stops here on a wrong count, since the checks below index up to 3.
  ASSERT_EQ(got.size(), 4u) << dump_compact(got);
  EXPECT_EQ(got[0], Json({{"name", "alpha"},
                          {"description", ""},
                          {"source", "user"},
                          {"path", (config / "skills" / "alpha").string()}}));
  EXPECT_EQ(got[1]["name"], "zulu");
  EXPECT_EQ(got[1]["description"], "last");
  // Byte order puts the capital first; equal names keep the folder order.
  EXPECT_EQ(got[2]["name"], "Aardvark");
  // In byte order Aardvark comes before alpha, so one sort over both sources would put it at index
  // 0. Standing at 2 shows that the source is compared before the name.
  EXPECT_EQ(got[2]["source"], "project");
  EXPECT_EQ(got[2]["description"], std::string(400, 'd'));
  EXPECT_EQ(got[2]["path"], (project / ".claude" / "skills" / "one").string());
  EXPECT_EQ(got[3]["path"], (project / ".claude" / "skills" / "two").string());

  // Folders that do not exist give an empty array, not null or an error.
  EXPECT_EQ(list_skills(dir / "missing", dir / "missing"), Json::array());
}

}  // namespace
}  // namespace ax
