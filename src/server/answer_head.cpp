#include "server/answer_head.hpp"

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include "common/text.hpp"

namespace ax {

namespace {

namespace http = boost::beast::http;

// Beast's fields hold a value of at most this many bytes.
constexpr std::size_t kLongestValue = 65533;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The names whose fields Beast's response sets or rewrites itself.
bool is_framing_name(std::string_view name) {
  return equals_ascii_ci(name, "connection") || equals_ascii_ci(name, "content-length") ||
         equals_ascii_ci(name, "transfer-encoding");
}

// True when Beast would write the headers as they are, in their order.
bool written_as_given(const HttpAnswer& answer) {
  if (answer.status < 200 || answer.status > 999 || answer.status == 204 || answer.status == 304) return false;
  const HeaderList& headers = answer.headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    if (value.size() > kLongestValue || name.size() > kLongestValue) return false;
    if (!value.empty() && (is_blank(value.front()) || is_blank(value.back()))) return false;
    if (is_framing_name(name)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (equals_ascii_ci(headers[j].first, name)) return false;
    }
  }
  return true;
}

// Pieces copied one after another into room sized for them beforehand.
class Copier {
 public:
  explicit Copier(char* at) : at_(at) {}
  void put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }

 private:
  char* at_;
};

std::string_view decimal(char (&room)[24], std::uint64_t n) {
  return std::string_view(room, static_cast<std::size_t>(std::to_chars(room, room + sizeof room, n).ptr - room));
}

// The status line, the fields `each_field` gives (it calls its argument
// with each name and value in order) and the blank line, into `out`.
template <class EachField>
void write_head(std::string& out, unsigned version, unsigned status, EachField each_field) {
  char status_room[24];
  const std::string_view status_text = decimal(status_room, status);
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  std::size_t size = 9 + status_text.size() + 1 + reason.size() + 2 + 2;
  each_field([&](std::string_view name, std::string_view value) { size += name.size() + 2 + value.size() + 2; });
  out.resize_and_overwrite(size, [&](char* room, std::size_t) {
    Copier c(room);
    c.put(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    c.put(status_text);
    c.put(" ");
    c.put(reason);
    c.put("\r\n");
    each_field([&](std::string_view name, std::string_view value) {
      c.put(name);
      c.put(": ");
      c.put(value);
      c.put("\r\n");
    });
    c.put("\r\n");
    return size;
  });
}

}  // namespace

void write_answer_head(std::string& out, const HttpAnswer& answer, unsigned version, bool keep_alive,
                       std::size_t length) {
  if (written_as_given(answer)) {
    // As Beast's keep_alive() sets it on a response that had none.
    std::string_view connection;
    if (version < 11 && keep_alive) connection = "keep-alive";
    if (version >= 11 && !keep_alive) connection = "close";
    char length_room[24];
    const std::string_view length_text = decimal(length_room, length);
    write_head(out, version, answer.status, [&](auto&& field) {
      for (const auto& [name, value] : answer.headers) field(name, value);
      if (!connection.empty()) field("Connection", connection);
      field("Content-Length", length_text);
    });
    return;
  }
  http::response<http::empty_body> res;
  res.version(version);
  res.result(answer.status);
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
  // As a body of `length` bytes prepares it: none may go with a status
  // that carries no body.
  const bool bodiless = http::to_status_class(res.result()) == http::status_class::informational ||
                        res.result() == http::status::no_content || res.result() == http::status::not_modified;
  if (bodiless && length > 0) throw std::invalid_argument("invalid response body");
  res.content_length(length);
  write_head(out, version, answer.status, [&](auto&& field) {
    for (const auto& f : res) field(std::string_view(f.name_string()), std::string_view(f.value()));
  });
}

}  // namespace ax
