/*
 * Sends an HTTP request whose URL, headers and body may hold secret placeholders, and returns the
 * answer as text with the values masked. The tool entry reads the call, fetches the grants, builds
 * the request from them and masks the outcome once more before it leaves. In between, the request
 * function fills the placeholders, checks the destination against the grants and follows redirects
 * itself, repeating that check before each hop. Refusals travel as ordinary outcomes with a failed
 * flag, and a second flag asks for the refusal to be logged to the app.
 */
#include "secret_tools/secret_http.hpp"

#include <algorithm>
#include <chrono>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "common/http_client.hpp"
#include "common/text.hpp"
#include "secrets/secret_placeholders.hpp"
#include "tools/host_tool_calls.hpp"
#include "tools/tool_result.hpp"

namespace ax {

namespace {

using Clock = std::chrono::steady_clock;
namespace urls = boost::urls;

constexpr std::string_view kNotAUrl = "Give a full URL (https://…).";

// Expects a name already in lower case; "Host" would not match. These headers could name another
// host than the URL that was checked.
bool is_forbidden_header(std::string_view lower) {
  for (std::string_view f : {"host", "x-forwarded-host", "forwarded", "x-forwarded-for", "x-host", "x-original-host"})
    if (lower == f) return true;
  return lower.starts_with(":");
}

// No line break, no other control character but tab.
bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed, and would
    // count as a control character.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Space is not allowed, and an empty text passes, so a caller that needs content tests for that
// itself.
bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x21 && c <= 0x7E;
  });
}

// Tab and 0x20-0x7E only.
bool is_shown_header_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::string host_of(std::string_view url) { return url_host_text(url).value_or(""); }

// "scheme://host/path" of a URL, never its query.
std::string shown_target(const urls::url_view& url) {
  // The query is left out because a filled-in value may stand there.
  return to_lower_ascii(url.scheme()) + "://" + host_of(url.buffer()) + std::string(url.encoded_path());
}

// Nothing means the destination is allowed; a text is the reason it is not.
std::optional<std::string> destination_refusal(std::string_view url, const std::vector<SecretGrant>& grants) {
  auto checked = check_secret_destination(url, grants_destinations(grants));
  if (checked) return std::nullopt;
  return checked.error().message;
}

SecretHttpOutcome refused(std::string text, bool log = false) { return SecretHttpOutcome{std::move(text), true, log}; }

// Expects lower case. The substring tests also catch relatives such as "application/gzip".
bool is_binary_type(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/") ||
         type.find("octet-stream") != std::string_view::npos || type.find("zip") != std::string_view::npos ||
         type.find("pdf") != std::string_view::npos;
}

// Valid UTF-8, a character cut at the end of the sample forgiven.
bool sample_is_utf8(std::string_view body) {
  std::string_view sample = body.substr(0, 4096);
  if (sample.size() < body.size()) {
    // Steps back to the first byte of the last character and drops that character, whole or cut. A
    // sample ending in C3 A9 finds C3 at the second step and loses both bytes. Three steps are
    // enough, since a cut four-byte character leaves at most three bytes; a whole one stays and is
    // valid.
    for (std::size_t back = 1; back <= 3 && back <= sample.size(); ++back) {
      auto c = static_cast<unsigned char>(sample[sample.size() - back]);
      if ((c & 0xC0) == 0x80) continue;
      if (c >= 0xC0) sample.remove_suffix(back);
      break;
    }
  }
  return is_valid_utf8(sample);
}

bool looks_like_text(std::string_view body) {
  if (sample_is_utf8(body)) return true;
  std::string decoded = decode_utf8_lossy(body);
  std::size_t replacements = 0;
  for (std::size_t at = decoded.find("\xEF\xBF\xBD"); at != std::string::npos; at = decoded.find("\xEF\xBF\xBD", at + 3))
    ++replacements;
  // Allows one replacement character per 20 bytes: a body of 100 bytes may have 5, one under 20
  // bytes none.
  return body.size() / 20 >= replacements;
}

