#include "common/json.hpp"

#include <malloc.h>

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/json_bounded.hpp"
#include "common/json_file.hpp"
#include "common/json_maps.hpp"
#include "common/json_scan.hpp"
#include "common/json_text.hpp"
#include "common/json_within.hpp"
#include "common/text.hpp"

namespace ax {
namespace {

TEST(StrictJson, RefusesWhatWouldBeGuessed) {
  struct Case {
    const char* text;
    JsonRoot root;
    const char* problem;  // nullptr when it must parse
  } cases[] = {
      {R"({"a":1,"b":[1,2]})", JsonRoot::object, nullptr},
      {R"({"a":1,"a":2})", JsonRoot::any, "duplicate member \"a\""},
      {R"({"x":{"a":1,"a":1}})", JsonRoot::any, "duplicate member \"a\""},
      {R"([1,2])", JsonRoot::object, "expected an object"},
      {R"([1,2])", JsonRoot::object_or_array, nullptr},
      {R"("s")", JsonRoot::object_or_array, "expected an object or an array"},
      {R"(18446744073709551616)", JsonRoot::any, "number out of range"},
      {R"(1e400)", JsonRoot::any, "not valid JSON"},
      {R"({"a":1} {"b":2})", JsonRoot::any, "not valid JSON at byte"},
      {R"({"a":)", JsonRoot::any, "not valid JSON at byte"},
      {"", JsonRoot::any, "not valid JSON at byte"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text, {c.root});
    if (c.problem == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().code, "bad_json");
      EXPECT_NE(r.error().message.find(c.problem), std::string::npos) << c.text << ": " << r.error().message;
    }
  }
}

TEST(StrictJson, DepthLimit) {
  std::string deep(300, '[');
  deep += std::string(300, ']');
  EXPECT_FALSE(parse_strict(deep).has_value());
  EXPECT_TRUE(parse_strict(deep, {JsonRoot::any, 400}).has_value());
}

TEST(LenientJson, DepthLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_lenient(nested(kMaxJsonDepth)).has_value());
  EXPECT_FALSE(parse_lenient(nested(kMaxJsonDepth + 1)).has_value());
  // Far past the limit: refused, never built (a copy would overflow the stack).
  EXPECT_FALSE(parse_lenient(R"({"a":)" + nested(100000) + "}").has_value());
  // Brackets inside strings, escaped quotes among them, do not count.
  std::string in_text = R"({"a":")" + std::string(2000, '[') + R"(\"[[["})";
  EXPECT_TRUE(parse_lenient(in_text).has_value());
  EXPECT_FALSE(parse_lenient(nested(20), 10).has_value());
}

// An object of `count` members "k0", "k1", ... (the middle one `inner`),
// then the members numbered in `again` a second time, with "again".
std::string wide_object(int count, const std::vector<int>& again = {}, const std::string& inner = "0") {
  std::string text = "{";
  for (int i = 0; i < count; ++i)
    text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + (i == count / 2 ? inner : std::to_string(i));
  for (int a : again) text += ",\"k" + std::to_string(a) + "\":\"again\"";
  return text + "}";
}

