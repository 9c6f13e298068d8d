#include "common/json.hpp"
#include "common/json_bounded.hpp"
#include "common/json_file.hpp"
#include "common/json_maps.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>


namespace ax {

namespace {

// Whether any of eight bytes is a control character, '"' or '\\'. Each
// test is exact about whether some byte matches, which is all a skip needs.
bool needs_escape(const char* eight) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, eight, sizeof w);
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  const bool control = ((w - kOnes * 0x20) & ~w & kHigh) != 0;
  return control || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'));
}

// How dump_compact writes a byte json_plain_run_end stops at (in `six`
// when it is a \u escape).
std::string_view json_escape_of(unsigned char c, char (&six)[6]) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default:
      six[0] = '\\';
      six[1] = 'u';
      six[2] = '0';
      six[3] = '0';
      six[4] = kHex[c >> 4];
      six[5] = kHex[c & 15];
      return {six, 6};
  }
}

}  // namespace

std::size_t json_plain_run_end(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (text.size() - i >= 8 && !needs_escape(text.data() + i)) i += 8;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

std::size_t json_plain_utf8_run_end(std::string_view text, std::size_t from) {
  auto plain_ascii = [](const char* eight) {
    std::uint64_t w;
    std::memcpy(&w, eight, sizeof w);
    return (w & 0x8080808080808080ull) == 0 && !needs_escape(eight);
  };
  std::size_t i = from;
  for (;;) {
    while (text.size() - i >= 8 && plain_ascii(text.data() + i)) i += 8;
    for (; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == '"' || c == '\\') return i;
      if (c >= 0x80) break;
    }
    if (i == text.size()) return i;
    // A multi-byte sequence: valid exactly when UTF-8 does not fail at its
    // first byte; its lead byte gives its length then.
    if (first_invalid_utf8(text.substr(i, 4)) == std::optional<std::size_t>(0)) return i;
    const auto lead = static_cast<unsigned char>(text[i]);
    i += lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  }
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

namespace {

// The bytes below 0x80 that a JSON string cannot hold escaped, the others
// as they are: valid UTF-8 stays valid, in whatever pieces it comes.
void append_escaped_bytes(std::string& out, std::string_view text) {
  std::size_t plain = 0;
  for (std::size_t i = 0;; ++i) {
    i = json_plain_run_end(text, i);
    if (i == text.size()) break;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    char six[6];
    out.append(json_escape_of(static_cast<unsigned char>(text[i]), six));
  }
  out.append(text.substr(plain));
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    append_json_escaped(out, decode_utf8_lossy(text));
    return;
  }
  append_escaped_bytes(out, text);
}

namespace {

// Escapes what nlohmann's writer writes, in whatever pieces it writes it:
// its text is valid UTF-8 (invalid sequences replaced), and only bytes
// below 0x80 are escaped, so a piece may end within a character.
class EscapingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit EscapingOutput(std::string& out) : out_(out) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    append_escaped_bytes(out_, std::string_view(s, length));
  }

 private:
  std::string& out_;
};

}  // namespace

