#include "common/json_within.hpp"

#include <cmath>
#include <cstddef>
#include <memory>

#include <simdjson.h>

#include "common/json.hpp"

namespace ax {

namespace {

namespace dom = simdjson::dom;

// Longer texts are left to nlohmann's events: a parser's buffers take
// about fourteen bytes for each byte of its longest text.
constexpr std::size_t kQuickLimit = 256u << 10;

// Follows nlohmann's events with nothing built, counting the depth: a
// root that is not an object or a level past the limit ends the read.
class ObjectWithin final : public nlohmann::json_sax<Json> {
 public:
  explicit ObjectWithin(int max_depth) : max_depth_(max_depth) {}
  bool null() override { return depth_ > 0; }
  bool boolean(bool) override { return depth_ > 0; }
  bool number_integer(number_integer_t) override { return depth_ > 0; }
  bool number_unsigned(number_unsigned_t) override { return depth_ > 0; }
  bool number_float(number_float_t v, const string_t&) override { return depth_ > 0 && std::isfinite(v); }
  bool string(string_t&) override { return depth_ > 0; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return ++depth_ <= max_depth_; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth_ >= 0; }
  bool start_array(std::size_t) override { return depth_ > 0 && ++depth_ <= max_depth_; }
  bool end_array() override { return --depth_ >= 0; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int max_depth_;
  int depth_ = 0;
};

bool read_as_object_within(std::string_view text, int max_depth) {
  ObjectWithin within(max_depth);
  try {
    return Json::sax_parse(text.begin(), text.end(), &within, nlohmann::detail::input_format_t::json,
                           /*strict=*/true);
  } catch (const std::exception&) {
    return false;
  }
}

// This thread's parser for `max_depth`, its buffers grown to the longest
// text it checked; none when they could not be had.
dom::parser* thread_parser(int max_depth) {
  thread_local std::unique_ptr<dom::parser> parser;
  const auto depth = static_cast<std::size_t>(max_depth);
  if (parser && parser->max_depth() == depth) return parser.get();
  auto p = std::make_unique<dom::parser>(kQuickLimit);
  if (p->allocate(4096, depth) != simdjson::SUCCESS) return nullptr;
  parser = std::move(p);
  return parser.get();
}

// simdjson counts a level for a container's values (not for an empty
// one's), so with the same limit it refuses values at the reader's last
// level and takes nothing deeper than the reader does.
bool quick_object_within(std::string_view text, int max_depth) {
  if (max_depth < 1 || text.size() > kQuickLimit) return false;
  dom::parser* parser = thread_parser(max_depth);
  if (parser == nullptr) return false;
  dom::element root;
  return parser->parse(text.data(), text.size()).get(root) == simdjson::SUCCESS && root.is_object();
}

}  // namespace

bool is_json_object_within(std::string_view text, int max_depth) {
  return quick_object_within(text, max_depth) || read_as_object_within(text, max_depth);
}

}  // namespace ax
