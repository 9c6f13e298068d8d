/*
 * Turns a request path into an answer: the authorization test comes first, then the test for a
 * folder, then a lookup of the path as a file, and index.html stands in when no file matches. The
 * requested file and index.html pass the same lookup, so neither can come from outside the folder.
 * Nothing is kept between calls: the folder is resolved and the file read anew for each request.
 */
#include "server/web_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "common/answer_pieces.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/folder_open.hpp"
#include "common/regular_file.hpp"
#include "common/text.hpp"
#include "server/answers.hpp"

namespace ax {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPairingPage =
    R"(<!doctype html><title>Pelorcast</title><body style="font:15px system-ui;padding:40px">)"
    "Open Pelorcast from its pairing link (it carries this computer's key).</body>";
// The page's inline style attribute needs 'unsafe-inline'. The last three directives do not fall
// back to default-src, so they are named on their own.
constexpr std::string_view kPairingCsp =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr std::string_view kNotBuiltPage =
    R"(<!doctype html><title>Pelorcast</title><body style="font:15px system-ui;padding:40px">)"
    "Pelorcast: the client is not built here (ui/dist/browser). The API works. "
    "To see the client, set PELORCAST_UI_DIR to the folder of a built client and start ax-host again.</body>";

// Expects a path that begins with '/'. "/a%20b.js" gives "a b.js"; "/%ff" decodes to invalid
// UTF-8, so the literal name "%ff" is looked up instead.
std::string relative_name(std::string_view path) {
  if (path == "/") return "index.html";
  std::string_view raw = path.substr(1);
  auto decoded = percent_decode(raw);
  if (decoded && is_valid_utf8(*decoded)) return std::move(*decoded);
  return std::string(raw);
}

// Component by component, and not the base itself.
bool strictly_inside(const fs::path& base, const fs::path& candidate) {
  // Whole components are compared because a string prefix would let "/srv/ui2/x" pass for a file
  // inside "/srv/ui".
  auto b = base.begin(), c = candidate.begin();
  for (; b != base.end(); ++b, ++c) {
    if (b->empty()) continue;  // the trailing empty part of "dir/"
    if (c == candidate.end() || *b != *c) return false;
  }
  return c != candidate.end();
}

// The folder must hold a value: it is dereferenced unchecked.
std::optional<fs::path> servable_file(const std::optional<fs::path>& folder, std::string_view path) {
  std::string name = relative_name(path);
  // A decoded "%00" would cut the name short in system calls, while the extension is still taken
  // from the full name.
  if (name.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(*folder, ec);
  if (ec) base = *folder;
  // Joining an absolute name (from "//etc/hosts") discards the base, and a ".." left in place
  // would pass a comparison by components, so the check comes after both steps.
  fs::path candidate = normalize_path((base / fs::path(name)).string());
  if (!strictly_inside(base, candidate) || !fs::is_regular_file(candidate, ec)) return std::nullopt;
  // Links inside the folder may point anywhere: the real file must be inside
  // too.
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !strictly_inside(base, real)) return std::nullopt;
  // The unresolved path is returned, so a link's own name, not its target's, decides the content
  // type.
  return candidate;
}

// A file up to kWholeFileAnswer is read whole, a larger one is sent from
// the open file piece by piece; one that cannot be read is refused, never
// sent empty.
HttpAnswer file_answer(const fs::path& file, std::optional<std::string_view> host) {
  std::string name = file.filename().string();
  std::string_view type = web_client_content_type(name);
  HttpAnswer a;
  a.status = 200;
  // O_NONBLOCK keeps the open from hanging should the path name a FIFO by now; fstat then judges
  // the file actually opened.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return send_json_error(500, "read_failed", "That file of the client could not be read.");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kWholeFileAnswer) {
    // The descriptor moves into the answer, which needs it after this function returns.
    a.pieces = file_answer_pieces(FilePieces{.fd = std::move(fd), .identity = file_identity(st), .length = size});
  } else {
    // The limit is given again because the file can grow after fstat.
    RegularFileRead read = read_regular_fd(fd.get(), kWholeFileAnswer);
    if (read.outcome != RegularFileRead::Outcome::read)
      return send_json_error(500, "read_failed", "That file of the client could not be read.");
    a.body = std::move(read.text);
  }
  a.headers.emplace_back("Content-Type", std::string(type));
  // no-cache allows a stored copy but has the browser revalidate it before use.
  a.headers.emplace_back("Cache-Control", "no-cache");
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  a.headers.emplace_back("Referrer-Policy", "no-referrer");
  if (type == kHtmlContentType) add_security_headers(a, host);
  return a;
}

HttpAnswer not_built_page(int status, std::optional<std::string_view> host) {
  HttpAnswer a;
  a.status = status;
  a.body = std::string(kNotBuiltPage);
  a.headers.emplace_back("Content-Type", std::string(kHtmlContentType));
  a.headers.emplace_back("Cache-Control", "no-store");
  add_security_headers(a, host);
  return a;
}

// index.html under the rule of every other file: one that links out of
// the folder is not the client's.
HttpAnswer entry_page(const std::optional<fs::path>& folder, std::optional<std::string_view> host) {
  auto file = servable_file(folder, "/");
  if (!file) return not_built_page(200, host);
  auto index = read_file(*file);
  // A failed read here gives the not-built page with 200, unlike the 500 of file_answer.
  if (!index) return not_built_page(200, host);
  HttpAnswer a;
  a.status = 200;
  a.body = std::move(*index);
  a.headers.emplace_back("Content-Type", std::string(kHtmlContentType));
  a.headers.emplace_back("Cache-Control", "no-store");
  add_security_headers(a, host);
  return a;
}

}  // namespace

// Only the text after the last dot counts: "app.min.js" is a script, while "README" and "A.JS" get
// the generic type.
std::string_view web_client_content_type(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : file_name.substr(dot + 1);
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "html") return kHtmlContentType;
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

bool accepts_html(std::optional<std::string_view> accept) {
  return accept && to_lower_ascii(*accept).find("text/html") != std::string::npos;
}

HttpAnswer serve_web_client_file(const std::optional<fs::path>& folder, std::string_view path, bool authorized,
                                 std::optional<std::string_view> host, bool wants_html) {
  // Tested before the folder, so the answer without authorization is the same whether or not a
  // client is built.
  if (!authorized) {
    HttpAnswer a;
    a.status = 401;
    a.headers.emplace_back("Content-Type", std::string(kHtmlContentType));
    a.headers.emplace_back("Content-Security-Policy", std::string(kPairingCsp));
    a.body = std::string(kPairingPage);
    return a;
  }
  if (!folder) return wants_html ? not_built_page(404, host) : send_json_error(404, "no_ui");
  // "/" is normally answered here too, as index.html; entry_page serves paths that match no file.
  if (auto file = servable_file(folder, path)) return file_answer(*file, host);
  return entry_page(folder, host);
}

}  // namespace ax
