/*
 * Checks that a secret's value is replaced by "[secret NAME]" in whichever of its known forms it
 * appears in a text: raw, JSON-escaped, percent-encoded, hex or base64. build_secret_masker turns
 * name and value pairs into literals, patterns and a combined one-pass search, and
 * mask_secret_values applies them to a text. Dropping the combined search from a copy of a masker
 * makes it go form by form, so several tests run both ways and demand the same result. Others
 * compare with a slow reference written here on one RE2 expression. mask_and_cap is checked for
 * cutting long output without leaving part of a value or of a marker.
 */
#include "secrets/secret_masker.hpp"

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/random.hpp"

namespace ax {
namespace {

// Builds a masker for each call. The order of the pairs matters: when two secrets share a value,
// the first name is the one shown.
std::string mask(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view text) {
  return mask_secret_values(build_secret_masker(pairs), text);
}

TEST(Masker, EveryForm) {
  // The value needs escaping in several ways at once: '@' and '/' in URLs, the quote in JSON, a
  // space that may become '+', and a character of two bytes. Its encoded forms therefore differ
  // from the raw text and from each other.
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
    // Only the marker's presence is checked, since characters at the token's edges can also carry
    // bits of the neighbouring bytes.
    EXPECT_NE(masked.find("[secret T]"), std::string::npos) << prefix << " " << masked;
  }
}

TEST(Masker, ShortValuesSameValuesAndLargeValues) {
  EXPECT_EQ(mask({{"S", "ab"}}, "ab 6162"), "[secret S] 6162");  // hex under the minimum
  // Equal values can't be told apart in a text, so the secret that comes first in the list gives
  // its name.
  EXPECT_EQ(mask({{"FIRST", "same-value"}, {"SECOND", "same-value"}}, "x same-value"), "x [secret FIRST]");
  std::string big(600, 'x');
  // A value of letters and digits has no percent-escaped reading anyway, as ALNUM shows further
  // down; the '!' leaves the length as the reason why no pattern is built. The value is still
  // masked through its literals.
  big[10] = '!';
  auto m = build_secret_masker({{"BIG", big}});
  EXPECT_TRUE(m.patterns.empty());
  EXPECT_FALSE(m.literals.empty());
  EXPECT_EQ(mask({}, "nothing"), "nothing");
  // An empty value must produce no form, because it would match at each position of a text.
  EXPECT_EQ(mask({{"E", ""}}, "nothing"), "nothing");
}

TEST(Masker, CapKeepsWholeMarkers) {
  // The value has 20 bytes and its marker 25, so masking makes the text longer and the marker can
  // cross the limit.
  auto m = build_secret_masker({{"LONG_SECRET_NAME", "0123456789abcdefghij"}});
  // The cut falls inside the marker.
  std::string text = std::string(kMaskedTextLimit - 5, 'a') + "0123456789abcdefghij" + std::string(50000, 'b');
  auto [capped, cut] = mask_and_cap(m, text);
  EXPECT_TRUE(cut);
  EXPECT_TRUE(capped.ends_with("[secret LONG_SECRET_NAME]"));
  // The marker starts 5 bytes before the limit and is kept whole, so the result ends 20 bytes past
  // it. The limit says where the cut falls and is not a hard maximum for the size.
  EXPECT_EQ(capped.size(), kMaskedTextLimit - 5 + std::string("[secret LONG_SECRET_NAME]").size());
  // The cut leaves the first 10 bytes of a value.
  std::string text2 = std::string(kMaskedTextLimit - 10, 'a') + "0123456789" + std::string(100, 'c');
  auto [capped2, cut2] = mask_and_cap(m, text2);
  EXPECT_TRUE(cut2);
  // The whole value never occurs in this text, but the kept part ends in its first ten bytes. A
  // reader couldn't tell that from a secret cut short, so that tail becomes a marker too.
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
  // Drops the one-pass search from the copy alone, which sends it down the form-by-form path.
  separate.combined.reset();
  // The original must still have its combined search, or the loop below would compare the slower
  // path with itself.
  ASSERT_NE(m.combined, nullptr);
  for (std::string text : {"xabcdef12ghijy", "ef12ghij abcdef12", "a+b%2Bc and a%20b%2bc", "none here"}) {
    EXPECT_EQ(mask_secret_values(m, text), mask_secret_values(separate, text)) << text;
  }
  // A covers bytes 1 to 8 and B bytes 5 to 12. They overlap, so one marker replaces both, under
  // the name of the one that starts first, and nothing of B's "ghij" is left behind.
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
  // Literals are quoted because values may hold characters such as '+' that mean something in an
  // expression. The patterns below are expressions already and go in as they are.
  for (const auto& l : m.literals) all += (all.empty() ? "" : "|") + RE2::QuoteMeta(l.text);
  for (const auto& p : m.patterns) all += (all.empty() ? "" : "|") + p.expression()->pattern();
  if (all.empty()) return std::string(text);
  RE2::Options options;
  // With longest match the order of the alternatives doesn't matter: for the values "ab" and
  // "abc", the text "abc" matches as a whole rather than stopping at "ab".
  options.set_longest_match(true);
  // Raises RE2's memory budget to 64 MiB, since all forms of all secrets share one expression; if
  // it didn't fit, the ok() check below would fail.
  options.set_max_mem(64 << 20);
  RE2 re(all, options);
  EXPECT_TRUE(re.ok());
  struct Span {
    std::size_t start, end;
    std::string name;
  };
  std::vector<Span> spans;
  re2::StringPiece input(text.data(), text.size()), found;
  // Each search resumes one byte after the last match's start, not at its end, so matches that
  // overlap are found as well. The spans therefore come out ordered by start, which the merging
  // below relies on.
  for (std::size_t from = 0; from < text.size() && re.Match(input, from, text.size(), RE2::UNANCHORED, &found, 1);) {
    std::size_t s = static_cast<std::size_t>(found.data() - text.data());
    std::string_view span = text.substr(s, found.size());
    std::string name = m.names.front();
    bool named = false;
    // An exact literal decides the name before any pattern is tried, and within each group the
    // first entry wins. The comma puts both assignments under the if, so later entries can't
    // replace the name.
    for (const auto& l : m.literals)
      if (!named && l.text == span) name = l.name, named = true;
    for (const auto& p : m.patterns)
      if (!named && RE2::FullMatch(span, *p.expression())) name = p.name, named = true;
    if (!found.empty()) spans.push_back({s, s + found.size(), name});
    from = s + 1;
  }
  std::string out;
  std::size_t t = 0;
  // Joins a run of overlapping spans into one marker, named after its first span. In nine 'a's
  // with the value "aaaa", matches start at 0 to 5 and chain into a single marker. Spans that
  // merely touch, where one starts exactly at the other's end, stay two markers.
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
  // The one character that may be written as '+' sits near the end, behind a long stretch without
  // spaces, so the search has to connect a late difference with an early start.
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
    // Four shapes in turn: spaces and a slash, a short run of letters and digits such as "s1001e",
    // characters of two bytes, and a long repeated letter behind "sk-".
    std::string v = i % 4 == 0   ? "key " + std::to_string(i) + " with/space"
                    : i % 4 == 1 ? "s" + std::to_string(1000 + i) + "e"
                    : i % 4 == 2 ? "pässwörd-" + std::to_string(i)
                                 : "sk-" + std::string(20, static_cast<char>('a' + i % 26)) + std::to_string(i);
    fixture.secrets.emplace_back("K" + std::to_string(i), v);
    // The forms are joined by bare '%' and '+' characters or by nothing, so the separators
    // themselves could be mistaken for the start of an escape or for a space.
    packed += v + "%" + percent_encode_component(v) + "+" + hex_encode(as_bytes(v)) + base64_encode(as_bytes(v));
    // Half a value is added as a near miss: the start of a secret that doesn't go on. For even i
    // it follows the JSON form directly, for odd i after a space.
    packed += dump_compact(Json(v)) + (i % 2 ? " " : "") + v.substr(0, v.size() / 2);
  }
  // The second and third texts start in the middle of the packing. Cutting at byte 7 falls inside
  // the first value, "key 0 with/space", so that copy is incomplete.
  fixture.texts = {packed, packed.substr(7, 500), packed.substr(packed.size() / 3)};
  cases.push_back(fixture);
  for (const auto& c : cases) {
    auto m = build_secret_masker(c.secrets);
    ASSERT_NE(m.combined, nullptr);
    for (const auto& text : c.texts)
      EXPECT_EQ(mask_secret_values(m, text), mask_with_one_expression(m, text)) << c.secrets.front().second << " / " << text;
  }
}

