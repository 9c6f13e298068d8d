/*
 * Checks that a manifest text is read into a Manifest and that malformed texts are refused with a
 * message naming the key. One small valid text is the base: tests splice extra keys into it or
 * swap a piece, so a case differs from a readable manifest only where intended. The last test
 * turns parsed parts into download addresses.
 */
#include "speech_kit/models.hpp"

#include <numeric>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ax::speech {
namespace {

// 64 hex digits, the length of a SHA-256. The file, the part and its packed form can share it, as
// parsing does not compare digests with content.
constexpr std::string_view kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A manifest text with `part_extra` spliced into its only part and
// `top_extra` into the top object.
std::string manifest_text(std::string_view part_extra = "", std::string_view top_extra = "") {
  // Doubled braces come out as single ones, while the numbered fields take the arguments by
  // position. The extras follow a finished value, so they must begin with a comma.
  return fmt::format(R"({{
  "set": "tiny-1", "created": "2026-11-27T23:42:20Z", "size": 5, "packed": 9 {1},
  "files": [{{"path": "m/tokens.txt", "size": 5, "sha256": "{2}",
             "parts": [{{"name": "00-00.gz", "offset": 0, "size": 5, "sha256": "{2}",
                        "packed": 9, "packed_sha256": "{2}" {0}}}]}}],
  "licenses": [{{"covers": "m", "model": "Tiny", "license": "MIT", "source": "https://example.test/m"}}]
}})",
                     part_extra, top_extra, kDigest);
}

TEST(ParseManifest, ReadsEveryField) {
  auto m = parse_manifest(manifest_text());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->set, "tiny-1");
  EXPECT_EQ(m->created, "2026-11-27T23:42:20Z");
  EXPECT_EQ(m->size, 5u);
  EXPECT_EQ(m->packed, 9u);
  ASSERT_EQ(m->files.size(), 1u);
  const SetFile& f = m->files[0];
  EXPECT_EQ(f.path, "m/tokens.txt");
  ASSERT_EQ(f.parts.size(), 1u);
  EXPECT_EQ(f.parts[0].name, "00-00.gz");
  EXPECT_EQ(f.parts[0].packed, 9u);
  EXPECT_EQ(f.parts[0].packed_sha256, kDigest);
  EXPECT_FALSE(f.parts[0].set);
  ASSERT_EQ(m->licenses.size(), 1u);
  EXPECT_EQ(m->licenses[0].source, "https://example.test/m");
}

TEST(ParseManifest, TableOfAcceptedAndRejectedTexts) {
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  std::string base = manifest_text();
  // Changes the first match only, in a copy of the base, so a search for the size hits the top
  // object and not the file. The text sought has to occur, since replace throws when find returns
  // npos.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Unknown keys pass, but a repeated key is refused, nested or not. 18446744073709551615 is 2^64
  // - 1 and still fits; one more is refused and does not wrap. That case also shows that parsing
  // does not compare the top size with the sizes of the files.
  const Case cases[] = {
      {"part set null", manifest_text(R"(, "set": null)"), true},
      {"unknown keys anywhere", manifest_text(R"(, "note": {"x": [1, 2]})", R"(, "comment": "hi")"), true},
      {"white space around", "\r\n\t " + base + " \n", true},
      {"largest u64", replaced(R"("size": 5,)", R"("size": 18446744073709551615,)"), true},
      {"empty files", replaced(base.substr(base.find("\"files\""), base.find("\"licenses\"") - base.find("\"files\"")),
                               R"("files": [], )"),
       true},
      {"no licenses", replaced(R"("licenses")", R"("licences")"), false},
      {"negative size", replaced(R"("size": 5,)", R"("size": -1,)"), false},
      {"fraction offset", replaced(R"("offset": 0)", R"("offset": 1.5)"), false},
      {"number as string", replaced(R"("packed": 9 )", R"("packed": "9" )"), false},
      {"above u64", replaced(R"("size": 5,)", R"("size": 18446744073709551616,)"), false},
      {"duplicate key", replaced(R"("set": "tiny-1",)", R"("set": "tiny-1", "set": "tiny-2",)"), false},
      {"duplicate nested key", manifest_text(R"(, "name": "again")"), false},
      {"part set number", manifest_text(R"(, "set": 3)"), false},
      {"missing part digest", replaced(R"("packed_sha256")", R"("packed_sha")"), false},
      {"license missing source", replaced(R"("source")", R"("origin")"), false},
      {"trailing text", base + " x", false},
      {"array root", "[" + base + "]", false},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    EXPECT_EQ(m.has_value(), c.reads) << c.name << (m ? "" : ": " + m.error().message);
  }
  auto missing = parse_manifest(replaced(R"("licenses")", R"("licences")"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("licenses"), std::string::npos);  // names the key
  auto nested = parse_manifest(replaced(R"("offset": 0)", R"("offset": 1.5)"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().code, "bad_json");
  // The path joins the keys from the root with dots and leaves out array positions.
  EXPECT_NE(nested.error().message.find("files.parts.offset"), std::string::npos) << nested.error().message;
}

TEST(ParseManifest, PartSetDecidesTheSiteFolder) {
  auto own = parse_manifest(manifest_text());
  // A part that names a set is fetched from that set's folder, otherwise from the folder of the
  // manifest's own set. The file's path, m/tokens.txt, plays no role in the address.
  auto other = parse_manifest(manifest_text(R"(, "set": "zh-en-2026-11")"));
  ASSERT_TRUE(own && other);
  EXPECT_EQ(part_url("https://dl.example/downloads/speech/", *own, own->files[0].parts[0]),
            "https://dl.example/downloads/speech/tiny-1/00-00.gz");
  EXPECT_EQ(part_url("https://dl.example/downloads/speech/", *other, other->files[0].parts[0]),
            "https://dl.example/downloads/speech/zh-en-2026-11/00-00.gz");
}

}  // namespace
}  // namespace ax::speech
