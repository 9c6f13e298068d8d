/*
 * Turns each exchange with Vellichord into a JSON value or a `DesignError` whose kind steers what
 * happens next. `page_design_kit` reads the stored kit, asks for the current version when the last
 * check is too old, and hands over to `fetch_page_design_guide` when there is no kit or a newer
 * version exists. That fetch combines a guide call with several file reads and writes the kit back
 * under the key it was read for. Requests pass through `call_vellichord_mcp`, which leaves the
 * reading of the body to `decode_vellichord_answer`. The shared link carries the access lookup,
 * the design lists, the store and the fetch lock.
 */
#include "page_ds/vellichord_client.hpp"

#include <array>
#include <charconv>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "common/env.hpp"
#include "common/http_client.hpp"
#include "common/json_fields.hpp"
#include "common/reply_slot.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "common/web_address.hpp"
#include "page_ds/design_inline.hpp"
#include "page_store/page_records.hpp"

namespace ax {

namespace {

using namespace std::chrono_literals;

// Bounds one HTTP request; the access lookup that runs before it is not included.
constexpr auto kCallLimit = 20s;
// Shorter than the request's own limit, so a slow version check stops holding up the caller while
// the request itself may still run on.
constexpr auto kCheckLimit = 8s;
constexpr int kMaxReadCalls = 12;
// Measured on the whole file after reading; a larger example page is left out of the kit, not cut.
constexpr std::size_t kMaxExampleBytes = 200'000;
constexpr std::int64_t kDefaultRecheckMs = 120'000;

// The kind decides control flow, not just wording: only `Gone` makes `page_design_kit` withhold a
// kit it has stored, and only `Gone` lets the style sheet search move on to the second family.
std::unexpected<DesignError> design_error(DesignErrorKind kind, std::string message) {
  return std::unexpected(DesignError{kind, std::move(message)});
}

std::unexpected<DesignError> not_connected(std::string message) {
  return design_error(DesignErrorKind::NotConnected, std::move(message));
}
std::unexpected<DesignError> failed(std::string message) {
  return design_error(DesignErrorKind::Failed, std::move(message));
}
// For answers in which the service itself reports an error or sends text that is not JSON, and for
// a design without a style sheet. Transport trouble must not use this kind, or a short outage
// would hide stored kits.
std::unexpected<DesignError> gone(std::string message) {
  return design_error(DesignErrorKind::Gone, std::move(message));
}

// An integer member: a JSON integer that fits a signed 64-bit number, else
// none.
std::optional<std::int64_t> integer_member(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v ? json_i64(*v) : std::nullopt;
}

// "scheme://host[:port]" of an address, for keeping redirects on it.
std::string origin_of(std::string_view url) {
  const std::size_t start = url.find("://");
  // Without a scheme the text is returned unchanged. An address without path, query or fragment
  // also comes back whole, because `substr` accepts npos as a length.
  if (start == std::string_view::npos) return std::string(url);
  const std::size_t end = url.find_first_of("/?#", start + 3);
  return std::string(url.substr(0, end));
}

// The first content element's text, "" without one.
std::string first_content_text(const Json& result) {
  const Json* content = json_member(result, "content");
  if (content == nullptr || !content->is_array()) return {};
  // Elements without a string "text" are passed over, so the text need not be in the first
  // element.
  for (const Json& item : *content) {
    const Json* text = json_member(item, "text");
    if (text != nullptr && text->is_string()) return text->get<std::string>();
  }
  return {};
}

// The wrapper class of an example page: the first word of the <main>
// element's class, else of a block whose class ends in "-page".
std::optional<std::string> wrapper_class(std::string_view example) {
  // The patterns are tried in order, and the first match settles the result: if its class is
  // blank, the answer is none and the second pattern is not tried. A class of "sheet wide" gives
  // "sheet".
  for (const RE2* re : {&design_main_class_re(), &design_page_class_re()}) {
    std::string classes;
    if (!RE2::PartialMatch(re2::StringPiece(example.data(), example.size()), *re, &classes)) continue;
    std::string_view rest = trim_unicode(classes);
    const std::size_t end = rest.find_first_of(" \t\r\n\f");
    std::string word(rest.substr(0, end));
    if (word.empty()) return std::nullopt;
    return word;
  }
  return std::nullopt;
}

std::string text_or_empty(const Json& object, std::string_view key) { return json_string_field(object, key); }

}  // namespace

VellichordLink::VellichordLink(std::shared_ptr<PageStore> store, std::string endpoint)
    : store_(std::move(store)), endpoint_(std::move(endpoint)) {
  while (endpoint_.ends_with('/')) endpoint_.pop_back();
}

void VellichordLink::install_access(VellichordAccessLookup lookup) {
  std::lock_guard lock(mu_);
  // An empty lookup is ignored without using up the single installation, so a real one can still
  // follow.
  if (access_ || !lookup) return;
  access_ = std::make_shared<const VellichordAccessLookup>(std::move(lookup));
}

// Hands out shared ownership, so a caller can await the lookup without holding the mutex.
std::shared_ptr<const VellichordAccessLookup> VellichordLink::access() const {
  std::lock_guard lock(mu_);
  return access_;
}

std::optional<CachedDesignList> VellichordLink::design_list(const std::string& space) const {
  std::lock_guard lock(mu_);
  auto it = designs_.find(space);
  if (it == designs_.end()) return std::nullopt;
  return it->second;
}

void VellichordLink::put_design_list(const std::string& space, CachedDesignList list) {
  std::lock_guard lock(mu_);
  designs_[space] = std::move(list);
}

std::optional<Json> VellichordLink::design_entry(const std::string& space, std::string_view design) const {
  std::lock_guard lock(mu_);
  auto it = designs_.find(space);
  if (it == designs_.end() || !it->second.list.is_array()) return std::nullopt;
  for (const Json& entry : it->second.list) {
    // Returned by value while the lock is held, so the entry stays valid when `put_design_list`
    // replaces the list.
    if (text_or_empty(entry, "id") == design) return entry;
  }
  return std::nullopt;
}

// Lines with other fields, such as "event:", are dropped. The two lines `data: {"a":` and `data:
// 1}` give `{"a":1}`.
std::string collect_event_stream_data(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (line.starts_with("data:")) out += trim_unicode(line.substr(5));
  }
  return out;
}

