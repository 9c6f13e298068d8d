/*
 * Sends HTTP requests through libcurl, blocking in send or on the blocking pool through fetch.
 * send_once sets up one curl handle per request and runs it; curl calls back into on_header,
 * on_body and on_progress, which fill the response and note in a shared Sink why a transfer was
 * ended. After the transfer send_once turns those notes and curl's code into a response or an
 * error. send either lets curl follow redirects or, given an origin, follows them itself within
 * it. The clients' handles share DNS answers, connections and TLS sessions through Impl.
 */
#include "common/http_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/text.hpp"

namespace ax {

namespace {

// curl's global set-up is done once for the process, however many clients are built.
std::once_flag g_curl_init;

using Clock = std::chrono::steady_clock;

// State of one transfer, on send_once's stack. The callbacks run inside curl_easy_perform on the
// same thread, so it needs no lock. The flags record which callback ended the transfer, as curl's
// return code alone does not tell.
struct Sink {
  HttpResponse* response;
  std::size_t max_body;
  const HttpRequest* request = nullptr;
  CURL* curl = nullptr;
  std::size_t sunk = 0;  // bytes handed to the request's body sink
  bool sinking = false;  // this answer's body goes to the sink
  bool stopped = false;  // the body sink said no
  bool given_up = false;  // the request's give-up was raised
  bool cut_long_body = false;
  bool overflow = false;
  // The answer's head has come (its empty line), and when.
  bool head_done = false;
  Clock::time_point head_at;
  // With a body grace: the head must come by `head_deadline`, the body by
  // the later of that and `head_at + grace`.
  std::optional<Clock::time_point> head_deadline;
  std::chrono::milliseconds grace{0};
};

// Takes a piece of the body. Returning fewer bytes than came makes curl end the transfer, so each
// refusal sets its flag before returning 0.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  const auto& to = sink->request->body_sink;
  // Claiming the bytes as taken lets the transfer run to its normal end; the caller then gets the
  // status and headers of the failed answer with an empty body.
  if (to && !sink->sinking && !sink->request->sink_any_status) return n;  // dropped
  if (to && sink->sinking) {
    // The limit counts all bytes handed on. With max_body 10 and 8 already sunk, a piece of 4
    // would make 12, so none of it reaches the sink.
    if (sink->sunk + n > sink->max_body) {
      sink->overflow = true;
      return 0;
    }
    sink->sunk += n;
    if (!to(*sink->response, std::string_view(data, n))) {
      sink->stopped = true;
      return 0;
    }
    return n;
  }
  std::string& body = sink->response->body;
  // Also reached with a body sink when sink_any_status is set and the answer is a redirect: its
  // body is collected here instead of sunk.
  if (body.size() + n > sink->max_body) {
    if (sink->cut_long_body) {
      // Fills the body up to the limit exactly: with max_body 10 and 8 held, 2 bytes of a piece of
      // 4 are kept. `overflow` is set below as well, and body_cut is what later makes this a
      // success.
      body.append(data, sink->max_body - body.size());
      sink->response->body_cut = true;
    }
    sink->overflow = true;
    return 0;  // makes curl stop with a write error
  }
  body.append(data, n);
  return n;
}

// Returning nonzero ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  if (const auto& give_up = sink->request->give_up; give_up && give_up->load()) {
    sink->given_up = true;
    return 1;
  }
  // Without a deadline this callback was installed for `give_up` alone.
  if (!sink->head_deadline) return 0;
  Clock::time_point now = Clock::now();
  if (!sink->head_done) return now > *sink->head_deadline ? 1 : 0;
  // With a timeout of 10 s and a grace of 5 s, a head at 3 s leaves the body until 10 s (3 + 5 is
  // earlier), and a head at 9 s leaves it until 14 s.
  return now > std::max(*sink->head_deadline, sink->head_at + sink->grace) ? 1 : 0;
}