std::string answer_text(const HttpResponse& response, const std::string& method, const urls::url_view& url,
                        const SecretMasker& masker) {
  std::string text = fmt::format("HTTP {} {} ({} {})\n", response.status, http_status_reason(response.status), method,
                                 shown_target(url));
  // One line per name, its values together, in the order they came.
  std::vector<std::pair<std::string, std::string>> grouped;
  for (const auto& [name, value] : response.headers) {
    auto same = std::find_if(grouped.begin(), grouped.end(), [&](const auto& g) { return g.first == name; });
    if (same == grouped.end()) grouped.emplace_back(name, value);
    else same->second += ", " + value;
  }
  for (const auto& [name, value] : grouped)
    text += name + ": " + (is_shown_header_value(value) ? value : std::string("(binary)")) + "\n";
  text += "\n";
  const std::string* type_header = response.header("content-type");
  std::string type = type_header && is_visible_ascii(*type_header) ? to_lower_ascii(*type_header) : std::string();
  const std::string& body = response.body;
  if (is_binary_type(type) || !looks_like_text(body)) {
    text += fmt::format("({} bytes of {}, not shown)", body.size(), type_header ? *type_header : "binary data");
  } else {
    // A body that timed out counts as cut too, since it may end in the middle of a value.
    auto [shown, cut] = mask_read_output(masker, decode_utf8_lossy(body), response.body_cut || response.body_timed_out);
    text += shown;
    if (cut) text += "\n\n(… the rest of the answer is not shown)";
  }
  if (response.body_cut) text += "\n\n(the answer was longer than 2 MB: the rest was not read)";
  if (response.body_timed_out) text += "\n\n(the answer stopped coming before the time limit: what came is above)";
  return text;
}

}  // namespace