DesignResult<Json> decode_vellichord_answer(std::string_view body) {
  const std::string_view lead = trim_unicode_start(body);
  std::optional<Json> answer;
  if (lead.starts_with('{')) {
    answer = parse_lenient(lead);
  } else {
    answer = parse_lenient(collect_event_stream_data(body));
  }
  if (!answer) return failed("Vellichord's answer could not be read.");
  // The checks run from the outside in: a JSON-RPC error, then a tool error, then structured
  // content, then text. An earlier match hides the later ones.
  if (const Json* error = json_member(*answer, "error"); error != nullptr)
    return gone(text_or_empty(*error, "message"));
  const Json& result = json_member_or_null(*answer, "result");
  const std::string text = first_content_text(result);
  // A tool that fails puts its message in the content text, so this must come before that text is
  // tried as a value. Only the JSON value true counts as the mark.
  if (const Json* marked = json_member(result, "isError"); marked != nullptr && *marked == Json(true))
    return gone(text);
  if (const Json* structured = json_member(result, "structuredContent");
      structured != nullptr && structured->is_object())
    return *structured;
  // Text that is not JSON is taken as a message, so a plain "No such design" becomes a `Gone`
  // error with that sentence.
  auto value = parse_lenient(text);
  if (!value) return gone(text);
  return std::move(*value);
}

Task<DesignResult<Json>> call_vellichord_mcp(std::shared_ptr<VellichordLink> link, std::string space,
                                             std::string tool, Json arguments) {
  std::shared_ptr<const VellichordAccessLookup> lookup = link->access();
  if (!lookup) co_return not_connected("Vellichord isn't connected.");
  // The result has two layers: an error means the connection failed, while a success holding
  // nullopt means the space has no connection. They map to different error kinds.
  auto got = co_await (*lookup)(space);
  if (!got) co_return failed(std::move(got.error()));
  if (!*got) co_return not_connected("Vellichord isn't connected in this space.");
  const VellichordAccess access = std::move(**got);
  const std::string address = access.resource.empty() ? link->endpoint() : access.resource;
  // The token goes only to an address that keeps it private on the way.
  if (!is_https_or_loopback_url(address))
    co_return failed("Vellichord can't be reached (its address is neither https nor on this computer).");

  Json params = Json::object();
  params["name"] = std::move(tool);
  params["arguments"] = std::move(arguments);
  Json call = Json::object();
  call["jsonrpc"] = "2.0";
  // A fixed id is enough, since each request carries one call and its answer arrives in the same
  // HTTP response.
  call["id"] = 1;
  call["method"] = "tools/call";
  call["params"] = std::move(params);

  HttpRequest request;
  request.method = "POST";
  request.url = address;
  request.headers.emplace_back("Authorization", "Bearer " + access.token);
  request.headers.emplace_back("Content-Type", "application/json");
  // Both forms are offered because `decode_vellichord_answer` can read either.
  request.headers.emplace_back("Accept", "application/json, text/event-stream");
  request.body = dump_compact(call);
  request.timeout = kCallLimit;
  request.redirect_origin = origin_of(address);
  // Counted before sending, so a request that never gets a response is included.
  link->count_request();
  auto response = co_await shared_http_client().fetch(std::move(request));
  if (!response)
    co_return failed(fmt::format("Vellichord can't be reached ({}).", without_full_stops(response.error().message)));
  // Tested before the general check for 400 and above, which would otherwise report these two as
  // plain failures.
  if (response->status == 401 || response->status == 403)
    co_return not_connected("Vellichord refused the connection: connect it again in Settings \u2192 Connectors.");
  if (response->status >= 400) co_return failed(fmt::format("Vellichord answered {}.", response->status));
  co_return decode_vellichord_answer(response->body);
}

