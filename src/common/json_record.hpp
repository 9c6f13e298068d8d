// One description of a record's JSON members, shared by its writer and its
// reader, so a record is one list of members.
//
// A record type opts in with a function found next to it (argument-
// dependent lookup) that lists its members in their written order:
//
//   constexpr auto json_members(std::type_identity<Seen>) {
//     return std::tuple{json_field("key", &Seen::key).required(), json_field("exp", &Seen::exp)};
//   }
//
// `write_json_record` writes every member in that order: texts, numbers,
// true/false and Json values as they are; an empty std::optional as null; a
// vector as a list; a map of texts to values as an object; a member whose
// type lists its own members as a nested object. Types of a module's own
// (wiped secrets, ...) take part through `to_member_json(const T&)` and
// `from_member_json(const Json&, T&)` declared beside them.
//
// `read_json_record` reads them back into a default record: an object by
// member name (unknown names skipped, or kept by a `json_rest` member), or, when the caller allows it, a list
// holding the values in the written order (a nested record that declares
// `json_reads_list` is read in either form whatever the caller allows). An absent member keeps its
// default unless it is `required()`; null reads as an empty std::optional
// (and as the default for members marked `null_as_default()`); any other
// value of the wrong type is a fault. A member may bring its own reader
// (`read_with`, for lenient numbers and the like), and may be left out of
// the written object when empty (`omit_when_empty`). The first fault in member order is
// returned as `JsonRecordFault`, which each family words its own way.
//
// Thread safety: plain functions over values.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace ax {

// One member: its JSON name, the field it is, and how it is written and
// read.
template <class R, class M>
struct JsonField {
  using Record = R;
  using Member = M;
  // A reader of the member's own: nullopt when it took the value, else the
  // kind of value it wanted. It sees every present value, null included.
  using Reader = std::optional<std::string_view> (*)(const Json&, M&);
  std::string_view name;
  M R::*field;
  bool is_required = false;
  bool null_default = false;
  bool omit_empty = false;
  Reader reader = nullptr;

  // Absent is a fault ("missing").
  constexpr JsonField required() const {
    JsonField f = *this;
    f.is_required = true;
    return f;
  }
  // A null value leaves the member at its default instead of being a fault.
  constexpr JsonField null_as_default() const {
    JsonField f = *this;
    f.null_default = true;
    return f;
  }
  // An empty std::optional is left out of the written object, not null.
  constexpr JsonField omit_when_empty() const {
    JsonField f = *this;
    f.omit_empty = true;
    return f;
  }
  constexpr JsonField read_with(Reader r) const {
    JsonField f = *this;
    f.reader = r;
    return f;
  }
};

template <class R, class M>
constexpr JsonField<R, M> json_field(std::string_view name, M R::*field) {
  return JsonField<R, M>{name, field};
}

// The members no field names, kept in an object member of the record: read
// in the order they come, written after the listed members (a name already
// written is not written again). At most one, listed last.
template <class R>
struct JsonRest {
  Json R::*field;
};
template <class R>
constexpr JsonRest<R> json_rest(Json R::*field) {
  return JsonRest<R>{field};
}

// Readers for `read_with` of records read leniently: a value of another
// type reads as the empty value instead of being a fault (null leaves an
// optional text empty).
inline std::optional<std::string_view> lenient_text(const Json& v, std::string& out) {
  out = v.is_string() ? v.get<std::string>() : std::string();
  return std::nullopt;
}
inline std::optional<std::string_view> lenient_optional_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
  } else {
    out = v.is_string() ? v.get<std::string>() : std::string();
  }
  return std::nullopt;
}
inline std::optional<std::string_view> lenient_integer(const Json& v, std::int64_t& out) {
  out = json_i64(v).value_or(0);
  return std::nullopt;
}
// A text, else none.
inline std::optional<std::string_view> text_else_none(const Json& v, std::optional<std::string>& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
  } else {
    out.reset();
  }
  return std::nullopt;
}
// Any number cut towards zero (clamped to 64 bits), else 0 or none.
inline std::optional<std::string_view> truncated_integer(const Json& v, std::int64_t& out) {
  out = json_number_trunc_i64(v).value_or(0);
  return std::nullopt;
}
inline std::optional<std::string_view> truncated_integer_else_none(const Json& v, std::optional<std::int64_t>& out) {
  out = json_number_trunc_i64(v);
  return std::nullopt;
}
// Takes a text and leaves the member as it was for anything else (for a
// std::string or a std::optional<std::string> member).
template <class T>
std::optional<std::string_view> text_if_text(const Json& v, T& out) {
  if (v.is_string()) out = v.get<std::string>();
  return std::nullopt;
}

