// The four page tools: page_publish, page_get, page_list, page_guide. The
// pages live with the person's Pelorcast: each tool asks the session's
// screens (45 s) and words the answer; page_get keeps a working copy in
// the session's folder, and an unanswered page_publish is kept in the page
// outbox for the person's next connection.
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/folder_below.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "page_ds/builtin_design.hpp"
#include "page_render/page_render.hpp"
#include "runner/session_run.hpp"
#include "tools/host_tool_calls.hpp"
#include "tools/tool_helpers.hpp"
#include "tools/tool_result.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// 5 × 1024 × 1024 + 1. The checks refuse a size that is equal or greater, so the largest page is
// exactly 5,242,880 bytes, the 5 MB that the messages name.
constexpr std::uint64_t kPageLimit = 5242881;  // a page is under this many bytes
// Goes with the built-in design when page_guide gets no answer to its question.
constexpr std::string_view kGuideOffline =
    "The person's Pelorcast isn't connected: this is the built-in design system; a page you publish now gets the "
    "space's design system when it goes up.";


// The host's own pages answer when it has them and the run knows its
// session; otherwise the person's screens are asked.
Task<std::expected<Json, std::string>> ask_page_tool(const HostToolServices& s, std::shared_ptr<SessionRun> run,
                                                     std::string op, Json args) {
  // Both conditions are needed; if either fails the question goes to the screens with the
  // kPageAskMs limit. Callers see the same result type on both routes, and page_publish tells
  // "nobody answered" from other errors by comparing the text with kAskNotAnswered.
  if (s.page_calls && run->config().session) co_return co_await s.page_calls(std::move(op), std::move(args), run);
  co_return co_await ask_for_tool(s, run, std::move(op), std::move(args), kPageAskMs);
}

// Lets the wording below go on when an answer lacks a text, by putting the fallback in its place.
std::string text_or(const Json& answer, std::string_view key, std::string fallback) {
  return tool_text_arg(answer, key).value_or(std::move(fallback));
}

// A whole number of at least 0, or nothing.
std::optional<std::uint64_t> whole_count(const Json& answer, std::string_view key) {
  // Reads the number as a double and accepts it only if it is whole: 3 and 3.0 give 3, while -1,
  // 2.5 and a text give nothing.
  const Json* v = tool_arg(answer, key);
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  // The upper bound keeps the cast defined: 1.8e19 lies just under 2^64 (about 1.845e19), and
  // converting a double beyond the target's range is undefined behaviour.
  if (!std::isfinite(d) || d < 0 || std::floor(d) != d || d >= 1.8e19) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}
// Turns a missing count into 0, so use whole_count where the two must be told apart, as page_get
// does for latest.
std::uint64_t count_of(const Json& answer, std::string_view key) { return whole_count(answer, key).value_or(0); }

// Check failure before anything else. When it is set, html and text may be empty or, if the page
// grew too big with its images, already filled.
struct PageSource {
  std::optional<std::string> failure;
  bool html = false;
  std::string text;  // with its images embedded
};

// Steps 1 to 4 of page_publish, on the blocking pool.
PageSource read_page_source(const Json& args, const std::string& folder) {
  PageSource out;
  std::string path(trim_unicode(tool_text_arg(args, "path").value_or("")));
  std::string text;
  // The folder that image paths in the page are resolved from. For a page given as html it stays
  // the session's folder.
  fs::path base = folder;
  if (!path.empty()) {
    fs::path file = resolve_session_path(path, folder);
    struct stat st {};
    // Fills st on success, so the type and size checks below rely on this having run.
    if (auto failed = look_at_named_file(file, st)) {
      out.failure = std::move(*failed);
      return out;
    }
    // Turns away folders, pipes and devices before the read; opening a pipe could block the pool's
    // thread.
    if (!S_ISREG(st.st_mode)) {
      out.failure = file.string() + " is not a file.";
      return out;
    }
    // Judges by the size on disk, so a huge file is refused without loading it.
    if (static_cast<std::uint64_t>(st.st_size) >= kPageLimit) {
      out.failure = file.string() + " is " + format_byte_size(static_cast<std::uint64_t>(st.st_size)) +
                    ": a page can be 5 MB at most.";
      return out;
    }
    // The limit is given again because the file can grow after its size was taken. A failed read
    // and bytes that aren't UTF-8 get the same message.
    auto bytes = read_file_limited(file, kPageLimit);
    if (!bytes || !is_valid_utf8(*bytes)) {
      out.failure = file.string() + " is not a text file (Markdown or HTML).";
      return out;
    }
    text = std::move(*bytes);
    out.html = page_text_is_html(file.filename().string(), text);
    // Images are then looked up beside the file: for /w/docs/plan.md the base is /w/docs, not the
    // session's folder.
    if (file.has_parent_path()) base = file.parent_path();
  } else {
    auto html = tool_text_arg(args, "html").value_or("");
    // Trimming is only for the test; the text itself is kept with its white space.
    if (trim_unicode(html).empty()) {
      out.failure = "Give the page: path (a .md or .html file) or html.";
      return out;
    }
    text = std::move(html);
    out.html = page_text_is_html(std::nullopt, text);
  }
  out.text = inline_local_images(out.html, text, base);
  // A second size check, because embedding images makes the text longer: a 10 KB page with a large
  // picture passes the first one and can fail here.
  if (out.text.size() >= kPageLimit) {
    out.failure = "The page is " + format_byte_size(out.text.size()) + " with its images: a page can be 5 MB at most.";
  }
  return out;
}

