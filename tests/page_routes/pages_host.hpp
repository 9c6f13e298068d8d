// A running host for the pages API: pages written into pages.db before the
// start, the person signed in through account.json (with the account token
// the stand-in relay knows them by, when the test has one), the desktop app
// played through the host's standard streams when asked, and JSON requests
// over HTTP.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "page_store/page_records.hpp"
#include "page_store/page_store.hpp"
#include "support/host_process.hpp"
#include "support/running_host.hpp"
#include "support/test_support.hpp"

namespace ax::test {

using PagesAnswer = HostAnswer;

struct PagesHost : RunningHost {
  PagesHost() : RunningHost(Later{}) {}

  // Runs `fill` on the data folder's pages store (before the start).
  void seed(const std::function<void(PageStore&)>& fill) {
    auto store = open_pages_store(data);
    ASSERT_TRUE(store.has_value());
    fill(**store);
  }

  void sign_in(const std::string& user_id, const std::string& account_token = "t-me",
               const std::string& name = "Mia") {
    std::filesystem::create_directories(data);
    put_text(data / "account.json",
             dump_compact(Json{{"token", account_token},
                               {"user", {{"id", user_id}, {"name", name}, {"email", user_id + "@example.com"}}}}));
  }

  // `relay`: the stand-in's address (else a closed port); `shell`: this
  // test plays the desktop app.
  void start(const std::string& relay = {}, bool shell = false, std::map<std::string, std::string> more = {}) {
    if (!relay.empty()) more.emplace("PELORCAST_RELAY", relay);
    if (shell) {
      more.emplace("PELORCAST_SHELL", "1");
      more.emplace("PELORCAST_EXIT_WITH_STDIN", "1");
    }
    ASSERT_TRUE(start_host(std::move(more))) << (host ? host->err() : std::string());
    // Pages answer once the pages service is in its slot.
    ASSERT_TRUE(poll_until([&] { return call("GET", "/api/pages/inbox").status != 503; },
                           std::chrono::seconds(60)));
  }

  // The next request to the desktop app: its JSON ("id", "op" and the
  // fields), or null when none comes in time.
  Json next_app_request(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto line = host->read_line_starting("PELORCAST_SHELL ", limit);
    if (!line) return nullptr;
    return parse_lenient(line->substr(std::string_view("PELORCAST_SHELL ").size())).value_or(Json(nullptr));
  }
  // The app's answer to the request `id`.
  void answer_app(const std::string& id, Json answer) {
    answer["re"] = id;
    host->write_stdin("VQ_SHELL " + dump_compact(answer) + "\n");
  }
};

// A page row as the tests write it: the person's own personal page.
inline Page test_page(std::string id, std::string title, std::int64_t updated_at, std::string owner = "u-me") {
  Page p;
  p.id = std::move(id);
  p.owner = owner;
  p.holder = owner;
  p.title = title;
  p.slug = title;
  p.created_at = updated_at;
  p.updated_at = updated_at;
  return p;
}

// Version n of the page with its texts (HTML unless `format` says "md").
inline void put_test_version(PageStore& store, const std::string& page, std::int64_t n, const std::string& source,
                             const std::string& html, Json author = Json{{"kind", "session"}},
                             std::string format = "html") {
  PageVersion v;
  v.page = page;
  v.n = n;
  v.at = 1000 + n;
  v.author = std::move(author);
  v.note = "v" + std::to_string(n);
  v.size = static_cast<std::int64_t>(source.size());
  v.format = std::move(format);
  v.title = "Title " + std::to_string(n);
  ASSERT_TRUE(insert_page_version(store, v, PageTexts{source, html}).has_value());
}

// A page id of the API's shape from a small number.
inline std::string page_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// One request to a page's route and the answer it must get.
struct PageCallCase {
  int page;  // page_id(page)
  const char* body;
  int status;
  Json answer;
};

// Each case as `method` on the page's path followed by `rest`.
inline void expect_page_answers(PagesHost& host, std::string_view method, const std::string& rest,
                                std::initializer_list<PageCallCase> cases) {
  for (const PageCallCase& c : cases) {
    auto r = host.call(method, "/api/pages/" + page_id(c.page) + rest, c.body);
    EXPECT_EQ(r.status, c.status) << method << " " << c.page << rest << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << method << " " << c.page << rest << " " << c.body;
  }
}

}  // namespace ax::test
