#include "server/call_log.hpp"

#include <array>

#include "common/files.hpp"

namespace ax {

namespace {

std::unexpected<Error> bad(std::string why) { return std::unexpected(Error{"bad_call_log", std::move(why)}); }

// Walks a record given as an object or an array: calls `set(index, value)`
// for each field present, where index is the field's place in `keys`.
// A known key twice, a longer array or another kind of value is an error.
template <std::size_t N, class Set>
Status read_record(const Json& value, const std::array<std::string_view, N>& keys, Set set) {
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (it.key() != keys[i]) continue;
        if (seen[i]) return bad("\"" + it.key() + "\" twice");
        seen[i] = true;
        if (auto s = set(i, it.value()); !s) return s;
        break;
      }
    }
    return {};
  }
  if (value.is_array()) {
    if (value.size() > N) return bad("too many fields");
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto s = set(i, value[i]); !s) return s;
    }
    return {};
  }
  return bad("not an object or an array");
}

Status read_text(const Json& v, std::string& field) {
  if (!v.is_string()) return bad("a text was expected");
  field = v.get<std::string>();
  return {};
}

constexpr std::array<std::string_view, 9> kCallKeys{"at",       "conn",  "connName", "tool", "session",
                                                    "title",    "decision", "owner", "kind"};
constexpr std::array<std::string_view, 3> kLocalKeys{"queue", "personal", "teams"};

}  // namespace

int classify_call_log_key(std::string_view key) {
  for (std::size_t i = 0; i < kLocalKeys.size(); ++i) {
    if (key == kLocalKeys[i]) return static_cast<int>(i);
  }
  return 3;
}

Result<Call> parse_call(const Json& value) {
  Call c;
  auto s = read_record(value, kCallKeys, [&](std::size_t i, const Json& v) -> Status {
    switch (i) {
      case 0: {
        auto at = json_i64(v);
        if (!at) return bad("\"at\" is not a 64-bit integer");
        c.at = *at;
        return {};
      }
      case 1: return read_text(v, c.conn);
      case 2: return read_text(v, c.conn_name);
      case 3: return read_text(v, c.tool);
      case 4: return read_text(v, c.session);
      case 5:
        if (v.is_null()) {
          c.title.reset();
          return {};
        }
        if (!v.is_string()) return bad("\"title\" is not a text");
        c.title = v.get<std::string>();
        return {};
      case 6: return read_text(v, c.decision);
      case 7: return read_text(v, c.owner);
      default: return read_text(v, c.kind);
    }
  });
  if (!s) return std::unexpected(s.error());
  return c;
}

Result<std::vector<Call>> parse_call_list(const Json& value) {
  if (!value.is_array()) return bad("a list of calls was expected");
  std::vector<Call> out;
  for (const Json& e : value) {
    auto c = parse_call(e);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<std::vector<std::pair<std::string, Call>>> parse_queued_calls(const Json& value) {
  if (!value.is_array()) return bad("a list of queued calls was expected");
  std::vector<std::pair<std::string, Call>> out;
  for (const Json& e : value) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string()) return bad("a queued call is a pair");
    auto c = parse_call(e[1]);
    if (!c) return std::unexpected(c.error());
    out.emplace_back(e[0].get<std::string>(), std::move(*c));
  }
  return out;
}

Result<Local> parse_local_calls(const Json& value) {
  Local local;
  auto s = read_record(value, kLocalKeys, [&](std::size_t i, const Json& v) -> Status {
    switch (i) {
      case 0: {
        auto q = parse_queued_calls(v);
        if (!q) return std::unexpected(q.error());
        local.queue = std::move(*q);
        return {};
      }
      case 1: {
        auto p = parse_call_list(v);
        if (!p) return std::unexpected(p.error());
        local.personal = std::move(*p);
        return {};
      }
      default: {
        if (v.is_null()) {
          local.teams.reset();
          return {};
        }
        if (!v.is_array()) return bad("\"teams\" is not a list");
        std::vector<std::string> teams;
        for (const Json& t : v) {
          if (!t.is_string()) return bad("a team is not a text");
          teams.push_back(t.get<std::string>());
        }
        local.teams = std::move(teams);
        return {};
      }
    }
  });
  if (!s) return std::unexpected(s.error());
  return local;
}

Local read_call_log_file(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / "connections" / "calls.json");
  if (!text) return {};
  // Strict: a key that occurs twice anywhere makes the file unreadable.
  auto value = parse_strict(*text);
  if (!value || value->is_null()) return {};
  auto local = parse_local_calls(*value);
  if (!local) return {};
  return std::move(*local);
}

}  // namespace ax