// One masker of secrets of every shape (a '%', a '+', spaces, characters
// of two to four bytes, the same value twice, a short value, letters and
// digits only, an empty value) over texts of every kind of form: what is
// masked and the name it is masked under, as the masker has always given
// them, on the one-pass search and form by form.
TEST(Masker, ATableOfFormsKeepsItsMarkersAndNames) {
  // The order is part of the expected results. PLUS stands before SP, and "a+b%20c" can be read as
  // either, so it is masked as PLUS; putting SP first would change the names in the table.
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"PW", "p@ss w/rd\"\xC3\xA9"},
      {"PCT", "100%sure"},
      {"PLUS", "a+b c"},
      {"SP", "a b c"},
      {"EMOJI", "k\xE2\x82\xACy-\xE2\x9C\x93-\xF0\x9D\x84\x9E"},
      {"SAME1", "dup-value"},
      {"SAME2", "dup-value"},
      {"SHORT", "x-1"},
      {"ALNUM", "abc123XYZ"},
      {"TOK", "tok3n-value-123"},
      {"EMPTY", ""},
  };
  struct Case {
    std::string text, want;
  };
  // Some rows show what is not a form: "100%2525sure" is escaped twice, and the escaped digits in
  // "abc%31%323XYZ" aren't read because ALNUM is letters and digits only, while PCT, with its '%',
  // is masked even with its zeros escaped. Matches need no word boundary, so "xx-11" keeps its
  // outer characters around SHORT's marker. Forms that touch without overlapping give two markers.
  const Case cases[] = {
      {"plain p@ss w/rd\"\xC3\xA9 end", "plain [secret PW] end"},
      {"p%40ss%20w%2Frd%22%C3%A9 and p%40ss+w%2frd%22%c3%a9 and p@ss%20w/rd\"%C3%A9",
       "[secret PW] and [secret PW] and [secret PW]"},
      // One character half raw and half escaped is not a form.
      {"mixed char p@ss w/rd\"%C3\xA9 half", "mixed char p@ss w/rd\"%C3\xA9 half"},
      {"100%sure 100%25sure 100%2525sure 1%30%30%25sure", "[secret PCT] [secret PCT] 100%2525sure [secret PCT]"},
      // "a+b+c" is a literal form of SP; a pattern reading names the first
      // secret that reads it.
      {"a+b c|a+b+c|a b c|a%2Bb%20c|a%2bb+c|a+b%20c|a%20b%20c",
       "[secret PLUS]|[secret SP]|[secret SP]|[secret PLUS]|[secret PLUS]|[secret PLUS]|[secret SP]"},
      {"a+b+c+d a++b c a%2B%2Bb", "[secret SP]+d a++b c a%2B%2Bb"},
      {"k\xE2\x82\xACy-\xE2\x9C\x93-\xF0\x9D\x84\x9E / k%E2%82%ACy-%E2%9C%93-%F0%9D%84%9E / "
       "k%e2%82%acy%2D%E2%9C%93-\xF0\x9D\x84\x9E",
       "[secret EMOJI] / [secret EMOJI] / [secret EMOJI]"},
      {"k%E2\x82\xACy-\xE2\x9C\x93-\xF0\x9D\x84\x9E broken char",
       "k%E2\x82\xACy-\xE2\x9C\x93-\xF0\x9D\x84\x9E broken char"},
      {"dup-value dup%2Dvalue dup%2dvalue", "[secret SAME1] [secret SAME1] [secret SAME1]"},
      {"x-1 x%2D1 x%2d1 xx-11", "[secret SHORT] [secret SHORT] [secret SHORT] x[secret SHORT]1"},
      {"abc123XYZ abc%31%323XYZ", "[secret ALNUM] abc%31%323XYZ"},
      {"tok3n-value-123 tok3n%2Dvalue%2D123 dG9rM24tdmFsdWUtMTIz 746f6b336e2d76616c75652d313233",
       "[secret TOK] [secret TOK] [secret TOK] [secret TOK]"},
      {"%%%%++++%2%2B%2b%", "%%%%++++%2%2B%2b%"},
      {"", ""},
      {"nothing to mask here at all", "nothing to mask here at all"},
      {"url ?q=a%20b&next=p%40ss%20w%2Frd%22%C3%A9&z=100%25sure&y=a+b+c",
       "url ?q=a%20b&next=[secret PW]&z=[secret PCT]&y=[secret SP]"},
      {"\"json\": \"p@ss w/rd\\\"\xC3\xA9\"", "\"json\": \"[secret PW]\""},
      {"overlap tok3n-value-123dup-value and a b ca+b c",
       "overlap [secret TOK][secret SAME1] and [secret SP][secret PLUS]"},
  };
  auto m = build_secret_masker(secrets);
  ASSERT_NE(m.combined, nullptr);
  auto separate = m;
  separate.combined.reset();
  for (const auto& c : cases) {
    EXPECT_EQ(mask_secret_values(m, c.text), c.want) << c.text;
    EXPECT_EQ(mask_secret_values(separate, c.text), c.want) << c.text;
  }
}

