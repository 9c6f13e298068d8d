// The request and answer values the front door works on, free of sockets:
// the connection code fills an IncomingRequest from what it parsed and
// writes an HttpAnswer back, so every decision can be tested without a
// network.
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ax {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The largest request head (its request line, its headers and the line
// breaks between them) a request may have.
inline constexpr std::size_t kRequestHeadLimit = 64u << 10;
// The first value of the header `name` (compared without regard to case),
// or null.
const std::string* find_header(const HeaderList& headers, std::string_view name);

// A request as received, before its body is read.
struct IncomingRequest {
  std::string method;  // as sent: "GET", "POST", or an extension method
  std::string target;  // the request target, undecoded
  unsigned version = 11;  // 10 or 11
  HeaderList headers;     // in the order received, names as sent

  // First value of the header `name` (compared without regard to case).
  const std::string* header(std::string_view name) const;
  // The first value when every byte of it is visible ASCII (0x20-0x7E) or a
  // tab; nullopt when the header is absent or holds any other byte.
  std::optional<std::string_view> header_text(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name) != nullptr; }
};

class AnswerPieces;  // common/answer_pieces.hpp

// An answer: status, ordered headers, body bytes.
struct HttpAnswer {
  std::uint16_t status = 200;
  HeaderList headers;
  std::string body;
  // When set, the body is these pieces, asked for one at a time as the
  // reader takes them (and `body` stays empty).
  std::shared_ptr<AnswerPieces> pieces;
  // Given the body once it is written out (Answer::after_written).
  std::function<void(std::string&&)> after_written;

  // Replaces an earlier value of the same name (case-insensitive) in place,
  // or appends.
  void set_header(std::string_view name, std::string value);
  const std::string* header(std::string_view name) const;
};

// Visible ASCII or tab throughout.
bool is_visible_header_text(std::string_view value);

}  // namespace ax