Task<SecretHttpOutcome> perform_secret_http_request(SecretHttpRequest r) {
  // One deadline covers the first request and its redirects together.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(r.timeout_s);
  auto filled_url = fill_secret_placeholders(r.url, r.values);
  if (!filled_url) co_return refused(filled_url.error().message);
  urls::url current;
  if (auto parsed = urls::parse_absolute_uri(*filled_url)) current = *parsed;
  else co_return refused(std::string(kNotAUrl));
  // The filled URL is checked, not the given one, since a placeholder may change where it points.
  if (auto no = destination_refusal(current.buffer(), r.grants)) co_return refused(*no + " Nothing was sent.", true);

  HttpRequest request;
  request.method = r.method;
  for (const auto& [given_name, given_value] : r.headers) {
    std::string name = to_lower_ascii(trim_unicode(given_name));
    if (is_forbidden_header(name))
      co_return refused(fmt::format("The {} header can't be set: the request goes to the URL's host.", name));
    if (!is_http_token(name)) co_return refused("“" + name + "” is not a header name.");
    auto value = fill_secret_placeholders(given_value, r.values);
    if (!value) co_return refused(value.error().message);
    // Checked after filling: a secret with a line break in it would otherwise start a new header
    // line.
    if (!is_header_value(*value))
      co_return refused(fmt::format(
          "The {} header can't carry that value (a line break or a character headers don't allow).", name));
    request.headers.emplace_back(std::move(name), std::move(*value));
  }
  if (r.body) {
    auto body = fill_secret_placeholders(*r.body, r.values);
    if (!body) co_return refused(body.error().message);
    request.body = std::move(*body);
  }
  // The client must not follow redirects itself, or a hop would be sent without the destination
  // check below.
  request.follow_redirects = false;
  request.max_body = kSecretAnswerRead;
  request.cut_long_body = true;
  request.body_grace = std::chrono::milliseconds(200);

  for (int redirects = 0;;) {
    const std::string host = host_of(current.buffer());
    request.url = std::string(current.buffer());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A hop gets at least 100 ms even when less is left, so the whole may run slightly past the
    // deadline.
    request.timeout = std::max(left, std::chrono::milliseconds(100));
    // A loopback host gets a client of its own; this pointer keeps it alive while the fetch is
    // awaited.
    std::shared_ptr<HttpClient> direct = is_loopback_host(host) ? build_http_client() : nullptr;
    const HttpClient& client = direct ? *direct : shared_http_client();
    auto answer = co_await client.fetch(request);
    if (!answer) {
      if (answer.error().code == "timed_out")
        co_return refused(fmt::format("{} did not answer within {} s.", host, r.timeout_s));
      co_return refused(fmt::format("The request to {} failed: {}", host, answer.error().message));
    }
    const int status = answer->status;
    const std::string* location = answer->header("location");
    // A 3xx without a usable location, such as a 304, is handed back as a normal answer.
    if (status >= 300 && status <= 399 && location && !location->empty() && is_visible_ascii(*location)) {
      urls::url next;
      auto ref = urls::parse_uri_reference(*location);
      if (!ref || !urls::resolve(current, *ref, next))
        co_return refused(fmt::format("{} redirected to an address that isn't one ({}).", host, *location));
      if (redirects >= kMaxSecretRedirects)
        co_return refused(fmt::format("Too many redirects (more than {}).", kMaxSecretRedirects));
      // The next hop carries the same headers, filled-in values included, so its host must pass
      // the same check first.
      if (auto no = destination_refusal(next.buffer(), r.grants)) {
        co_return refused(fmt::format("Stopped at a redirect ({} from {}) to {}: {} Nothing was sent there.", status,
                                      host, shown_target(next), *no),
                          true);
      }
      // A POST becomes a GET on 301 and 302, while a PUT keeps its method and body. On 303 all but
      // HEAD become GET; 307 and 308 change nothing.
      const bool to_get = ((status == 301 || status == 302) && request.method == "POST") ||
                          (status == 303 && request.method != "HEAD");
      if (to_get || status == 303) {
        if (to_get) request.method = "GET";
        request.body.clear();
        // Headers that describe the body go with it; the plain comparison works because names were
        // put in lower case above.
        std::erase_if(request.headers, [](const auto& h) { return h.first == "content-type" || h.first == "content-length"; });
      }
      ++redirects;
      current = std::move(next);
      continue;
    }
    // Any status that gets here is an answer, not a failure: a 500 returns with failed unset.
    co_return SecretHttpOutcome{answer_text(*answer, request.method, current, r.masker), false, false};
  }
}

Task<Json> run_secret_http_tool(const SecretToolContext& context, Json args) {
  auto call = read_secret_http_call(args);
  if (!call) co_return tool_error_result(call.error());
  Json use = Json::object();
  use["names"] = strings_to_json_array(call->names);
  use["tool"] = "secret_http";
  use["detail"] = call->detail;
  use["host"] = call->host;
  auto grants = co_await fetch_secret_values(context, std::move(use));
  if (!grants) co_return tool_error_result(grants.error());
  SecretHttpRequest request;
  request.method = call->method;
  request.url = call->url;
  request.headers = call->headers;
  request.body = call->body;
  request.timeout_s = call->timeout_s;
  request.masker = grants_masker(*grants);
  for (const SecretGrant& g : *grants) request.values[g.name] = g.value;
  // Moved last, after the masker and the values have been built from the grants.
  request.grants = std::move(*grants);
  // The request is moved into the call, so the masker needed afterwards is copied first.
  SecretMasker masker = request.masker;
  SecretHttpOutcome outcome = co_await perform_secret_http_request(std::move(request));
  // Masks the whole text, since refusals, answer headers and the shown path can hold values too;
  // the log below gets this masked text.
  std::string text = mask_secret_values(masker, outcome.text);
  if (outcome.log) log_secret_use(context, call->names, "secret_http", call->detail, text);
  co_return tool_text_result(std::move(text), outcome.failed);
}

}  // namespace ax