// Objects of many members read as nlohmann's own parser reads them (the
// later of repeated members at the first one's place), or, by the strict
// reader, refused for the repeat wherever it is.
TEST(Json, WideObjectsReadAsTheTreeParserReadsThem) {
  struct Case {
    std::string name;
    std::string text;
    const char* strict_problem;  // nullptr when the strict reader takes it
  } cases[] = {
      {"no repeats", wide_object(5000), nullptr},
      {"the first member repeated last", wide_object(5000, {0}), "duplicate member \"k0\""},
      {"a late member repeated", wide_object(5000, {4990}), "duplicate member \"k4990\""},
      {"repeats among few members", wide_object(10, {3}), "duplicate member \"k3\""},
      {"repeats in a wide inner object", wide_object(100, {}, wide_object(3000, {7, 2999})),
       "duplicate member \"k7\""},
      {"an inner object repeated", R"({"a":)" + wide_object(40) + R"(,"b":1,"a":)" + wide_object(30) + "}",
       "duplicate member \"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = dump_compact(Json::parse(c.text));
    auto lenient = parse_lenient(c.text);
    ASSERT_TRUE(lenient);
    EXPECT_EQ(dump_compact(*lenient), want);
    auto kept = parse_lenient_keeping(c.text, [](int, Json::parse_event_t, Json&) { return true; });
    ASSERT_TRUE(kept);
    EXPECT_EQ(dump_compact(*kept), want);
    auto strict = parse_strict(c.text);
    if (c.strict_problem == nullptr) {
      ASSERT_TRUE(strict) << strict.error().message;
      EXPECT_EQ(dump_compact(*strict), want);
    } else {
      ASSERT_FALSE(strict);
      EXPECT_EQ(strict.error().message, c.strict_problem);
    }
  }
  // Under a member named as a map a repeat is taken, the later value at
  // the first one's place; elsewhere it is still refused.
  const std::string maps_text = R"({"servers":)" + wide_object(3000, {5}) + R"(,"other":)" + wide_object(3000, {5}) + "}";
  const std::vector<std::string_view> maps = {"servers"};
  auto refused = parse_strict_with_maps(maps_text, {}, maps);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "duplicate member \"k5\"");
  const std::string in_map = R"({"servers":)" + wide_object(3000, {5}) + "}";
  auto taken = parse_strict_with_maps(in_map, {}, maps);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(dump_compact(*taken), dump_compact(Json::parse(in_map)));
  EXPECT_EQ((*taken)["servers"]["k5"], "again");
  EXPECT_EQ((*taken)["servers"].size(), 3000u);
}

// The bounded reader counts what the tree takes as it reads: a text of
// many small values stops before the bound, having built a good part of
// it, whatever its shape; within the bound it reads what parse_lenient
// reads; and what it counts is never less than what the tree holds.
TEST(Json, BoundedReaderStopsAtWhatTheTreeMayTake) {
  auto repeated = [](std::string_view item, int times) {
    std::string text = "[";
    for (int i = 0; i < times; ++i) (text += item) += ',';
    text.back() = ']';
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    bool within;
  };
  // Each of `n` values (the long string of 20 * n characters).
  auto cases_of = [&](int n) {
    std::string wide = "{";
    for (int i = 0; i < n; ++i) wide += "\"k" + std::to_string(i) + "\":0,";
    wide.back() = '}';
    return std::vector<Case>{
        {"zeros", repeated("0", n), false},
        {"empty objects", repeated("{}", n), false},
        {"empty arrays", repeated("[]", n), false},
        {"short strings", repeated("\"a\"", n), false},
        {"longer strings", repeated("\"" + std::string(40, 'b') + "\"", n), false},
        {"a wide object", wide, false},
        {"nested", repeated("[[{\"a\":[0]}]]", n / 4), false},
        {"one long string", "[\"" + std::string(std::size_t(n), 'c') + "\"]", true},
        {"a few values", R"({"a":[1,2,{"b":"x"}],"c":null})", true},
    };
  };
  const std::size_t bound = 1u << 20;
  for (const auto& c : cases_of(200000)) {
    SCOPED_TRACE(c.name);
    std::size_t took = 0;
    auto read = parse_lenient_within(c.text, bound, &took);
    if (c.within) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(dump_compact(*read), dump_compact(*parse_lenient(c.text)));
      EXPECT_LE(took, bound);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code, "too_large");
      // It stopped at the bound (a growth past it is never made), not at
      // the end of the text.
      EXPECT_LE(took, bound);
      EXPECT_GT(took, bound / 4);
    }
    // Without a bound, the whole text, counted.
    auto unbounded = parse_lenient_within(c.text, 0, &took);
    ASSERT_TRUE(unbounded);
    if (!c.within) {
      EXPECT_GT(took, 2 * bound);
    }
  }
  // What a reading counts is at least what its tree holds in the heap once
  // read (texts whose blocks are all under the 1 MiB past which one may be
  // mapped and written only in part).
  for (const auto& c : cases_of(10000)) {
    SCOPED_TRACE(c.name);
    std::size_t took = 0;
    const struct mallinfo2 before = mallinfo2();
    auto read = parse_lenient_within(c.text, 0, &took);
    const struct mallinfo2 after = mallinfo2();
    ASSERT_TRUE(read);
    const std::size_t holds = (after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd);
    EXPECT_GE(took + (16u << 10), holds) << "counted " << took;
  }
  auto bad = parse_lenient_within("[1,", bound);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "bad_json");
  auto deep = parse_lenient_within(std::string(100000, '[') + std::string(100000, ']'), 0);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code, "bad_json");
}