void append_compact_json_escaped(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> writer(std::make_shared<EscapingOutput>(out), ' ', Json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

// What the heap takes for a block of `capacity` bytes of which `used` were
// written: a small block is one of the allocator's chunks (its size word
// added, rounded up to 16 bytes, 32 at least); a large one gets pages of
// its own (main gives every block of 1 MiB or more its own mapping), of
// which only those written to are resident.
constexpr std::size_t kOwnPagesBlock = 1u << 20;
std::size_t block_bytes(std::size_t used, std::size_t capacity) {
  if (capacity == 0) return 0;
  if (capacity >= kOwnPagesBlock) return (used + 4095) / 4096 * 4096 + 4096;
  return std::max<std::size_t>(32, (capacity + 8 + 15) & ~std::size_t{15});
}
// Where the members of one object under construction are, found by name
// without scanning it (an object a peer sends may have hundreds of
// thousands): past a few members, an open-addressing table, at most half
// full, of their positions plus one (0 is a free slot) in the low 32 bits
// and the upper half of their names' hash above, so that a probe reads a
// member's name only when the hashes agree. A position fits 32 bits: a
// member takes at least five bytes of text, so that many would be tens of
// GiB.
class MemberIndex {
 public:
  using Members = Json::object_t::Container;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The position of the member named `name`, or npos.
  std::size_t find(const Members& members, std::string_view name) const {
    if (slots_.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].first == name) return i;
      return npos;
    }
    const std::uint64_t hash = hash_of(name);
    for (std::size_t s = hash & mask(); slots_[s] != 0; s = (s + 1) & mask()) {
      if ((slots_[s] >> 32) != (hash >> 32)) continue;
      const std::size_t at = (slots_[s] & 0xffffffffu) - 1;
      if (members[at].first == name) return at;
    }
    return npos;
  }
  // After a member was appended to `members`.
  void appended(const Members& members) {
    if (members.size() <= kScanned) return;
    if (slots_.empty() || 2 * members.size() > slots_.size()) reindex(members);
    else put(members, members.size() - 1);
  }
  // Before the last member, the latest put, is taken off again: no probe
  // of an earlier member passes its slot, so freeing the slot is enough.
  void removing_last(const Members& members) {
    if (slots_.empty()) return;
    std::size_t s = hash_of(members.back().first) & mask();
    while ((slots_[s] & 0xffffffffu) != members.size()) s = (s + 1) & mask();
    slots_[s] = 0;
  }
  // What its table takes.
  std::size_t bytes() const { return block_bytes(slots_.size() * 8, slots_.capacity() * 8); }
  // After members were taken out of the middle.
  void reindex(const Members& members) {
    slots_.clear();
    if (members.size() <= kScanned) return;
    std::size_t size = 64;
    while (size < 4 * members.size()) size *= 2;
    slots_.assign(size, 0);
    for (std::size_t i = 0; i < members.size(); ++i) put(members, i);
  }

 private:
  static constexpr std::size_t kScanned = 16;

  static std::uint64_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }
  std::size_t mask() const { return slots_.size() - 1; }
  void put(const Members& members, std::size_t at) {
    const std::uint64_t hash = hash_of(members[at].first);
    std::size_t s = hash & mask();
    while (slots_[s] != 0) s = (s + 1) & mask();
    slots_[s] = (hash & 0xffffffff00000000u) | static_cast<std::uint32_t>(at + 1);
  }

  std::vector<std::uint64_t> slots_;
};

MemberIndex::Members& members_of(Json& object) { return object.get_ref<Json::object_t&>(); }

struct TreeRules {
  int max_depth;
  // Refuse duplicate members (except in `maps`) and integers past 64 bits,
  // rather than keep the last member or a float.
  bool strict;
  const std::vector<std::string_view>* maps = nullptr;
  const Json::parser_callback_t* keep = nullptr;  // lenient only; may be null
  // What the reading may take at its most (its count, below); 0: no bound.
  std::size_t max_tree_bytes = 0;
  // Asked for room as the count grows past what it gave; may be null.
  TreeRoom* room = nullptr;
};

// A string's own allocation (a value's) and the block of its text beyond
// the characters a string holds in place.
constexpr std::size_t kInPlaceString = 15;
std::size_t text_block_bytes(const std::string& s) {
  return s.capacity() > kInPlaceString ? block_bytes(s.size() + 1, s.capacity() + 1) : 0;
}
const std::size_t kStringValueBytes = block_bytes(sizeof(std::string), sizeof(std::string));
const std::size_t kContainerBytes = block_bytes(sizeof(Json::array_t), sizeof(Json::array_t));

