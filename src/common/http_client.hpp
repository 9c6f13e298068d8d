// Outgoing HTTP(S) on libcurl.
//
// Two kinds of client: `build_http_client()` gives a new client that never
// uses a proxy (for servers on this computer or at the end of a tunnel),
// `shared_http_client()` the one process-wide client that honours the
// environment's proxy settings (for everything on the internet). Both check
// certificates against the system's root set, follow at most 10 redirects
// and set no time limit of their own: each request brings its own. A
// request whose limit passes ends then, even while its name lookup is
// still under way.
//
// `send` blocks (call it from the blocking pool); `fetch` runs it there for
// a coroutine. A client is safe to share between threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/blocking.hpp"
#include "common/error.hpp"

namespace ax {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds timeout{0};  // 0: no limit
  std::size_t max_body = 64u << 20;      // a longer answer fails "too_large"
  // The connection's own limit (0: the transport's default); a connection
  // that is not made in time fails "http_failed".
  std::chrono::milliseconds connect_timeout{0};
  // The path is sent as given: no "." or ".." segment is folded away.
  bool path_as_is = false;
  // When set ("http://127.0.0.1:4630"), a redirect is followed only to an
  // address of this origin; any other is not followed and its 3xx answer
  // is the result.
  std::optional<std::string> redirect_origin;
  // False: no redirect is followed; a 3xx answer is the result, its
  // `location` header among the others.
  bool follow_redirects = true;
  // An answer whose body goes past `max_body` comes back with its first
  // `max_body` bytes and `body_cut` rather than failing "too_large".
  bool cut_long_body = false;
  // When set, an answer whose head came within the time limit but whose
  // body was still coming comes back with what came and `body_timed_out`
  // rather than failing "timed_out"; its body may take this long after the
  // head even when that passes the limit.
  std::optional<std::chrono::milliseconds> body_grace;
  // A transfer that receives nothing for this long fails "timed_out"
  // (0: no such limit).
  std::chrono::seconds stall_limit{0};
  // When set, the body of a success answer (2xx) is handed over piece by
  // piece as it comes instead of being kept in `body` (`max_body` still
  // caps it); `head` holds the answer's status and headers. The body of
  // any other answer is dropped. Returning false stops the transfer: it
  // fails "stopped".
  std::function<bool(const HttpResponse& head, std::string_view piece)> body_sink;
  // With a body sink: the body of every answer goes to it, not only a
  // success's; that of a redirect (a 3xx with a location) is kept in
  // `body` instead, as without a sink.
  bool sink_any_status = false;
  // When set, raising it ends the transfer within about a second, waiting
  // or not: it fails "given_up".
  std::shared_ptr<const std::atomic<bool>> give_up;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names in lower case, in the order received
  std::string body;
  bool body_cut = false;        // see HttpRequest::cut_long_body
  bool body_timed_out = false;  // see HttpRequest::body_grace
  // First value of a header (name compared case-insensitively).
  const std::string* header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(bool use_proxy);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Errors: "timed_out" (the request's limit passed), "too_large",
  // "given_up" (HttpRequest::give_up), or "http_failed" with the
  // transport's sentence.
  Result<HttpResponse> send(const HttpRequest& request) const;
  Task<Result<HttpResponse>> fetch(HttpRequest request) const;

 private:
  // One exchange; `follow`: curl follows redirects itself; `location`, when
  // given, receives the address a redirect answer points at.
  Result<HttpResponse> send_once(const HttpRequest& request, bool follow, std::string* location) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<HttpClient> build_http_client();
// The standard reason phrase of a status ("Not Found"); "" for a code that
// has none.
std::string_view http_status_reason(int status);
HttpClient& shared_http_client();

}  // namespace ax
