// Publishing: the one operation that turns a text a session or the person
// hands in (Markdown or a self-contained HTML page) into the next numbered
// version of a page, or into a draft when the editor's base is behind or
// the team service cannot take the version now.
//
// publish_page_version holds the pages' publish lock for the whole
// operation (one publish at a time for the host); the store work runs on
// the blocking pool, the upload of a page kept at the team service and the
// download after a stale key are awaited under the lock. The render (the
// design step, which may wait for the design-system service) runs on a
// task of its own: once the host stops the renderer, a publish still
// waiting for its render, or one that starts, ends with "Pelorcast is
// stopping." and nothing of its page is written.
//
// Thread safety: any task may publish; the lock orders them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "page_ds/design_kit.hpp"
#include "page_store/page_records.hpp"
#include "pages/page_user.hpp"

namespace ax {

class PagesService;

// The publishing session: its id, its title and its space (none: personal).
struct PublishSession {
  std::string id;
  std::string title;
  std::optional<PageSpace> space;
};

struct PublishRequest {
  std::optional<std::int64_t> base;
  std::optional<std::int64_t> restored_from;
  std::optional<PublishSession> session;
  std::string note;
  std::string source;
  std::optional<std::string> page;
  std::optional<std::string> slug;
  std::optional<std::string> title;
  std::optional<std::string> role;
  std::optional<std::string> req;
  std::optional<std::string> design;
  // An already rendered HTML and its design-system summary: the design step
  // is skipped.
  std::optional<std::pair<std::string, Json>> rendered;
  Json by = nullptr;  // who publishes; null: the person
  bool from_person = false;
  std::optional<bool> html;  // none: detected
};

struct PublishOutcome {
  enum class Kind { published, conflict, pending, failed };
  Kind kind = Kind::failed;
  std::optional<Page> page;
  // published
  std::optional<std::string> notice;
  Json ds = nullptr;
  std::int64_t n = 0;
  bool created = false;
  // conflict and pending
  std::string draft_id;
  std::optional<std::string> by_name;
  std::int64_t base = 0;
  std::int64_t latest = 0;
  // pending (optional) and failed
  std::optional<std::string> message;
};

Task<PublishOutcome> publish_page_version(std::shared_ptr<PagesService> pages, PublishRequest request);

// The page a publish (or a session's page_get) is aimed at: its page, no
// page (nullopt), or a failure sentence.
struct PublishTarget {
  std::optional<Page> page;
  std::optional<std::string> failure;
};
PublishTarget find_publish_target(PageStore& store, std::string_view me, const std::optional<std::string>& page,
                                  const std::optional<std::string>& slug,
                                  const std::optional<std::string>& session_id);

// "{} bytes", "{} KB" (rounded), "{} MB" (one decimal).
std::string human_size(std::uint64_t bytes);

// The title a new page takes from its text: an HTML page's title element,
// else its first h1, as plain text; a Markdown page's first level-1
// heading.
std::optional<std::string> derived_page_title(bool html, std::string_view source);

// The design system a page of the space gets, and the notice saying what
// was used instead and why (none when the asked one was used).
// (page_guide_for_space with the name as its hint.)
Task<std::pair<DesignKit, std::optional<std::string>>> choose_page_design_kit(const PagesService& pages,
                                                                             std::string space,
                                                                             std::optional<std::string> design);

// A draft of the publish that did not become a version (it stores nothing).
struct DraftFields {
  std::string page;
  std::int64_t base = 0;
  bool html = false;
  std::string title;
  std::string note;
  Json author;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> restored_from;
  std::optional<std::string> req;
  Json ds;
};
PageDraft make_publish_draft(const DraftFields& fields, std::string state, Json conflict);

}  // namespace ax
