// The routes of a page's versions: a version's HTML or source, the
// comparison of two, the restore of an old one, and the HTML and PDF
// downloads (a file in JSON for a paired screen, a save through the
// desktop app for a screen on this computer).
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/answer.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "page_render/page_render.hpp"
#include "page_routes/pages_api.hpp"
#include "pages/page_lists.hpp"
#include "pages/page_sync.hpp"
#include "pages/page_views.hpp"
#include "pages/pages_service.hpp"
#include "pages/publish.hpp"
#include "server/shared_state.hpp"
#include "service/data_dir.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

ApiAnswer answer_of(PageAnswer a) { return json_answer(static_cast<std::uint16_t>(a.status), std::move(a.body)); }
ApiAnswer not_found() { return json_error_answer(404, "not_found"); }

// None both when the parameter is absent and when it is not a decimal number, so callers choose
// one default for the two.
std::optional<std::int64_t> query_number(const ApiRequest& request, std::string_view name) {
  auto text = page_query(request, name);
  if (!text) return std::nullopt;
  return parse_decimal<std::int64_t>(*text);
}

// Answers a version as HTML or as source text, picked by the pattern's second capture. `draft`
// goes to either reader as it came, absent or not.
Task<ApiAnswer> version_text_route(PagesCall& call) {
  // The route's pattern lets through one to nine digits, so at most 999999999, which fits; the 0
  // is only a fallback.
  const std::int64_t n = parse_decimal<std::int64_t>(call.groups[0]).value_or(0);
  const bool html = call.groups[1] == "html";
  auto draft = page_query(call.request, "draft");
  if (!html) {
    auto read = [pages = call.pages, id = call.page_id, n, draft] {
      return get_page_view_source(pages->store(), id, true, n, draft);
    };
    auto source = co_await run_blocking(std::move(read));
    if (!source) co_return not_found();
    co_return json_answer(200, Json{{"text", std::move(source->text)}, {"format", std::move(source->format)}});
  }
  auto read = [pages = call.pages, id = call.page_id, n, draft] {
    return get_page_view_html(pages->store(), id, n, draft);
  };
  auto view = co_await run_blocking(std::move(read));
  if (!view) co_return json_error_message_answer(404, "not_found", "That version isn't on this device.");
  Json body = Json::object();
  body["html"] = inject_page_csp_meta(view->html);
  body["title"] = std::move(view->title);
  body["n"] = view->n;
  co_return json_answer(200, std::move(body));
}

Task<ApiAnswer> diff_route(PagesCall& call) {
  // A missing `from` becomes 0, but a missing `to` stays empty, so compare_page_texts can tell it
  // from a number.
  const std::int64_t from = query_number(call.request, "from").value_or(0);
  auto to = query_number(call.request, "to");
  auto draft = page_query(call.request, "draft");
  auto compare = [pages = call.pages, id = call.page_id, from, to, draft] {
    return compare_page_texts(pages->store(), id, from, to, draft);
  };
  co_return answer_of(co_await run_blocking(std::move(compare)));
}

// Restoring puts the old content through a normal publish instead of moving the page back: prepare
// gathers the old texts and title into a request, publish_page_version takes it, and
// answer_publish_result words the outcome. Nothing is published unless prepare ends with 200.
Task<ApiAnswer> restore_route(PagesCall& call) {
  auto n = page_body_number(call.request, "n");
  if (!n) co_return json_error_message_answer(400, "bad_request", "Which version?");
  auto base = page_body_number(call.request, "base");
  struct Found {
    int status = 0;
    std::string message;
    PublishRequest request;
  };
  auto prepare = [pages = call.pages, id = call.page_id, n = *n, base]() -> Found {
    PageStore& store = pages->store();
    if (!get_live_page(store, id)) return {404, {}, {}};
    auto version = get_page_version(store, id, n);
    if (!version) return {404, fmt::format("There is no v{} here.", n), {}};
    auto source = get_page_blob(store, version->source);
    if (!source) return {409, "That version's content is not on this device.", {}};
    PublishRequest r;
    r.page = id;
    r.source = std::move(*source);
    r.html = is_html_format(version->format);
    // The rendered HTML is optional: when its blob is not here the request goes on without it,
    // while missing source has ended above with 409. `ds` travels only together with the HTML.
    if (!version->html.empty()) {
      if (auto html = get_page_blob(store, version->html)) r.rendered = std::make_pair(std::move(*html), version->ds);
    }
    if (!version->title.empty()) r.title = version->title;
    r.note = fmt::format("Restored from v{}", n);
    const PageUser me = current_page_user(*pages);
    r.by = Json{{"kind", "person"}, {"name", me.name ? Json(*me.name) : Json(nullptr)}};
    r.restored_from = n;
    r.base = base;
    return {200, {}, std::move(r)};
  };
  Found found = co_await run_blocking(std::move(prepare));
  // Two cases share 404: an empty message means there is no live page, a filled one that only the
  // version is missing.
  if (found.status == 404 && found.message.empty()) co_return not_found();
  if (found.status == 404) co_return json_error_message_answer(404, "not_found", found.message);
  if (found.status == 409) co_return json_error_message_answer(409, "missing", found.message);
  PublishOutcome outcome = co_await publish_page_version(call.pages, std::move(found.request));
  auto answer = [pages = call.pages, outcome = std::move(outcome)] { return answer_publish_result(*pages, outcome); };
  co_return answer_of(co_await run_blocking(std::move(answer)));
}

