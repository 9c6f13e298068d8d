// The costs on the publish road of a page: Markdown to HTML, a design
// system inlined, the page policy put in, and the store's writes and lists.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "common/random.hpp"
#include "page_ds/builtin_design.hpp"
#include "page_ds/design_inline.hpp"
#include "page_render/markdown.hpp"
#include "page_render/page_render.hpp"
#include "page_store/page_records.hpp"
#include "pages/pages_service.hpp"
#include "pages/publish.hpp"
#include "support/io_threads.hpp"

namespace ax {
namespace {

// About 70 KB of report-like Markdown: headings, prose, tables, task
// lists, alerts and footnotes.
std::string long_markdown() {
  std::string md = "# Quarterly report\n\n";
  for (int i = 0; i < 250; ++i) {
    md += fmt::format(
        "## Section {0}\n\nSome **bold** text, a `code` span and a reference[^n{0}]. More prose follows here "
        "to make the paragraph a realistic length for a report page.\n\n| item | count |\n|---|--:|\n| a | {0} |\n"
        "| b | {1} |\n\n- [x] done {0}\n- [ ] open {0}\n\n> [!NOTE]\n> Remember {0}.\n\n[^n{0}]: Note {0}.\n\n",
        i, i * 7);
  }
  return md;
}

void BM_MarkdownToHtml(benchmark::State& state) {
  const std::string md = long_markdown();
  for (auto _ : state) benchmark::DoNotOptimize(markdown_to_html(md));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * md.size()));
}
BENCHMARK(BM_MarkdownToHtml)->Unit(benchmark::kMillisecond);

void BM_InlineBuiltinDesignIntoSample(benchmark::State& state) {
  const DesignKit kit = builtin_page_design_system();
  const std::string once = inline_design_system(*kit.example, kit);
  for (auto _ : state) benchmark::DoNotOptimize(inline_design_system(once, kit));
}
BENCHMARK(BM_InlineBuiltinDesignIntoSample)->Unit(benchmark::kMicrosecond);

void BM_CspMetaOn5MiBPage(benchmark::State& state) {
  const std::string html = "<!doctype html><html><head></head><body>" + std::string(5u << 20, 'x') + "</body></html>";
  for (auto _ : state) benchmark::DoNotOptimize(inject_page_csp_meta(html));
}
BENCHMARK(BM_CspMetaOn5MiBPage)->Unit(benchmark::kMillisecond);

struct StoreFixture {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ax-bench-pages-" + random_hex(6));
  std::shared_ptr<PageStore> store = *open_pages_store(dir);
  ~StoreFixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

// A draft whose 1 MiB source is new each time, written with its row.
void BM_PutPageDraft1MiB(benchmark::State& state) {
  StoreFixture f;
  std::string text(1u << 20, 'x');
  std::size_t i = 0;
  PageDraft d;
  d.id = "d";
  d.page = "p";
  for (auto _ : state) {
    text[i++ % text.size()] ^= 1;  // a new text each time
    benchmark::DoNotOptimize(put_page_draft(*f.store, d, {text, "<p>x</p>"}));
  }
}
BENCHMARK(BM_PutPageDraft1MiB)->Unit(benchmark::kMillisecond);

void BM_ListPages(benchmark::State& state) {
  StoreFixture f;
  for (int i = 0; i < state.range(0); ++i) {
    Page p;
    p.id = uuid_v4();
    p.owner = "u1";
    p.slug = fmt::format("page-{}", i);
    p.title = fmt::format("Page {}", i);
    p.created_at = p.updated_at = i;
    p.shared = Json::parse(R"([{"user":"u2","role":"view"}])");
    (void)put_page(*f.store, p);
  }
  for (auto _ : state) benchmark::DoNotOptimize(list_pages(*f.store));
}
BENCHMARK(BM_ListPages)->Arg(1000)->Unit(benchmark::kMillisecond);

// Publishing through publish_page_version on a fresh store, nobody
// signed in: the HTML tests and patterns, the design inlining, the blobs
// and the version row with its transaction.
struct PublishFixture {
  StoreFixture f;
  test::IoThreads io{1};
  std::shared_ptr<PagesService> pages = std::make_shared<PagesService>(f.store, PagesDeps{}, io.executor());
  PublishOutcome publish(PublishRequest r) { return io.run(publish_page_version(pages, std::move(r))); }
};

// A 5 MiB HTML page in the built-in design system (its opt-in element and
// component classes): every pattern passes over it, the kit is inlined and
// both texts are stored; each iteration is the page's next version.
void BM_Publish5MiBHtmlWithKit(benchmark::State& state) {
  PublishFixture p;
  std::string body;
  while (body.size() < (5u << 20) - 200000) body += "<div class=\"pq-callout\"><p>Row of the report with some text.</p></div>\n";
  std::int64_t n = 0;
  for (auto _ : state) {
    PublishRequest r;
    r.source = "<!doctype html><html><head><meta name=\"pelorcast-ds\" content=\"auto\"><title>Big</title></head><body>" +
               body + std::to_string(n) + "</body></html>";
    r.slug = "big";
    r.base = n;
    if (p.publish(std::move(r)).kind != PublishOutcome::Kind::published) state.SkipWithError("not published");
    ++n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
// The pool does the work while the calling thread waits: wall time, not
// the caller's CPU time, is the figure (bytes/s too).
BENCHMARK(BM_Publish5MiBHtmlWithKit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// 1,000 small Markdown versions of one page, one after the other.
void BM_Publish1000MarkdownVersions(benchmark::State& state) {
  for (auto _ : state) {
    PublishFixture p;
    for (int n = 0; n < 1000; ++n) {
      PublishRequest r;
      r.source = fmt::format("# Notes\n\nVersion {} with a few words and a [link](https://example.com).\n", n);
      r.slug = "notes";
      r.base = n;
      if (p.publish(std::move(r)).kind != PublishOutcome::Kind::published) state.SkipWithError("not published");
    }
  }
}
BENCHMARK(BM_Publish1000MarkdownVersions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace ax