// Called by curl once per header line, the status line and the closing empty line included.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * count);
  // Each head starts afresh, interim 1xx heads included, so the headers left at the end are those
  // of the last answer.
  if (line.rfind("HTTP/", 0) == 0) {
    sink->response->headers.clear();  // a new response after a redirect
    sink->head_done = false;
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    sink->head_done = true;
    sink->head_at = Clock::now();
    // Set already here because the body sink is given the response with each piece, long before
    // send_once fills in the final status.
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    sink->response->status = static_cast<int>(status);
    const bool success = status >= 200 && status <= 299;
    // A 302 with a Location counts as a redirect and is kept from the sink; a 304 without one does
    // not, and is sunk under sink_any_status.
    const bool redirect = status >= 300 && status <= 399 && sink->response->header("location") != nullptr;
    sink->sinking = success || (sink->request->sink_any_status && !redirect);
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Names are stored in lower case; a line without a colon is left out.
    std::string name = to_lower_ascii(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    sink->response->headers.emplace_back(std::move(name), std::string(value));
  }
  return size * count;
}

// curl's own sockets are inheritable; every descriptor the host holds is
// opened close-on-exec.
curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
  // Setting the flag as the socket is created leaves no moment in which a program started by
  // another thread could inherit it.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  // The first of several headers with the same name wins. The pointer goes into `headers` and
  // holds only while that list is unchanged.
  for (const auto& [k, v] : headers)
    if (equals_ascii_ci(k, name)) return &v;
  return nullptr;
}

struct HttpClient::Impl {
  bool use_proxy;
  // One share handle keeps DNS answers and open connections between
  // requests; curl asks us to lock around its parts.
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, so that a DNS lookup need not wait for work on
  // connections.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  // curl passes back the pointer set as CURLSHOPT_USERDATA, which is this Impl.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }
};

HttpClient::HttpClient(bool use_proxy) : impl_(std::make_unique<Impl>()) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->use_proxy = use_proxy;
  impl_->share = curl_share_init();
  // The lock functions are in place before any data is marked as shared. The user pointer is to
  // the heap-held Impl, whose address stays the same for the client's life.
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
  // Runs before impl_ is destroyed, as curl may still call the lock functions during the clean-up.
  // Transfers using the share must have ended by then.
  if (impl_->share) curl_share_cleanup(impl_->share);
}