// Values of a few characters from a small alphabet rich in what the
// patterns read ('%', '+', spaces, hex digits, a two-byte character), and
// texts made of their forms with each character written raw, escaped in
// either case, or as '+' for a space, among noise: the one-pass search
// gives what one expression of every form gives.
TEST(Masker, RandomEscapesGiveWhatOneExpressionGives) {
  // The seed is fixed and the choices are taken with a modulo rather than a library distribution,
  // so a failing round comes back the same on the next run.
  std::mt19937 random(20270102);
  // "%", "2" and "B" are all in here, so a raw value can spell "%2B", which is also the escape of
  // "+". Such ambiguous readings are where two implementations would most easily differ.
  const std::vector<std::string> alphabet = {"a", "b", "2", "B", " ", "+", "%", "\xC3\xA9", "-"};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto escaped = [&](std::string_view ch) {
    std::string out;
    // The case is chosen for each byte, so the two escapes of one character can differ, as in
    // "%C3%a9".
    for (unsigned char b : ch) out += pick(2) ? fmt::format("%{:02X}", b) : fmt::format("%{:02x}", b);
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::pair<std::string, std::string>> secrets;
    // Keeps each value split into characters. From the joined string alone, the two bytes of "é"
    // could be escaped separately, giving the half-escaped character that the table above says is
    // no form.
    std::vector<std::vector<std::string>> chars;
    for (std::size_t i = 0, count = 1 + pick(4); i < count; ++i) {
      std::vector<std::string> value;
      for (std::size_t k = 0, length = 2 + pick(5); k < length; ++k) value.push_back(alphabet[pick(alphabet.size())]);
      std::string joined;
      for (const auto& c : value) joined += c;
      secrets.emplace_back("S" + std::to_string(i), joined);
      chars.push_back(value);
    }
    std::string text;
    for (std::size_t piece = 0, pieces = 1 + pick(6); piece < pieces; ++piece) {
      // About one piece in three gets a stray character in front, which may join the form after it
      // into something else, such as a '%' before "2B".
      if (pick(3) == 0) text += alphabet[pick(alphabet.size())];
      for (const auto& c : chars[pick(chars.size())]) {
        // A quarter of the characters are escaped; a space has the same chance of becoming '+',
        // and everything else stays raw.
        std::size_t how = pick(4);
        if (how == 0) text += escaped(c);
        else if (how == 1 && c == " ") text += "+";
        else text += c;
      }
    }
    auto m = build_secret_masker(secrets);
    ASSERT_NE(m.combined, nullptr);
    // Carries the generated names and values into the failure message, since the values exist
    // nowhere else in the output.
    std::string why;
    for (const auto& [name, value] : secrets) why += name + "=\"" + value + "\" ";
    EXPECT_EQ(mask_secret_values(m, text), mask_with_one_expression(m, text)) << why << "text \"" << text << "\"";
  }
}

