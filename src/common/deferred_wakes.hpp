// Wake-ups that a burst of work hands on once, at its end. While a
// `DeferredWakes` scope is open on a thread, `wake_soon` keeps each wake-up
// for the scope's end instead of running it; anywhere else it runs at once.
// The run's reader opens one around the lines of each read of the child's
// output, so each screen's writer is woken once per read, with every event
// of it queued, instead of once per event.
//
// A scope must not span a suspension (co_await): it belongs to its thread.
// Scopes nest; the outermost runs them all.
//
// Thread safety: per thread; the wake-ups may do anything a caller could.
#pragma once

#include <functional>
#include <vector>

namespace ax {

class DeferredWakes {
 public:
  DeferredWakes();
  ~DeferredWakes();
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;

 private:
  DeferredWakes* outer_;
  std::vector<std::function<void()>> wakes_;
  friend void wake_soon(std::function<void()> wake);
};

void wake_soon(std::function<void()> wake);

}  // namespace ax