// The version a download asks for: `n` when at least 1, else the latest.
struct DownloadVersion {
  Page page;
  std::int64_t n = 0;
};

// Reads `n` from the body and takes the page's latest when it is absent, 0 or negative: with
// latest 7, n 3 gives 3 and n 0 gives 7. A number above latest passes unchecked, so each caller
// looks the version up itself before using it.
Task<std::optional<DownloadVersion>> download_version(PagesCall& call) {
  auto n = page_body_number(call.request, "n");
  auto read = [pages = call.pages, id = call.page_id, n]() -> std::optional<DownloadVersion> {
    auto page = get_live_page(pages->store(), id);
    if (!page) return std::nullopt;
    const std::int64_t wanted = n && *n >= 1 ? *n : page->latest;
    return DownloadVersion{std::move(*page), wanted};
  };
  co_return co_await run_blocking(std::move(read));
}

// Null when the request has no shared state or its app link has no shell, which the routes take as
// the app not being there.
AppLink* app_link_of(const ApiRequest& request) {
  return request.state && request.state->app_link().shell() ? &request.state->app_link() : nullptr;
}

// The HTML is read first, then leaves by one of two ways: in the answer for a request with the
// device header, else through a save question to the app and a write by this process to the path
// it names.
Task<ApiAnswer> html_download_route(PagesCall& call) {
  auto version = co_await download_version(call);
  if (!version) co_return not_found();
  auto read = [pages = call.pages, id = call.page_id, n = version->n] {
    return get_page_view_html(pages->store(), id, n, std::nullopt);
  };
  auto view = co_await run_blocking(std::move(read));
  if (!view) co_return not_found();
  const std::string name = page_download_name(version->page.title, view->n, "html");
  if (page_device_header(call.request)) co_return answer_of(file_for_screen_answer(name, "text/html", view->html));

  AppLink* app = app_link_of(call.request);
  if (!app)
    co_return json_error_message_answer(409, "no_save", "Download HTML works in the Pelorcast app on this computer.");
  Json ask{{"name", name}, {"title", "Download HTML"}, {"filter", "HTML"}, {"ext", "html"}};
  auto answer = co_await app->ask_app("save", std::move(ask), 600s);
  if (!answer) co_return json_error_message_answer(500, "save", answer.error().message);
  const Json& a = *answer;
  // Only the JSON value true counts as cancelled, and a cancel is a 200, not an error.
  if (a.is_object() && a.value("cancelled", Json(false)) == Json(true))
    co_return json_answer(200, Json{{"cancelled", true}});
  if (a.is_object() && a.contains("path") && a["path"].is_string()) {
    const std::string path = a["path"].get<std::string>();
    auto write = [path, html = std::move(view->html)] { return atomic_write(path, html, 0644); };
    auto written = co_await run_blocking(std::move(write));
    if (!written)
      co_return json_error_message_answer(500, "save", fmt::format("{}: {}", path, written.error().message));
    co_return json_answer(200, Json{{"path", path}});
  }
  const std::string error = a.is_object() && a.contains("error") && a["error"].is_string()
                                ? a["error"].get<std::string>()
                                : std::string("The file could not be saved.");
  co_return json_error_message_answer(500, "save", error);
}

std::string answer_error_text(const Json& a, std::string_view fallback) {
  if (a.is_object() && a.contains("error") && a["error"].is_string()) return a["error"].get<std::string>();
  return std::string(fallback);
}