Task<DesignGuideAnswer> ask_design_guide(std::shared_ptr<VellichordLink> link, std::string space, std::string design) {
  Json args = Json::object();
  // Copied here because `design` is moved into the answer two lines further on.
  args["design"] = design;
  DesignGuideAnswer out;
  out.design = std::move(design);
  out.result = co_await call_vellichord_mcp(std::move(link), std::move(space), "design_guide", std::move(args));
  co_return out;
}

Task<DesignResult<std::string>> read_design_file(std::shared_ptr<VellichordLink> link, std::string space,
                                                 std::string design, std::string path, std::int64_t version) {
  std::string collected;
  std::int64_t offset = 0;
  for (int call = 0; call < kMaxReadCalls; ++call) {
    Json args = Json::object();
    args["design"] = design;
    args["path"] = path;
    // Every page names the same version, so a file is not put together from two versions if the
    // design changes during the reading.
    args["version"] = version;
    args["offset"] = offset;
    auto page = co_await call_vellichord_mcp(link, space, "design_read", std::move(args));
    if (!page) co_return std::unexpected(std::move(page.error()));
    collected += text_or_empty(*page, "text");
    const std::optional<std::int64_t> next = integer_member(*page, "nextOffset");
    // The offset must grow. After reading at 0, a next offset of 5000 continues, but 5000 again on
    // the following page ends the loop, as does a missing one.
    if (!next || *next <= offset) break;
    offset = *next;
  }
  co_return collected;
}

Task<DesignResult<DesignKit>> fetch_page_design_guide(std::shared_ptr<VellichordLink> link, std::string space,
                                                      std::string design) {
  // Held until the coroutine ends, store write included, so fetches on one link do not interleave.
  // The functions called from here do not take this lock; one that did would wait on itself.
  auto guard = co_await link->fetch_lock().lock();
  Json args = Json::object();
  args["design"] = design;
  auto guide = co_await call_vellichord_mcp(link, space, "design_guide", std::move(args));
  if (!guide) co_return std::unexpected(std::move(guide.error()));
  const Json& answer = *guide;
  // A missing version becomes 0. The same number goes into the file reads and the kit, which ties
  // the style sheet and example to the guide's version.
  const std::int64_t version = integer_member(answer, "version").value_or(0);
  std::optional<std::string> example_path;
  if (const Json* e = json_member(answer, "example"); e != nullptr && e->is_string()) example_path = e->get<std::string>();

  std::string first = "vellichord";
  if (example_path) {
    // The folder of the example chooses the family tried first: "wren/sample.html" puts wren
    // ahead, and an unknown folder keeps vellichord first.
    const std::string family = example_path->substr(0, example_path->find('/'));
    if (family == "vellichord" || family == "wren") first = family;
  }
  const std::string second = first == "vellichord" ? "wren" : "vellichord";
  const std::array<std::string, 2> families{first, second};
  std::optional<std::string> css;
  for (const std::string& family : families) {
    auto sheet = co_await read_design_file(link, space, design, family + "/artifact.css", version);
    if (sheet) {
      css = std::move(*sheet);
      break;
    }
    // Only `Gone` leads on to the other family; a lost connection or a timeout ends the fetch with
    // its own error.
    if (sheet.error().kind != DesignErrorKind::Gone) co_return std::unexpected(std::move(sheet.error()));
  }
  if (!css) co_return gone(fmt::format("\u201c{}\u201d has no artifact CSS.", text_or_empty(answer, "name")));

  std::optional<std::string> example;
  if (example_path) {
    auto page = co_await read_design_file(link, space, design, *example_path, version);
    // The example is optional: a failed read or an oversized page leaves it empty and the kit is
    // still made.
    if (page && page->size() <= kMaxExampleBytes) example = std::move(*page);
  }

  DesignKit kit;
  kit.id = "vlch:" + design;
  kit.name = text_or_empty(answer, "name");
  kit.source = "vellichord";
  kit.design = design;
  kit.version = version;
  // Space and team come from the last design list put for this space. Without a list or a matching
  // entry they keep their defaults.
  if (auto entry = link->design_entry(space, design)) {
    if (const Json* s = json_member(*entry, "space"); s != nullptr && s->is_string()) kit.space = s->get<std::string>();
    if (const Json* t = json_member(*entry, "team"); t != nullptr && t->is_string()) kit.team = t->get<std::string>();
  }
  kit.css = std::move(*css);
  kit.guide = text_or_empty(answer, "guide");
  // Must run before the next line moves the example's text away.
  if (example) kit.wrapper = wrapper_class(*example);
  kit.example = std::move(example);
  kit.fetched_at = kit.checked_at = now_ms();
  // Capturing by reference works because the coroutine waits for the write before its locals go.
  // The write's result is ignored, so the kit is returned in any case.
  auto store_kit = [&link, &kit] {
    (void)put_page_kv(link->store(), "ds.kit." + *kit.design, dump_compact(design_kit_to_json(kit)));
  };
  co_await run_blocking(store_kit);
  co_return kit;
}

