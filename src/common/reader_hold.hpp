// What one reader has been given and not yet taken: for a paired screen,
// the answers sealed for it and not yet handed to the relay, the messages
// waiting for their turn, the requests waiting to run. Each reader's count
// is its own, so a reader that stops taking what it asked for holds back
// only what comes for it: once it holds its limit, what it asks next is
// refused before it runs, while every other reader goes on as before.
//
// A reader may sit within another (one of a screen's channels within the
// screen): what it holds counts in both, and it is full when either is.
//
// Made with std::make_shared (a token keeps its reader alive).
//
// Thread safety: every call may come from any thread; the counts take no
// lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace ax {

class ReaderHold : public std::enable_shared_from_this<ReaderHold> {
 public:
  explicit ReaderHold(std::size_t limit, std::shared_ptr<ReaderHold> within = nullptr)
      : limit_(limit), within_(std::move(within)) {}
  ReaderHold(const ReaderHold&) = delete;
  ReaderHold& operator=(const ReaderHold&) = delete;

  // Counts `bytes` against this reader and every reader it is within until
  // the token goes (it may outlive whoever made it). Never refuses: ask
  // `full` before taking on what is to be held.
  std::shared_ptr<const void> hold(std::size_t bytes);
  // This reader, or one it is within, holds its limit or more.
  bool full() const;
  // This reader and every one it is within stay within their limits once
  // they hold `bytes` more: for a reader that may hold only what fits,
  // where `full` lets one more past the limit.
  bool fits(std::size_t bytes) const;

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }
  const std::shared_ptr<ReaderHold>& within() const { return within_; }

 private:
  const std::size_t limit_;
  const std::shared_ptr<ReaderHold> within_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace ax