// What the keeping reader's callback leaves out goes, in wide objects and
// among repeats too.
TEST(Json, KeepingReaderLeavesOutWhatItsCallbackRefuses) {
  auto drop_key = [](std::string name, int at_depth) {
    return [name, at_depth](int depth, Json::parse_event_t event, Json& parsed) {
      return !(depth == at_depth && event == Json::parse_event_t::key && parsed == name);
    };
  };
  auto drop_objects_with = [](std::string name) {
    return [name](int, Json::parse_event_t event, Json& parsed) {
      return !(event == Json::parse_event_t::object_end && parsed.contains(name));
    };
  };
  auto drop_values = [](Json value) {
    return [value](int, Json::parse_event_t event, Json& parsed) {
      return !(event == Json::parse_event_t::value && parsed == value);
    };
  };
  struct Case {
    std::string name;
    std::string text;
    Json::parser_callback_t keep;
    std::string want;
  } cases[] = {
      {"a top member of many", R"({"clock":{"a":1},)" + wide_object(2000).substr(1), drop_key("clock", 1),
       dump_compact(Json::parse(wide_object(2000)))},
      {"only at its depth", R"({"x":{"clock":1},"clock":[1,{"clock":2}]})", drop_key("clock", 1),
       R"({"x":{"clock":1}})"},
      {"a repeated member refused at its repeat", R"({"a":1,"b":2,"a":3})", drop_key("a", 1), R"({"b":2})"},
      {"inner objects after they close", R"({"a":{"x":1},"b":[{"x":2},{"y":3}],"c":{"y":4}})",
       drop_objects_with("x"), R"({"b":[{"y":3}],"c":{"y":4}})"},
      {"a repeat that replaced a member", R"({"p":1,"a":{"y":1},"q":2,"a":{"x":1},"r":3})", drop_objects_with("x"),
       R"({"p":1,"q":2,"r":3})"},
      {"among many after a repeat", wide_object(200, {1}, R"({"x":1})"), drop_objects_with("x"),
       [] {
         Json want = Json::parse(wide_object(200, {1}));
         want.erase("k100");
         return dump_compact(want);
       }()},
      {"values", R"({"a":7,"b":[7,8,{"c":7}],"d":8})", drop_values(7), R"({"b":[8,{}],"d":8})"},
      {"the root", R"({"x":1})", drop_objects_with("x"), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = parse_lenient_keeping(c.text, c.keep);
    ASSERT_TRUE(kept);
    EXPECT_EQ(dump_compact(*kept), c.want);
  }
}

// A message nested far past the readers' limit still gives the members a
// refusal needs, its nested ones left out unread, in time linear in it.
TEST(Json, ObjectScalarsReadPastAnyDepth) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"deep values among scalars", R"({"t":"req","b":)" + deep + R"(,"id":7,"rb64":true,"x":null,"f":1.5})",
       R"({"t":"req","id":7,"rb64":true,"x":null,"f":1.5})"},
      {"a member repeated keeps its last value at its first place", R"({"a":1,"b":{"a":3},"a":2})", R"({"a":2})"},
      {"many members", wide_object(50000), dump_compact(Json::parse(wide_object(50000)))},
      {"an object of nothing but depth", "{\"b\":" + deep + "}", "{}"},
      {"an array", deep, std::nullopt},
      {"a string", R"("req")", std::nullopt},
      {"not JSON", R"({"t":"req",)", std::nullopt},
      {"two values", R"({"t":1} {"t":2})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json_object_scalars(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(dump_compact(*got), *c.want);
    }
  }
}

