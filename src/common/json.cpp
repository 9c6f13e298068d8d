#include "common/json.hpp"
#include "common/json_file.hpp"
#include "common/json_maps.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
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

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

void append_json_escaped(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    append_json_escaped(out, decode_utf8_lossy(text));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;
  for (std::size_t i = 0;; ++i) {
    i = json_plain_run_end(text, i);
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.substr(plain));
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Builds the value while checking what nlohmann's DOM parser would let
// through: duplicate members, floats that stand for integers too large for
// 64 bits, depth. Numbers with a fraction or exponent stay floats.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  StrictBuilder(int max_depth, const std::vector<std::string_view>& maps) : max_depth_(max_depth), maps_(maps) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t& raw) override {
    // nlohmann turns an integer literal beyond u64 into a float; a strict
    // reader refuses it rather than lose digits.
    if (raw.find_first_of(".eE") == string_t::npos) return fail_with("number out of range");
    if (!std::isfinite(v)) return fail_with("number out of range");
    return put(Json(v));
  }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    Json& top = *stack_.back().value;
    if (top.contains(k) && !stack_.back().is_map) return fail_with("duplicate member \"" + k + "\"");
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    return fail_with("not valid JSON at byte " + std::to_string(position));
  }

  Json take() { return std::move(root_); }
  const std::string& problem() const { return problem_; }

 private:
  struct Frame {
    Json* value;
    std::string key;
    bool is_map = false;  // an object member named in `maps_`
  };

  bool fail_with(std::string why) {
    if (problem_.empty()) problem_ = std::move(why);
    return false;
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
    Json& slot = (*f.value)[f.key];
    slot = std::move(v);
    return &slot;
  }

  bool put(Json v) {
    place(std::move(v));
    return true;
  }

  bool open(Json container) {
    if (static_cast<int>(stack_.size()) >= max_depth_) return fail_with("nested too deeply");
    bool is_map = false;
    if (container.is_object() && !stack_.empty() && stack_.back().value->is_object()) {
      for (std::string_view m : maps_) is_map = is_map || m == stack_.back().key;
    }
    Json* p = place(std::move(container));
    stack_.push_back(Frame{p, {}, is_map});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  int max_depth_;
  const std::vector<std::string_view>& maps_;
  Json root_;
  std::vector<Frame> stack_;
  std::string problem_;
};

}  // namespace

Result<Json> parse_strict(std::string_view text, StrictJsonOptions options) {
  return parse_strict_with_maps(text, options, {});
}

Result<Json> parse_strict_with_maps(std::string_view text, StrictJsonOptions options,
                                    const std::vector<std::string_view>& maps) {
  StrictBuilder builder(options.max_depth, maps);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    std::string why = builder.problem().empty() ? "not valid JSON" : builder.problem();
    return fail("bad_json", why);
  }
  Json value = builder.take();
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
  Json v = Json::parse(text.begin(), text.end(), keep, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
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
  for (auto& [k, v] : extra.items()) base[k] = std::move(v);
  return base;
}

}  // namespace ax