// Without the device header the app makes the PDF and answers where it is. With the header the app
// is given a fresh path under the data folder, and the file found there is opened, removed and
// sent to the screen. Both ways need the app on this computer, unlike the HTML download, which a
// paired screen gets without it.
Task<ApiAnswer> pdf_download_route(PagesCall& call) {
  auto version = co_await download_version(call);
  if (!version) co_return not_found();
  auto exists = [pages = call.pages, id = call.page_id, n = version->n] {
    return page_version_exists(pages->store(), id, n);
  };
  // Checked before the app is asked, so a version number that doesn't exist ends in 404 and not in
  // a failed print.
  if (!co_await run_blocking(std::move(exists))) co_return not_found();
  const bool remote = page_device_header(call.request).has_value();
  AppLink* app = app_link_of(call.request);
  if (!app) {
    co_return json_error_message_answer(
        409, "no_pdf",
        remote ? "Download PDF needs the Pelorcast app open on the computer. Download HTML works from here."
               : "Download PDF works in the Pelorcast app on this computer.");
  }
  const std::string name = page_download_name(version->page.title, version->n, "pdf");
  const std::string url = call.deps.print_address ? call.deps.print_address(call.page_id, version->n) : std::string();
  Json ask{{"url", url}, {"name", name}};
  constexpr std::string_view kNotMade = "The PDF could not be made.";
  if (!remote) {
    auto answer = co_await app->ask_app("pdf", std::move(ask), 120s);
    if (!answer) co_return json_error_message_answer(500, "pdf", answer.error().message);
    const Json& a = *answer;
    if (a.is_object() && a.value("cancelled", Json(false)) == Json(true))
      co_return json_answer(200, Json{{"cancelled", true}});
    if (a.is_object() && a.contains("path") && a["path"].is_string())
      co_return json_answer(200, Json{{"path", a["path"]}});
    co_return json_error_message_answer(500, "pdf", answer_error_text(a, kNotMade));
  }

  const fs::path folder = call.deps.data_dir / "downloads";
  auto make = [folder]() -> std::optional<std::string> {
    // An existing folder is no error here; the error_code form reports a failure as text instead
    // of throwing.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fmt::format("{}: {}", folder.string(), ec.message());
    return std::nullopt;
  };
  if (auto failed = co_await run_blocking(std::move(make))) co_return json_error_message_answer(500, "pdf", *failed);
  // Twelve random bytes are 96 bits, which base64url writes as 16 characters, so downloads running
  // at once don't meet at one name.
  const fs::path target = folder / fmt::format("{}.pdf", base64url_encode(make_random_bytes(12)));
  // `to` is set only on this way; a request from this computer goes to the app without it. JSON
  // text has to be UTF-8, hence the conversion.
  ask["to"] = decode_utf8_lossy(target.string());
  auto answer = co_await app->ask_app("pdf", std::move(ask), 120s);
  // The file is opened and removed whatever the answer said; the open file
  // is what goes to the screen, piece by piece. Its version is taken once
  // it is removed (which changes its status).
  struct Taken {
    UniqueFd file;
    FileIdentity identity;
    std::string failure;
  };
  auto take = [target] {
    Taken t;
    // O_NONBLOCK keeps the open from hanging should the path be a FIFO, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; the S_ISREG test below then turns both away.
    t.file = UniqueFd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    const int open_error = errno;  // the removal below may set errno
    std::error_code ec;
    // An open descriptor keeps the data readable after the name is gone, so the name can go now,
    // whichever check below fails.
    fs::remove(target, ec);
    struct stat st {};
    if (!t.file) t.failure = std::strerror(open_error);
    else if (::fstat(t.file.get(), &st) != 0) t.failure = std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) t.failure = "it is not a regular file";
    else t.identity = file_identity(st);
    return t;
  };
  Taken pdf = co_await run_blocking(std::move(take));
  // The app's own error is told before a file failure: when the app made nothing, the open has
  // failed too, and its text would hide the cause.
  if (!answer) co_return json_error_message_answer(500, "pdf", answer.error().message);
  if (!(answer->is_object() && answer->contains("path") && (*answer)["path"].is_string()))
    co_return json_error_message_answer(500, "pdf", answer_error_text(*answer, kNotMade));
  if (!pdf.failure.empty())
    co_return json_error_message_answer(500, "pdf", fmt::format("The PDF could not be read: {}", pdf.failure));
  // From here the answer owns the descriptor, the last hold on the removed file.
  co_return file_for_screen_pieces(name, "application/pdf", std::move(pdf.file), pdf.identity);
}

}  // namespace

void add_page_version_routes(PagesRoutes& routes) {
  routes.page.push_back({"POST", "/pdf", pdf_download_route});
  routes.page.push_back({"POST", "/html", html_download_route});
  routes.page.push_back({"GET", "/diff", diff_route});
  routes.page.push_back({"POST", "/restore", restore_route});
  // The captures become groups[0], the number, and groups[1], `html` or `source`;
  // version_text_route counts on this order.
  routes.page.push_back({"GET", R"(^/versions/(\d{1,9})/(html|source)$)", version_text_route});
}

}  // namespace ax
