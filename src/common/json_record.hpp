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
// member name (unknown names skipped), or, when the caller allows it, a list
// holding the values in the written order. An absent member keeps its
// default unless it is `required()`; null reads as an empty std::optional
// (and as the default for members marked `null_as_default()`); any other
// value of the wrong type is a fault. The first fault in member order is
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

// One member: its JSON name, the field it is, and how it reads.
template <class R, class M>
struct JsonField {
  using Record = R;
  using Member = M;
  std::string_view name;
  M R::*field;
  bool is_required = false;
  bool null_default = false;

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
};

template <class R, class M>
constexpr JsonField<R, M> json_field(std::string_view name, M R::*field) {
  return JsonField<R, M>{name, field};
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
template <class T>
concept HasOwnWriter = requires(const T& v) {
  { to_member_json(v) } -> std::convertible_to<Json>;
};
template <class T>
concept HasOwnReader = requires(const Json& j, T& v) {
  { from_member_json(j, v) } -> std::convertible_to<std::optional<std::string_view>>;
};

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
  Json out = Json::object();
  std::apply([&](const auto&... f) { ((out[std::string(f.name)] = member_value_json(record.*(f.field))), ...); },
             json_members(std::type_identity<R>{}));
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
    auto read = read_json_record<T>(v, positional);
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
  } else {
    static_assert(std::is_same_v<T, void>, "no JSON reading for this member type");
  }
}

template <class R>
std::expected<R, JsonRecordFault> read_json_record(const Json& value, bool positional) {
  if (!value.is_object() && !(positional && value.is_array()))
    return std::unexpected(JsonRecordFault{{}, {}, false, "an object"});
  R out{};
  std::optional<JsonRecordFault> fault;
  std::size_t index = 0;
  auto read_one = [&](const auto& f) {
    const std::size_t at = index++;
    if (fault) return;
    const Json* v = nullptr;
    if (value.is_object()) {
      auto it = value.find(f.name);
      if (it != value.end()) v = &*it;
    } else if (at < value.size()) {
      v = &value[at];
    }
    if (v == nullptr) {
      if (f.is_required) fault = JsonRecordFault{{}, std::string(f.name), true, {}};
      return;
    }
    if (f.null_default && v->is_null()) return;
    if (auto inner = read_member_value(*v, out.*(f.field), positional)) {
      if (inner->member.empty()) {
        inner->member = std::string(f.name);
      } else {
        inner->within = inner->within.empty() ? std::string(f.name) : std::string(f.name) + "." + inner->within;
      }
      fault = std::move(*inner);
    }
  };
  std::apply([&](const auto&... f) { (read_one(f), ...); }, json_members(std::type_identity<R>{}));
  if (fault) return std::unexpected(std::move(*fault));
  return out;
}

}  // namespace ax