// Builds the value from nlohmann's events in time linear in the text. The
// strict rules check what nlohmann's DOM parser would let through:
// duplicate members, floats that stand for integers too large for 64 bits,
// depth. Numbers with a fraction or exponent stay floats. The lenient ones
// keep the last of duplicate members at the first one's place, as the DOM
// parser does, and let `keep` leave elements out.
//
// It counts what the reading allocates as it goes, block by block as the
// heap gives them: each container's and string's own, each array's and
// object's vector of slots (the old block with the new while a growing one
// is copied, counted before it grows, so a refused growth is never made),
// each name's text and each wide object's index, the stack of open
// containers, and the lexer's two copies of the longest token (its text
// and its value, each growing by doubling and kept to the end). The count
// at its highest is what the reading took.
class TreeBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit TreeBuilder(const TreeRules& rules) : rules_(rules) {}
  ~TreeBuilder() override { drop_json_tree(root_); }

  bool null() override { return value(Json(nullptr)); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t& raw) override {
    // nlohmann turns an integer literal beyond u64 into a float; a strict
    // reader refuses it rather than lose digits.
    if (rules_.strict && raw.find_first_of(".eE") == string_t::npos) return fail_with("number out of range");
    if (!std::isfinite(v)) return fail_with("number out of range");
    return value(Json(v));
  }
  bool string(string_t& v) override {
    if (!count_token(v.size())) return false;
    if (!skipping() && !grow(kStringValueBytes + text_block_bytes(v))) return false;
    return value(Json(std::move(v)));
  }
  bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    if (!count_token(k.size())) return false;
    Frame& f = stack_.back();
    // The name is copied into a value only for a callback to see.
    f.keep_member = f.value != nullptr && (rules_.keep == nullptr || kept(Json::parse_event_t::key, Json(k)));
    if (!f.keep_member) return true;
    if (!grow(text_block_bytes(k))) return false;
    f.existing = f.index.find(members_of(*f.value), k);
    if (f.existing != MemberIndex::npos && rules_.strict && !f.is_map)
      return fail_with("duplicate member \"" + k + "\"");
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(Json::parse_event_t::object_end); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(Json::parse_event_t::array_end); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    return fail_with("not valid JSON at byte " + std::to_string(position));
  }

  Json take() { return std::move(root_); }
  const std::string& problem() const { return problem_; }
  // The count passed max_tree_bytes, or the room refused it (and the tree
  // was left unfinished).
  bool too_large() const { return too_large_; }
  bool no_room() const { return no_room_; }
  std::size_t tree_bytes() const { return most_; }

 private:
  struct Frame {
    Json* value;  // null: a container left out, whose contents are skipped
    bool is_map = false;  // an object member named in `maps`
    bool keep_member = true;  // the member whose value comes next is kept
    std::string key;  // that member's name
    std::size_t existing = MemberIndex::npos;  // its earlier place, if it repeats
    MemberIndex index;
    std::size_t index_bytes = 0;  // what `index` takes, counted
  };

  bool fail_with(std::string why) {
    if (problem_.empty()) problem_ = std::move(why);
    return false;
  }

  // Counts `bytes` more; false (and not counted) once the count would pass
  // the bound or the room refuses it.
  bool grow(std::size_t bytes) {
    const std::size_t now = live_ + bytes;
    if (now > most_) {
      if (rules_.max_tree_bytes != 0 && now > rules_.max_tree_bytes) {
        too_large_ = true;
        return fail_with("too large");
      }
      if (rules_.room != nullptr && now > rules_.room->held()) {
        // Room asked for ahead, a quarter more each time, within the bound.
        std::size_t ask = std::max(now, rules_.room->held() + rules_.room->held() / 4 + (1u << 20));
        if (rules_.max_tree_bytes != 0) ask = std::min(ask, rules_.max_tree_bytes);
        if (!rules_.room->hold(ask) && !rules_.room->hold(now)) {
          no_room_ = true;
          return fail_with("no room");
        }
      }
      most_ = now;
    }
    live_ = now;
    return true;
  }
  void shrink(std::size_t bytes) { live_ -= std::min(live_, bytes); }

  // Counts the block of `v` once one more element is put in it (libstdc++
  // doubles a full vector, copying the old block into the new).
  template <class V>
  bool grow_for_one(const V& v) {
    constexpr std::size_t e = sizeof(typename V::value_type);
    const std::size_t size = v.size();
    const std::size_t capacity = v.capacity();
    const std::size_t now = block_bytes(size * e, capacity * e);
    if (size < capacity) return grow(block_bytes((size + 1) * e, capacity * e) - now);
    if (!grow(block_bytes((size + 1) * e, (size == 0 ? 1 : 2 * size) * e))) return false;
    shrink(now);
    return true;
  }

  // nlohmann's lexer keeps a token's text and its value while it reads it,
  // each growing by doubling (the half before the last doubling with the
  // new block while it is copied); the text's block stays, as long as the
  // longest token, until the reading ends.
  bool count_token(std::size_t size) {
    const std::size_t token = size + 2;  // the quotes
    if (token <= longest_token_) return true;
    const std::size_t capacity = std::bit_ceil(token);
    const std::size_t was = longest_token_ == 0 ? 0 : block_bytes(longest_token_, std::bit_ceil(longest_token_));
    const std::size_t half = block_bytes(capacity / 2, capacity / 2);
    if (!grow(block_bytes(token, capacity) + half)) return false;
    shrink(was + half);
    longest_token_ = token;
    return true;
  }

  // Whether what comes next goes into the tree at all.
  bool skipping() const {
    return !stack_.empty() && (stack_.back().value == nullptr || !stack_.back().keep_member);
  }

  bool kept(Json::parse_event_t event, Json&& parsed) { return kept(event, parsed); }
  bool kept(Json::parse_event_t event, Json& parsed) {
    return rules_.keep == nullptr || (*rules_.keep)(static_cast<int>(stack_.size()), event, parsed);
  }

  // Where `place` puts the next value has room for it, counted.
  bool room_to_place() {
    if (stack_.empty()) return true;
    Frame& f = stack_.back();
    if (f.value->is_array()) return grow_for_one(f.value->get_ref<Json::array_t&>());
    if (f.existing != MemberIndex::npos) return true;
    return grow_for_one(members_of(*f.value));
  }

  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    auto& members = members_of(*f.value);
    if (f.existing != MemberIndex::npos) {
      Json& slot = members[f.existing].second;
      slot = std::move(v);
      return &slot;
    }
    members.emplace_back(std::move(f.key), std::move(v));
    f.index.appended(members);
    // The index's new table is made while the old one lives.
    if (const std::size_t b = f.index.bytes(); b != f.index_bytes) {
      (void)grow(b);
      shrink(f.index_bytes);
      f.index_bytes = b;
    }
    return &members.back().second;
  }

  // Takes the value `place` just put in the innermost container out again.
  void unplace() {
    if (stack_.empty()) {
      root_ = nullptr;
      return;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->get_ref<Json::array_t&>().pop_back();
      return;
    }
    auto& members = members_of(*f.value);
    if (f.existing == MemberIndex::npos) {
      f.index.removing_last(members);
      members.pop_back();
    } else {
      // A repeated member left out: rare enough to index the rest afresh.
      auto& object = f.value->get_ref<Json::object_t&>();
      object.erase(object.begin() + static_cast<std::ptrdiff_t>(f.existing));
      f.index.reindex(members);
    }
  }

  bool value(Json v) {
    if (skipping() || !kept(Json::parse_event_t::value, v)) return true;
    if (!room_to_place()) return false;
    place(std::move(v));
    return true;
  }

  bool open(Json container) {
    if (static_cast<int>(stack_.size()) >= rules_.max_depth) return fail_with("nested too deeply");
    const bool object = container.is_object();
    Json* p = nullptr;
    bool is_map = false;
    Json discarded(Json::value_t::discarded);
    if (!skipping() &&
        kept(object ? Json::parse_event_t::object_start : Json::parse_event_t::array_start, discarded)) {
      if (object && rules_.maps != nullptr && !stack_.empty() && stack_.back().value->is_object()) {
        for (std::string_view m : *rules_.maps) is_map = is_map || m == stack_.back().key;
      }
      if (!grow(kContainerBytes) || !room_to_place()) return false;
      p = place(std::move(container));
    }
    if (!grow_for_one(stack_)) return false;
    stack_.push_back(Frame{p, is_map});
    return true;
  }

  bool close(Json::parse_event_t event) {
    Json* done = stack_.back().value;
    shrink(stack_.back().index_bytes);
    stack_.pop_back();
    if (done != nullptr && !kept(event, *done)) unplace();
    return true;
  }

  const TreeRules& rules_;
  Json root_;
  std::vector<Frame> stack_;
  std::string problem_;
  std::size_t live_ = 0;  // what the reading holds now, counted
  std::size_t most_ = 0;  // the most it held
  std::size_t longest_token_ = 0;
  bool too_large_ = false;
  bool no_room_ = false;
};