namespace {

// A redirect target inside `origin`: the origin itself, or followed by
// "/", "?" or "#".
bool within_origin(std::string_view url, std::string_view origin) {
  // The next character decides where the origin ends: an origin ending in "example.com" does not
  // admit a target that goes on as "example.com.org" or "example.com:81". The comparison is byte
  // for byte, so a different case does not match.
  if (!url.starts_with(origin)) return false;
  std::string_view rest = url.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  if (!request.redirect_origin) return send_once(request, request.follow_redirects, nullptr);
  // Redirects by hand, so that none leaves the origin (and takes the
  // request's headers with it).
  HttpRequest current = request;
  // `hop` counts redirects already followed. At 10 the redirect answer itself is returned, so at
  // most 11 requests are sent, and each has its own full time limits.
  for (int hop = 0;; ++hop) {
    std::string location;
    auto answer = send_once(current, false, &location);
    if (!answer) return answer;
    int s = answer->status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    // A redirect that may not be followed is no error: the caller gets the 3xx answer with its
    // headers.
    if (!redirect || location.empty() || hop >= 10 || !within_origin(location, *request.redirect_origin))
      return answer;
    // As browsers do: 303 always, and 301/302 after a POST, go on as GET.
    if ((s == 303 && current.method != "HEAD") || ((s == 301 || s == 302) && current.method == "POST")) {
      // 307 and 308 keep method and body, as do 301 and 302 after anything but a POST. The body
      // has to go along with the method, since send_once sends any body that is not empty.
      current.method = "GET";
      current.body.clear();
      std::erase_if(current.headers, [](const auto& h) {
        return equals_ascii_ci(h.first, "content-type") || equals_ascii_ci(h.first, "content-length");
      });
    }
    // The location is the absolute URL curl worked out from the header, so a relative Location
    // works too.
    current.url = std::move(location);
  }
}

// Runs one transfer. `location`, when given, receives the target of a redirect that was not
// followed, and stays unchanged when there is none.
Result<HttpResponse> HttpClient::send_once(const HttpRequest& request, bool follow, std::string* location) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("http_failed", "http client");
  HttpResponse response;
  Sink sink{&response, request.max_body, &request, curl};
  sink.cut_long_body = request.cut_long_body;
  // curl writes its message here during the transfer, so the buffer must last until the handle is
  // cleaned up.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  // "Name;" is how curl sends a header with an empty value ("Name:" would
  // remove the header).
  for (const auto& [k, v] : request.headers)
    headers = curl_slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip for bodies.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_SHARE, impl_->share);
  // Keeps curl from using signals for its timeouts, which would not suit transfers on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // A transfer that ends (its limit passed) never waits for a name lookup
  // still under way in the resolver's thread.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec_socket);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Both the first URL and the targets curl follows are held to these schemes; others, such as
  // file, fail.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (!impl_->use_proxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  if (request.path_as_is) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // A custom method changes only the word sent. Without NOBODY curl would wait for a body that an
  // answer to HEAD does not have.
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // POST, PUT and PATCH go this way even with an empty body, so that a length of 0 is sent.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    // curl does not copy the bytes: `request` must stay unchanged until the transfer ends. The
    // size is given apart, so zero bytes in the body are sent like any others.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // A body passed on as it comes is read in larger pieces than curl's
  // 16 KiB: each piece is whatever has arrived, so nothing waits for more.
  if (request.body_sink) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L << 10);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (request.stall_limit.count() > 0) {
    // Less than 1 byte a second over the whole stall limit ends the transfer with the same code as
    // a timeout.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit.count()));
  }
  // A timeout of 0 sets no overall limit, and a body grace then has no effect on the deadlines.
  if (request.timeout.count() > 0) {
    std::chrono::milliseconds limit = request.timeout;
    if (request.body_grace) {
      // The limit is watched here; curl's own is the backstop past the grace.
      sink.head_deadline = Clock::now() + request.timeout;
      sink.grace = *request.body_grace;
      // The latest end on_progress allows is timeout plus grace, for a head that came right at the
      // deadline: 15 s for 10 s and 5 s.
      limit += *request.body_grace;
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  }
  // curl asks about once a second even while nothing comes.
  if (sink.head_deadline || request.give_up) {
    // The progress callback is off by default and would not be called without this.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (location) {
    char* target = nullptr;
    // The target string belongs to the handle, so it is copied before the clean-up below.
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) *location = target;
  }
  // The header list is not copied by curl either and may be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // Looked at first: giving up also ends in CURLE_ABORTED_BY_CALLBACK, which the next line would
  // take for a timeout when there is a deadline.
  if (sink.given_up) return fail("given_up", "The request was given up.");
  const bool ran_out = rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && sink.head_deadline);
  // Both this and a stop by the sink show as a write error in `rc`, so the flags are looked at
  // before the general failure.
  if (sink.overflow && !response.body_cut) return fail("too_large", "The answer was too large.");
  if (sink.stopped) return fail("stopped", "The transfer was stopped.");
  // Once the head has come, a request with a grace keeps the part of the body that arrived and
  // marks it, instead of failing. A stall after the head ends here too.
  if (ran_out && request.body_grace && sink.head_done) {
    response.body_timed_out = true;
  } else if (ran_out) {
    return fail("timed_out", "The request timed out.");
  } else if (rc != CURLE_OK && !response.body_cut) {
    // curl may leave the buffer empty; the general text for the code stands in then.
    return fail("http_failed", errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  }
  response.status = static_cast<int>(status);
  return response;
}

Task<Result<HttpResponse>> HttpClient::fetch(HttpRequest request) const {
  // See run_blocking: the job is named and captures a local, not the parameter.
  auto req = std::make_shared<HttpRequest>(std::move(request));
  // The job shares ownership of the request but holds `this` as a plain pointer, so the client
  // must outlive the fetch.
  auto job = [this, req] { return send(*req); };
  auto out = co_await run_blocking(std::move(job));
  co_return out;
}

// Each call builds a client with its own share handle, so nothing is reused between it and the
// shared client.
std::shared_ptr<HttpClient> build_http_client() { return std::make_shared<HttpClient>(false); }

std::string_view http_status_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a Teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // A status without an entry gives an empty reason, which callers have to expect.
    default: return "";
  }
}

HttpClient& shared_http_client() {
  // Never destroyed, so code still running while the process exits can go on using it. The first
  // call builds it, and concurrent first callers wait for that.
  static HttpClient* client = new HttpClient(true);  // lives for the process
  return *client;
}

}  // namespace ax
