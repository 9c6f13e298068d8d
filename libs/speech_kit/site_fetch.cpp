/*
 * Fetches a URL with libcurl on a thread of its own and gives the body to a reader in pieces.
 * `fetch` sets up one `Transfer`, starts its worker and waits until the final status is known;
 * only then does it return an error or a body that takes over the `Transfer`. From there the curl
 * callbacks fill a bounded queue and `read` drains it, both under one mutex and one condition
 * variable. Destroying the body aborts the transfer, joins the worker and frees the curl handle.
 * The cancel token is kept by pointer, so it must outlive the body.
 */
#include "speech_kit/site_fetch.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "speech_kit/cancel.hpp"

namespace ax::speech {
namespace {

// Tested before a chunk is added, so the queue may end up over this by up to one chunk.
constexpr std::size_t kMaxQueued = 4u << 20;  // bytes waiting for the reader

// One transfer: curl runs on its own thread and hands the body over through
// a bounded queue, so the reader pulls it at its own pace.
struct Transfer {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  bool headers_done = false;
  bool finished = false;
  bool aborted = false;  // the reader is gone
  long status = 0;
  std::string error;  // why the transfer failed, when it did
  CURL* curl = nullptr;
  const CancelToken* cancel = nullptr;
  std::thread worker;

  // Waits for `ready` in short slices so that a cancel ends the wait.
  template <class Ready>
  bool wait_or_cancel(std::unique_lock<std::mutex>& l, Ready ready) {
    // The predicate is tested before the token, so data already there wins over a cancel; a
    // cancel, which notifies nobody here, is seen within about 100 ms.
    while (!changed.wait_for(l, std::chrono::milliseconds(100), ready))
      if (cancel->is_cancelled()) return false;
    return true;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t n = size * count;
    // The blank line ending a header block comes once per response: in a redirect chain the 302 is
    // passed over and the 200 after it sets the status.
    if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
      long code = 0;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 && !(code >= 300 && code < 400) && code != 100) {
        std::lock_guard l(t->lock);
        t->status = code;
        t->headers_done = true;
        t->changed.notify_all();
        if (code >= 400) return 0;  // nothing of an error body is wanted
      }
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t n = size * count;
    std::unique_lock l(t->lock);
    // Blocking here stops curl from reading the socket, which slows the sender to the reader's
    // pace. The destructor's notify ends the wait when the reader goes away.
    t->changed.wait(l, [&] { return t->aborted || t->queued < kMaxQueued; });
    if (t->aborted) return 0;
    t->chunks.emplace_back(data, n);
    t->queued += n;
    t->changed.notify_all();
    return n;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    std::lock_guard l(t->lock);
    // A non-zero answer makes curl end the transfer; this covers stalls in which no body callback
    // runs.
    return t->aborted || t->cancel->is_cancelled() ? 1 : 0;
  }

  void run() {
    char message[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    CURLcode rc = curl_easy_perform(curl);
    std::lock_guard l(lock);
    // A refused status also ends in a curl write error, because `on_header` returned 0; the status
    // gives the better message, so curl's own text is kept for other failures.
    if (rc != CURLE_OK && error.empty() && !(status >= 400)) error = message[0] ? message : curl_easy_strerror(rc);
    if (status >= 400) error = fmt::format("the download server answered {}", status);
    finished = true;
    // Set even when no response came, or `fetch` would wait for headers forever; the status is
    // then still 0.
    headers_done = true;
    changed.notify_all();
  }

  ~Transfer() {
    {
      std::lock_guard l(lock);
      aborted = true;
      changed.notify_all();
    }
    // The lock must be free by now, since the worker takes it before it can end. The handle is
    // cleaned up only after the join because curl still uses it until then.
    if (worker.joinable()) worker.join();
    if (curl) curl_easy_cleanup(curl);
  }
};

class SiteBody : public PartBody {
 public:
  explicit SiteBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    std::unique_lock l(t_->lock);
    if (!t_->wait_or_cancel(l, [&] { return !t_->chunks.empty() || t_->finished; }))
      return std::unexpected(std::string("the download was stopped"));
    // Queued bytes are handed out before an error is reported, so what arrived before a broken
    // connection still reaches the reader. A return of 0 marks the end of the body.
    if (t_->chunks.empty()) {
      if (!t_->error.empty()) return std::unexpected(t_->error);
      return 0;
    }
    std::string& front = t_->chunks.front();
    std::size_t n = std::min(buffer.size(), front.size() - offset_);
    std::memcpy(buffer.data(), front.data() + offset_, n);
    offset_ += n;
    // Counted down by bytes read, not by whole chunks, so the worker may go on before the front
    // chunk is used up.
    t_->queued -= n;
    if (offset_ == front.size()) {
      t_->chunks.pop_front();
      offset_ = 0;
    }
    t_->changed.notify_all();
    return n;
  }

 private:
  std::unique_ptr<Transfer> t_;
  std::size_t offset_ = 0;
};

class SiteFetcher : public PartFetcher {
 public:
  SiteFetcher() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  std::expected<FetchedPart, std::string> fetch(const std::string& url, std::uint64_t start,
                                                const CancelToken& cancel) override {
    auto t = std::make_unique<Transfer>();
    t->cancel = &cancel;
    t->curl = curl_easy_init();
    if (!t->curl) return std::unexpected(std::string("the HTTP client could not start"));
    CURL* c = t->curl;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "ambrodyn-speech/0.3.1");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    std::string range = fmt::format("{}-", start);
    if (start > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());  // copied by curl
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, t.get());
    // The `Transfer` stays at the same heap address when its owner moves into `SiteBody`, so this
    // pointer and those given to curl remain valid.
    Transfer* raw = t.get();
    t->worker = std::thread([raw] { raw->run(); });
    std::unique_lock l(t->lock);
    // On this return `l` is destroyed before `t`, which frees the mutex for the destructor of
    // `Transfer`.
    if (!t->wait_or_cancel(l, [&] { return t->headers_done; })) return std::unexpected(std::string("the download was stopped"));
    if (t->status == 0 || t->status >= 400) {
      std::string error = t->error.empty() ? std::string("the connection failed") : t->error;
      if (t->status >= 400) error = fmt::format("the download server answered {}", t->status);
      l.unlock();
      return std::unexpected(error);
    }
    // Only 206 means that the body begins at `start`; after a plain 200 it begins at byte 0, and
    // the caller must see the difference.
    bool resumed = t->status == 206;
    l.unlock();
    return FetchedPart{std::make_unique<SiteBody>(std::move(t)), resumed};
  }
};

}  // namespace

std::shared_ptr<PartFetcher> make_site_fetcher() { return std::make_shared<SiteFetcher>(); }

}  // namespace ax::speech
