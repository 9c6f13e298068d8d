#include "secrets/secret_masker.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/random.hpp"

namespace ax {
namespace {

std::string mask(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view text) {
  return mask_secret_values(build_secret_masker(pairs), text);
}

TEST(Masker, EveryForm) {
  const std::string v = "p@ss w/rd\"é";
  const std::string M = "[secret PW]";
  std::string json = R"(p@ss w/rd\"é)";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"raw " + v + " end", "raw " + M + " end"},
      {"json \"" + json + "\"", "json \"" + M + "\""},
      {"upper p%40ss%20w%2Frd%22%C3%A9", "upper " + M},
      {"lower p%40ss%20w%2frd%22%c3%a9", "lower " + M},
      {"plus p%40ss+w%2Frd%22%C3%A9", "plus " + M},
      {"mixed p%40ss w/rd%22é", "mixed " + M},
      {"hex " + hex_encode(as_bytes(v)), "hex " + M},
      {"b64 " + base64_encode(as_bytes(v)), "b64 " + M},
      {"b64url " + base64url_encode(as_bytes(v)), "b64url " + M},
  };
  for (const auto& c : cases) EXPECT_EQ(mask({{"PW", v}}, c.text), c.want) << c.text;
}

TEST(Masker, BasicAuthHeaderAndOffsets) {
  // user:token inside a longer base64 text, at every alignment.
  for (std::string prefix : {"u:", "us:", "use:"}) {
    std::string header = "Authorization: Basic " + base64_encode(as_bytes(prefix + "tok3n-value-123"));
    std::string masked = mask({{"T", "tok3n-value-123"}}, header);
    EXPECT_NE(masked.find("[secret T]"), std::string::npos) << prefix << " " << masked;
  }
}

TEST(Masker, ShortValuesSameValuesAndLargeValues) {
  EXPECT_EQ(mask({{"S", "ab"}}, "ab 6162"), "[secret S] 6162");  // hex under the minimum
  EXPECT_EQ(mask({{"FIRST", "same-value"}, {"SECOND", "same-value"}}, "x same-value"), "x [secret FIRST]");
  std::string big(600, 'x');
  big[10] = '!';
  auto m = build_secret_masker({{"BIG", big}});
  EXPECT_TRUE(m.patterns.empty());
  EXPECT_FALSE(m.literals.empty());
  EXPECT_EQ(mask({}, "nothing"), "nothing");
  EXPECT_EQ(mask({{"E", ""}}, "nothing"), "nothing");
}