// What went wrong while reading: the member (`within` names the enclosing
// members for a nested record, "push" or "team"), and either that it was
// missing or the kind of value it should have been ("text", "an integer",
// "an unsigned integer", "true or false", "a list", "an object").
struct JsonRecordFault {
  std::string within;
  std::string member;
  bool missing = false;
  std::string_view expected;
};

namespace json_record_detail {

template <class T>
concept HasMembers = requires { json_members(std::type_identity<T>{}); };
// A record that is read in either form wherever it stands, by declaring
// `constexpr bool json_reads_list(std::type_identity<T>) { return true; }`.
template <class T>
concept ReadsList = requires { requires json_reads_list(std::type_identity<T>{}); };
template <class T>
concept HasOwnWriter = requires(const T& v) {
  { to_member_json(v) } -> std::convertible_to<Json>;
};
template <class T>
concept HasOwnReader = requires(const Json& j, T& v) {
  { from_member_json(j, v) } -> std::convertible_to<std::optional<std::string_view>>;
};

template <class F>
struct IsRest : std::false_type {};
template <class R>
struct IsRest<JsonRest<R>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T, class C, class A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};

}  // namespace json_record_detail

// How many members a record lists: the most values its list form holds.
template <class R>
constexpr std::size_t json_member_count() {
  return std::tuple_size_v<decltype(json_members(std::type_identity<R>{}))>;
}

template <class R>
Json write_json_record(const R& record);