// The members asked for of a large message, its other values passed over
// unread, quotes and escapes inside them included.
TEST(Json, SkimmingFindsTheMembersAskedForPastWhatItDoesNotRead) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string wide = "[";
  for (int i = 0; i < 200000; ++i) wide += R"({"cid":9,"s":"a\"]}"},)";
  wide.back() = ']';
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"after deep and wide values", R"({"op":"pair","x":)" + deep + R"(,"y":)" + wide + R"(,"cid":7,"device":"d"})",
       R"({"op":"pair","cid":7})"},
      {"strings with quotes, escapes and brackets",
       R"({ "pad" : "a\\\"b}]\\" , "op":"hs1\u0021", "cid" : 12 , "more":[1,"]",{"}":2}]})",
       R"({"op":"hs1!","cid":12})"},
      {"a name written with escapes", R"({"\u0063id":5})", R"({"cid":5})"},
      {"a member repeated keeps its last value", R"({"cid":1,"cid":2})", R"({"cid":2})"},
      {"a member repeated, nested the last time", R"({"cid":1,"op":"a","cid":[2]})", R"({"op":"a"})"},
      {"a name asked for whose value is nested", R"({"cid":{"n":1},"op":[]})", "{}"},
      {"none asked for there", R"({"a":1})", "{}"},
      {"an empty object", " { } ", "{}"},
      {"an array", R"([{"cid":1}])", std::nullopt},
      {"cut short in a string", R"({"op":"pair","pad":"abc)", std::nullopt},
      {"cut short in a nested value", R"({"op":"pair","x":[[{}])", std::nullopt},
      {"a member without its value", R"({"cid":})", std::nullopt},
      {"no colon", R"({"cid" 1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = skim_json_members(c.text, {"op", "cid"});
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? dump_compact(*got) : "");
    if (got) {
      EXPECT_EQ(dump_compact(*got), *c.want);
    }
  }
}

TEST(Json, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> want;  // nullopt: nothing to replace
  } cases[] = {
      {"a low half alone", R"({"d":"a\udc00b"})", R"({"d":"a\ufffdb"})"},
      {"a high half at the end of a string", R"({"d":"a\uD83D"})", R"({"d":"a\ufffd"})"},
      {"a high half before another high half", R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
      {"a high half before another escape", R"(["\ud83d\n"])", R"(["\ufffd\n"])"},
      {"in a member's name", R"({"\udfff":1})", R"({"\ufffd":1})"},
      {"a whole pair is kept", R"({"d":"\ud83d\ude00"})", std::nullopt},
      {"an escaped backslash before u is no escape", R"({"d":"\\udc00"})", std::nullopt},
      {"an escaped quote keeps the string open", R"({"d":"\"\udc00"})", R"({"d":"\"\ufffd"})"},
      {"other code points", R"({"d":"\u00e9\uFFFF\u0000"})", std::nullopt},
      {"outside strings nothing is read", R"({"d":1} \udc00)", std::nullopt},
      {"a cut escape", R"({"d":"\udc)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lone_surrogates_replaced(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << got.value_or("");
    if (got) {
      EXPECT_EQ(*got, *c.want);
      EXPECT_FALSE(parse_lenient(c.text).has_value());
      auto read = parse_lenient(*got);
      ASSERT_TRUE(read.has_value());
      EXPECT_NE(dump_compact(*read).find("\xef\xbf\xbd"), std::string::npos);
      // The reader of what screens send reads the text so itself.
      auto bounded = parse_lenient_within(c.text, 1u << 20);
      ASSERT_TRUE(bounded) << bounded.error().message;
      EXPECT_EQ(*bounded, *read);
    } else {
      EXPECT_EQ(parse_lenient_within(c.text, 1u << 20).has_value(), parse_lenient(c.text).has_value());
    }
  }
}