// What build_tree tells besides the value.
struct TreeOutcome {
  std::string problem;  // the builder's sentence when it failed
  bool too_large = false;
  bool no_room = false;
  std::size_t tree_bytes = 0;
};

// The value, or nullopt with the builder's sentence in `problem`.
std::optional<Json> build_tree(std::string_view text, const TreeRules& rules, TreeOutcome& outcome) {
  TreeBuilder builder(rules);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  outcome.too_large = builder.too_large();
  outcome.no_room = builder.no_room();
  outcome.tree_bytes = builder.tree_bytes();
  if (!ok) {
    outcome.problem = builder.problem().empty() ? "not valid JSON" : builder.problem();
    return std::nullopt;
  }
  return builder.take();
}

// The top-level object's members whose values are strings, numbers,
// booleans or null; arrays and objects are passed over with a count of
// their depth, never built, however deep they nest.
class ScalarMembers final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return value(Json(nullptr)); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return std::isfinite(v) ? value(Json(v)) : false; }
  bool string(string_t& v) override { return value(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // A root that is not an object has no members to give.
    if (depth_ == 0) root_ = Json::object();
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override { return --depth_ >= 0; }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    ++depth_;
    return true;
  }
  bool end_array() override { return --depth_ >= 0; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  Json take() { return std::move(root_); }

 private:
  bool value(Json v) {
    if (depth_ == 0) return false;
    if (depth_ != 1) return true;
    // The last of duplicate members at the first one's place, as
    // parse_lenient keeps them.
    auto& members = members_of(root_);
    const std::size_t at = index_.find(members, key_);
    if (at != MemberIndex::npos) {
      members[at].second = std::move(v);
    } else {
      members.emplace_back(std::move(key_), std::move(v));
      index_.appended(members);
    }
    return true;
  }
  Json root_;
  MemberIndex index_;
  std::string key_;
  int depth_ = 0;
};

}  // namespace