TEST(Masker, AThousandSecretsGiveTheMarkersOfEachFormAlone) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 1000; ++i) {
    std::string v = "sk-" + random_hex(12);
    // Index 0 and the multiples of 21 get both suffixes, the others one or none, so plain values
    // and ones that need escaping are mixed.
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
    // Line i uses form i % 6. The base64url one encodes "user:" before the value, so the value
    // starts 5 bytes in, at offset 2 of a group, and has to be found inside a longer encoding.
    std::string forms[] = {v, percent_encode_component(v), hex_encode(as_bytes(v)), base64_encode(as_bytes(v)),
                           base64url_encode(as_bytes("user:" + v)), dump_compact(Json(v))};
    text += "line " + std::to_string(i) + " a=" + forms[i % 6] + "&b=%20+x\n";
  }
  std::string masked = mask_secret_values(m, text);
  EXPECT_EQ(masked, mask_secret_values(separate, text));
  // 97 leaves a remainder of 1 when divided by 6, so the samples 0, 97, 194 and so on step through
  // all six forms. The closing bracket in the search keeps SECRET_97 from being satisfied by
  // SECRET_970.
  for (int i = 0; i < 1000; i += 97)
    EXPECT_NE(masked.find("[secret SECRET_" + std::to_string(i) + "]"), std::string::npos) << i;
}

}  // namespace
}  // namespace ax
