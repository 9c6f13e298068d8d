#include "helper/host_request.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace ax {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::optional<HostReply> post_to_host(std::uint16_t port, std::string_view target, std::string_view bearer,
                                      std::string body, std::chrono::milliseconds limit) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  // One deadline for the connect, the write and the read together.
  stream.expires_after(limit);
  http::request<http::string_body> request{http::verb::post, std::string(target), 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::authorization, "Bearer " + std::string(bearer));
  request.set(http::field::content_type, "application/json");
  request.set(http::field::connection, "close");
  request.body() = std::move(body);
  request.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kHostAnswerLimit);
  parser.header_limit(64 * 1024);
  bool read = false;
  const asio::ip::tcp::endpoint host(asio::ip::address_v4::loopback(), port);
  stream.async_connect(host, [&](beast::error_code connected) {
    if (connected) return;
    http::async_write(stream, request, [&](beast::error_code wrote, std::size_t) {
      if (wrote) return;
      http::async_read(stream, buffer, parser, [&](beast::error_code got, std::size_t) { read = !got; });
    });
  });
  io.run();
  if (!read) return std::nullopt;
  return HostReply{parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace ax