// The check that builds nothing takes a text exactly when parse_lenient
// with the same limit reads it as an object.
TEST(Json, ObjectWithinAgreesWithTheReader) {
  auto nested = [](int depth) { return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; };
  const std::vector<std::string> texts{
      R"({"uuid":"a","text":"é \"quoted\" [[[ \\"})",
      R"({"uuid":"a","text":"cut short})",
      R"({"uuid":"a"}{"uuid":"b"})",
      R"({"uuid":"a"} )",
      R"({"a":1,"a":2})",
      R"({"big":18446744073709551616,"f":1e400})",
      R"({"f":-1e999})",
      "{\"bad\":\"\xff\xfe\"}",
      "{\"s\":\"\xed\xa0\x80\"}",
      R"({"s":"\ud800"})",
      "[1,2]",
      R"("text")",
      "",
      "{}",
      nested(kMaxJsonDepth),
      nested(kMaxJsonDepth + 1),
      nested(20),
      nested(100000),
  };
  for (int limit : {kMaxJsonDepth, 20}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::to_string(limit) + ": " + text.substr(0, 60));
      auto read = parse_lenient(text, limit);
      EXPECT_EQ(is_json_object_within(text, limit), read && read->is_object());
    }
  }
}

// What the check takes and refuses, whichever of its two readers decides:
// texts simdjson takes, texts it refuses that nlohmann's reader takes (a
// byte-order mark, a NUL where the reader stops, integers past 64 bits,
// values at the last level, a text past its buffers), and texts both refuse.
TEST(Json, ObjectWithinTakesAndRefusesAsTheReaderDid) {
  auto nest = [](int levels, std::string_view inner) {
    return "{\"x\":" + std::string(levels - 1, '[') + std::string(inner) + std::string(levels - 1, ']') + "}";
  };
  const std::string long_text = "{\"text\":\"" + std::string(300u << 10, 'x') + "\"}";
  struct Case {
    std::string text;
    int limit;
    bool take;
  } cases[] = {
      {R"({"uuid":"a","message":{"content":[{"type":"text","text":"é \"q\" \\ \u00e9 \ud83d\ude00"}]}})", 8, true},
      {"{}", 1, true},
      {" \t\r\n{}\n ", 1, true},
      {R"({"a":1,"a":2})", 1, true},
      {R"({"a":-0,"b":-0.0e-0,"c":1e-400,"d":1.7976931348623157e308,"e":"\u0000"})", 1, true},
      {"{\"a\":\"\x7f\"}", 1, true},
      {"\xEF\xBB\xBF{}", 1, true},
      {std::string("{\"a\":1}\0{", 9), 1, true},
      {R"({"big":18446744073709551616,"neg":-9223372036854775809})", 1, true},
      {R"({"huge":123456789012345678901234567890123456789012345678901234567890})", 1, true},
      {nest(4, "1"), 4, true},
      {nest(4, "[]"), 4, false},
      {nest(3, "[]"), 4, true},
      {nest(3, "{}"), 4, true},
      {nest(5, "1"), 4, false},
      {nest(kMaxJsonDepth - 2, "1"), kMaxJsonDepth - 2, true},
      {nest(kMaxJsonDepth - 2 + 1, ""), kMaxJsonDepth - 2, false},
      {long_text, 1, true},
      {long_text.substr(0, long_text.size() - 1), 1, false},
      {"", 1, false},
      {"[]", 4, false},
      {"1", 4, false},
      {R"("text")", 4, false},
      {"null", 4, false},
      {"{} x", 4, false},
      {R"({"a":1}{"b":2})", 4, false},
      {R"({"a":1,})", 4, false},
      {R"({"a"})", 4, false},
      {R"({"a":1 "b":2})", 4, false},
      {"{\f}", 4, false},
      {"{\"a\":1}\v", 4, false},
      {R"({"a":1e400})", 4, false},
      {R"({"a":-1e400})", 4, false},
      {R"({"a":1.7976931348623159e308})", 4, false},
      {R"({"a":01})", 4, false},
      {R"({"a":1.})", 4, false},
      {R"({"a":.5})", 4, false},
      {R"({"a":+1})", 4, false},
      {R"({"a":1e})", 4, false},
      {R"({"a":NaN})", 4, false},
      {R"({"a":Infinity})", 4, false},
      {R"({"a":tru})", 4, false},
      {R"({"a":nulll})", 4, false},
      {R"({"a":"\x"})", 4, false},
      {R"({"a":"\u12"})", 4, false},
      {R"({"a":"\udc00"})", 4, false},
      {R"({"a":"\ud800"})", 4, false},
      {R"({"a":"\ud800\u0041"})", 4, false},
      {"{\"a\":\"\x01\"}", 4, false},
      {"{\"a\":\"\n\"}", 4, false},
      {"{\"a\":\"\xC0\x80\"}", 4, false},
      {"{\"a\":\"\xED\xA0\x80\"}", 4, false},
      {"{\"a\":\"\xF4\x90\x80\x80\"}", 4, false},
      {"{\"a\":\"\xE2\x82\"}", 4, false},
      {"{\"a\":\"\xff\"}", 4, false},
      {"{\"\xff\":1}", 4, false},
      {R"({"a":"cut short})", 4, false},
      {"{}", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + ": " + c.text.substr(0, 60));
    EXPECT_EQ(is_json_object_within(c.text, c.limit), c.take);
  }
}