// Reads the page, asks, and turns the answer into words for the model. An answer is tested in a
// fixed order: conflict, then pending, then published.
Task<ToolOutcome> page_publish(const HostToolServices& s, const Json& args, std::shared_ptr<SessionRun> run) {
  // Copies the arguments and the folder into the closure, so the work on the blocking pool holds
  // no reference to this call's data.
  auto read = [args, folder = run->config().cwd] { return read_page_source(args, folder); };
  PageSource source = co_await run_blocking(std::move(read));
  if (source.failure) co_return tool_error_result(*source.failure);
  // One id serves both the live question and the outbox copy, so the two can be recognised as the
  // same request.
  const std::string req = uuid_v4();
  Json ask = Json::object();
  ask["format"] = source.html ? "html" : "md";
  ask["text"] = std::move(source.text);
  ask["req"] = req;
  // Blank values are left out of the question. The note has a limit of 500, the others 200.
  for (std::string_view key : {"slug", "title", "role", "note", "design"}) {
    std::string value = trimmed_arg(args, key, key == "note" ? 500 : 200);
    if (!value.empty()) ask[std::string(key)] = value;
  }
  // A base that isn't a number or is negative is dropped. 4.7 becomes 4, and a value from 1.8e19
  // up becomes the largest integer instead of an undefined cast.
  if (const Json* base = tool_arg(args, "base"); base && base->is_number() && base->get<double>() >= 0) {
    double d = std::floor(base->get<double>());
    ask["base"] = d >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(d);
  }
  // Has to be copied before the next line moves ask away; the outbox needs the whole request.
  Json kept = ask;
  auto answer = co_await ask_page_tool(s, run, "page_publish", std::move(ask));
  if (!answer) {
    // Only an unanswered question goes to the outbox. Any other error is an answer of its own and
    // is passed to the model.
    if (answer.error() != kAskNotAnswered) co_return tool_error_result(answer.error());
    PageRequestSession session{get_run_claude_session_id(*run), run->config().cwd};
    auto keep = [data_dir = s.data_dir, req, session, kept] {
      return write_page_outbox_request(data_dir, req, session, kept);
    };
    auto written = co_await run_blocking(std::move(keep));
    // Success may be reported only after the write worked; otherwise the model would believe that
    // a version was kept.
    if (!written) co_return tool_error_result(written.error());
    co_return tool_success("The person's Pelorcast is not connected right now: this version is kept on this machine and goes to "
                 "them the next time their Pelorcast connects (as the next version of the page, with the same base "
                 "check).");
  }
  // Without a page in the answer an empty object stands in, so the title and slug below get their
  // fallbacks.
  const Json page = tool_arg(*answer, "page") ? *tool_arg(*answer, "page") : Json::object();
  std::string title = text_or(page, "title", "the page");
  std::string slug = text_or(page, "slug", "");
  // Counts only as a real boolean true; a missing key or another type means no conflict.
  const Json* conflict = tool_arg(*answer, "conflict");
  if (conflict && conflict->is_boolean() && conflict->get<bool>()) {
    auto by = tool_text_arg(*answer, "byName");
    std::uint64_t latest = count_of(*answer, "latest");
    // Doubled braces print as single ones. With base 3 and latest 5 the text starts "conflict: v5
    // since your base v3", then tells the model to read v5 and publish again with base: 5.
    co_return tool_error_result(fmt::format(
        "conflict: v{}{} since your base v{} of “{}”. Your version was not published (it is kept as a draft the "
        "person can see). Call page_get {{ slug: \"{}\" }} to read v{}, merge your change into it, then page_publish "
        "again with base: {}. If you can't merge it cleanly, publish nothing and tell the person what conflicts.",
        latest, by ? " by " + *by : std::string(), count_of(*answer, "base"), title, slug, latest, latest));
  }
  const Json* pending = tool_arg(*answer, "pending");
  if (pending && pending->is_boolean() && pending->get<bool>()) {
    co_return tool_success("Saved, not published yet: " + text_or(*answer, "why", "") + " It goes up as the next version of “" +
                 title + "” (slug " + slug + ") as soon as it can, with the same base check.");
  }
  const Json* created = tool_arg(*answer, "created");
  std::string verb = created && created->is_boolean() && created->get<bool>() ? "Published a new page" : "Published";
  std::uint64_t n = count_of(*answer, "n");
  std::string ds;
  // The label decides the sentence: with one the design system is named, without one the page is
  // said to bring its own styles.
  const Json* ds_value = tool_arg(*answer, "ds");
  if (auto label = ds_value ? tool_text_arg(*ds_value, "label") : std::nullopt) {
    ds = " Design system: " + *label + ".";
  } else {
    ds = " It brings its own styles (no design-system meta): page_guide shows how to use the space's design system.";
  }
  auto notice = tool_text_arg(*answer, "dsNotice");
  // The version n appears twice: as what was published and as the base for the next publish.
  co_return tool_success(fmt::format("{}: “{}” v{} (slug {}).{}{} The person sees it beside the conversation. Next time, "
                           "page_publish with slug: \"{}\" and base: {}. Link (opens in Pelorcast for people it is "
                           "shared with): {}",
                           verb, title, n, slug, ds, notice ? " Note: " + *notice : std::string(), slug, n,
                           text_or(*answer, "link", "")));
}

