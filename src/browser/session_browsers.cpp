/*
 * Keeps the table from run token to browser record and closes browsers as records are replaced,
 * dropped or taken out. The table's mutex covers only work on the map; a child is stopped after it
 * is released, under the record's own asynchronous lock. Replacing or dropping a record spawns the
 * close and returns, while close_all and stop_browsers_while wait for the stops and first
 * interrupt running calls, which would otherwise hold the record's lock until they ended. The
 * masking helpers turn typed secrets into a masker and apply it to JSON answers.
 */
#include "browser/session_browsers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "browser/browser_setup.hpp"

namespace ax {

ChildEnv browser_child_environment(const ChildEnv& run_environment) {
  return filter_browser_environment(run_environment);
}

void add_redaction_value(BrowserState& state, const std::string& name, const std::string& value) {
  if (value.empty()) return;
  // The pair is compared, not the name alone: a secret typed as "a" and later as "b" has two
  // entries, so the older value is not lost from the list.
  for (const TypedSecret& typed : state.typed)
    if (typed.name == name && typed.value == value) return;
  state.typed.push_back(TypedSecret{name, value});
  std::vector<std::pair<std::string, std::string>> pairs;
  // secret_values_to_mask decides which values count. The pairs are then picked from `typed`, so
  // two names that share a value both reach the masker.
  const std::vector<std::string> values = secret_values_to_mask(state.typed);
  for (const TypedSecret& typed : state.typed)
    if (std::find(values.begin(), values.end(), typed.value) != values.end()) pairs.emplace_back(typed.name, typed.value);
  state.masker = build_secret_masker(pairs);
}

Json mask_answer_value(const SecretMasker& masker, const Json& value) {
  if (value.is_string()) return Json(mask_secret_values(masker, value.get_ref<const std::string&>()));
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(mask_answer_value(masker, item));
    return out;
  }
  if (value.is_object()) {
    // Member by member in place: setting each into a new object would scan
    // it for every name.
    Json out = value;
    for (auto& [key, item] : out.items()) item = mask_answer_value(masker, item);
    return out;
  }
  return value;
}

namespace {

// Takes the record by value, so it outlives its removal from the table until the stop is done. The
// link leaves the state before the stop is awaited; a second close finds null and only clears the
// secrets again.
Task<void> close_session_browser_task(std::shared_ptr<SessionBrowser> record) {
  auto guard = co_await record->lock.lock();
  std::shared_ptr<PlaywrightLink> link = std::exchange(record->state.link, nullptr);
  if (link) co_await stop_browser_child(std::move(link));
  record->state.typed.clear();
  record->state.masker = SecretMasker{};
  record->state.secrets_typed = false;
}

// A call in flight on the record's child fails at once with the stopped
// message, without waiting for the record's lock.
void interrupt_running_call(SessionBrowser& record) {
  // The shared pointer keeps the link alive for the interrupt, which runs after running_mu is
  // released.
  std::shared_ptr<PlaywrightLink> running;
  {
    std::lock_guard lock(record.running_mu);
    running = record.running.lock();
  }
  if (running) interrupt_playwright_link(*running);
}

}  // namespace

void close_session_browser(std::shared_ptr<SessionBrowser> record) {
  if (!record || !record->executor) return;
  // Copied first, because the record is moved within the same call and the order in which
  // arguments are evaluated is not fixed.
  auto ex = record->executor;
  boost::asio::co_spawn(ex, close_session_browser_task(std::move(record)), boost::asio::detached);
}

void SessionBrowsers::register_session_browser(const std::string& run_token, const std::shared_ptr<SessionRun>& run,
                                               const BrowserChoice& choice, const std::string& folder,
                                               const ChildEnv& run_environment) {
  // Filled completely before it enters the table, so find() cannot hand out a half-built record.
  auto record = std::make_shared<SessionBrowser>();
  record->run_token = run_token;
  record->run = run;
  record->choice = choice;
  record->folder = folder;
  record->environment = browser_child_environment(run_environment);
  record->headless.store(choice.headless);
  record->data_dir = data_dir_;
  if (run) record->executor = run->executor();
  std::shared_ptr<SessionBrowser> dropped;
  {
    std::lock_guard lock(mu_);
    auto& slot = records_[run_token];
    // For a new token operator[] has just made a null slot, so `dropped` is null and
    // close_session_browser ignores it.
    dropped = std::exchange(slot, std::move(record));
  }
  close_session_browser(std::move(dropped));
}

void SessionBrowsers::unregister_session_browser(const std::string& run_token) {
  std::shared_ptr<SessionBrowser> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(run_token);
    if (it == records_.end()) return;
    dropped = std::move(it->second);
    records_.erase(it);
  }
  close_session_browser(std::move(dropped));
}

std::shared_ptr<SessionBrowser> SessionBrowsers::find(const std::string& run_token) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(run_token);
  return it == records_.end() ? nullptr : it->second;
}

void SessionBrowsers::set_headless_for_run(const SessionRun* run, bool headless) {
  std::lock_guard lock(mu_);
  for (auto& [token, record] : records_) {
    if (record->run.lock().get() == run) record->headless.store(headless);
  }
}

std::size_t SessionBrowsers::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

Task<void> SessionBrowsers::close_all() {
  std::vector<std::shared_ptr<SessionBrowser>> records = take_all();
  // With no records no completion handler would run, and the wait below would never end.
  if (records.empty()) co_return;
  auto here = co_await boost::asio::this_coro::executor;
  auto left = std::make_shared<std::atomic<std::size_t>>(records.size());
  auto done = std::make_shared<Watch<bool>>(false);
  for (std::shared_ptr<SessionBrowser>& record : records) {
    interrupt_running_call(*record);
    auto ex = record->executor ? record->executor : here;
    boost::asio::co_spawn(ex, close_session_browser_task(std::move(record)), [left, done](std::exception_ptr) {
      // fetch_sub returns the count before the subtraction: with three records it gives 3, 2 and
      // 1, and the close that sees 1 wakes the waiter. The handler also runs when a close ends in
      // an exception.
      if (left->fetch_sub(1) == 1) done->set(true);
    });
  }
  co_await done->wait_until([](bool d) { return d; });
}

Task<void> SessionBrowsers::stop_browsers_while(std::optional<std::string> session, std::function<void()> removal) {
  std::vector<std::shared_ptr<SessionBrowser>> records;
  {
    std::lock_guard lock(mu_);
    for (const auto& [token, record] : records_)
      if (!session || record->choice.session == *session) records.push_back(record);
  }
  // All calls are interrupted before the first lock is awaited, so the waits below do not add up
  // over long calls.
  for (const auto& record : records) interrupt_running_call(*record);
  // The guards live until the coroutine ends, which is after `removal` has run.
  std::vector<AsyncLock::Guard> held;
  for (const auto& record : records) {
    held.push_back(co_await record->lock.lock());
    if (auto link = std::exchange(record->state.link, nullptr)) co_await stop_browser_child(std::move(link));
  }
  co_await run_blocking(std::move(removal));
}

std::vector<std::shared_ptr<SessionBrowser>> SessionBrowsers::take_all() {
  std::vector<std::shared_ptr<SessionBrowser>> out;
  std::lock_guard lock(mu_);
  // Moving out and clearing happen under one lock, so no lookup meets an emptied pointer.
  for (auto& [token, record] : records_) out.push_back(std::move(record));
  records_.clear();
  return out;
}

}  // namespace ax