// Objects of every shape near the limit, built at random from a fixed seed:
// the check takes each exactly when parse_lenient reads it.
TEST(Json, ObjectWithinAgreesWithTheReaderNearTheLimit) {
  std::uint32_t seed = 1;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  std::function<std::string(int)> value = [&](int left) -> std::string {
    const std::uint32_t k = next() % 8;
    if (left == 0 || k < 2) {
      static const char* const kLeaves[] = {"1", "\"s\"", "null", "true", "-2.5e3", "[]", "{}", "18446744073709551616"};
      return kLeaves[next() % 8];
    }
    const bool object = k % 2 == 1;
    std::string out = object ? "{" : "[";
    for (std::uint32_t i = 0, n = next() % 3; i < n; ++i) {
      if (i > 0) out += ',';
      if (object) out += "\"k\":";
      out += value(left - 1);
    }
    return out + (object ? "}" : "]");
  };
  for (int limit : {1, 2, 3, 5}) {
    for (int i = 0; i < 3000; ++i) {
      const std::string text = "{\"a\":" + value(limit + 1) + "}";
      SCOPED_TRACE(std::to_string(limit) + ": " + text);
      auto read = parse_lenient(text, limit);
      ASSERT_EQ(is_json_object_within(text, limit), read && read->is_object());
    }
  }
}

TEST(StrictJson, KeepsMemberOrderAndIntegerRanges) {
  auto r = parse_strict(R"({"z":9223372036854775808,"a":-9223372036854775808,"m":1.0})");
  ASSERT_TRUE(r);
  EXPECT_EQ(dump_compact(*r), R"({"z":9223372036854775808,"a":-9223372036854775808,"m":1.0})");
  EXPECT_FALSE(json_i64((*r)["z"]));  // 2^63 does not fit i64
  EXPECT_EQ(json_u64((*r)["z"]), 9223372036854775808ULL);
  EXPECT_EQ(json_i64((*r)["a"]), INT64_MIN);
  EXPECT_FALSE(json_u64((*r)["a"]));
  EXPECT_FALSE(json_i64((*r)["m"]));  // a float is not an integer
}