std::optional<Json> json_object_scalars(std::string_view text) {
  ScalarMembers members;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &members, nlohmann::detail::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return members.take();
}

std::optional<std::string> lone_surrogates_replaced(std::string_view text) {
  auto unit_at = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const char c = text[i];
      unit <<= 4;
      if (c >= '0' && c <= '9') unit |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') unit |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') unit |= unsigned(c - 'A' + 10);
      else return std::nullopt;
    }
    return unit;
  };
  auto is_high = [](unsigned u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto is_low = [](unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::string out;
  bool changed = false;
  bool in_string = false;
  std::size_t copied = 0;  // text before this is in `out`
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      in_string = !in_string;
      ++i;
      continue;
    }
    if (!in_string || c != '\\') {
      ++i;
      continue;
    }
    auto unit = unit_at(i);
    if (!unit) {
      i += 2;  // any other escape, the character after the backslash with it
      continue;
    }
    if (is_high(*unit)) {
      if (auto next = unit_at(i + 6); next && is_low(*next)) {
        i += 12;
        continue;
      }
    } else if (!is_low(*unit)) {
      i += 6;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    out += "\\ufffd";
    changed = true;
    i += 6;
    copied = i;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

Result<Json> parse_strict(std::string_view text, StrictJsonOptions options) {
  return parse_strict_with_maps(text, options, {});
}

Result<Json> parse_strict_with_maps(std::string_view text, StrictJsonOptions options,
                                    const std::vector<std::string_view>& maps) {
  TreeOutcome outcome;
  auto built = build_tree(text, TreeRules{options.max_depth, true, &maps}, outcome);
  if (!built) return fail("bad_json", outcome.problem);
  Json value = std::move(*built);
  auto wrong_root = [&](const char* want) { return fail("bad_json", std::string("expected ") + want); };
  switch (options.root) {
    case JsonRoot::any:
      break;
    case JsonRoot::object:
      if (!value.is_object()) return wrong_root("an object");
      break;
    case JsonRoot::array:
      if (!value.is_array()) return wrong_root("an array");
      break;
    case JsonRoot::object_or_array:
      if (!value.is_object() && !value.is_array()) return wrong_root("an object or an array");
      break;
  }
  return value;
}

bool json_nesting_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::optional<Json> parse_lenient(std::string_view text, int max_depth) {
  return parse_lenient_keeping(text, nullptr, max_depth);
}

std::optional<Json> parse_lenient_keeping(std::string_view text, const Json::parser_callback_t& keep, int max_depth) {
  if (!json_nesting_within(text, max_depth)) return std::nullopt;
  TreeOutcome outcome;
  return build_tree(text, TreeRules{max_depth, false, nullptr, keep ? &keep : nullptr}, outcome);
}

Result<Json> parse_lenient_within(std::string_view text, std::size_t max_tree_bytes, std::size_t* tree_bytes,
                                  int max_depth, TreeRoom* room, const Json::parser_callback_t* keep) {
  if (tree_bytes != nullptr) *tree_bytes = 0;
  if (!json_nesting_within(text, max_depth)) return fail("bad_json", "nested too deeply");
  TreeOutcome outcome;
  TreeRules rules{max_depth, false, nullptr, keep, max_tree_bytes, room};
  auto built = build_tree(text, rules, outcome);
  if (tree_bytes != nullptr) *tree_bytes = outcome.tree_bytes;
  if (outcome.too_large)
    return fail("too_large", "its values would take more than " + std::to_string(max_tree_bytes) + " bytes of memory");
  if (outcome.no_room) return fail("no_room", "there is no room for its values now");
  if (!built) {
    // The escape's replacement is as long as it: the byte named is the same.
    if (auto mended = lone_surrogates_replaced(text)) {
      auto again = parse_lenient_within(*mended, max_tree_bytes, tree_bytes, max_depth, room, keep);
      if (tree_bytes != nullptr) *tree_bytes = std::max(*tree_bytes, outcome.tree_bytes);
      return again;
    }
    return fail("bad_json", outcome.problem);
  }
  return std::move(*built);
}

void drop_json_tree(Json& value) {
  // Each container is emptied once what it holds is only scalars and
  // empty containers, whose destruction gathers nothing.
  struct Open {
    Json* value;
    std::size_t next;
  };
  std::vector<Open> open;
  auto child = [](Json& parent, std::size_t i) -> Json& {
    return parent.is_array() ? parent.get_ref<Json::array_t&>()[i] : members_of(parent)[i].second;
  };
  auto needs_emptying = [](const Json& v) { return (v.is_array() || v.is_object()) && !v.empty(); };
  if (needs_emptying(value)) open.push_back({&value, 0});
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next < top.value->size()) {
      Json& c = child(*top.value, top.next++);
      if (needs_emptying(c)) open.push_back({&c, 0});
      continue;
    }
    if (top.value->is_array()) top.value->get_ref<Json::array_t&>().clear();
    else members_of(*top.value).clear();
    open.pop_back();
  }
  value = nullptr;
}