Task<DesignResult<DesignKit>> page_design_kit(std::shared_ptr<VellichordLink> link, std::string space,
                                              std::string design) {
  auto read = [&link, &design] { return read_cached_design_kit(link->store(), design); };
  std::optional<DesignKit> cached = co_await run_blocking(read);
  const std::int64_t now = now_ms();
  // With the default interval, a kit checked 90 seconds ago is returned without a request, and one
  // checked 150 seconds ago goes on to the check.
  if (cached && now - cached->checked_at < design_recheck_ms()) co_return std::move(*cached);

  // The check runs on its own; past the limit it is left to finish unheard.
  auto ex = co_await boost::asio::this_coro::executor;
  auto [sender, receiver] = make_reply_slot<DesignGuideAnswer>(ex);
  // Captures nothing on purpose: a coroutine lambda's captures live in the lambda object, which is
  // gone once this function returns. Parameters are kept in the coroutine's own frame, so a late
  // check can still finish.
  auto check = [](std::shared_ptr<VellichordLink> link, std::string space, std::string design,
                  ReplySender<DesignGuideAnswer> out) -> Task<void> {
    out.send(co_await ask_design_guide(std::move(link), std::move(space), std::move(design)));
  };
  boost::asio::co_spawn(ex, check(link, space, design, std::move(sender)), boost::asio::detached);
  Reply<DesignGuideAnswer> reply = co_await receiver.wait(std::chrono::milliseconds(kCheckLimit));
  DesignResult<Json> checked = reply.value ? std::move(reply.value->result) : failed("Vellichord took too long.");

  if (!checked) {
    // A stored kit bridges a timeout or connection trouble, but not `Gone`. Its check time is not
    // renewed here, so the next call checks again.
    if (checked.error().kind == DesignErrorKind::Gone || !cached) co_return std::unexpected(std::move(checked.error()));
    co_return std::move(*cached);
  }
  const std::optional<std::int64_t> newest = integer_member(*checked, "version");
  // Without a stored kit the check's answer only shows that the design can be reached, and the
  // fetch asks for the guide again. An answer without a version, or with one not above the stored
  // one, keeps the stored kit.
  if (!cached || (newest && cached->version < *newest))
    co_return co_await fetch_page_design_guide(std::move(link), std::move(space), std::move(design));
  // Only the check time moves; `fetched_at` keeps telling when the content was loaded.
  cached->checked_at = now_ms();
  auto renew = [&link, &design, &cached] {
    (void)put_page_kv(link->store(), "ds.kit." + design, dump_compact(design_kit_to_json(*cached)));
  };
  co_await run_blocking(renew);
  co_return std::move(*cached);
}

// "+500" gives 500 and "-5" gives -5, while "+-5", "5s" and an empty value give the default. With
// 0 or less, a kit checked at or before the present moment is checked again on every call.
std::int64_t design_recheck_ms() {
  const std::optional<std::string> value = read_env("PELORCAST_DS_RECHECK_MS");
  if (!value) return kDefaultRecheckMs;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  const bool negative = text.starts_with('-') && value->front() != '+';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return kDefaultRecheckMs;
  for (char c : text)
    if (c < '0' || c > '9') return kDefaultRecheckMs;
  // Read with the sign so that the most negative number fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(text);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), out);
  // Digits alone can still exceed 64 bits; `from_chars` then reports an error and the default
  // applies.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return kDefaultRecheckMs;
  return out;
}

}  // namespace ax
