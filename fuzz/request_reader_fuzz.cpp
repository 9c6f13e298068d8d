// The front door's reading of a request: the head with the connection's
// parser and limits, the body under its path's limit, its text and JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/http_connection.hpp"
#include "server/request_guards.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reading = ax::read_request_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (reading.head) {
    // The header readers the guards use.
    (void)reading.head->header_text("Authorization");
    (void)reading.head->header_text("Origin");
    (void)reading.head->header("Cookie");
    (void)reading.head->header("Content-Type");
  }
  if (reading.json) (void)ax::dump_compact(*reading.json);
  return 0;
}