std::optional<std::int64_t> json_i64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_number_trunc_i64(const Json& value) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  double d = value.get<double>();
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return kMax;  // the literal rounds to 2^63
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(std::trunc(d));
}

std::optional<std::uint64_t> json_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::string> json_string(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json& json_member_or_null(const Json& object, std::string_view key) {
  static const Json null_value;
  const Json* v = json_member(object, key);
  return v != nullptr ? *v : null_value;
}

std::string json_field_to_text(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return v->dump();
  return {};
}

bool is_json_truthy(const Json* value) {
  if (value == nullptr) return false;
  switch (value->type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value->get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value->get<double>() != 0.0;
    case Json::value_t::string:
      return !value->get_ref<const std::string&>().empty();
    default:
      return true;
  }
}

Json merge_json_value_into(Json base, Json extra) {
  if (!base.is_object() || !extra.is_object()) return base;
  // Not base[k] for each: that scans base, so merging wide objects would
  // take time in the square of their size.
  auto& members = members_of(base);
  MemberIndex index;
  index.reindex(members);
  for (auto& [k, v] : members_of(extra)) {
    if (std::size_t at = index.find(members, k); at != MemberIndex::npos) {
      members[at].second = std::move(v);
    } else {
      members.emplace_back(k, std::move(v));
      index.appended(members);
    }
  }
  return base;
}

namespace {

// Walks a value and a text together: each step checks that the text goes
// on with exactly what dump_compact writes for the value.
class CompactMatch {
 public:
  explicit CompactMatch(std::string_view text) : text_(text) {}

  bool value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
        return literal("null");
      case Json::value_t::boolean:
        return literal(v.get<bool>() ? "true" : "false");
      case Json::value_t::number_integer:
        return integer(v.get<std::int64_t>());
      case Json::value_t::number_unsigned:
        return integer(v.get<std::uint64_t>());
      case Json::value_t::number_float:
        // Shortest round trip, ".0" added, "null" for the non-finite:
        // written here as dump_compact writes it, numbers being few.
        return literal(dump_compact(v));
      case Json::value_t::string:
        return string(v.get_ref<const std::string&>());
      case Json::value_t::array: {
        if (!literal("[")) return false;
        bool first = true;
        for (const Json& e : v) {
          if (!first && !literal(",")) return false;
          first = false;
          const std::size_t from = at_;
          if (!value(e)) return false;
          if (spans_ != nullptr && &v == wanted_) spans_->push_back(text_.substr(from, at_ - from));
        }
        return literal("]");
      }
      case Json::value_t::object: {
        if (!literal("{")) return false;
        bool first = true;
        for (const auto& [k, member] : v.items()) {
          if (!first && !literal(",")) return false;
          first = false;
          if (!string(k) || !literal(":") || !value(member)) return false;
        }
        return literal("}");
      }
      default:
        return false;
    }
  }
  bool at_end() const { return at_ == text_.size(); }
  // The elements of `array` (a value inside the one walked) are noted.
  void note_elements_of(const Json* array, std::vector<std::string_view>* spans) {
    wanted_ = array;
    spans_ = spans;
  }

 private:
  bool literal(std::string_view s) {
    if (text_.substr(at_, s.size()) != s) return false;
    at_ += s.size();
    return true;
  }
  template <class T>
  bool integer(T n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    return ec == std::errc() && literal(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  // The escapes append_json_escaped writes, for valid UTF-8.
  bool string(std::string_view s) {
    if (!literal("\"")) return false;
    std::size_t plain = 0;
    for (;;) {
      const std::size_t i = json_plain_run_end(s, plain);
      if (!literal(s.substr(plain, i - plain))) return false;
      if (i == s.size()) break;
      plain = i + 1;
      char six[6];
      if (!literal(json_escape_of(static_cast<unsigned char>(s[i]), six))) return false;
    }
    return literal("\"");
  }

  std::string_view text_;
  std::size_t at_ = 0;
  const Json* wanted_ = nullptr;
  std::vector<std::string_view>* spans_ = nullptr;
};

}  // namespace

std::vector<std::string_view> compact_member_element_texts(std::string_view text, const Json& root,
                                                           std::string_view member) {
  std::vector<std::string_view> spans;
  const Json* array = json_member(root, member);
  if (array == nullptr || !array->is_array()) return spans;
  // In valid UTF-8 every string matched is valid too, which dump_compact
  // writes byte for byte; another string it would write with U+FFFD.
  if (!is_valid_utf8(text)) return spans;
  spans.reserve(array->size());
  CompactMatch match(text);
  match.note_elements_of(array, &spans);
  if (!match.value(root) || !match.at_end() || spans.size() != array->size()) spans.clear();
  return spans;
}

}  // namespace ax