// The working copy's file stem: ASCII letters, digits and "-", at most 80.
std::string page_file_stem(std::string_view slug) {
  // Drops what it doesn't keep, with no replacement: "plan_v2.1" becomes "planv21". Dots and
  // slashes can't get through, so the stem stays a single file name, and a slug with nothing left
  // gives "page".
  std::string stem;
  for (char c : slug) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep && stem.size() < 80) stem.push_back(c);
  }
  return stem.empty() ? "page" : stem;
}

// The file path can be set even when error is, so look at error first.
struct WorkingCopy {
  std::optional<std::string> error;
  fs::path file;
};

// Writes <folder>/.pelorcast/pages/<stem>.<format> and, when missing,
// <folder>/.pelorcast/.gitignore, through no link: a repository that ships
// `.pelorcast` or `pages` as a link gets the refusal, not a write elsewhere.
WorkingCopy write_working_copy(const std::string& folder, const std::string& stem, const std::string& format,
                               const std::string& text) {
  WorkingCopy out;
  auto own = open_folder_below(folder, ".pelorcast", true);
  if (!own) {
    // A link's refusal already explains itself; other errors get the folder's name in front.
    out.error = own.error().code == "linked" ? own.error().message : "Could not write in " + folder + ": " + own.error().message;
    return out;
  }
  // Written only when the file doesn't exist, so a person's own version stays. The result is
  // ignored because the working copy doesn't depend on it. Its "*" line makes git ignore
  // everything in the folder, this file included.
  auto ignore = read_file_below(*own, ".gitignore", 1 << 20);
  if (!ignore && ignore.error().code == "not_found")
    (void)write_file_below(*own, ".gitignore",
                           "# Pelorcast's working copies of pages (page_get): not part of the repository\n*\n", 0600);
  auto pages = open_folder_below(folder, fs::path(".pelorcast") / "pages", true);
  out.file = fs::path(folder) / ".pelorcast" / "pages" / (stem + "." + format);
  if (!pages) {
    out.error = pages.error().code == "linked" ? pages.error().message : "Could not write in " + folder + ": " + pages.error().message;
    return out;
  }
  // Writes relative to the folder opened above, not through the full path, which serves only the
  // messages. Mode 0600 lets the owner alone read it.
  Status written = write_file_below(*pages, out.file.filename().string(), text, 0600);
  if (auto failure = write_failure_text(written, out.file.string())) out.error = *failure;
  return out;
}