TEST(Json, TruthinessAndShallowMerge) {
  struct Case {
    Json v;
    bool truthy;
  } cases[] = {{0, false}, {0.0, false}, {-1, true}, {"", false}, {"0", true},
               {Json::array(), true}, {Json::object(), true}, {nullptr, false}, {false, false}};
  for (const auto& c : cases) EXPECT_EQ(is_json_truthy(&c.v), c.truthy) << c.v.dump();
  EXPECT_FALSE(is_json_truthy(nullptr));

  Json base = Json::parse(R"({"a":1,"b":{"x":1}})");
  Json merged = merge_json_value_into(base, Json::parse(R"({"b":{"y":2},"c":3})"));
  EXPECT_EQ(dump_compact(merged), R"({"a":1,"b":{"y":2},"c":3})");
  EXPECT_EQ(merge_json_value_into(base, Json::array()), base);
  EXPECT_EQ(merge_json_value_into(base, nullptr), base);
  EXPECT_EQ(merge_json_value_into(Json::array(), base), Json::array());
  // Wide objects merge as member-by-member setting does.
  Json left = *parse_lenient(wide_object(3000)), right = *parse_lenient(wide_object(3000));
  for (int i = 0; i < 3000; i += 2) right.erase("k" + std::to_string(i));
  for (int i = 3000; i < 4000; ++i) right["k" + std::to_string(i)] = "new";
  right["k1"] = "changed";
  Json want = left;
  for (const auto& [k, v] : right.items()) want[k] = v;
  EXPECT_EQ(dump_compact(merge_json_value_into(left, right)), dump_compact(want));
}

TEST(Json, CompactOutputReplacesBadUtf8) {
  Json j = {{"s", std::string("a\xff")}};
  EXPECT_EQ(dump_compact(j), "{\"s\":\"a\xEF\xBF\xBD\"}");
}