// One member's value as written.
template <class T>
Json member_value_json(const T& value) {
  using namespace json_record_detail;
  if constexpr (HasOwnWriter<T>) {
    return to_member_json(value);
  } else if constexpr (HasMembers<T>) {
    return write_json_record(value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? member_value_json(*value) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(member_value_json(item));
    return out;
  } else if constexpr (IsTextMap<T>::value) {
    Json out = Json::object();
    for (const auto& [key, item] : value) out[key] = member_value_json(item);
    return out;
  } else {
    return Json(value);
  }
}

template <class R>
Json write_json_record(const R& record) {
  using namespace json_record_detail;
  Json out = Json::object();
  auto write_one = [&](const auto& f) {
    using F = std::decay_t<decltype(f)>;
    if constexpr (IsRest<F>::value) {
      const Json& rest = record.*(f.field);
      if (!rest.is_object()) return;
      for (auto it = rest.begin(); it != rest.end(); ++it)
        if (!out.contains(it.key())) out[it.key()] = it.value();
    } else {
      const auto& value = record.*(f.field);
      if constexpr (IsOptional<typename F::Member>::value) {
        if (f.omit_empty && !value) return;
      }
      out[std::string(f.name)] = member_value_json(value);
    }
  };
  std::apply([&](const auto&... f) { (write_one(f), ...); }, json_members(std::type_identity<R>{}));
  return out;
}

template <class R>
std::expected<R, JsonRecordFault> read_json_record(const Json& value, bool positional = false);

// Reads one member's value; nullopt on success, else a fault without the
// member's name (the caller adds it).
template <class T>
std::optional<JsonRecordFault> read_member_value(const Json& v, T& out, bool positional) {
  using namespace json_record_detail;
  auto wrong = [](std::string_view expected) { return std::optional<JsonRecordFault>(JsonRecordFault{{}, {}, false, expected}); };
  if constexpr (HasOwnReader<T>) {
    if (auto expected = from_member_json(v, out)) return wrong(*expected);
    return std::nullopt;
  } else if constexpr (HasMembers<T>) {
    auto read = read_json_record<T>(v, positional || ReadsList<T>);
    if (!read) return read.error();
    out = std::move(*read);
    return std::nullopt;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    typename T::value_type inner{};
    if (auto fault = read_member_value(v, inner, positional)) return fault;
    out = std::move(inner);
    return std::nullopt;
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return wrong("a list");
    T list;
    for (const auto& item : v) {
      typename T::value_type element{};
      if (auto fault = read_member_value(item, element, positional)) return fault;
      list.push_back(std::move(element));
    }
    out = std::move(list);
    return std::nullopt;
  } else if constexpr (IsTextMap<T>::value) {
    if (!v.is_object()) return wrong("an object");
    T map;
    for (const auto& [key, item] : v.items()) {
      typename T::mapped_type element{};
      if (auto fault = read_member_value(item, element, positional)) return fault;
      map[key] = std::move(element);
    }
    out = std::move(map);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, Json>) {
    out = v;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return wrong("text");
    out = v.get<std::string>();
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return wrong("true or false");
    out = v.get<bool>();
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    auto n = json_u64(v);
    if (!n) return wrong("an unsigned integer");
    out = *n;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    auto n = json_i64(v);
    if (!n) return wrong("an integer");
    out = *n;
    return std::nullopt;
  } else if constexpr (std::is_integral_v<T>) {
    auto n = json_i64(v);
    if (!n || !std::in_range<T>(*n)) return wrong("an integer");
    out = static_cast<T>(*n);
    return std::nullopt;
  } else {
    static_assert(std::is_same_v<T, void>, "no JSON reading for this member type");
  }
}

namespace json_record_detail {

template <class F>
bool is_named(const F& f, std::string_view key) {
  if constexpr (IsRest<F>::value) {
    return false;
  } else {
    return f.name == key;
  }
}

// Reads the member `f` (at position `at` of the list) from `value` into
// `out`; the fault names the member.
template <class R, class F>
std::optional<JsonRecordFault> read_field(const F& f, const Json& value, std::size_t at, bool positional, R& out) {
  const Json* v = nullptr;
  if (value.is_object()) {
    auto it = value.find(f.name);
    if (it != value.end()) v = &*it;
  } else if (at < value.size()) {
    v = &value[at];
  }
  if (v == nullptr) {
    if (f.is_required) return JsonRecordFault{{}, std::string(f.name), true, {}};
    return std::nullopt;
  }
  if (f.null_default && v->is_null()) return std::nullopt;
  std::optional<JsonRecordFault> inner;
  if (f.reader != nullptr) {
    if (auto expected = f.reader(*v, out.*(f.field))) inner = JsonRecordFault{{}, {}, false, *expected};
  } else {
    inner = read_member_value(*v, out.*(f.field), positional);
  }
  if (inner) {
    if (inner->member.empty()) {
      inner->member = std::string(f.name);
    } else {
      inner->within = inner->within.empty() ? std::string(f.name) : std::string(f.name) + "." + inner->within;
    }
  }
  return inner;
}

// Keeps every member of `value` that no listed member names.
template <class R, class Members>
void read_rest(const JsonRest<R>& f, const Json& value, const Members& members, R& out) {
  Json& rest = out.*(f.field);
  rest = Json::object();
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const bool named = std::apply([&](const auto&... g) { return (is_named(g, it.key()) || ...); }, members);
    if (!named) rest[it.key()] = it.value();
  }
}

}  // namespace json_record_detail

// As read_json_record, over the values `out` already holds: members absent
// from `value` keep them. The first fault, or nullopt.
template <class R>
std::optional<JsonRecordFault> read_json_record_into(const Json& value, R& out, bool positional = false) {
  using namespace json_record_detail;
  if (!value.is_object() && !(positional && value.is_array())) return JsonRecordFault{{}, {}, false, "an object"};
  std::optional<JsonRecordFault> fault;
  std::size_t index = 0;
  const auto members = json_members(std::type_identity<R>{});
  auto read_one = [&](const auto& f) {
    const std::size_t at = index++;
    if (fault) return;
    if constexpr (IsRest<std::decay_t<decltype(f)>>::value) {
      read_rest(f, value, members, out);
    } else {
      fault = read_field(f, value, at, positional, out);
    }
  };
  std::apply([&](const auto&... f) { (read_one(f), ...); }, members);
  return fault;
}

template <class R>
std::expected<R, JsonRecordFault> read_json_record(const Json& value, bool positional) {
  R out{};
  if (auto fault = read_json_record_into(value, out, positional)) return std::unexpected(std::move(*fault));
  return out;
}

}  // namespace ax
