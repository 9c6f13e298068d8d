/*
 * Holds the run-time state around the page store, each group of fields read and changed under its
 * own mutex and handed out as copies or shared pointers. begin_render and stop_rendering work as a
 * pair: both take the same lock, so a render either gets no watch or is in the list the stop goes
 * through.
 */
#include "pages/pages_service.hpp"

namespace ax {

std::shared_ptr<PagesService::RenderWatch> PagesService::begin_render() {
  std::lock_guard lock(render_mu_);
  if (render_stopped_) return nullptr;
  // Finished renders leave expired entries behind; clearing them here keeps the list from growing
  // over the run.
  std::erase_if(renders_, [](const std::weak_ptr<RenderWatch>& w) { return w.expired(); });
  auto watch = std::make_shared<RenderWatch>(RenderState::running);
  renders_.push_back(watch);
  return watch;
}

void PagesService::stop_rendering() {
  std::vector<std::weak_ptr<RenderWatch>> renders;
  {
    std::lock_guard lock(render_mu_);
    render_stopped_ = true;
    // Taken out of the list so that the waiters are woken after the lock is released.
    renders.swap(renders_);
  }
  for (auto& w : renders)
    if (auto watch = w.lock())
      watch->set_if([](RenderState s) { return s == RenderState::running; }, RenderState::stopped);
}

bool PagesService::rendering_stopped() const {
  std::lock_guard lock(render_mu_);
  return render_stopped_;
}

std::optional<std::string> PagesService::last_sync_error() const {
  std::lock_guard lock(status_mu_);
  return last_sync_error_;
}

void PagesService::set_last_sync_error(std::optional<std::string> error) {
  std::lock_guard lock(status_mu_);
  last_sync_error_ = std::move(error);
}

std::map<std::string, std::int64_t> PagesService::pending_keys() const {
  std::lock_guard lock(keys_mu_);
  return pending_keys_;
}

void PagesService::note_pending_keys(const std::string& page, bool incomplete, std::int64_t now) {
  std::lock_guard lock(keys_mu_);
  if (incomplete) {
    pending_keys_.emplace(page, now);  // the first time stays
  } else {
    pending_keys_.erase(page);
  }
}

std::vector<std::string> PagesService::take_due_pending_keys(std::int64_t now, std::int64_t age_ms) {
  std::vector<std::string> due;
  std::lock_guard lock(keys_mu_);
  for (auto& [page, at] : pending_keys_) {
    // Strictly older: with age_ms 1000, an entry exactly 1000 ms old still waits. Re-timing means
    // a page is handed out again only after another full age, until note_pending_keys removes it.
    if (now - at > age_ms) {
      due.push_back(page);
      at = now;
    }
  }
  return due;
}

void PagesService::set_request_source(std::shared_ptr<const PageRequestSource> source) {
  std::lock_guard lock(source_mu_);
  source_ = std::move(source);
}

std::shared_ptr<const PageRequestSource> PagesService::request_source() const {
  std::lock_guard lock(source_mu_);
  return source_;
}

void PagesService::set_session_hook(PageSessionHook hook) {
  // An empty function becomes a null pointer, so callers of session_hook have one thing to test.
  auto held = hook ? std::make_shared<const PageSessionHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(source_mu_);
  hook_ = std::move(held);
}

std::shared_ptr<const PageSessionHook> PagesService::session_hook() const {
  std::lock_guard lock(source_mu_);
  return hook_;
}

PageUser current_page_user(const PagesService& pages) {
  if (!pages.deps().me) return PageUser{};
  return pages.deps().me();
}

void emit_page_notice(const PagesService& pages, const Json& notice) {
  if (pages.deps().notice) pages.deps().notice(notice);
}

}  // namespace ax