// The string writer and the UTF-8 check read plain runs a word at a time:
// a byte to escape or a sequence to check at any place in or across a
// word, and bytes just beside the escaped ones, are written as the tree
// writes them.
TEST(Json, StringsWrittenWithoutATreeMatchTheTreesAtEveryOffset) {
  const std::string odd[] = {"\"", "\\", std::string(1, '\0'), "\x01", "\x1f", "\n", " ", "!", "#",
                             "[", "]", "\x7f", "\x80", "\xff", "\xc3\xa9", "\xc3", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  for (const std::string& piece : odd) {
    for (std::size_t at = 0; at <= 17; ++at) {
      for (std::size_t after : {0, 1, 7, 8, 9, 23}) {
        const std::string text = std::string(at, 'a') + piece + std::string(after, 'b');
        std::string written;
        append_json_string(written, text);
        EXPECT_EQ(written, dump_compact(Json(text))) << at << " " << after;
        EXPECT_EQ(is_valid_utf8(text), decode_utf8_lossy(text) == text) << at << " " << after;
      }
    }
  }
}

// A tree's compact text escaped as it is written, however the writer
// cuts it (its strings go out in pieces of a few hundred bytes, which may
// end within a character), is the escaped compact text.
TEST(Json, CompactTextEscapedAsItIsWrittenIsTheEscapedCompactText) {
  std::string long_text;
  while (long_text.size() < 5000) long_text += "a\"\\\n\x01\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff";
  const Json values[] = {Json(nullptr), Json(1.5), Json("plain"), Json(long_text),
                         Json{{"k\"ey", Json::array({long_text, 7, true, Json::object()})}, {"\xffname", "x"}}};
  for (const Json& value : values) {
    std::string written = "[";
    append_compact_json_escaped(written, value);
    std::string want = "[";
    append_json_escaped(want, dump_compact(value));
    EXPECT_EQ(written, want) << dump_compact(value).substr(0, 80);
  }
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

// The entries of a message that arrived as text, found in it where it is
// exactly the compact text of what was read from it, and only there.
TEST(Json, ElementTextsFoundOnlyWhereTheTextIsTheCompactOne) {
  // Every byte a string escapes, characters beyond ASCII, each kind of
  // number and nesting: read, then written compactly, then found again.
  std::string every;
  for (int c = 0; c < 0x20; ++c) every.push_back(static_cast<char>(c));
  every += "\"\\/\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const Json message{{"t", "entries"},
                     {"entries",
                      {{{"uuid", "e1"}, {"text", every}},
                       {{"uuid", "e2"}, {"n", {0, -7, 18446744073709551615ull, -9223372036854775807LL - 1, 0.5, 1e300,
                                               -2.0, 100.0}}},
                       {{"uuid", "e3"}, {"x", {{"y", {nullptr, true, false, Json::object(), Json::array()}}}}},
                       Json::array(),
                       "a text",
                       12}},
                     {"after", "the list"}};
  const std::string text = dump_compact(message);
  const Json read = *parse_lenient(text);
  std::vector<std::string_view> found = compact_member_element_texts(text, read, "entries");
  ASSERT_EQ(found.size(), read["entries"].size());
  for (std::size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i], dump_compact(read["entries"][i])) << i;

  // The same values written otherwise: each element is then written again.
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> otherwise = {
      {"a space between tokens", R"({"t":"entries", "entries":[{"uuid":"e1"}]})"},
      {"a space inside an entry", R"({"t":"entries","entries":[{"uuid": "e1"}]})"},
      {"a line break at the end", "{\"t\":\"entries\",\"entries\":[{\"uuid\":\"e1\"}]}\n"},
      {"a character escaped", R"({"t":"entries","entries":[{"uuid":"e1","text":"caf\u00e9"}]})"},
      {"a slash escaped", R"({"t":"entries","entries":[{"uuid":"e1","text":"a\/b"}]})"},
      {"a control character in capitals", R"({"t":"entries","entries":[{"uuid":"e1","text":"\u001F"}]})"},
      {"a tab as \\u0009", R"({"t":"entries","entries":[{"uuid":"e1","text":"\u0009"}]})"},
      {"an exponent", R"({"t":"entries","entries":[{"uuid":"e1","n":1e2}]})"},
      {"a trailing zero", R"({"t":"entries","entries":[{"uuid":"e1","n":0.50}]})"},
      {"minus zero", R"({"t":"entries","entries":[{"uuid":"e1","n":-0}]})"},
      {"a member repeated", R"({"t":"entries","entries":[{"uuid":"e1","uuid":"e2"}]})"},
      {"the list repeated", R"({"t":"entries","entries":[{"uuid":"e1"}],"entries":[{"uuid":"e2"}]})"},
      {"not a list", R"({"t":"entries","entries":{"uuid":"e1"}})"},
      {"no list", R"({"t":"entries"})"},
  };
  for (const Case& c : otherwise) {
    const Json value = *parse_lenient(c.text);
    EXPECT_TRUE(compact_member_element_texts(c.text, value, "entries").empty()) << c.name;
  }
  // A text that is not the one the value was read from.
  EXPECT_TRUE(compact_member_element_texts("", read, "entries").empty());
  // A value with a string that is not UTF-8 (built here, not read), beside
  // a text holding its bytes: dump_compact writes U+FFFD for them.
  const Json built{{"entries", Json::array({Json("\xff")})}};
  EXPECT_TRUE(compact_member_element_texts("{\"entries\":[\"\xff\"]}", built, "entries").empty());
  EXPECT_TRUE(compact_member_element_texts(text.substr(0, text.size() - 1), read, "entries").empty());
}

TEST(Json, NumberTruncatedToI64) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {{"12.9", 12}, {"-12.9", -12}, {"1e300", INT64_MAX}, {"-1e300", INT64_MIN},
                        {"18446744073709551615", INT64_MAX}, {"-5", -5}, {"9007199254740993", 9007199254740993},
                        {"\"5\"", std::nullopt}, {"null", std::nullopt}, {"true", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(json_number_trunc_i64(Json::parse(c.text)), c.want) << c.text;
}

}  // namespace
TEST(Json, FieldToText) {
  Json o = Json::parse(R"({"s":" a ","n":12,"f":1.5,"t":true,"z":null,"a":[1],"o":{}})");
  const std::pair<const char*, const char*> cases[] = {
      {"s", " a "}, {"n", "12"}, {"f", "1.5"}, {"t", "true"}, {"z", ""}, {"a", ""}, {"o", ""}, {"missing", ""}};
  for (auto [key, text] : cases) EXPECT_EQ(json_field_to_text(o, key), text) << key;
  EXPECT_EQ(json_field_to_text(Json::array({1}), "s"), "");
}

}  // namespace ax