Task<ToolOutcome> page_get(const HostToolServices& s, const Json& args, std::shared_ptr<SessionRun> run) {
  std::string slug(trim_unicode(tool_text_arg(args, "slug").value_or("")));
  if (slug.empty()) co_return tool_error_result("Give the page's slug (page_list shows them).");
  Json ask = Json::object();
  ask["slug"] = slug;
  // 2.9 asks for version 2; anything below 1 is left out. The cap keeps the cast within range.
  if (const Json* v = tool_arg(args, "version"); v && v->is_number() && v->get<double>() >= 1)
    ask["version"] = static_cast<std::uint64_t>(std::floor(std::min(v->get<double>(), 1.8e19)));
  auto answer = co_await ask_page_tool(s, run, "page_get", std::move(ask));
  if (!answer) co_return tool_error_result(answer.error());
  const Json page = tool_arg(*answer, "page") ? *tool_arg(*answer, "page") : Json::object();
  // Prefers the slug in the answer, because the caller may have given an id.
  std::string page_slug = text_or(page, "slug", slug);
  // Anything other than "md" is treated as HTML, so the file extension is one of two fixed words.
  std::string format = text_or(*answer, "format", "") == "md" ? "md" : "html";
  auto write = [folder = run->config().cwd, stem = page_file_stem(page_slug), format,
                text = text_or(*answer, "text", "")] { return write_working_copy(folder, stem, format, text); };
  WorkingCopy copy = co_await run_blocking(std::move(write));
  // A failed write leaves through the error side of the outcome, unlike the refusals above, which
  // are tool error results.
  if (copy.error) co_return std::unexpected(*copy.error);
  std::uint64_t n = count_of(*answer, "n");
  // When the answer names no latest version, this one is taken to be it, and the text says "the
  // latest".
  std::uint64_t latest = whole_count(*answer, "latest").value_or(n);
  std::string title = text_or(page, "title", "the page");
  std::string version = latest == n ? "the latest" : fmt::format("an older version; the latest is v{}", latest);
  // A page shared for viewing gets no publish instructions; otherwise the hint holds the path,
  // slug and base ready for page_publish.
  std::string hint = text_or(page, "access", "") == "view"
                         ? " It is shared with the person to view only: you can't publish changes to it."
                         : fmt::format(" Edit that file, then page_publish {{ path: \"{}\", slug: \"{}\", base: {} }}.",
                                       copy.file.string(), page_slug, n);
  co_return tool_success(fmt::format("Wrote v{} of “{}” ({}; {}) to {}.{}", n, title, version,
                           format == "md" ? "Markdown" : "HTML", copy.file.string(), hint));
}

Task<ToolOutcome> page_list(const HostToolServices& s, std::shared_ptr<SessionRun> run) {
  auto answer = co_await ask_page_tool(s, run, "page_list", Json::object());
  if (!answer) co_return tool_error_result(answer.error());
  const Json* pages = tool_arg(*answer, "pages");
  // A missing or null list is shown as an empty array, so the model reads [] and not an error.
  co_return tool_success(pretty_json_text(pages && !pages->is_null() ? *pages : Json::array()));
}

// Has no error result: whenever the question fails, for whatever reason, the built-in design
// system is described with the offline notice, even if another design was asked for.
Task<ToolOutcome> page_guide(const HostToolServices& s, const Json& args, std::shared_ptr<SessionRun> run) {
  std::string design = trimmed_arg(args, "design", 200);
  Json ask = Json::object();
  if (!design.empty()) ask["design"] = design;
  auto asked = co_await ask_page_tool(s, run, "page_guide", std::move(ask));
  Json answer = asked ? *asked
                      : describe_space_design_system(builtin_page_design_system(), std::string(kGuideOffline));
  std::string text = "Design system: " + text_or(answer, "label", "") + "\n\n" + text_or(answer, "how", "") + "\n";
  if (auto notice = tool_text_arg(answer, "notice")) text += "\nNote: " + *notice + "\n";
  text += "\n---\n\n" + std::string(trim_unicode(text_or(answer, "guide", ""))) + "\n";
  std::string example(trim_unicode(text_or(answer, "example", "")));
  // The example section is left out when the answer has none, which avoids an empty code block.
  if (!example.empty()) {
    text += "\n---\n\nAn example page in this design system (follow its structure, not its words):\n\n```html\n" +
            example + "\n```\n";
  }
  co_return tool_success(std::move(text));
}

}  // namespace

// Nothing in the result means that the name isn't a page tool, which differs from a page tool that
// failed. The services and arguments are references that the coroutine doesn't copy, so the caller
// must keep them alive until the task is done.
Task<std::optional<ToolOutcome>> call_page_tool(const HostToolServices& services, const std::string& name,
                                                const Json& args, std::shared_ptr<SessionRun> run) {
  if (name == "page_publish") co_return co_await page_publish(services, args, std::move(run));
  if (name == "page_get") co_return co_await page_get(services, args, std::move(run));
  if (name == "page_list") co_return co_await page_list(services, std::move(run));
  if (name == "page_guide") co_return co_await page_guide(services, args, std::move(run));
  co_return std::nullopt;
}

}  // namespace ax