TEST(Masker, CapKeepsWholeMarkers) {
  auto m = build_secret_masker({{"LONG_SECRET_NAME", "0123456789abcdefghij"}});
  // The cut falls inside the marker.
  std::string text = std::string(kMaskedTextLimit - 5, 'a') + "0123456789abcdefghij" + std::string(50000, 'b');
  auto [capped, cut] = mask_and_cap(m, text);
  EXPECT_TRUE(cut);
  EXPECT_TRUE(capped.ends_with("[secret LONG_SECRET_NAME]"));
  EXPECT_EQ(capped.size(), kMaskedTextLimit - 5 + std::string("[secret LONG_SECRET_NAME]").size());
  // The cut leaves the first 10 bytes of a value.
  std::string text2 = std::string(kMaskedTextLimit - 10, 'a') + "0123456789" + std::string(100, 'c');
  auto [capped2, cut2] = mask_and_cap(m, text2);
  EXPECT_TRUE(cut2);
  EXPECT_EQ(capped2, std::string(kMaskedTextLimit - 10, 'a') + "[secret LONG_SECRET_NAME]");
  auto [small, cut3] = mask_and_cap(m, "tiny");
  EXPECT_FALSE(cut3);
  EXPECT_EQ(small, "tiny");
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

TEST(Masker, OverlappingFormsBecomeOneMarkerOnBothPaths) {
  auto m = build_secret_masker({{"A", "abcdef12"}, {"B", "ef12ghij"}, {"SP", "a b+c"}});
  auto separate = m;
  separate.combined.reset();
  ASSERT_NE(m.combined, nullptr);
  for (std::string text : {"xabcdef12ghijy", "ef12ghij abcdef12", "a+b%2Bc and a%20b%2bc", "none here"}) {
    EXPECT_EQ(mask_secret_values(m, text), mask_secret_values(separate, text)) << text;
  }
  EXPECT_EQ(mask_secret_values(m, "xabcdef12ghijy"), "x[secret A]y");
  EXPECT_EQ(mask_secret_values(m, "a+b%2Bc"), "[secret SP]");
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

// What masking gave with one leftmost-longest expression of every form,
// restarted after each start: the masker's results must stay these.
std::string mask_with_one_expression(const SecretMasker& m, std::string_view text) {
  std::string all;
  for (const auto& l : m.literals) all += (all.empty() ? "" : "|") + RE2::QuoteMeta(l.text);
  for (const auto& p : m.patterns) all += (all.empty() ? "" : "|") + p.re->pattern();
  if (all.empty()) return std::string(text);
  RE2::Options options;
  options.set_longest_match(true);
  options.set_max_mem(64 << 20);
  RE2 re(all, options);
  EXPECT_TRUE(re.ok());
  struct Span {
    std::size_t start, end;
    std::string name;
  };
  std::vector<Span> spans;
  re2::StringPiece input(text.data(), text.size()), found;
  for (std::size_t from = 0; from < text.size() && re.Match(input, from, text.size(), RE2::UNANCHORED, &found, 1);) {
    std::size_t s = static_cast<std::size_t>(found.data() - text.data());
    std::string_view span = text.substr(s, found.size());
    std::string name = m.names.front();
    bool named = false;
    for (const auto& l : m.literals)
      if (!named && l.text == span) name = l.name, named = true;
    for (const auto& p : m.patterns)
      if (!named && RE2::FullMatch(span, *p.re)) name = p.name, named = true;
    if (!found.empty()) spans.push_back({s, s + found.size(), name});
    from = s + 1;
  }
  std::string out;
  std::size_t t = 0;
  for (std::size_t i = 0; i < spans.size();) {
    std::size_t end = spans[i].end, j = i + 1;
    while (j < spans.size() && spans[j].start < end) end = std::max(end, spans[j++].end);
    if (spans[i].start >= t) {
      out.append(text.substr(t, spans[i].start - t));
      out += "[secret " + spans[i].name + "]";
    }
    t = std::max(t, end);
    i = j;
  }
  out.append(text.substr(std::min(t, text.size())));
  return out;
}

TEST(Masker, SameResultsAsOneExpressionOverEveryForm) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Pairs secrets;
    std::vector<std::string> texts;
  };
  const std::string tail_space = "a-rather-long-value-before-its x";
  std::vector<Case> cases = {
      {{{"R", "aaaa"}}, {"aaaaaaaaa", "aaa", "a", "xaaaay"}},
      {{{"R", "abababab"}}, {"abababababababab", "xabababa", "ababababab"}},
      {{{"A", "abcdef12"}, {"B", "abcdef1234"}, {"C", "cdef1234zz"}}, {"abcdef12345", "abcdef1234zz", "zabcdef12"}},
      {{{"S", "ab"}, {"T", "abc"}, {"U", "b"}}, {"abcab", "bbb", "ab", ""}},
      {{{"PW", "p@ss w/rd\"é"}},
       {"p%40ss+w%2Frd%22%C3%A9", "p%40SS%20w", "p%40ss%20w%2frd%22%c3%a9%", "%%%p@ss w/rd\"é+++",
        hex_encode(as_bytes("p@ss w/rd\"é")) + base64_encode(as_bytes("p@ss w/rd\"é"))}},
      {{{"TAIL", tail_space}, {"HEAD", "x-y"}},
       {"a-rather-long-value-before-its+x", "..a-rather-long-value-before-its%20x..",
        "a%2Drather-long-value-before-its x", "x%2Dy and x-y+ and a-rather-long-value-before-its++x"}},
      {{{"T", "tok3n-value-123"}},
       {"Authorization: Basic " + base64_encode(as_bytes("u:tok3n-value-123")),
        "Basic " + base64_encode(as_bytes("use:tok3n-value-123")) + base64url_encode(as_bytes("us:tok3n-value-123"))}},
      {{{"A", "abcdef12"}, {"B", "ef12ghij"}, {"SP", "a b+c"}},
       {"xabcdef12ghijy", "ef12ghij abcdef12", "a+b%2Bc and a%20b%2bc", "none here"}},
  };
  // The fixture: 60 secrets of several shapes, each in several forms,
  // packed close together so that forms meet and overlap.
  Case fixture;
  std::string packed;
  for (int i = 0; i < 60; ++i) {
    std::string v = i % 4 == 0   ? "key " + std::to_string(i) + " with/space"
                    : i % 4 == 1 ? "s" + std::to_string(1000 + i) + "e"
                    : i % 4 == 2 ? "pässwörd-" + std::to_string(i)
                                 : "sk-" + std::string(20, static_cast<char>('a' + i % 26)) + std::to_string(i);
    fixture.secrets.emplace_back("K" + std::to_string(i), v);
    packed += v + "%" + percent_encode_component(v) + "+" + hex_encode(as_bytes(v)) + base64_encode(as_bytes(v));
    packed += dump_compact(Json(v)) + (i % 2 ? " " : "") + v.substr(0, v.size() / 2);
  }
  fixture.texts = {packed, packed.substr(7, 500), packed.substr(packed.size() / 3)};
  cases.push_back(fixture);
  for (const auto& c : cases) {
    auto m = build_secret_masker(c.secrets);
    ASSERT_NE(m.combined, nullptr);
    for (const auto& text : c.texts)
      EXPECT_EQ(mask_secret_values(m, text), mask_with_one_expression(m, text)) << c.secrets.front().second << " / " << text;
  }
}

TEST(Masker, AThousandSecretsGiveTheMarkersOfEachFormAlone) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 1000; ++i) {
    std::string v = "sk-" + random_hex(12);
    if (i % 3 == 0) v += " with space/" + std::to_string(i);
    if (i % 7 == 0) v += "-é";
    pairs.emplace_back("SECRET_" + std::to_string(i), v);
  }
  auto m = build_secret_masker(pairs);
  ASSERT_NE(m.combined, nullptr);
  auto separate = m;
  separate.combined.reset();
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    const std::string& v = pairs[static_cast<std::size_t>(i)].second;
    std::string forms[] = {v, percent_encode_component(v), hex_encode(as_bytes(v)), base64_encode(as_bytes(v)),
                           base64url_encode(as_bytes("user:" + v)), dump_compact(Json(v))};
    text += "line " + std::to_string(i) + " a=" + forms[i % 6] + "&b=%20+x\n";
  }
  std::string masked = mask_secret_values(m, text);
  EXPECT_EQ(masked, mask_secret_values(separate, text));
  for (int i = 0; i < 1000; i += 97)
    EXPECT_NE(masked.find("[secret SECRET_" + std::to_string(i) + "]"), std::string::npos) << i;
}

}  // namespace
}  // namespace ax
